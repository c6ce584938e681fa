#include "bootstrapper/permission_repair.h"

#include <cstring>

#include "bootstrapper/main_log.h"
#include "log/log.h"
#include "foundation/file.h"
#include "foundation/file_access.h"
#include "foundation/path.h"
#include "foundation/string.h"
#include "foundation/utf16_string.h"

namespace Bootstrapper {

namespace {

constexpr size_t kRepairPathSize = 1024;

// The legacy archive library's streaming storage is never active in this program; while it is,
// its ".lock" files belong to it. The flag arrives with that library.
bool StreamingStorageActive() { return false; }

struct RepairContext {
    int depth;
    bool force;
    bool allRepaired;
    RepairSkipPredicate skip;
    Velmora::File::StackRef belowStreaming;
    // One token and one descriptor buffer for the whole walk: each entry's check reads its
    // descriptor once.
    Velmora::File::AccessChecker checker;
};

// Repair, then check again; true when the repair passed its check.
bool RepairEntryPermissions(const char* path, const char16_t* widePath, RepairContext& context, bool folder) {
    const std::string quoted = "'" + qdra::log::EscapeOutsideText(path) + "'";
    if (Velmora::File::RepairAccess(path) && context.checker.Check(widePath) == Velmora::File::AccessChecker::GRANTED) {
        LogMainInfo((folder ? "Successfully repaired the folder permissions of " : "Successfully repaired the file permissions of ") +
                    quoted);
        return true;
    }
    LogMainError((folder ? "Failed to fix the folder permissions of " : "Failed to fix the file permissions of ") + quoted);
    context.allRepaired = false;
    return false;
}

void ClearReadOnly(const char* path, RepairContext& context) {
    const std::string quoted = "'" + qdra::log::EscapeOutsideText(path) + "'";
    if (Velmora::File::MakeWritable(path)) {
        LogMainInfo("Successfully set the file attributes of " + quoted);
    } else {
        LogMainError("Failed to set the file attributes of " + quoted);
        context.allRepaired = false;
    }
}

// What the walk knows of an entry before it looks at it: the listing's kind and attributes, or
// for the walk's starting path, nothing but its kind.
struct Listed {
    bool isFolder;
    bool hasAttributes;
    uint32_t attributes;
};

bool RepairEntry(const char* folder, const char* name, RepairContext& context, const Listed& listed);

bool VisitChild(const Velmora::File::DirectoryEntry& entry) {
    const Listed listed{entry.isDirectory != 0, true, entry.attributes};
    RepairEntry(entry.directory, entry.name, *static_cast<RepairContext*>(entry.context), listed);
    return true;  // the walk always goes on
}

bool RepairEntry(const char* folder, const char* name, RepairContext& context, const Listed& listed) {
    char path[kRepairPathSize];
    Velmora::Path::Join(path, sizeof path, folder, name);
    Velmora::Path::RemoveTrailingSeparator(path);
    const bool isFolder = listed.isFolder;
    if (!isFolder && context.skip(name)) return true;
    // The check reads the entry's descriptor: the one look at the disk per entry. An entry that
    // vanished since it was listed is left alone.
    const Velmora::String::Utf16String widePath(path);
    const auto access = context.checker.Check(widePath);
    if (access == Velmora::File::AccessChecker::MISSING) return true;
    const bool needsRepair = context.force || access != Velmora::File::AccessChecker::GRANTED;
    if (!isFolder) {
        if (needsRepair) RepairEntryPermissions(path, widePath, context, false);
        uint32_t attributes = listed.attributes;
        if (!listed.hasAttributes) {
            Velmora::File::FileInfo info{};
            if (!Velmora::File::GetFileInfo(path, &info)) {
                LogMainError("Failed to get the file info of '" + qdra::log::EscapeOutsideText(path) + "'");
                return true;
            }
            attributes = info.attributes;
        }
        if (attributes & Velmora::File::ATTRIBUTE_READ_ONLY) ClearReadOnly(path, context);
        return true;
    }
    const bool repaired = needsRepair && RepairEntryPermissions(path, widePath, context, true);
    if (context.depth == 0 && !repaired) return true;
    const int saved = context.depth;
    context.depth = repaired || saved == -1 ? -1 : saved - 1;
    Velmora::File::EnumerateDirectory(path, &context, &VisitChild, 0);
    context.depth = saved;
    return true;
}

}  // namespace

bool SkipRepairFile(const char* name) {
    if (!name) return false;
    const char* dot = std::strrchr(name, '.');
    if (!dot || std::strpbrk(dot, "/\\")) return false;
    const char* extension = dot + 1;
    if (Velmora::String::EqualI(extension, "DS_Store") || Velmora::String::EqualI(extension, "log")) return true;
    return StreamingStorageActive() && Velmora::String::EqualI(extension, "lock");
}

bool RepairInstallPermissions(const std::string& path, int depth, bool force, const RepairSkipPredicate& skip) {
    RepairContext context{depth, force, true, skip ? skip : RepairSkipPredicate(&SkipRepairFile), {}, {}};
    Velmora::File::GetStackBelowStreaming(context.belowStreaming);
    // The starting path's kind as the disk has it now, below any streaming layer.
    const uint32_t kind = Velmora::File::GetPathTypeOnStack(context.belowStreaming, path.c_str());
    if (kind != Velmora::File::KIND_DIRECTORY && kind != Velmora::File::KIND_FILE) return true;
    RepairEntry(path.c_str(), "", context, Listed{kind == Velmora::File::KIND_DIRECTORY, false, 0});
    return context.allRepaired;
}

}  // namespace Bootstrapper
