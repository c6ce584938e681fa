/*
 * Walks the manifest entries that a tag query selects and compares the installed files with them
 * by MD5. LooseFileCheck touches no file itself: it builds each path, asks the status callback for
 * a verdict, logs a verdict other than good and reports to the visitor. CheckLooseFile and
 * RepairProgress fit those two parameters, and together they make the walk a repair that deletes
 * modified files. The marker functions stand apart from the walk and leave a numeric code in a
 * file under the given folder.
 */
#include "qdl_vesp/include/game/vesp/loose_file_check.h"

#include <io.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "qdl_base/source/base/diag.h"
#include "qdl_base/source/base/file_io.h"
#include "qdl_vesp/include/game/vesp/md5_util.h"
#include "qdl_vesp/include/game/vesp/path_ops.h"
#include "qdl_vesp/include/game/vesp/query_handler.h"
#include "qdl_vesp/include/tools/vesp/bit_array.h"

namespace vesp {

namespace {

constexpr const char* kChannel = "repair";
constexpr size_t kMaxPathChars = PathOps::MAX_PATH_LENGTH - 1;  // 259, the terminator aside
constexpr int kMarkerMode = _S_IREAD | _S_IWRITE;               // owner read and write

}  // namespace

bool LooseFileCheck(const InstallManifest& manifest, const char* tagQuery, const char* root,
                    const LooseFileStatusFunction& status, const LooseFileVisitor& visitor) {
    const uint32_t count = manifest.m_numEntries;
    // One bit per entry, rounded up to whole bytes: 9 entries take (9 + 7) / 8 = 2 bytes.
    std::vector<uint8_t> selection((static_cast<size_t>(count) + 7) / 8, 0);
    if (!manifest.SelectEntries(selection.data(), tagQuery)) return false;
    bool allGood = true;
    const size_t rootLength = std::strlen(root);
    for (uint32_t i = 0; i < count; ++i) {
        if (!BitArray::GetBit(selection.data(), i)) continue;
        const InstallEntry& entry = manifest.m_entries[i];
        const size_t length = rootLength + 1 + entry.name.size();
        // The length is tested before Join fills the fixed buffer. A root of 200 and a name of 59
        // give 200 + 1 + 59 = 260, which is over 259, so the entry is logged and passed over with
        // no visitor call and no effect on the result.
        if (length > kMaxPathChars) {
            qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "path limit exceeded - %d")
                << static_cast<unsigned long long>(length);
            continue;
        }
        char path[PathOps::MAX_PATH_LENGTH];
        if (!PathOps::Join(path, root, entry.name.c_str())) {
            qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "failed to create the pathname");
            continue;
        }
        // The answer to this first call is ignored; a visitor can end the walk only from the call
        // that carries the verdict.
        visitor(path, entry, RS_CHECKING);
        const ReportStatus result = status(path, entry);
        if (result != RS_GOOD) {
            // Logged before the visitor sees the verdict, since the visitor may delete the file.
            // If it then stops the walk, the result covers just the entries checked so far.
            LogLooseFileStatus(path, entry, result);
            allGood = false;
        }
        if (!visitor(path, entry, result)) break;
    }
    return allGood;
}

ReportStatus CheckLooseFile(const char* path, const InstallEntry& entry) {
    struct _stat64 info;
    // A failed stat of whatever cause counts as missing; a file that is there but cannot be hashed
    // is unreadable instead.
    if (qdl_stat(path, &info) != 0) return RS_MISSING;
    Key digest;
    if (MD5Util::FileMd5Key(&digest, path) != E_SUCCESS) return RS_UNREADABLE;
    // The digest alone decides: the size in the entry is logged elsewhere but not compared here.
    return digest == entry.CKey ? RS_GOOD : RS_BAD;
}

void LogLooseFileStatus(const char* path, const InstallEntry& entry, ReportStatus status) {
    using qdl::Diag::LEVEL_ERROR;
    using qdl::Diag::LogMessage;
    switch (status) {
        case RS_GOOD:
            return;
        case RS_UNKNOWN:
            LogMessage(LEVEL_ERROR, kChannel, __FILE__, __LINE__, "'UNKNOWN' error checking: %s - ckey: %s - size: %d")
                << path << entry.CKey << entry.CSize;
            return;
        case RS_MISSING:
            LogMessage(LEVEL_ERROR, kChannel, __FILE__, __LINE__, "File is missing: %s") << path;
            return;
        case RS_BAD:
            LogMessage(LEVEL_ERROR, kChannel, __FILE__, __LINE__, "Verification failed for: %s - ckey: %s - size: %d")
                << path << entry.CKey << entry.CSize;
            return;
        case RS_UNREADABLE:
            LogMessage(LEVEL_ERROR, kChannel, __FILE__, __LINE__, "Failed to open file: %s") << path;
            return;
        default:
            LogMessage(LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                       "Status (%d) returned while checking: %s - ckey: %s - size: %d")
                << static_cast<int>(status) << path << entry.CKey << entry.CSize;
            return;
    }
}

// Deletes on RS_BAD alone, a verdict CheckLooseFile gives only after hashing the file, so an
// unreadable file stays in place. It returns true throughout, so one bad entry does not keep the
// walk from the rest.
bool RepairProgress(const char* path, const InstallEntry& entry, ReportStatus status) {
    if (status == RS_CHECKING) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_NOISE, kChannel, __FILE__, __LINE__,
                              "Hash checking entry: %s - ckey: %s - size: %d")
            << path << entry.CKey << entry.CSize;
    } else if (status == RS_BAD) {
        // The next update fetches the file again; a file that cannot be deleted is found bad again.
        qdl_unlink(path);
    }
    return true;
}

bool GetRepairMarkerPath(char* out, const char* folder) { return PathOps::Join(out, folder, kRepairMarkerName) != nullptr; }

bool WriteRepairMarker(const char* folder, int code) {
    if (!folder || !*folder) return false;
    char path[PathOps::MAX_PATH_LENGTH];
    if (!GetRepairMarkerPath(path, folder)) return false;
    // The marker is made anew (an earlier one, or a link planted at its name, goes as itself):
    // nothing is ever written through a name that was already there.
    const int fd = CreateNewFile(path, _O_RDWR, kMarkerMode);
    if (fd < 0) return false;
    // Room for the longest 32-bit value: "-2147483648" is 11 characters and the terminator.
    char text[16];
    const int length = std::snprintf(text, sizeof text, "%d", code);
    const bool written = qdl_write(fd, text, static_cast<unsigned int>(length)) == length;
    // Closed in a statement of its own, so that a failed write still releases the descriptor.
    const bool closed = _close(fd) == 0;
    return written && closed;
}

}  // namespace vesp
