/*
 * Runs the setup's Windows functions against a simulated machine and compares their results with
 * known settings. ScopedWorld takes those settings as text, such as administrator state, service
 * start type or free bytes per drive, and faults::Arm makes a named API call fail with a chosen
 * error. Tests that need registry contents declare their own world first and rely on it starting
 * without the keys they check. Several read or write the registry directly, so that a function is
 * not judged only by its own counterpart.
 */
#include "bootstrapper/system_functions.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "bootstrapper/log_capture_for_tests.h"
#include "foundation/registry.h"
#include "platform/core/faults.h"
#include "platform/core/path_map.h"
#include "platform/core/world.h"
#include "testing/world.h"

namespace Bootstrapper {
namespace {

namespace fs = std::filesystem;

// Repeated here because the source keeps its constant in an unnamed namespace; the two must stay
// equal, or the values planted below land under a key the function does not look at.
constexpr const char16_t* kImageOptions =
    u"Software\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\Agent.exe";

TEST(SystemFunctions, ElevationDependsOnAdminUacAndSecondaryLogon) {
    // An administrator needs only UAC, so the second row can elevate with the service disabled; a
    // standard user needs both, so the last two rows fail for one missing condition each. Rows
    // that do not mention the service expect it to be enabled.
    const struct {
        const char* conf;
        bool standardUser, canElevate, secondaryLogon;
    } cases[] = {
        {"admin = 1\nuac = 0\n", false, false, true},
        {"admin = 1\nuac = 1\nservice.seclogon.start_type = disabled\n", false, true, false},
        {"admin = 0\nuac = 1\n", true, true, true},
        {"admin = 0\nuac = 1\nservice.seclogon.start_type = disabled\n", true, false, false},
        {"admin = 0\nuac = 0\n", true, false, true},
    };
    for (const auto& c : cases) {
        thalgrim::testing::ScopedWorld world(c.conf);
        EXPECT_EQ(IsStandardUser(), c.standardUser) << c.conf;
        EXPECT_EQ(CanElevate(), c.canElevate) << c.conf;
        EXPECT_EQ(IsSecondaryLogonEnabled(), c.secondaryLogon) << c.conf;
    }
    thalgrim::testing::ScopedWorld world;
    // The error reaches the size query, where only ERROR_INSUFFICIENT_BUFFER lets the function go
    // on, so it gives up before allocating anything.
    platform::faults::Arm("QueryServiceConfigW", 1, ERROR_ACCESS_DENIED);
    EXPECT_FALSE(IsSecondaryLogonEnabled());
}

// Plants the debugger redirection as an administrator would have.
void PlantDebugger(bool withValue) {
    HKEY key = nullptr;
    // ASSERT_EQ returns from the function it stands in, which must therefore return void; a
    // failure here ends the helper, not the calling test.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kImageOptions, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    if (withValue) {
        const char16_t data[] = u"C:\\evil.exe";
        // The size is in bytes and includes the terminator: 12 units of 2 bytes, 24 in all.
        ASSERT_EQ(RegSetValueExW(key, u"Debugger", 0, REG_SZ, reinterpret_cast<const BYTE*>(data), sizeof data), ERROR_SUCCESS);
    }
    RegCloseKey(key);
}

// A key that cannot be opened counts as absent too, so false alone does not prove that a deletion
// took place.
bool DebuggerPresent() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kImageOptions, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    const bool present = RegQueryValueExW(key, u"Debugger", nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    RegCloseKey(key);
    return present;
}

TEST(SystemFunctions, AgentDebuggerValue) {
    {
        thalgrim::testing::ScopedWorld world("admin = 1\n");
        EXPECT_TRUE(RemoveAgentDebuggerValue());  // no key at all
        PlantDebugger(false);
        EXPECT_TRUE(RemoveAgentDebuggerValue());  // a key without the value
        // RegCreateKeyExW opens a key that already exists, so this adds the value to the key left
        // by the previous step.
        PlantDebugger(true);
        // Confirms the starting state; otherwise the EXPECT_FALSE after the removal could pass
        // without anything having been deleted.
        ASSERT_TRUE(DebuggerPresent());
        EXPECT_TRUE(RemoveAgentDebuggerValue());
        EXPECT_FALSE(DebuggerPresent());
    }
    // The same hive, seen by a standard user: the value stays and the caller must elevate.
    thalgrim::testing::ScopedWorld world("admin = 1\n");
    PlantDebugger(true);
    // Rights are dropped only after planting, because the planting itself needs write access to
    // the local machine hive.
    platform::world::Set("admin", "0");
    platform::world::Set("elevated", "0");
    EXPECT_FALSE(RemoveAgentDebuggerValue());
    EXPECT_TRUE(DebuggerPresent());
}

TEST(SystemFunctions, UuidTextsAndSessionHash) {
    char first[kUuidStringSize];
    // Filled with non-zero bytes so that the length of 36 below also proves that a terminator was
    // written.
    std::memset(first, 'x', sizeof first);
    ASSERT_EQ(MakeUuidString(first), 0);
    ASSERT_EQ(std::strlen(first), 36u);
    for (const char* p = first; *p; ++p) EXPECT_TRUE(std::strchr("0123456789ABCDEF-", *p)) << first;
    char second[kUuidStringSize] = {};
    MakeUuidString(second);
    EXPECT_STRNE(first, second);

    char kept[kUuidStringSize] = "kept";
    // The two faults stop MakeUuidString at its first and its second RPC call; the text "kept"
    // must survive both.
    platform::faults::Arm("UuidCreate", 1, RPC_S_UUID_NO_ADDRESS);
    EXPECT_EQ(MakeUuidString(kept), RPC_S_UUID_NO_ADDRESS);
    platform::faults::Arm("UuidToStringA", 1, RPC_S_OUT_OF_MEMORY);
    EXPECT_EQ(MakeUuidString(kept), RPC_S_OUT_OF_MEMORY);
    EXPECT_STREQ(kept, "kept");

    char hash[kSessionHashSize];
    MakeSessionHash(hash);
    ASSERT_GT(std::strlen(hash), 0u);
    // At most 20 digits, the length of 18446744073709551615.
    ASSERT_LT(std::strlen(hash), 21u);
    for (const char* p = hash; *p; ++p) EXPECT_TRUE(*p >= '0' && *p <= '9') << hash;
}

TEST(SystemFunctions, UserUuidIsMadeOnceAndKeptAsStored) {
    thalgrim::testing::ScopedWorld world;
    const std::string id = GetOrCreateUserUuid();
    ASSERT_EQ(id.size(), 36u);
    // The second call must find the stored id; a newly made one would differ.
    EXPECT_EQ(GetOrCreateUserUuid(), id);
    HKEY key = nullptr;
    // Reads through the Windows API, not Velmora::Registry, so key, value name, type and encoding
    // are checked independently.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Velmora Entertainment\\Velmora Error", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    char16_t stored[64] = {};
    DWORD size = sizeof stored, type = 0;
    EXPECT_EQ(RegQueryValueExW(key, u"UserUUID", nullptr, &type, reinterpret_cast<BYTE*>(stored), &size), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(type, REG_SZ);
    // The size is in bytes and a unit takes two, so 36 characters mean 72. A stored terminator
    // would make it 74 and the comparison would fail.
    EXPECT_EQ(std::u16string(stored, size / 2), std::u16string(id.begin(), id.end()));

    // Another process of the same world reads the same id.
    const std::string output = world.Prefix() + "/probe-uuid.txt";
    std::u16string command = u"\"" + platform::NativeToWindows(THALGRIM_USER_UUID_PROBE) + u"\" \"" +
                             std::u16string(output.begin(), output.end()) + u"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    // CreateProcessW may write to its command line, so it gets the string's own mutable buffer.
    // Both paths are quoted in case they contain spaces.
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child));
    // The probe must have ended before its output file is read; the wait gives up after 30
    // seconds.
    EXPECT_EQ(WaitForSingleObject(child.hProcess, 30000), WAIT_OBJECT_0);
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
    std::ifstream in(output);
    std::string seen;
    std::getline(in, seen);
    EXPECT_EQ(seen, id);

    // Neither upper case nor 36 characters long, so this shows that a stored id is not converted,
    // checked for form or replaced.
    ASSERT_TRUE(Velmora::Registry::WriteUserUuid("0123abcd-lower-case"));
    EXPECT_EQ(GetOrCreateUserUuid(), "0123abcd-lower-case");
}

TEST(SystemFunctions, AUserUuidThatCannotBeStoredIsUsedAndWarnedAbout) {
    thalgrim::testing::ScopedWorld world;
    test_support::LogCapture log;
    // Only the write is made to fail; the id is still made and returned, and the error 5 in the
    // expected message is ERROR_ACCESS_DENIED.
    platform::faults::Arm("RegSetValueExW", 1, ERROR_ACCESS_DENIED);
    const std::string id = GetOrCreateUserUuid();
    EXPECT_EQ(id.size(), 36u);
    EXPECT_NE(log.Text().find("W [Main] Could not store UserUUID in the registry (error 5); the next run will use another user id"),
              std::string::npos)
        << log.Text();
    char stored[Velmora::Registry::kUserUuidSize] = {};
    EXPECT_FALSE(Velmora::Registry::ReadUserUuid(stored));
}

TEST(SystemFunctions, MakerRegistryValues) {
    thalgrim::testing::ScopedWorld world;
    std::string value = "untouched";
    EXPECT_FALSE(ReadMakerRegistryValue("Launcher", "Locale", value));  // no key yet
    EXPECT_EQ(value, "untouched");
    WriteMakerRegistryValue("Launcher", "Locale", "deDE");
    EXPECT_TRUE(ReadMakerRegistryValue("Launcher", "Locale", value));
    EXPECT_EQ(value, "deDE");
    // The key exists by now, so the failure comes after opening it and empties `value`, unlike the
    // first read above.
    EXPECT_FALSE(ReadMakerRegistryValue("Launcher", "Missing", value));
    EXPECT_EQ(value, "");

    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Velmora Entertainment\\Launcher", 0, KEY_READ, &key), ERROR_SUCCESS);
    BYTE raw[16] = {};
    DWORD size = sizeof raw;
    ASSERT_EQ(RegQueryValueExA(key, "Locale", nullptr, nullptr, raw, &size), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(size, 4u);  // the text's bytes, no terminator

    // 511 is the last length accepted and 512 the first refused. After a refusal `value` is empty,
    // so the size limit below holds in both cases.
    for (size_t length : {size_t(511), size_t(512), size_t(2000)}) {
        WriteMakerRegistryValue("Launcher", "Long", std::string(length, 'a'));
        const bool read = ReadMakerRegistryValue("Launcher", "Long", value);
        EXPECT_EQ(read, length <= 511) << length;
        EXPECT_LE(value.size(), 511u);
        if (read) {
            EXPECT_EQ(value.size(), length);
        }
    }
}

TEST(SystemFunctions, DiskSpaceOfTheNearestExistingFolder) {
    thalgrim::testing::ScopedWorld world("drive.c.free_bytes = 123456789\ndrive.d.free_bytes = 42\n");
    fs::create_directories(world.NativePath(u"C:\\Games"));
    fs::create_directories(world.NativePath(u"D:\\"));
    // Missing folders fall back to the nearest existing one: "D:\Install\Here" climbs to the root
    // of D and gives 42. Nothing exists on Q, and the empty path never enters the loop, so both
    // give 0.
    const struct {
        const char* path;
        uint64_t space;
    } cases[] = {
        {"C:\\Games", 123456789}, {"C:\\Games\\New\\Sub", 123456789}, {"C:/Games/New/Sub/", 123456789},
        {"D:\\Install\\Here", 42},  {"Q:\\Games\\New", 0},            {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(GetAvailableDiskSpace(c.path), c.space) << c.path;
}

TEST(SystemFunctions, CurrentUserSid) {
    thalgrim::testing::ScopedWorld world;
    const std::string sid = GetCurrentUserSid();
    // With position 0, rfind can match only at the start, which makes this a prefix test.
    EXPECT_EQ(sid.rfind("S-1-", 0), 0u) << sid;
    EXPECT_EQ(GetCurrentUserSid(), sid);
    std::string other = "kept";
    // No process is expected under this id, so opening it fails and `other` must keep its text.
    EXPECT_FALSE(GetProcessOwnerSid(0xFFFFFF0u, other));
    EXPECT_EQ(other, "kept");
}

}  // namespace
}  // namespace Bootstrapper
