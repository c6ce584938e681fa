#include "bootstrapper/permission_repair.h"

#include <cstring>

#include "bootstrapper/main_log.h"
#include "log/log.h"
#include "foundation/file.h"
#include "foundation/file_access.h"
#include "foundation/path.h"
#include "foundation/string.h"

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
};

// Check, repair and check again; true when a repair was made and passed its check.
bool RepairEntryPermissions(const char* path, RepairContext& context, bool folder) {
    if (!context.force && Velmora::File::CheckAccess(path)) return false;
    const std::string quoted = "'" + qdra::log::EscapeOutsideText(path) + "'";
    if (Velmora::File::RepairAccess(path) && Velmora::File::CheckAccess(path)) {
        LogMainInfo((folder ? "Successfully repaired the folder permissions of " : "Successfully repaired the file permissions of ") +
                    quoted);
        return true;
    }
    LogMainError((folder ? "Failed to fix the folder permissions of " : "Failed to fix the file permissions of ") + quoted);
    context.allRepaired = false;
    return false;
}

void RepairFileAttributes(const char* path, RepairContext& context) {
    Velmora::File::FileInfo info{};
    const std::string quoted = "'" + qdra::log::EscapeOutsideText(path) + "'";
    if (!Velmora::File::GetFileInfo(path, &info)) {
        LogMainError("Failed to get the file info of " + quoted);
        return;
    }
    if (!(info.attributes & Velmora::File::ATTRIBUTE_READ_ONLY)) return;
    if (Velmora::File::MakeWritable(path)) {
        LogMainInfo("Successfully set the file attributes of " + quoted);
    } else {
        LogMainError("Failed to set the file attributes of " + quoted);
        context.allRepaired = false;
    }
}

bool RepairEntry(const char* folder, const char* name, RepairContext& context, bool isFolder);

bool VisitChild(const Velmora::File::DirectoryEntry& entry) {
    RepairEntry(entry.directory, entry.name, *static_cast<RepairContext*>(entry.context), entry.isDirectory != 0);
    return true;  // the walk always goes on
}

bool RepairEntry(const char* folder, const char* name, RepairContext& context, bool isFolder) {
    char path[kRepairPathSize];
    Velmora::Path::Join(path, sizeof path, folder, name);
    Velmora::Path::RemoveTrailingSeparator(path);
    if (!isFolder && context.skip(name)) return true;
    // The kind as the disk has it now, below any streaming layer: an entry that vanished or
    // changed kind since it was listed is left alone.
    const uint32_t kind = Velmora::File::GetPathTypeOnStack(context.belowStreaming, path);
    if (kind != (isFolder ? Velmora::File::KIND_DIRECTORY : Velmora::File::KIND_FILE)) return true;
    if (!isFolder) {
        RepairEntryPermissions(path, context, false);
        RepairFileAttributes(path, context);
        return true;
    }
    const bool repaired = RepairEntryPermissions(path, context, true);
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
    RepairContext context{depth, force, true, skip ? skip : RepairSkipPredicate(&SkipRepairFile), {}};
    Velmora::File::GetStackBelowStreaming(context.belowStreaming);
    const bool isFolder = Velmora::File::GetPathType(path.c_str()) == Velmora::File::KIND_DIRECTORY;
    RepairEntry(path.c_str(), "", context, isFolder);
    return context.allRepaired;
}

}  // namespace Bootstrapper
