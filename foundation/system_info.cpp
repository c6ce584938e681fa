/*
 * Answers questions about the machine by asking Windows and the CPUID instruction, and keeps the
 * processor answers in namespace-level variables. Detection runs in two steps: ReadIdentification
 * collects the raw leaves through a replaceable CPUID function, then DetectCpuFeaturesWith decodes
 * them into the variables and the feature mask. QueryProcessorTopology writes processorCount and
 * coreCount too, so whichever of the two ran last decides them. The name, folder and file queries
 * convert between UTF-8 and the wide strings of Windows.
 */
#include "foundation/system_info.h"

#include "foundation/file.h"

#include <windows.h>
#include <intrin.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>

namespace Velmora::System {

uint32_t processorCount = 1;
uint32_t coreCount = 1;
uint32_t packageCount = 1;
uint32_t cpuVendor;
uint32_t cpuFamily;
uint32_t cpuModel;
uint32_t cpuStepping;
uint32_t cpuExtendedFamily;
uint32_t cpuExtendedModel;
uint32_t cpuSignature;
uint32_t cpuFeatures;

namespace {

constexpr size_t kTopologyEntries = 64;  // 1536 bytes of 24-byte entries on the 32-bit build
constexpr size_t kComputerNameSize = 256;
constexpr DWORD kComputerNameChars = 1024;
constexpr size_t kFolderPathSize = 260;
constexpr int kCsidlCommonAppData = 0x23;

// Kept apart from processorCount because detection overwrites that one with the plain
// GetSystemInfo figure.
uint32_t g_logicalFromTopology;

typedef BOOL (*GetLogicalProcessorInformationFunction)(PSYSTEM_LOGICAL_PROCESSOR_INFORMATION, PDWORD);

void HostCpuid(int registers[4], int leaf, int subleaf) { __cpuidex(registers, leaf, subleaf); }

// Raw register values, gathered before any decoding. The caller zero-initialises it, so a leaf the
// processor does not offer stays 0 and its feature bits read as absent.
struct CpuIdentification {
    uint32_t highestLeaf;
    char vendor[13];
    uint32_t signature, leaf1Ebx, leaf1Ecx, leaf1Edx;
    uint32_t leaf4Eax;
    uint32_t highestExtendedLeaf;
    uint32_t extendedEcx, extendedEdx;
    uint32_t leaf80000008Ecx;
    char brand[49];
};

bool ReadIdentification(CpuidFunction cpuid, CpuIdentification* id) {
    int r[4];
    cpuid(r, 0, 0);
    id->highestLeaf = static_cast<uint32_t>(r[0]);
    // The vendor text is spread over EBX, EDX and ECX in that order, while r holds EAX, EBX, ECX,
    // EDX, hence indexes 1, 3, 2: "Genu", "ineI", "ntel".
    std::memcpy(id->vendor, &r[1], 4);
    std::memcpy(id->vendor + 4, &r[3], 4);
    std::memcpy(id->vendor + 8, &r[2], 4);
    id->vendor[12] = 0;
    if (id->highestLeaf == 0) return false;
    cpuid(r, 1, 0);
    id->signature = static_cast<uint32_t>(r[0]);
    id->leaf1Ebx = static_cast<uint32_t>(r[1]);
    id->leaf1Ecx = static_cast<uint32_t>(r[2]);
    id->leaf1Edx = static_cast<uint32_t>(r[3]);
    if (id->highestLeaf >= 4) {
        cpuid(r, 4, 0);
        id->leaf4Eax = static_cast<uint32_t>(r[0]);
    }
    cpuid(r, static_cast<int>(0x80000000u), 0);
    id->highestExtendedLeaf = static_cast<uint32_t>(r[0]);
    if (id->highestExtendedLeaf == 0x80000000u) return false;
    if (id->highestExtendedLeaf >= 0x80000001u) {
        cpuid(r, static_cast<int>(0x80000001u), 0);
        id->extendedEcx = static_cast<uint32_t>(r[2]);
        id->extendedEdx = static_cast<uint32_t>(r[3]);
    }
    if (id->highestExtendedLeaf >= 0x80000008u) {
        cpuid(r, static_cast<int>(0x80000008u), 0);
        id->leaf80000008Ecx = static_cast<uint32_t>(r[2]);
    }
    if (id->highestExtendedLeaf >= 0x80000004u) {
        // Three leaves of 16 bytes fill the first 48 bytes of brand; the last byte is left for the
        // terminator.
        for (uint32_t leaf = 0; leaf < 3; ++leaf) {
            cpuid(r, static_cast<int>(0x80000002u + leaf), 0);
            std::memcpy(id->brand + 16 * leaf, r, 16);
        }
    }
    id->brand[48] = 0;
    return true;
}

// Smallest number of bits that can number count items: 1 gives 0, 2 gives 1, 6 gives 3. The count
// must not exceed 2^31, or the shift would run past the width of the type.
uint32_t BitsFor(uint32_t count) {
    uint32_t bits = 0;
    while ((1u << bits) < count) ++bits;
    return bits;
}

// Cores of an Intel processor by the initial APIC id of every processor the system has. When the
// process may not run everywhere the ids cannot all be read, and the answer is 1.
uint32_t IntelCoreCount(CpuidFunction cpuid, const CpuIdentification& id) {
    DWORD_PTR processMask = 0, systemMask = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask) || processMask != systemMask) return 1;
    // With 8 logical processors and a leaf 4 field of 3 there are 4 cores of 2 threads, so
    // threadBits is 1 and coreBits is 2. APIC id 5 (binary 101) then belongs to core 2 of package
    // 0, and so does id 4; the set keeps that pair once, which is how sibling threads are counted
    // as one core.
    const uint32_t logicalPerPackage = (id.leaf1Ebx >> 16) & 0xFF;
    const uint32_t coresPerPackage = id.highestLeaf >= 4 ? ((id.leaf4Eax >> 26) & 0x3F) + 1 : 1;
    const uint32_t logicalPerCore = coresPerPackage ? logicalPerPackage / coresPerPackage : 1;
    // The division gives 0 when fewer logical processors than cores are reported; that is treated
    // as one thread per core.
    const uint32_t threadBits = BitsFor(logicalPerCore ? logicalPerCore : 1);
    const uint32_t coreBits = BitsFor(coresPerPackage);
    std::set<std::pair<uint32_t, uint32_t>> cores;
    HANDLE thread = GetCurrentThread();
    DWORD_PTR previous = 0;
    for (uint32_t cpu = 0; cpu < sizeof(DWORD_PTR) * 8; ++cpu) {
        const DWORD_PTR bit = static_cast<DWORD_PTR>(1) << cpu;
        if (!(systemMask & bit)) continue;
        // CPUID answers for the processor it runs on, so the thread is moved to one processor
        // after another. The call returns the mask it replaced, and the first non-zero one is the
        // thread's own mask, put back after the loop.
        const DWORD_PTR before = SetThreadAffinityMask(thread, bit);
        if (!previous) previous = before;
        Sleep(0);
        int r[4];
        cpuid(r, 1, 0);
        const uint32_t apic = (static_cast<uint32_t>(r[1]) >> 24) & 0xFF;
        const uint32_t core = (apic >> threadBits) & ((1u << coreBits) - 1);
        const uint32_t package = apic >> (threadBits + coreBits);
        cores.insert({package, core});
    }
    if (previous) SetThreadAffinityMask(thread, previous);
    return cores.empty() ? 1 : static_cast<uint32_t>(cores.size());
}

}  // namespace

uint32_t GetProcessorCount() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors == 0 ? 1 : info.dwNumberOfProcessors;
}

bool QueryProcessorTopology() {
    // Missing from the oldest kernels the program runs on, hence the run-time lookup.
    auto query = reinterpret_cast<GetLogicalProcessorInformationFunction>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleA("kernel32"), "GetLogicalProcessorInformation")));
    if (!query) return false;
    SYSTEM_LOGICAL_PROCESSOR_INFORMATION entries[kTopologyEntries];
    // In: the size of the buffer; out: the bytes written. A machine with more than 64 entries
    // makes the call fail, and the function then returns false.
    DWORD length = sizeof entries;
    if (!query(entries, &length)) return false;
    uint32_t logical = 0, cores = 0, packages = 0;
    for (size_t i = 0; i < length / sizeof entries[0]; ++i) {
        if (entries[i].Relationship == RelationProcessorCore) {
            ++cores;
            // One entry describes one core, and its mask has a bit for each logical processor of
            // that core: 0x3 adds 2.
            logical += static_cast<uint32_t>(__builtin_popcountll(entries[i].ProcessorMask));
        } else if (entries[i].Relationship == RelationProcessorPackage) {
            ++packages;
        }
    }
    g_logicalFromTopology = logical;
    processorCount = logical;
    coreCount = cores;
    packageCount = packages ? packages : 1;
    return true;
}

// Zeroing the topology figure first makes a failed query count as 0, so the GetSystemInfo number
// wins. A successful query also rewrites processorCount, coreCount and packageCount.
uint32_t GetLogicalProcessorCount() {
    g_logicalFromTopology = 0;
    QueryProcessorTopology();
    const uint32_t count = GetProcessorCount();
    return g_logicalFromTopology > count ? g_logicalFromTopology : count;
}

// The two counts are set before the identification is read, so they hold even when that fails. In
// that case the mask becomes 0, but vendor, family, model, stepping and signature keep their
// earlier values.
uint32_t DetectCpuFeaturesWith(CpuidFunction cpuid) {
    processorCount = GetProcessorCount();
    coreCount = 1;
    CpuIdentification id{};
    if (!ReadIdentification(cpuid, &id)) {
        cpuFeatures = 0;
        return cpuFeatures;
    }
    uint32_t mask = 0;
    cpuSignature = id.signature;
    // The fields are stored raw, without adding the extended parts to the family and model:
    // 0x00A20F12 gives stepping 2, model 1, family 0xF, extended model 2 and extended family 0xA.
    cpuStepping = id.signature & 0xF;
    cpuModel = (id.signature >> 4) & 0xF;
    cpuFamily = (id.signature >> 8) & 0xF;
    cpuExtendedModel = (id.signature >> 16) & 0xF;
    cpuExtendedFamily = (id.signature >> 20) & 0xFF;
    if (id.leaf1Edx & (1u << 4)) mask |= CPU_FEATURE_TSC;
    if (id.leaf1Edx & (1u << 23)) mask |= CPU_FEATURE_MMX;
    if (id.leaf1Edx & (1u << 25)) mask |= CPU_FEATURE_SSE;
    if (id.extendedEdx & (1u << 31)) mask |= CPU_FEATURE_3DNOW_EXT;
    // Held back from the mask here, because only the Intel and AMD branches below report SSE2.
    const bool sse2 = (id.leaf1Edx & (1u << 26)) != 0;
    cpuVendor = CPU_VENDOR_OTHER;
    if (std::strcmp(id.vendor, "GenuineIntel") == 0) {
        cpuVendor = CPU_VENDOR_INTEL;
        if (sse2) mask |= CPU_FEATURE_SSE2;
        // The field is the number of cores minus one, so non-zero means more than one. The bit is
        // set even if IntelCoreCount then answers 1 for a process with restricted affinity.
        if (id.highestLeaf >= 4 && (id.leaf4Eax >> 26) != 0) {
            mask |= CPU_FEATURE_MULTI_CORE;
            coreCount = IntelCoreCount(cpuid, id);
        }
    } else if (std::strcmp(id.vendor, "AuthenticAMD") == 0) {
        cpuVendor = CPU_VENDOR_AMD;
        if (sse2) mask |= CPU_FEATURE_SSE2;
        // The low byte is again the number of cores minus one: 3 means four cores.
        if ((id.leaf80000008Ecx & 0xFF) != 0) {
            mask |= CPU_FEATURE_MULTI_CORE;
            coreCount = (id.leaf80000008Ecx & 0xFF) + 1;
        }
    }
    // "CyrixInstead" and "CentaurHauls" are known vendors that add nothing to the mask.
    cpuFeatures = mask;
    return cpuFeatures;
}

uint32_t DetectCpuFeatures() { return DetectCpuFeaturesWith(HostCpuid); }

char* GetComputerName(char* out) {
    if (!out) return nullptr;
    WCHAR name[kComputerNameChars + 1];
    DWORD length = kComputerNameChars;
    // The conversion fails when the name with its terminator needs more than 256 bytes of UTF-8,
    // so an overlong name ends as "<unknown>" too, not cut short.
    if (!GetComputerNameW(name, &length) ||
        WideCharToMultiByte(CP_UTF8, 0, name, -1, out, static_cast<int>(kComputerNameSize), nullptr, nullptr) == 0) {
        std::strcpy(out, "<unknown>");
    }
    return out;
}

bool GetCommonAppDataFolder(char* out, size_t size) {
    if (!out || size < kFolderPathSize) return false;
    WCHAR path[MAX_PATH];
    if (FAILED(SHGetFolderPathW(nullptr, kCsidlCommonAppData, nullptr, 0, path))) return false;
    // The conversion takes its size as an int, so a larger buffer is declared as INT32_MAX bytes.
    const int bound = size > INT32_MAX ? INT32_MAX : static_cast<int>(size);
    return WideCharToMultiByte(CP_UTF8, 0, path, -1, out, bound, nullptr, nullptr) != 0;
}

}  // namespace Velmora::System

namespace Velmora::File {

bool IsFile(const char* path) {
    if (!path) return false;
    // A length of -1 makes the count include the terminator; the first call measures and the
    // second converts into a string of that size.
    const int units = MultiByteToWideChar(CP_UTF8, 0, path, -1, nullptr, 0);
    if (units <= 0) return false;
    std::u16string wide(static_cast<size_t>(units), u'\0');
    if (MultiByteToWideChar(CP_UTF8, 0, path, -1, wide.data(), units) == 0) return false;
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace Velmora::File

namespace Velmora::Debug {

namespace {
constexpr uint32_t kWin32FileLayerCategory = 1;
constexpr uint32_t kOpenFailedCode = 4;
}  // namespace

bool ErrorChainHasOpenFailure(const ErrorInfo* chain) {
    for (const ErrorInfo* node = chain; node; node = node->older) {
        // Both values must match on the same node; a code of 4 from another category does not
        // count.
        if (node->category == kWin32FileLayerCategory && node->code == kOpenFailedCode) return true;
    }
    return false;
}

void WriteToStderr(const char* text) {
    // fputs does no formatting, so a percent sign in the text is printed as it is.
    if (text) std::fputs(text, stderr);
}

}  // namespace Velmora::Debug
