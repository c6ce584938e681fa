#include "foundation/directory.h"

#include <string>
#include <vector>

#include "foundation/format.h"
#include "foundation/path.h"
#include "foundation/string.h"

namespace Velmora::File {
namespace {

constexpr size_t kChildPathSize = 1024;

struct RemovalContext {
    uint8_t allDeleted;
    uint8_t makeWritable;
};

bool RemoveEntry(const DirectoryEntry& entry) {
    auto* context = static_cast<RemovalContext*>(entry.context);
    char child[kChildPathSize];
    const size_t needed = String::Length(entry.directory) + String::Length(entry.name) + (entry.isDirectory ? 1 : 0);
    if (needed >= sizeof child) {
        // A cut path could name another, existing file: leave this one alone.
        context->allDeleted = 0;
        return true;
    }
    if (entry.isDirectory) {
        String::Format(child, sizeof child, "%s%s/", entry.directory, entry.name);
        EnumerateDirectory(child, context, RemoveEntry, 0);
        Request request(OP_REMOVE_DIRECTORY);
        request.path = child;
        StackRef current;
        GetCurrentStack(current);
        if (!DispatchRequest(current, request)) context->allDeleted = 0;
    } else {
        String::Format(child, sizeof child, "%s%s", entry.directory, entry.name);
        if (context->makeWritable) MakeWritable(child);
        if (!Delete(child)) context->allDeleted = 0;
    }
    return true;
}

struct WalkState {
    DirectoryVisitor visitor;
    void* data;
    std::vector<std::string> folders;
};

bool CollectOrVisit(const DirectoryEntry& entry) {
    auto* state = static_cast<WalkState*>(entry.context);
    if (entry.isDirectory) {
        state->folders.emplace_back(entry.name);
        return true;
    }
    DirectoryEntry visit{entry.directory, entry.name, state->data, 0, entry.attributes};
    return state->visitor(visit);
}

}  // namespace

bool IsDirectory(const char* path) { return GetPathType(path) == KIND_DIRECTORY; }

bool RemoveDirectoryRecursive(const char* path) {
    if (!IsDirectory(path)) return false;
    char folder[kChildPathSize];
    if (String::Length(path) + 1 >= sizeof folder) return false;
    String::Copy(folder, path, sizeof folder);
    Path::AddTrailingSeparator(folder, sizeof folder, 0);
    RemovalContext context{1, 0};
    const bool listed = EnumerateDirectory(folder, &context, RemoveEntry, 0);
    if (!listed || !context.allDeleted) return false;
    Request request(OP_REMOVE_DIRECTORY);
    request.path = folder;
    StackRef current;
    GetCurrentStack(current);
    return DispatchRequest(current, request);
}

bool ForEachDirectoryEntry(const char* path, DirectoryVisitor visitor, void* data) {
    if (!visitor) return false;
    WalkState state{visitor, data, {}};
    if (!EnumerateDirectory(path, &state, CollectOrVisit, 0)) return false;
    for (const std::string& name : state.folders) {
        DirectoryEntry visit{path, name.c_str(), data, 1, ATTRIBUTE_DIRECTORY};
        if (!visitor(visit)) return false;
    }
    return true;
}

}  // namespace Velmora::File

namespace Velmora::String {
namespace {

bool SameByte(char a, char b) { return a == b || AsciiLower(a) == AsciiLower(b); }

}  // namespace

// One pass with a single backtrack point: on a mismatch after a '*', the star takes one more
// character of the text and the rest of the pattern is tried again from there. Only the latest
// star needs retrying (an earlier star can absorb anything a later one could), so the work is
// bounded by text length times pattern length whatever the name; a name from an archive or a
// listing cannot stall the caller.
bool WildcardMatch(const char* text, const char* pattern) {
    if (!text || !pattern) return false;
    const char* starPattern = nullptr;  // the pattern just after the latest '*'
    const char* starText = nullptr;     // where the text stood when that star last took over
    for (;;) {
        if (*pattern == '*') {
            while (*pattern == '*') ++pattern;
            if (!*pattern) return true;
            starPattern = pattern;
            starText = text;
            continue;
        }
        if (!*text) {
            // The text is used up. What follows the latest star up to here has a fixed length, so
            // giving that star more of the text cannot help.
            return *pattern == '\0';
        }
        if (*pattern) {
            const char* step = pattern + 1;
            bool same;
            if (*pattern == '?') {
                same = true;
            } else {
                char literal = *pattern;
                if (literal == '\\' && pattern[1] != '\0') {
                    literal = pattern[1];
                    step = pattern + 2;
                }
                same = SameByte(*text, literal);
            }
            if (same) {
                pattern = step;
                ++text;
                continue;
            }
        }
        // A mismatch, or pattern ended with text left: let the latest star take one more byte.
        if (!starPattern) return false;
        text = ++starText;
        pattern = starPattern;
    }
}

}  // namespace Velmora::String
