// POSIX note: this file may use the host's headers; nothing outside platform/ does.
#include "platform/kernel32/exception.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/kernel32/thread.h"

namespace {

// Linux keeps 15 bytes of a thread name; cut there, never inside a UTF-8 sequence.
std::string CutName(const char* name) {
    std::string cut(name);
    if (cut.size() <= 15) return cut;
    size_t end = 15;
    while (end > 0 && (static_cast<unsigned char>(cut[end]) & 0xC0) == 0x80) --end;
    return cut.substr(0, end);
}

void NameThread(const char* name, DWORD tid) {
    if (!name) return;
    const std::string cut = CutName(name);
    if (tid == static_cast<DWORD>(-1) || tid == GetCurrentThreadId()) {
        ::pthread_setname_np(::pthread_self(), cut.c_str());
        return;
    }
    // Another thread of this process: its name is a file of the process's task folder.
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/comm";
    if (FILE* comm = std::fopen(path.c_str(), "w")) {
        std::fputs(cut.c_str(), comm);
        std::fclose(comm);
    }
}

}  // namespace

void RaiseException(DWORD dwExceptionCode, DWORD dwExceptionFlags, DWORD nNumberOfArguments,
                    const ULONG_PTR* lpArguments) {
    (void)dwExceptionFlags;
    if (dwExceptionCode == MS_VC_EXCEPTION_SET_THREAD_NAME && lpArguments && nNumberOfArguments >= 3 &&
        static_cast<DWORD>(lpArguments[0]) == 0x1000) {
        NameThread(reinterpret_cast<const char*>(lpArguments[1]), static_cast<DWORD>(lpArguments[2]));
        return;
    }
    std::fprintf(stderr, "RaiseException: unhandled exception 0x%08X\n", dwExceptionCode);
    std::fflush(stderr);
    std::abort();
}
