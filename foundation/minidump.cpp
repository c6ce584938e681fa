/*
 * Writes a minidump of the running process, with stored comments attached as user streams.
 * WriteMinidump keeps the first comment, admits one dump at a time through g_dumping, and hands a
 * DumpJob to a new thread that opens the file and calls the symbol library. The outcome comes back
 * in the job's written field, not in the thread's exit code.
 */
#include "foundation/minidump.h"

#include <atomic>

#include "foundation/stack_capture.h"
#include "foundation/string.h"
#include "foundation/utf.h"

namespace Velmora::Debug {
namespace {

constexpr DWORD kMiniDumpWithIndirectlyReferencedMemory = 0x40;
constexpr DWORD kCommentStreamBase = 0x1000;
constexpr size_t kMaxComments = 16;

char g_comments[kMaxComments][256];
std::atomic<int> g_dumping{0};

struct DumpJob {
    const char* path;
    EXCEPTION_POINTERS* pointers;
    DWORD threadId;
    bool written;
};

DWORD WINAPI DumpThread(LPVOID raw) {
    DumpJob& job = *static_cast<DumpJob*>(raw);
    const SymbolLibrary* lib = LoadSymbolLibrary();
    if (!lib || !lib->miniDumpWriteDump) return 0;
    const std::u16string wide = String::Utf8ToUtf16String(job.path);
    HANDLE file = CreateFileW(reinterpret_cast<LPCWSTR>(wide.c_str()), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 0;
    // FALSE says the exception pointers are addresses in the calling process itself.
    MINIDUMP_EXCEPTION_INFORMATION exception{job.threadId, job.pointers, FALSE};
    MINIDUMP_USER_STREAM streams[kMaxComments];
    MINIDUMP_USER_STREAM_INFORMATION user{0, streams};
    for (size_t i = 0; i < kMaxComments; ++i) {
        if (!g_comments[i][0]) continue;
        // Used slots are packed together in streams but keep their own number as type: slot 3
        // alone gives one stream of type 0x1003. The length counts the terminator, so "abc" takes
        // 4 bytes.
        streams[user.UserStreamCount++] = {static_cast<ULONG>(kCommentStreamBase + i),
                                           static_cast<ULONG>(String::Length(g_comments[i]) + 1), g_comments[i]};
    }
    LockSymbolLibrary();
    job.written = lib->miniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file,
                                         kMiniDumpWithIndirectlyReferencedMemory, job.pointers ? &exception : nullptr,
                                         &user, nullptr) != FALSE;
    UnlockSymbolLibrary();
    CloseHandle(file);
    return 0;
}

}  // namespace

bool WriteMinidump(const char* path, const char* comment, EXCEPTION_POINTERS* pointers) {
    if (!g_comments[0][0] && comment) String::Copy(g_comments[0], comment, sizeof(g_comments[0]));
    const SymbolLibrary* lib = LoadSymbolLibrary();
    if (!lib || !lib->miniDumpWriteDump || !path) return false;
    // Only the caller that finds 0 goes on. A second one raises the count from 1 to 2, takes its
    // own step back and returns false.
    if (g_dumping.fetch_add(1) != 0) {
        g_dumping.fetch_sub(1);
        return false;
    }
    HMODULE psapi = LoadLibraryA("psapi.dll");
    DumpJob job{path, pointers, platform::exceptions::FilteredThreadId(), false};
    // The dump is written from a thread of its own, so the faulting stack is not in use meanwhile.
    if (HANDLE thread = CreateThread(nullptr, 0, DumpThread, &job, 0, nullptr)) {
        // The job lives on this stack frame and the thread writes to it, so the wait must not time
        // out.
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    if (psapi) FreeLibrary(psapi);
    g_dumping.fetch_sub(1);
    return job.written;
}

}  // namespace Velmora::Debug
