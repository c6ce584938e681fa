// POSIX note: this file may use the host's headers; nothing outside platform/ does.
#include "platform/kernel32/sysinfo.h"
#include "platform/core/unicode.h"

#include <intrin.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/faults.h"
#include "platform/core/win32_errors.h"
#include "platform/core/world.h"

extern "C" {
// These start from constants, so no later static initializer overwrites what CaptureArguments
// stores before main.
int __argc = 0;
char** __argv = nullptr;
WCHAR** __wargv = nullptr;
}

namespace {

// glibc hands every .init_array function the program's argc, argv and envp before any static
// initializer of the program runs; this is where the C runtime's vectors are filled.
void CaptureArguments(int argc, char** argv, char**) {
    __argc = argc;
    __argv = argv;
}
// Nothing refers to this pointer by name; the used attribute keeps it in the binary, and its
// section makes the loader call it.
__attribute__((section(".init_array"), used)) void (*g_captureArguments)(int, char**, char**) = CaptureArguments;

// One bit per processor in a 64-bit affinity mask.
constexpr int kMaxMaskedProcessors = 64;

// sysconf returns -1 on failure, so the result is raised to at least 1.
DWORD OnlineProcessors() {
    long count = sysconf(_SC_NPROCESSORS_ONLN);
    if (count < 1) count = 1;
    return static_cast<DWORD>(count);
}

// A mask with the lowest count bits set: 4 gives 0xF and 0 gives 0. Shifting a 64-bit value by 64
// is undefined, hence the separate branch.
DWORD_PTR LowBits(DWORD count) {
    if (count >= kMaxMaskedProcessors) return ~static_cast<DWORD_PTR>(0);
    return (static_cast<DWORD_PTR>(1) << count) - 1;
}

// False when the file is missing or does not start with a number; *out is then left untouched.
bool ReadNumber(const std::string& path, long* out) {
    std::ifstream in(path);
    long value = 0;
    if (!(in >> value)) return false;
    *out = value;
    return true;
}

// The configured name wins over the host's. A host name is cut at its first dot, so
// "build7.example" becomes "BUILD7"; both kinds are upper-cased and limited in length. Empty means
// that no name could be found.
std::string ComputerNameUtf8() {
    std::string name = platform::world::Value("computer_name");
    if (name.empty()) {
        // Zero-filled with one byte held back from gethostname, so even a truncated name ends in a
        // terminator.
        char host[256] = {};
        if (gethostname(host, sizeof host - 1) != 0 || host[0] == 0) return std::string();
        name = host;
        const size_t dot = name.find('.');
        if (dot != std::string::npos) name.erase(dot);
    }
    // toupper is undefined for negative values, which a plain char can hold, hence the cast
    // through unsigned char.
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (name.size() > MAX_COMPUTERNAME_LENGTH) name.resize(MAX_COMPUTERNAME_LENGTH);
    return name;
}

}  // namespace

void GetSystemInfo(LPSYSTEM_INFO info) {
    if (!info) return;
    std::memset(info, 0, sizeof *info);
    // -1 stands for not configured. A configured count sets both the number of processors and the
    // mask, so the two agree.
    const long long configured = platform::world::Number("processor_count", -1);
    const DWORD count = configured >= 0 ? static_cast<DWORD>(configured) : OnlineProcessors();
    long page = sysconf(_SC_PAGESIZE);
    info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
    info->dwPageSize = page > 0 ? static_cast<DWORD>(page) : 4096;
    info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(0x10000);
    info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(0x7FFFFFFEFFFFull);
    info->dwActiveProcessorMask = LowBits(count);
    info->dwNumberOfProcessors = count;
    info->dwProcessorType = PROCESSOR_AMD_X8664;
    info->dwAllocationGranularity = 65536;
    int regs[4] = {};
    // Leaf 1 returns the signature in EAX: stepping in bits 0-3, model in 4-7, family in 8-11. For
    // 0x906EA the level is 6 and the revision 0x0E0A, model in the high byte and stepping in the
    // low one.
    __cpuid(regs, 1);
    info->wProcessorLevel = static_cast<WORD>((regs[0] >> 8) & 0xF);
    info->wProcessorRevision = static_cast<WORD>(((regs[0] >> 4) & 0xF) << 8 | (regs[0] & 0xF));
}

void GetNativeSystemInfo(LPSYSTEM_INFO info) { GetSystemInfo(info); }

// Builds one entry per core and one per package from the topology in sysfs. Callers usually call
// twice: a null or short buffer gives ERROR_INSUFFICIENT_BUFFER and the size needed, and the
// second call copies the entries.
BOOL GetLogicalProcessorInformation(PSYSTEM_LOGICAL_PROCESSOR_INFORMATION buffer, PDWORD returnedLength) {
    if (PLATFORM_FAULT("GetLogicalProcessorInformation")) return FALSE;
    if (!returnedLength) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // (package, core) -> processors of that core; package -> processors of that package.
    std::map<std::pair<long, long>, ULONG_PTR> cores;
    std::map<long, ULONG_PTR> packages;
    for (int cpu = 0; cpu < kMaxMaskedProcessors; ++cpu) {
        const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
        long core = 0, package = 0;
        // A processor without readable topology is skipped rather than ending the scan, because
        // numbers can have gaps.
        if (!ReadNumber(base + "core_id", &core) || !ReadNumber(base + "physical_package_id", &package)) {
            continue;
        }
        // The cast comes before the shift because cpu can exceed 31, too far for an int.
        const ULONG_PTR bit = static_cast<ULONG_PTR>(1) << cpu;
        // Core ids may repeat in different packages, so the package is part of the key.
        cores[{package, core}] |= bit;
        packages[package] |= bit;
    }
    if (cores.empty()) {
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return FALSE;
    }
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> entries;
    for (const auto& [key, mask] : cores) {
        SYSTEM_LOGICAL_PROCESSOR_INFORMATION e{};
        e.ProcessorMask = mask;
        e.Relationship = RelationProcessorCore;
        // Two threads of one core, such as processors 0 and 4, give mask 0x11 with two bits set,
        // hence flag 1.
        e.ProcessorCore.Flags = __builtin_popcountll(mask) > 1 ? 1 : 0;  // 1: the core runs several threads
        entries.push_back(e);
    }
    for (const auto& [key, mask] : packages) {
        SYSTEM_LOGICAL_PROCESSOR_INFORMATION e{};
        e.ProcessorMask = mask;
        e.Relationship = RelationProcessorPackage;
        entries.push_back(e);
    }
    // Four cores in one package make five entries.
    const DWORD needed = static_cast<DWORD>(entries.size() * sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
    if (!buffer || *returnedLength < needed) {
        *returnedLength = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, entries.data(), needed);
    *returnedLength = needed;
    return TRUE;
}

// *size is a capacity in characters on entry. On success it becomes the length without the
// terminator, on overflow the capacity needed with it: "HOST" gives 4 or 5.
BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size) {
    if (PLATFORM_FAULT("GetComputerNameW")) return FALSE;
    if (!size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::u16string name = platform::Utf8ToWide(ComputerNameUtf8());
    if (name.empty()) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    if (!buffer || *size < name.size() + 1) {
        *size = static_cast<DWORD>(name.size() + 1);
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return FALSE;
    }
    std::memcpy(buffer, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    *size = static_cast<DWORD>(name.size());
    return TRUE;
}

// The same protocol as the wide form, but the sizes count bytes of the UTF-8 name.
BOOL GetComputerNameA(LPSTR buffer, LPDWORD size) {
    if (PLATFORM_FAULT("GetComputerNameA")) return FALSE;
    if (!size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string name = ComputerNameUtf8();
    if (name.empty()) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    if (!buffer || *size < name.size() + 1) {
        *size = static_cast<DWORD>(name.size() + 1);
        SetLastError(ERROR_BUFFER_OVERFLOW);
        return FALSE;
    }
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    *size = static_cast<DWORD>(name.size());
    return TRUE;
}

// A configured value decides alone, even when it says no; otherwise the kernel's record of a
// tracing process is used. An unreadable status file counts as no debugger.
BOOL IsDebuggerPresent(void) {
    const std::string simulated = platform::world::Value("debugger_present");
    if (!simulated.empty()) return platform::world::Flag("debugger_present", false) ? TRUE : FALSE;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // 10 is the length of "TracerPid:", and atol skips the blank after it. A pid of 0 means
        // that nobody traces this process.
        if (line.rfind("TracerPid:", 0) == 0) return std::atol(line.c_str() + 10) != 0 ? TRUE : FALSE;
    }
    return FALSE;
}

extern "C" void __cpuidex(int cpuInfo[4], int function_id, int subfunction_id) {
#if defined(__x86_64__) || defined(__i386__)
    // The instruction itself: <cpuid.h> of this compiler declares its own __cpuidex.
    unsigned a = 0, b = 0, c = 0, d = 0;
    __asm__ __volatile__("cpuid"
                         : "=a"(a), "=b"(b), "=c"(c), "=d"(d)
                         : "a"(static_cast<unsigned>(function_id)), "c"(static_cast<unsigned>(subfunction_id)));
    // The result order is EAX, EBX, ECX, EDX, which GetSystemInfo relies on when it reads the
    // signature from element 0.
    cpuInfo[0] = static_cast<int>(a);
    cpuInfo[1] = static_cast<int>(b);
    cpuInfo[2] = static_cast<int>(c);
    cpuInfo[3] = static_cast<int>(d);
#else
    (void)function_id;
    (void)subfunction_id;
    // Other processors have no such instruction, so callers get zeros instead of uninitialised
    // values.
    cpuInfo[0] = cpuInfo[1] = cpuInfo[2] = cpuInfo[3] = 0;
#endif
}

// Some leaves read ECX as a subleaf, so it is passed as 0 rather than left to chance.
extern "C" void __cpuid(int cpuInfo[4], int function_id) { __cpuidex(cpuInfo, function_id, 0); }

// Found at run time through GetProcAddress, as the program looks it up.
#include "platform/kernel32/module.h"
PLATFORM_EXPORT("kernel32.dll", GetLogicalProcessorInformation);
