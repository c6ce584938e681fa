/*
 * Checks the system information calls against the host they run on, and against values planted
 * with platform::world::Set where a fixed answer is needed. Host-dependent results are tested only
 * as lower bounds or consistency rules, while planted ones are compared exactly. Planted settings
 * outlive the call that reads them, so the tests that plant one write an empty value before they
 * end.
 */
#include "platform/kernel32/sysinfo.h"

#include <gtest/gtest.h>
#include <intrin.h>

#include <cstring>
#include <string>

#include "platform/core/win32_errors.h"
#include "platform/core/world.h"

namespace {

TEST(SysInfo, SystemInfoReportsProcessorsAndTheWorldMayOverrideThem) {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    EXPECT_GE(info.dwNumberOfProcessors, 1u);
    EXPECT_EQ(info.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
    EXPECT_EQ(info.dwAllocationGranularity, 65536u);
    // No running host has zero processors, so this passes only if the setting overrides the real
    // count.
    platform::world::Set("processor_count", "0");
    GetNativeSystemInfo(&info);
    EXPECT_EQ(info.dwNumberOfProcessors, 0u);
    platform::world::Set("processor_count", "4");
    GetSystemInfo(&info);
    EXPECT_EQ(info.dwNumberOfProcessors, 4u);
    // One bit per processor from bit 0 up: four processors give binary 1111, which is 0xF.
    EXPECT_EQ(info.dwActiveProcessorMask, 0xFu);
    platform::world::Set("processor_count", "");
}

TEST(SysInfo, LogicalProcessorInformationAsksForRoomFirst) {
    static_assert(sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION) == 32, "the x86-64 layout");
    DWORD length = 0;
    if (GetLogicalProcessorInformation(nullptr, &length)) FAIL() << "no room cannot succeed";
    // Must come before the buffer-size check, so that a host without topology skips instead of
    // failing.
    if (GetLastError() == ERROR_CALL_NOT_IMPLEMENTED) GTEST_SKIP() << "no sysfs topology here";
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    ASSERT_GT(length, 0u);
    ASSERT_EQ(length % sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION), 0u);
    // The length is in bytes, not entries: 160 would mean five entries of 32.
    std::string buffer(length, '\0');
    auto* entries = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION*>(buffer.data());
    ASSERT_TRUE(GetLogicalProcessorInformation(entries, &length));
    int cores = 0, packages = 0;
    for (size_t i = 0; i < length / sizeof *entries; ++i) {
        EXPECT_NE(entries[i].ProcessorMask, 0u);
        cores += entries[i].Relationship == RelationProcessorCore;
        packages += entries[i].Relationship == RelationProcessorPackage;
    }
    EXPECT_GE(cores, 1);
    EXPECT_GE(packages, 1);
}

TEST(SysInfo, ComputerNameSizesFollowTheWin32Contract) {
    platform::world::Set("computer_name", "thalgrim-build-machine");
    WCHAR small[4];
    // Counted in characters, not bytes.
    DWORD size = 4;
    EXPECT_FALSE(GetComputerNameW(small, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
    EXPECT_EQ(size, 16u) << "15 characters and the terminator";
    WCHAR name[MAX_COMPUTERNAME_LENGTH + 1];
    // The size is both input and output: 16 goes in with the terminator counted, 15 comes back
    // without it.
    size = MAX_COMPUTERNAME_LENGTH + 1;
    ASSERT_TRUE(GetComputerNameW(name, &size));
    EXPECT_EQ(size, 15u);
    EXPECT_EQ(std::u16string(name), u"THALGRIM-BUILD-");
    char narrow[32];
    size = sizeof narrow;
    ASSERT_TRUE(GetComputerNameA(narrow, &size));
    EXPECT_STREQ(narrow, "THALGRIM-BUILD-");
    platform::world::Set("computer_name", "");
    // The last success left 15 here, so the capacity has to be restored.
    size = sizeof narrow;
    EXPECT_TRUE(GetComputerNameA(narrow, &size)) << "the host name";
}

TEST(SysInfo, DebuggerPresenceAndTheRuntimeArguments) {
    platform::world::Set("debugger_present", "1");
    EXPECT_TRUE(IsDebuggerPresent());
    platform::world::Set("debugger_present", "0");
    EXPECT_FALSE(IsDebuggerPresent());
    platform::world::Set("debugger_present", "");
    ASSERT_GE(__argc, 1);
    ASSERT_NE(__argv, nullptr);
    EXPECT_NE(std::string(__argv[0]).find("platform_tests"), std::string::npos);
    EXPECT_EQ(__wargv, nullptr);
}

TEST(SysInfo, CpuidReadsTheVendor) {
    int regs[4] = {};
    __cpuid(regs, 0);
    EXPECT_GE(regs[0], 1) << "the highest standard leaf";
    char vendor[13] = {};
    // The registers arrive as EAX, EBX, ECX, EDX, but the vendor text runs EBX, EDX, ECX, hence
    // indices 1, 3, 2. The thirteenth byte stays zero and ends the string.
    std::memcpy(vendor, &regs[1], 4);
    std::memcpy(vendor + 4, &regs[3], 4);
    std::memcpy(vendor + 8, &regs[2], 4);
    EXPECT_EQ(std::strlen(vendor), 12u) << vendor;
    __cpuidex(regs, 1, 0);
    EXPECT_TRUE(regs[3] & (1 << 26)) << "SSE2 on every x86-64 processor";
}

}  // namespace
