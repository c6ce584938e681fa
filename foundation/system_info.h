// Small queries about the machine: processors and their features, the computer's name, the
// common application-data folder, whether a path is a file, and two debug helpers of the legacy
// archive library.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Velmora::System {

// Processor information, filled by QueryProcessorTopology and DetectCpuFeatures.
extern uint32_t processorCount;  // logical processors; at least 1 once detected
extern uint32_t coreCount;       // 1 until detected
extern uint32_t packageCount;    // at least 1
extern uint32_t cpuVendor;       // CPU_VENDOR_*
extern uint32_t cpuFamily;
extern uint32_t cpuModel;
extern uint32_t cpuStepping;
extern uint32_t cpuExtendedFamily;
extern uint32_t cpuExtendedModel;
extern uint32_t cpuSignature;
extern uint32_t cpuFeatures;     // CPU_FEATURE_* mask

constexpr uint32_t CPU_VENDOR_OTHER = 0;
constexpr uint32_t CPU_VENDOR_INTEL = 1;
constexpr uint32_t CPU_VENDOR_AMD = 2;

constexpr uint32_t CPU_FEATURE_TSC = 0x1;
constexpr uint32_t CPU_FEATURE_MMX = 0x2;
constexpr uint32_t CPU_FEATURE_SSE = 0x4;
constexpr uint32_t CPU_FEATURE_3DNOW_EXT = 0x8;
constexpr uint32_t CPU_FEATURE_SSE2 = 0x10;
constexpr uint32_t CPU_FEATURE_MULTI_CORE = 0x40;

// GetSystemInfo's number of processors; 1 when it reports 0.
uint32_t GetProcessorCount();
// Counts cores, logical processors and packages from GetLogicalProcessorInformation (looked up
// in kernel32 at run time). False, leaving the counts alone, when it is missing or fails.
bool QueryProcessorTopology();
// The larger of GetProcessorCount and the logical count QueryProcessorTopology found.
uint32_t GetLogicalProcessorCount();

// CPUID as the detection reads it: EAX, EBX, ECX, EDX of a leaf and sub-leaf.
typedef void (*CpuidFunction)(int registers[4], int leaf, int subleaf);
// Detects and stores the processor information above and returns cpuFeatures; 0 when the
// processor identification cannot be read.
uint32_t DetectCpuFeatures();
// The same with another CPUID source (a recorded processor).
uint32_t DetectCpuFeaturesWith(CpuidFunction cpuid);

// Writes the computer's name in UTF-8 into out (256 bytes), or "<unknown>"; returns out, null
// for a null out.
char* GetComputerName(char* out);
// Writes the common application-data folder (Windows form, UTF-8). False for a null output, a
// size below 260 (nothing written) or a failed query.
bool GetCommonAppDataFolder(char* out, size_t size);

}  // namespace Velmora::System

namespace Velmora::File {
// True when the path (UTF-8) names an existing file, not a folder.
bool IsFile(const char* path);
}  // namespace Velmora::File

namespace Velmora::Debug {
struct ErrorInfo;
// True when a node of the error chain (newest first) has category 1 (the Win32 file layer) and
// code 4 (open failed): a file that cannot be opened, told from other failures. False for null.
bool ErrorChainHasOpenFailure(const ErrorInfo* chain);
// Writes the text to the standard error stream unchanged; null is ignored.
void WriteToStderr(const char* text);
}  // namespace Velmora::Debug
