/*
 * Brings a stream's file to a requested size before its contents are written. Preallocate picks
 * the method from the stream's mode bits: the fast path sets the length and valid data length
 * under a temporarily enabled privilege, and the zero path writes zeros in chunks or cuts a longer
 * file. With both bits set, a failed fast path falls through to the zero path. The outcome goes
 * back through the return value, the request's state and the error set by Fail.
 */
#include <windows.h>

#include <cstring>

#include "foundation/format.h"
#include "foundation/memory.h"
#include "foundation/preallocate.h"

namespace Velmora::File {
namespace {

constexpr uint32_t kMinChunk = 1000000;
constexpr uint32_t kMaxChunk = 100000000;
constexpr uint32_t kCategoryWin32 = 1;

// Two threads never adjust the token's privilege at once.
struct PreallocationLock {
    CRITICAL_SECTION section;
    PreallocationLock() { InitializeCriticalSection(&section); }
    ~PreallocationLock() { DeleteCriticalSection(&section); }
};
// The privilege belongs to the process token, which all threads share. Without one common lock, a
// thread could switch it off while another is between enabling it and SetFileValidData.
PreallocationLock g_preallocationLock;

// Fills the error record when there is one, and sets the error in either case, so a null record
// loses only the OS code.
void Fail(uint32_t code, DWORD osError, const char* message) {
    if (ErrorRecord* record = GetErrorRecord()) {
        record->code = code;
        record->osError = osError;
    }
    SetError(code, message, kCategoryWin32);
}

bool FastPath(StreamRecord* stream, PreallocateRequest* request) {
    EnterCriticalSection(&g_preallocationLock.section);
    HANDLE token = nullptr;
    LUID luid;
    bool wasEnabled = false;
    bool rights = OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token) &&
                  LookupPrivilegeValueA(nullptr, "SeManageVolumePrivilege", &luid);
    if (rights) {
        PRIVILEGE_SET check;
        check.PrivilegeCount = 1;
        check.Control = PRIVILEGE_SET_ALL_NECESSARY;
        check.Privilege[0].Luid = luid;
        check.Privilege[0].Attributes = 0;
        BOOL enabled = FALSE;
        // PrivilegeCheck tells whether the privilege is enabled now, not merely held. The answer
        // also decides whether it is switched off again at the end, so a privilege enabled
        // beforehand stays enabled.
        wasEnabled = PrivilegeCheck(token, &check, &enabled) && enabled;
        if (!wasEnabled) {
            TOKEN_PRIVILEGES enable;
            enable.PrivilegeCount = 1;
            enable.Privileges[0].Luid = luid;
            enable.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
            // AdjustTokenPrivileges returns success even when the token lacks the privilege; only
            // ERROR_NOT_ALL_ASSIGNED in the last error shows that nothing was enabled.
            rights = AdjustTokenPrivileges(token, FALSE, &enable, sizeof enable, nullptr, nullptr) &&
                     GetLastError() != ERROR_NOT_ALL_ASSIGNED;
        }
    }
    if (!rights) {
        char message[1200];
        String::Format(message, sizeof message, "PreallocateFast/Win - request rights - %s", stream->path);
        Fail(9, GetLastError(), message);
        // The token is null when OpenProcessToken itself failed, and open when the lookup or the
        // adjustment failed.
        if (token) CloseHandle(token);
        LeaveCriticalSection(&g_preallocationLock.section);
        return false;
    }
    // The reserved extents read back as zeros here: nothing of the disk's old contents is exposed,
    // unlike the Windows call this stands for.
    const char* failed = nullptr;
    // The order matters: SetEndOfFile cuts or extends at the current file pointer, and
    // SetFileValidData accepts no length beyond the end of the file. The first failing call ends
    // the chain and names itself in the message.
    LARGE_INTEGER size;
    size.QuadPart = static_cast<LONGLONG>(request->size);
    if (!SetFilePointerEx(stream->handle, size, nullptr, FILE_BEGIN)) {
        failed = "SetFilePointerEx";
    } else if (!SetEndOfFile(stream->handle)) {
        failed = "SetEndOfFile";
    } else if (!SetFileValidData(stream->handle, size.QuadPart)) {
        failed = "SetFileValidData";
    }
    // Taken before the privilege is switched off, because that call overwrites the last error.
    const DWORD error = failed ? GetLastError() : 0;
    if (!wasEnabled) {
        TOKEN_PRIVILEGES disable;
        disable.PrivilegeCount = 1;
        disable.Privileges[0].Luid = luid;
        disable.Privileges[0].Attributes = 0;
        AdjustTokenPrivileges(token, FALSE, &disable, sizeof disable, nullptr, nullptr);
    }
    if (failed) {
        char message[1200];
        String::Format(message, sizeof message, "PreallocateFast/Win - %s - err %d - %s", failed, static_cast<int>(error),
                       stream->path);
        Fail(7, error, message);
    }
    // Cleared on failure too, since the length may have changed before a later step failed.
    stream->descriptionValid = 0;
    request->state = failed ? PREALLOCATE_FAST_FAILED : PREALLOCATE_FAST_DONE;
    CloseHandle(token);
    LeaveCriticalSection(&g_preallocationLock.section);
    return failed == nullptr;
}

// Grows the file from its present end, so existing bytes stay as they are. A file already at the
// requested size succeeds without a write or a progress call.
bool ZeroPath(StreamRecord* stream, PreallocateRequest* request) {
    const uint32_t chunk = PreallocateChunkSize(request->chunkSize);
    void* zeros = Memory::AllocateEx(chunk, Memory::FLAG_ZERO, "File::Preallocate", __FILE__, __LINE__);
    char message[1200];
    if (!zeros) {
        String::Format(message, sizeof message, "PreallocateSlow - memory - %s", stream->path);
        Fail(9, ERROR_NOT_ENOUGH_MEMORY, message);
        return false;
    }
    uint64_t size = GetFileInfoPtr(stream)->size;
    bool ok = true;
    if (size == ~uint64_t(0)) {
        ok = false;  // the file cannot be described
    } else if (size > request->size) {
        ok = SetSize(stream, static_cast<int64_t>(request->size));
        // With size equal to the request, the loop below is skipped, whether or not the cut
        // succeeded.
        size = request->size;
    }
    while (ok && size < request->size) {
        const uint64_t left = request->size - size;
        // The cast cannot lose bits because the chunk is at most 100000000. An empty file, a
        // request of 2500000 and chunks of 1000000 give writes of 1000000, 1000000 and 500000.
        const uint32_t count = static_cast<uint32_t>(left < chunk ? left : chunk);
        if (!WriteAt(stream, static_cast<int64_t>(size), zeros, count)) {
            String::Format(message, sizeof message, "PreallocateSlow - filewrite - %s", stream->path);
            Fail(9, GetErrorRecord() ? GetErrorRecord()->osError : 0, message);
            ok = false;
            break;
        }
        size += count;
        // The callback gets the total size reached, not the bytes just written. It also runs after
        // the last chunk, so a refusal there still counts as canceled; zeros already written stay
        // in the file.
        if (request->progress && !request->progress(size, request->user)) {
            request->state = PREALLOCATE_CANCELED;
            String::Format(message, sizeof message, "PreallocateSlow - canceled - %s", stream->path);
            Fail(9, 0, message);
            ok = false;
            break;
        }
    }
    Memory::Free(zeros);
    if (ok && size == request->size) {
        request->state = PREALLOCATE_ZEROS_DONE;
        return true;
    }
    return false;
}

}  // namespace

PreallocateRequest::PreallocateRequest()
    : size(0), state(PREALLOCATE_PENDING), progress(nullptr), user(nullptr), chunkSize(kMinChunk), flag(0) {}

// Clamps to 1000000 through 100000000, so a chunk size of 0 is usable and the zero buffer stays
// bounded.
uint32_t PreallocateChunkSize(uint32_t requested) {
    if (requested < kMinChunk) return kMinChunk;
    if (requested > kMaxChunk) return kMaxChunk;
    return requested;
}

bool Preallocate(StreamRecord* stream, PreallocateRequest* request) {
    if (!stream || !request) return false;
    if ((stream->mode & MODE_PREALLOCATE_FAST) && FastPath(stream, request)) return true;
    if (stream->mode & MODE_PREALLOCATE_ZEROS) return ZeroPath(stream, request);
    return false;
}

}  // namespace Velmora::File
