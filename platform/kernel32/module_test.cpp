/*
 * Tests the module table and the reported Windows version. The first part looks modules up under
 * various spellings, calls functions through the pointers GetProcAddress returns and checks the
 * error codes of failed lookups. The second reads the default version, then overrides it through
 * world settings and clears them again.
 */
#include <gtest/gtest.h>

#include "platform/core/world.h"
#include "platform/kernel32/kernel32.h"

namespace {

int g_answered = 0;
void Answer() { g_answered = 42; }
// Runs as a static initialiser, so testlib.dll is in the table before main starts the tests.
PLATFORM_EXPORT("testlib.dll", Answer);

TEST(Modules, KnownNamesProgramAndLookups) {
    HMODULE program = GetModuleHandleW(nullptr);
    EXPECT_NE(program, nullptr);
    EXPECT_EQ(GetModuleHandleA(nullptr), program);
    HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
    ASSERT_NE(kernel32, nullptr);
    const struct { const char16_t* name; bool known; } names[] = {
        {u"KERNEL32.DLL", true}, {u"kernel32", true}, {u"C:\\Windows\\System32\\ntdll.dll", true},
        {u"dbghelp.dll", true},  {u"psapi.dll", true}, {u"nosuch.dll", false}, {u"kernel32.exe", false},
    };
    for (const auto& n : names) {
        // Cleared so that a 126 left by an earlier failure cannot satisfy the check below.
        SetLastError(0);
        HMODULE module = GetModuleHandleW(n.name);
        EXPECT_EQ(module != nullptr, n.known);
        if (!n.known) {
            EXPECT_EQ(GetLastError(), 126u);
        }
    }
    EXPECT_EQ(GetModuleHandleW(u"Kernel32"), kernel32);
    EXPECT_EQ(LoadLibraryW(u"kernel32.dll"), kernel32);
    EXPECT_TRUE(FreeLibrary(kernel32));
    EXPECT_EQ(LoadLibraryA("nosuch.dll"), nullptr);
    EXPECT_EQ(GetLastError(), 126u);
    EXPECT_FALSE(FreeLibrary(reinterpret_cast<HMODULE>(0x1234)));

    auto tryEnter = reinterpret_cast<BOOL (*)(LPCRITICAL_SECTION)>(GetProcAddress(kernel32, "TryEnterCriticalSection"));
    // Comparing with the real function's address shows that the table hands back the function
    // itself.
    ASSERT_EQ(tryEnter, &TryEnterCriticalSection);
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EXPECT_TRUE(tryEnter(&section));
    LeaveCriticalSection(&section);

    SetLastError(0);
    EXPECT_EQ(GetProcAddress(kernel32, "NoSuchFunction"), nullptr);
    EXPECT_EQ(GetLastError(), 127u);
    // 17 is below 65536, so it is taken as an ordinal and never read as a string.
    EXPECT_EQ(GetProcAddress(kernel32, reinterpret_cast<LPCSTR>(uintptr_t{17})), nullptr) << "ordinals";
    EXPECT_EQ(GetProcAddress(reinterpret_cast<HMODULE>(0x1234), "TryEnterCriticalSection"), nullptr);
    EXPECT_EQ(GetLastError(), 126u);

    // Other files of the layer add modules and functions from static initialisers.
    FARPROC answer = GetProcAddress(GetModuleHandleA("TestLib"), "Answer");
    ASSERT_NE(answer, nullptr);
    answer();
    EXPECT_EQ(g_answered, 42);
}

TEST(Version, ReportedVersionIsASetting) {
    OSVERSIONINFOEXW ex{};
    ex.dwOSVersionInfoSize = sizeof(ex);
    ASSERT_TRUE(GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&ex)));
    EXPECT_EQ(ex.dwMajorVersion, 6u);
    EXPECT_EQ(ex.dwMinorVersion, 1u);
    EXPECT_EQ(ex.dwBuildNumber, 7601u);
    EXPECT_EQ(ex.dwPlatformId, 2u);
    EXPECT_EQ(std::u16string(ex.szCSDVersion), u"Service Pack 1");
    EXPECT_EQ(ex.wServicePackMajor, 1);
    // Build in the high word, minor version in the second byte, major in the lowest: 0x1DB10106
    // for 6.1.7601.
    EXPECT_EQ(GetVersion(), (7601u << 16) | (1u << 8) | 6u);

    platform::world::Set("os_version", "5.1.2600");
    platform::world::Set("os_service_pack", "3");
    OSVERSIONINFOA plain{};
    plain.dwOSVersionInfoSize = sizeof(plain);
    ASSERT_TRUE(GetVersionExA(&plain));
    EXPECT_EQ(plain.dwMajorVersion, 5u);
    EXPECT_EQ(plain.dwMinorVersion, 1u);
    EXPECT_EQ(plain.dwBuildNumber, 2600u);
    EXPECT_STREQ(plain.szCSDVersion, "Service Pack 3");
    // Cleared so that the values do not carry over into later tests.
    platform::world::Set("os_version", "");
    platform::world::Set("os_service_pack", "");

    // One byte short of the structure must be refused with 122 (ERROR_INSUFFICIENT_BUFFER).
    plain.dwOSVersionInfoSize = sizeof(plain) - 1;
    EXPECT_FALSE(GetVersionExA(&plain));
    EXPECT_EQ(GetLastError(), 122u);
}

}  // namespace
