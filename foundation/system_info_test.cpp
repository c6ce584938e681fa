/*
 * Tests the machine queries mostly without depending on the host. Tests built on the fixture steer
 * the platform layer through named settings and armed faults, while the CPU tests feed
 * DetectCpuFeaturesWith a table of recorded leaves through RecordedCpuid. A few cases do ask the
 * real machine, and these check only bounds or basics that hold on varied hardware. The processor
 * variables are shared by all the tests, so expectations are read straight after the call that
 * sets them.
 */
#include "foundation/system_info.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <map>
#include <string>

#include "foundation/file.h"
#include "foundation/process_info.h"
#include "platform/core/faults.h"
#include "platform/core/world.h"
#include "testing/world.h"

namespace {

using namespace Velmora::System;

// Every test gets a world of its own: settings, faults and created folders do not leak.
class SystemInfo : public testing::Test {
protected:
    thalgrim::testing::ScopedWorld world_;
};

TEST_F(SystemInfo, ProcessorCountIsAtLeastOne) {
    const struct {
        const char* setting;
        uint32_t expected;
    } cases[] = {{"0", 1}, {"1", 1}, {"6", 6}};
    for (const auto& c : cases) {
        platform::world::Set("processor_count", c.setting);
        EXPECT_EQ(GetProcessorCount(), c.expected) << c.setting;
    }
    platform::world::Set("processor_count", "");
    EXPECT_GE(GetProcessorCount(), 1u);
}

// The armed fault makes the topology query fail, so its figure stays 0 and the larger of 0 and 3
// is the configured processor count.
TEST_F(SystemInfo, WithoutTopologyTheLogicalCountIsTheProcessorCount) {
    platform::faults::Arm("GetLogicalProcessorInformation", 0, ERROR_CALL_NOT_IMPLEMENTED);
    platform::world::Set("processor_count", "3");
    EXPECT_FALSE(QueryProcessorTopology());
    EXPECT_EQ(GetLogicalProcessorCount(), 3u);
    platform::world::Set("processor_count", "");
    platform::faults::Clear("GetLogicalProcessorInformation");
}

TEST_F(SystemInfo, TopologyOfThisMachineCountsCoresAndPackages) {
    if (!QueryProcessorTopology()) GTEST_SKIP() << "no processor topology on this host";
    EXPECT_GE(processorCount, 1u);
    EXPECT_GE(coreCount, 1u);
    // Holds because a core's entry adds one to the cores and the bits of its mask to the logical
    // processors.
    EXPECT_LE(coreCount, processorCount);
    EXPECT_GE(packageCount, 1u);
    EXPECT_GE(GetLogicalProcessorCount(), GetProcessorCount());
}

// A recorded processor: CPUID leaves answered from a table, absent leaves read as zeros.
struct Leaf {
    uint32_t eax, ebx, ecx, edx;
};
// Global because CpuidFunction is a plain function pointer and cannot carry a table with it.
std::map<uint32_t, Leaf> g_leaves;
// The sub-leaf is ignored, so a leaf has one answer however it is asked for.
void RecordedCpuid(int registers[4], int leaf, int) {
    const auto it = g_leaves.find(static_cast<uint32_t>(leaf));
    const Leaf value = it == g_leaves.end() ? Leaf{} : it->second;
    registers[0] = static_cast<int>(value.eax);
    registers[1] = static_cast<int>(value.ebx);
    registers[2] = static_cast<int>(value.ecx);
    registers[3] = static_cast<int>(value.edx);
}
// Builds leaf 0 in the register order that ReadIdentification undoes: EBX, EDX, ECX. The text must
// have at least 12 characters, since that many bytes are copied.
Leaf Vendor(const char* text, uint32_t highest) {
    Leaf leaf{highest, 0, 0, 0};
    std::memcpy(&leaf.ebx, text, 4);
    std::memcpy(&leaf.edx, text + 4, 4);
    std::memcpy(&leaf.ecx, text + 8, 4);
    return leaf;
}

// Bit positions in EDX of leaf 1, which differ from the CPU_FEATURE_* values of the mask.
constexpr uint32_t kTsc = 1u << 4, kMmx = 1u << 23, kSse = 1u << 25, kSse2 = 1u << 26;

// The first two cases fail in ReadIdentification, one at the standard and one at the extended
// leaves, so the mask is 0 although the second offers feature bits. In the AMD case ECX of leaf
// 0x80000008 is 3, which gives four cores and the multi-core bit. The Intel case stops at leaf 2,
// so leaf 4 is not read and IntelCoreCount, which would move the test's thread between real
// processors, does not run.
TEST(CpuFeatures, DetectionFromRecordedProcessors) {
    const struct {
        const char* what;
        std::map<uint32_t, Leaf> leaves;
        uint32_t mask;
        uint32_t vendor;
        uint32_t cores;
    } cases[] = {
        {"highest leaf 0", {{0, Vendor("GenuineIntel", 0)}}, 0, CPU_VENDOR_OTHER, 1},
        {"highest extended leaf exactly 0x80000000",
         {{0, Vendor("GenuineIntel", 1)}, {1, {0x000306A9, 0, 0, kTsc | kMmx | kSse | kSse2}}, {0x80000000u, {0x80000000u, 0, 0, 0}}},
         0, CPU_VENDOR_OTHER, 1},
        {"AMD with extended 3DNow! and four cores",
         {{0, Vendor("AuthenticAMD", 1)},
          {1, {0x00100F42, 0, 0, kTsc | kMmx | kSse | kSse2}},
          {0x80000000u, {0x80000008u, 0, 0, 0}},
          {0x80000001u, {0, 0, 0, 1u << 31}},
          {0x80000008u, {0, 0, 3, 0}}},
         0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x40, CPU_VENDOR_AMD, 4},
        {"Intel without leaf 4 has no multi-core bit",
         {{0, Vendor("GenuineIntel", 2)}, {1, {0x00000F29, 0, 0, kTsc | kSse2}}, {0x80000000u, {0x80000001u, 0, 0, 0}}},
         0x1 | 0x10, CPU_VENDOR_INTEL, 1},
        {"another vendor gets no SSE2 bit",
         {{0, Vendor("CentaurHauls", 1)}, {1, {0x000006A9, 0, 0, kMmx | kSse2}}, {0x80000000u, {0x80000001u, 0, 0, 0}}},
         0x2, CPU_VENDOR_OTHER, 1},
    };
    for (const auto& c : cases) {
        g_leaves = c.leaves;
        EXPECT_EQ(DetectCpuFeaturesWith(RecordedCpuid), c.mask) << c.what;
        EXPECT_EQ(cpuFeatures, c.mask) << c.what;
        // A failed identification leaves cpuVendor as the previous case set it, so the vendor is
        // compared only when the mask is non-zero.
        if (c.mask) {
            EXPECT_EQ(cpuVendor, c.vendor) << c.what;
        }
        EXPECT_EQ(coreCount, c.cores) << c.what;
    }
    // This signature has a different value in neighbouring fields, so a wrong shift shows up. From
    // the lowest digit: stepping 2, model 1, family 0xF, then a digit that is not decoded,
    // extended model 2 and extended family 0x0A.
    g_leaves = {{0, Vendor("AuthenticAMD", 1)}, {1, {0x00A20F12, 0, 0, 0}}, {0x80000000u, {0x80000001u, 0, 0, 0}}};
    DetectCpuFeaturesWith(RecordedCpuid);
    EXPECT_EQ(cpuStepping, 2u);
    EXPECT_EQ(cpuModel, 1u);
    EXPECT_EQ(cpuFamily, 0xFu);
    EXPECT_EQ(cpuExtendedModel, 2u);
    EXPECT_EQ(cpuExtendedFamily, 0xAu);
    EXPECT_EQ(cpuSignature, 0x00A20F12u);
}

// Goes through the real CPUID instruction, and on an Intel host with several cores also through
// the affinity walk.
TEST(CpuFeatures, ThisProcessorHasTheBasics) {
    const uint32_t mask = DetectCpuFeatures();
    EXPECT_TRUE(mask & CPU_FEATURE_TSC);
    EXPECT_TRUE(mask & CPU_FEATURE_SSE2) << "every x86-64 processor has SSE2";
    EXPECT_GE(coreCount, 1u);
}

TEST_F(SystemInfo, ComputerNameFromTheWorldOrUnknown) {
    char out[256];
    platform::world::Set("computer_name", "THALGRIM-PC");
    EXPECT_STREQ(GetComputerName(out), "THALGRIM-PC");
    platform::faults::Arm("GetComputerNameW", 1, ERROR_ACCESS_DENIED);
    EXPECT_STREQ(GetComputerName(out), "<unknown>");
    platform::world::Set("computer_name", "");
    // Null is refused before the name is asked for.
    EXPECT_EQ(GetComputerName(nullptr), nullptr);
    // Accepts a real name as well as "<unknown>"; only an empty result is wrong.
    EXPECT_NE(std::string(GetComputerName(out)), "");
}

TEST_F(SystemInfo, CommonAppDataFolderNeedsAFullPathBuffer) {
    // One byte under the limit of 260. The fill of 'x' makes a write to the first byte visible;
    // the buffer further down has the smallest size accepted.
    char small[259];
    std::memset(small, 'x', sizeof small);
    EXPECT_FALSE(GetCommonAppDataFolder(small, sizeof small));
    EXPECT_EQ(small[0], 'x') << "nothing written";
    EXPECT_FALSE(GetCommonAppDataFolder(nullptr, 260));
    char path[260];
    ASSERT_TRUE(GetCommonAppDataFolder(path, sizeof path));
    EXPECT_STREQ(path, "C:\\ProgramData") << "the Windows form";
}

TEST_F(SystemInfo, IsFileTellsFilesFromFoldersAndNothing) {
    char exe[260];
    // The running program's own path is a file that surely exists.
    ASSERT_TRUE(Velmora::Process::GetExecutablePath(exe, sizeof exe));
    EXPECT_TRUE(Velmora::File::IsFile(exe));
    char folder[260];
    ASSERT_TRUE(GetCommonAppDataFolder(folder, sizeof folder));
    EXPECT_FALSE(Velmora::File::IsFile(folder));
    EXPECT_FALSE(Velmora::File::IsFile("C:\\no such file here.txt"));
    EXPECT_FALSE(Velmora::File::IsFile(nullptr));
}

TEST_F(SystemInfo, ErrorChainWithAnOpenFailureOfTheFileLayer) {
    using Velmora::Debug::ErrorInfo;
    // The first value links to the older node, and the last two are the code and the category.
    // This node is therefore the open failure looked for; otherLayer has the right code in
    // category 2, and readFailed has code 5 but leads to this one.
    ErrorInfo oldest{nullptr, 0, nullptr, nullptr, 4, 1};
    ErrorInfo otherLayer{nullptr, 0, nullptr, nullptr, 4, 2};
    ErrorInfo readFailed{&oldest, 1, nullptr, nullptr, 5, 1};
    EXPECT_FALSE(Velmora::Debug::ErrorChainHasOpenFailure(nullptr));
    EXPECT_TRUE(Velmora::Debug::ErrorChainHasOpenFailure(&readFailed)) << "found further down the chain";
    EXPECT_FALSE(Velmora::Debug::ErrorChainHasOpenFailure(&otherLayer));
    ErrorInfo onlyRead{nullptr, 0, nullptr, nullptr, 5, 1};
    EXPECT_FALSE(Velmora::Debug::ErrorChainHasOpenFailure(&onlyRead));
}

TEST_F(SystemInfo, WriteToStderrWritesTheTextUnchanged) {
    testing::internal::CaptureStderr();
    // The %d would be replaced or misread if the text were used as a format string.
    Velmora::Debug::WriteToStderr("line one\n%d stays\n");
    Velmora::Debug::WriteToStderr(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "line one\n%d stays\n");
}

}  // namespace
