/*
 * Finds RtlQueryElevationFlags by name, as the program does at run time, and checks that its flags
 * follow the `uac` setting of a world made for each case.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include "platform/core/test_world.h"

namespace {

typedef NTSTATUS (*QueryElevationFlags)(DWORD*);

TEST(Elevation, FlagsComeFromTheWorldThroughGetProcAddress) {
    const struct {
        const char* conf;
        DWORD flags;
    } cases[] = {
        {"", ELEVATION_UAC_ENABLED | ELEVATION_VIRTUALIZATION_ENABLED | ELEVATION_INSTALLER_DETECTION_ENABLED},
        {"uac = 1\n", ELEVATION_UAC_ENABLED | ELEVATION_VIRTUALIZATION_ENABLED | ELEVATION_INSTALLER_DETECTION_ENABLED},
        {"uac = 0\n", 0},
    };
    for (const auto& c : cases) {
        platform::test::ScratchWorld world(c.conf);
        HMODULE ntdll = GetModuleHandleW(u"ntdll.dll");
        ASSERT_NE(ntdll, nullptr);
        auto query = reinterpret_cast<QueryElevationFlags>(GetProcAddress(ntdll, "RtlQueryElevationFlags"));
        ASSERT_NE(query, nullptr);
        // A junk value, so that the expected 0 of the last case can only come from the function's
        // own write.
        DWORD flags = 0xDEAD;
        EXPECT_EQ(query(&flags), STATUS_SUCCESS);
        EXPECT_EQ(flags, c.flags) << c.conf;
        EXPECT_EQ(query(nullptr), STATUS_INVALID_PARAMETER);
    }
}

}  // namespace
