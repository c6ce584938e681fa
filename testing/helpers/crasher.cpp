// crasher: arms the crash reporter as the setup does, then dies the way its first argument says:
//   write-null    writes to address 0
//   threads       parks 3 extra threads (each blocked on its own stack), then writes to address 0
//   breakpoint    executes int3
//   fatal         a fatal log statement's breakpoint (qdra::log::FatalBreak)
//   two-threads   two threads write to address 0 at the same moment
//   divide        divides an integer by zero
//   overflow      recurses until the main thread's stack runs out
// The second argument, when given, is the reporter program ("" none; "-" keeps the one the
// settings found beside the program). Before dying it writes crasher-info.txt beside itself: the
// address of the faulting function and its first 128 bytes in hex, so a test can compare the
// report's code bytes with the real ones.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/crash_reporter.h"
#include "log/log.h"

namespace {

int* volatile g_target = nullptr;
volatile int g_divisor = 0;
HANDLE g_parked = nullptr;
HANDLE g_go = nullptr;

// The sanitizers would stop these faults before they happen; the reporter is what is tested. (Two
// threads write to address zero at once on purpose: the thread sanitizer would call it a race.)
__attribute__((noinline, no_sanitize("undefined", "thread"))) void CrasherWriteToAddressZero() {
    *g_target = 1;
    __asm__ volatile("" ::: "memory");
}

__attribute__((noinline)) void CrasherBreakpoint() {
    __asm__ volatile("int3");
    __asm__ volatile("" ::: "memory");
}

__attribute__((noinline, no_sanitize("undefined"))) int CrasherDivide(int value) { return value / g_divisor; }

volatile bool g_deeper = true;

__attribute__((noinline)) int CrasherRecurse(int depth) {
    volatile char pad[512];
    pad[0] = static_cast<char>(depth);
    return g_deeper ? CrasherRecurse(depth + 1) + pad[0] : 0;
}

DWORD WINAPI ParkedThread(LPVOID) {
    WaitForSingleObject(g_parked, INFINITE);
    return 0;
}

DWORD WINAPI RacingThread(LPVOID) {
    WaitForSingleObject(g_go, INFINITE);
    CrasherWriteToAddressZero();
    return 0;
}

void WriteInfo(const char* folder, const void* function) {
    const std::string path = std::string(folder) + "crasher-info.txt";
    const std::u16string wide(path.begin(), path.end());
    HANDLE file = CreateFileW(reinterpret_cast<LPCWSTR>(wide.c_str()), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    char text[512];
    int n = std::snprintf(text, sizeof(text), "%016llX\n", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(function)));
    const unsigned char* bytes = static_cast<const unsigned char*>(function);
    for (int i = 0; i < 128; ++i) n += std::snprintf(text + n, sizeof(text) - static_cast<size_t>(n), "%02X", bytes[i]);
    text[n++] = '\n';
    DWORD written = 0;
    WriteFile(file, text, static_cast<DWORD>(n), &written, nullptr);
    CloseHandle(file);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "write-null";
    Velmora::Debug::ReporterSettings settings;
    Velmora::Debug::InitReporterSettings(&settings, 1, 77);
    std::strcpy(settings.productName, "Crasher");
    std::strcpy(settings.application, "crasher");
    if (argc > 2 && std::strcmp(argv[2], "-") != 0) {
        std::snprintf(settings.reporterProgram, sizeof(settings.reporterProgram), "%s", argv[2]);
    }
    Velmora::Debug::InstallCrashHandler(settings);
    Velmora::Debug::CaptureThreadBaseFrames();

    if (mode == "breakpoint") {
        WriteInfo(settings.programFolder, reinterpret_cast<const void*>(&CrasherBreakpoint));
        CrasherBreakpoint();
    } else if (mode == "fatal") {
        qdra::log::FatalBreak();
    } else if (mode == "overflow") {
        return CrasherRecurse(0);
    } else if (mode == "divide") {
        return CrasherDivide(argc);
    } else if (mode == "swap-reporter" && argc > 3) {
        // Another user's swap: the armed reporter program is overwritten before the crash.
        const std::string from = argv[3];
        const std::string to = settings.reporterProgram;
        CopyFileW(reinterpret_cast<LPCWSTR>(std::u16string(from.begin(), from.end()).c_str()),
                  reinterpret_cast<LPCWSTR>(std::u16string(to.begin(), to.end()).c_str()), FALSE);
        CrasherWriteToAddressZero();
    } else if (mode == "two-threads") {
        g_go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE a = CreateThread(nullptr, 0, RacingThread, nullptr, 0, nullptr);
        HANDLE b = CreateThread(nullptr, 0, RacingThread, nullptr, 0, nullptr);
        Sleep(50);
        SetEvent(g_go);
        WaitForSingleObject(a, INFINITE);
        WaitForSingleObject(b, INFINITE);
    } else {
        if (mode == "threads") {
            g_parked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            for (int i = 0; i < 3; ++i) CreateThread(nullptr, 0, ParkedThread, nullptr, 0, nullptr);
            Sleep(50);
        }
        WriteInfo(settings.programFolder, reinterpret_cast<const void*>(&CrasherWriteToAddressZero));
        CrasherWriteToAddressZero();
    }
    return 3;  // not reached when the reporter works
}
