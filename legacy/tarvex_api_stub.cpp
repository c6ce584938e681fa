// The archive library's file API as it stands until the archive engine is built: the options
// record and its lock are real, and every open fails the way the engine fails for a file it does
// not recognise as an archive. So no archive handle, file handle or enumerator ever exists here,
// and the calls that take one answer as they do for a handle that names no open archive.
#include "legacy/tarvex_api.h"

#include <cstring>

#include "foundation/file.h"
#include "foundation/format.h"
#include "foundation/path.h"
#include "foundation/process_info.h"
#include "legacy/archive/archive_error.h"

namespace {

struct GlobalState {
    ZFileGlobalOptions options;
    CRITICAL_SECTION optionsLock;

    GlobalState() {
        std::memset(&options, 0, sizeof options);
        if (!Velmora::Process::GetExecutableDirectory(options.baseFolder, sizeof options.baseFolder)) {
            options.baseFolder[0] = '\0';
        }
        InitializeCriticalSection(&optionsLock);
    }
};

// Built on first use and kept for the rest of the process.
GlobalState& State() {
    static GlobalState* state = new GlobalState();
    return *state;
}

void Fail(uint32_t code, const char* message) { System_ZFile::SetArchiveError(code, message); }

// format holds one %s, for argument (null counts as empty).
void Fail(uint32_t code, const char* format, const char* argument) {
    char message[1024];
    Velmora::String::Format(message, sizeof message, format, argument ? argument : "");
    Fail(code, message);
}

// The handle-to-archive lookup: no archive is ever open, so every non-zero handle is unknown.
void FailUnknownHandle(ZFileArchiveHandle handle) {
    if (handle != 0) Fail(ZFILE_ERROR_INVALID_HANDLE, "GetArchivePtr - ZFILE_ERROR_INVALID_HANDLE");
}

}  // namespace

ZFileGlobalOptions* ZFileGetGlobalOptions() { return &State().options; }

CRITICAL_SECTION* ZFileGetGlobalOptionsLock() { return &State().optionsLock; }

bool ZFileOpenArchive(const char* path, uint32_t priority, uint32_t flags, ZFileArchiveHandle* outHandle) {
    (void)priority;
    (void)flags;
    if (outHandle) *outHandle = 0;
    if (!path) path = "";
    uint32_t kind = Velmora::File::GetPathType(path);
    char resolved[260] = {};
    const char* shown = path;
    if (kind == Velmora::File::KIND_NOTHING && path[0] != '\0' && Velmora::File::GetRootLength(path) == 0) {
        // A relative path that names nothing here is looked for below the base folder.
        char joined[260];
        GlobalState& state = State();
        EnterCriticalSection(&state.optionsLock);
        Velmora::Path::Join(joined, sizeof joined, state.options.baseFolder, path);
        LeaveCriticalSection(&state.optionsLock);
        if (Velmora::File::GetFullPath(joined, resolved)) {
            kind = Velmora::File::GetPathType(resolved);
            shown = resolved;
        }
    }
    if (kind == Velmora::File::KIND_NOTHING) {
        Fail(ZFILE_ERROR_FILE_NOT_FOUND, "ZFileOpenArchive - ZFILE_ERROR_FILE_NOT_FOUND - %s", shown);
        return false;
    }
    // The archive engine that reads headers and tables is not part of this build.
    Fail(ZFILE_ERROR_NOT_ARCHIVE, "OpenArchive - ZFILE_ERROR_NOT_ARCHIVE - %s", shown);
    return false;
}

bool ZFileOpenArchiveFromFile(HZFILE container, const char* name, uint32_t priority, uint32_t flags,
                              ZFileArchiveHandle* outHandle) {
    (void)container;
    (void)priority;
    (void)flags;
    if (outHandle) *outHandle = 0;
    Fail(ZFILE_ERROR_NOT_ARCHIVE, "OpenArchive - ZFILE_ERROR_NOT_ARCHIVE - %s", name);
    return false;
}

bool ZFileCloseArchive(ZFileArchiveHandle handle) {
    FailUnknownHandle(handle);
    return false;
}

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
