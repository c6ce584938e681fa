// The archive library's file level as it stands until it is built: no file inside an archive can
// be opened yet, so no file handle or enumerator ever exists here, and the calls that take one
// answer as they do for a handle that names no file.
#include "legacy/tarvex_api.h"

#include <cstring>

#include "foundation/file.h"
#include "foundation/format.h"
#include "legacy/archive/archive_error.h"
#include "legacy/archive/archive_record.h"

namespace {

void Fail(uint32_t code, const char* message) { System_ZFile::SetArchiveError(code, message); }

// format holds one %s, for argument (null counts as empty).
void Fail(uint32_t code, const char* format, const char* argument) {
    System_ZFile::SetArchiveError(code, format, argument);
}

// An unknown handle fails the lookup (code 6); an open archive cannot be enumerated yet.
void FailUnknownHandle(ZFileArchiveHandle handle) {
    if (System_ZFile::GetArchivePtr(false, handle)) {
        Fail(ZFILE_ERROR_INVALID_PARAMETER, "ZFileOpenArchiveEnumerator- ZFILE_ERROR_INVALID_PARAMETER");
    }
}

}  // namespace

bool ZFileReadWholeFile(const char* name, void** buffer, ZFileArchiveHandle handle, uint32_t* size,
                        uint32_t extraBytes) {
    (void)extraBytes;
    if (buffer) *buffer = nullptr;
    if (size) *size = 0;
    HZFILE file = nullptr;
    if (ZFileOpenFile(name, 0, handle, &file) == 0) return false;
    ZFileCloseFile(file);
    return false;
}

int ZFileOpenFile(const char* name, uint32_t flags, ZFileArchiveHandle archive, HZFILE* outFile) {
    (void)flags;
    if (outFile) *outFile = nullptr;
    if (archive != 0) Fail(0, "%s - Null archive handle", "GetFileBlockEntry");
    // Not found: no archive is open to search.
    if (name && name[0] != '\0') Fail(ZFILE_ERROR_FILE_NOT_FOUND, "ZFileOpenFileEx - %s", name);
    return 0;
}

bool ZFileCloseFile(HZFILE file) {
    // No file is ever opened here, so there is nothing a handle could own.
    (void)file;
    return true;
}

bool ZFileOpenArchiveEnumerator(const char* subPath, uint32_t flags, ZFileArchiveHandle handle,
                                Velmora::Tarvex::Enumerator** outEnumerator) {
    (void)subPath;
    (void)flags;
    if (outEnumerator) *outEnumerator = nullptr;
    FailUnknownHandle(handle);
    return false;
}

bool ZFileCloseArchiveEnumerator(Velmora::Tarvex::Enumerator* enumerator) {
    delete enumerator;
    return true;
}
