#include "bootstrapper/versioned_folders.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "foundation/file.h"
#include "foundation/format.h"
#include "foundation/path.h"
#include "foundation/string.h"

namespace Bootstrapper {

namespace {

// The base name as a literal inside the build-number pattern: every character that is not a
// letter or digit is escaped, so a name such as "Agent(x64)" or "a\E" cannot change the pattern.
std::string QuoteForPattern(const char* text) {
    std::string out;
    for (const char* p = text; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 0x80;
        if (!plain) out.push_back('\\');
        out.push_back(static_cast<char>(c));
    }
    return out;
}

// Folder kinds, tested in this order against the start of a folder name, without regard to case.
struct KindPrefix {
    const char* format;
    int32_t kind;
};
constexpr KindPrefix kKinds[] = {
    {"%s.beta.", VersionedFolderSearch::kBeta},
    {"%s.ptr.", VersionedFolderSearch::kPtr},
    {"%s.", VersionedFolderSearch::kRelease},
};

// "<base>.[<word>.]<digits>", the digits captured; null when it cannot be compiled.
pcre2_code* CompileBuildPattern(const char* baseName) {
    const std::string expression = "^" + QuoteForPattern(baseName) + "\\.(?:\\w+\\.)?(\\d*)$";
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    // "$" ends only at the end: a name with a line break after its digits is no build folder.
    return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.c_str()), PCRE2_ZERO_TERMINATED,
                         PCRE2_DOLLAR_ENDONLY, &errorCode, &errorOffset, nullptr);
}

}  // namespace

// The state of one walk over the launcher's folder.
struct VersionedFolderSearch::Pass {
    const char* baseName;
    int32_t mask;
    BestMatch* best;
    const char* folder;  // with its trailing separator
    char separator;
    pcre2_code* pattern;
    pcre2_match_data* match;

    int32_t KindOf(const char* name) const {
        for (const KindPrefix& k : kKinds) {
            char prefix[300];
            Velmora::String::Format(prefix, sizeof prefix, k.format, baseName);
            if (Velmora::String::EqualNI(name, prefix, Velmora::String::Length(prefix)) &&
                Velmora::String::Length(name) >= Velmora::String::Length(prefix)) {
                return k.kind;
            }
        }
        return 0;
    }

    // The folder's build number; -1 when its name does not match or the number does not fit.
    int32_t BuildOf(const char* name) const {
        const int found = pcre2_match(pattern, reinterpret_cast<PCRE2_SPTR>(name), PCRE2_ZERO_TERMINATED, 0, 0, match, nullptr);
        if (found < 2) return -1;
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match);
        int64_t value = 0;
        for (PCRE2_SIZE i = ovector[2]; i < ovector[3]; ++i) {
            value = value * 10 + (name[i] - '0');
            // A build number beyond the signed 32-bit range is refused, not wrapped.
            if (value > std::numeric_limits<int32_t>::max()) return -1;
        }
        return static_cast<int32_t>(value);
    }

    static bool Visit(const Velmora::File::DirectoryEntry& entry) {
        Pass& pass = *static_cast<Pass*>(entry.context);
        if (!entry.isDirectory) return true;
        const int32_t kind = pass.KindOf(entry.name);
        if (kind == 0 || (pass.mask != kAny && !(kind & pass.mask))) return true;
        char candidate[260];
        const int length = Velmora::String::Format(candidate, sizeof candidate, "%s%s%c%s.exe", pass.folder, entry.name,
                                                   pass.separator, pass.baseName);
        if (length < 0 || static_cast<size_t>(length) >= sizeof candidate) return true;  // does not fit
        if (Velmora::File::GetPathType(candidate) != Velmora::File::KIND_FILE) return true;
        const int32_t build = pass.BuildOf(entry.name);
        if (build >= 0 && build > pass.best->build && Velmora::String::Length(candidate) < 259) {
            pass.best->build = build;
            Velmora::String::Copy(pass.best->path, candidate, sizeof pass.best->path);
        }
        return true;
    }
};

int32_t VersionedFolderSearch::ParseFolderName(const char* baseName, const char* name, int32_t* kind) {
    if (kind) *kind = 0;
    if (!baseName || !name) return -1;
    pcre2_code* pattern = CompileBuildPattern(baseName);
    if (!pattern) return -1;
    int32_t build = -1;
    if (pcre2_match_data* match = pcre2_match_data_create_from_pattern(pattern, nullptr)) {
        const Pass pass{baseName, kAny, nullptr, "", '\\', pattern, match};
        const int32_t found = pass.KindOf(name);
        if (found != 0) {
            if (kind) *kind = found;
            build = pass.BuildOf(name);
        }
        pcre2_match_data_free(match);
    }
    pcre2_code_free(pattern);
    return build;
}

VersionedFolderSearch::VersionedFolderSearch(int32_t kindMask)
    : kindMask_(kindMask == 0 ? kRelease : kindMask), best_(std::make_unique<BestMatch>()) {}

VersionedFolderSearch::~VersionedFolderSearch() = default;

int32_t VersionedFolderSearch::BestBuild() const { return best_->build; }
const char* VersionedFolderSearch::BestPath() const { return best_->path; }

void VersionedFolderSearch::Run(const char* executablePath) {
    if (!executablePath) return;
    char folder[260];
    char fileName[260];
    Velmora::Path::Split(executablePath, folder, sizeof folder, fileName, sizeof fileName);
    Velmora::Path::AddTrailingSeparator(folder, sizeof folder, 0);
    const char* extension = Velmora::Path::GetExtension(fileName, 0);
    const size_t baseLength = static_cast<size_t>(extension - fileName);
    Velmora::String::Copy(baseName_, fileName, std::min(sizeof baseName_ - 1, baseLength) + 1);
    const size_t folderLength = Velmora::String::Length(folder);
    const char separator = folderLength ? folder[folderLength - 1] : '\\';

    pcre2_code* pattern = CompileBuildPattern(baseName_);
    if (!pattern) return;
    pcre2_match_data* match = pcre2_match_data_create_from_pattern(pattern, nullptr);
    if (match) {
        Pass pass{baseName_, kindMask_, best_.get(), folder, separator, pattern, match};
        Velmora::File::EnumerateDirectory(folder, &pass, &Pass::Visit, 0);
        if (best_->build < 0) {
            kindMask_ = kAny;
            pass.mask = kAny;
            Velmora::File::EnumerateDirectory(folder, &pass, &Pass::Visit, 0);
        }
        pcre2_match_data_free(match);
    }
    pcre2_code_free(pattern);
}

}  // namespace Bootstrapper
