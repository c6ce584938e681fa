/*
 * Exercises the user id and the general value read against the registry of a ScopedWorld, set up
 * anew in each test. SetRaw stores values that WriteUserUuid would not produce, so that
 * ReadUserUuid meets other types, overlong text and embedded terminators. The last test has a
 * separate program write the id and reads it back here.
 */
#include "foundation/registry.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>

#include "foundation/process.h"
#include "platform/core/path_map.h"
#include "platform/core/unicode.h"
#include "testing/world.h"

namespace {

using thalgrim::testing::ScopedWorld;

// Not shaped like a UUID, as the id is stored as plain text; its 29 characters fit the 64-byte
// output uncut.
constexpr char kChildId[] = "written-by-the-second-process";

// Stores the bytes exactly as given, under the same key and name that ReadUserUuid uses. A failed
// ASSERT leaves only this helper, so the calling test goes on.
void SetRaw(DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Velmora Entertainment\\Velmora Error", 0, nullptr, 0,
                              KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, u"UserUUID", 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(key);
}

TEST(Registry, UserUuidRoundTripStoresTwoBytesPerCharacter) {
    ScopedWorld world;
    const char* id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    ASSERT_TRUE(Velmora::Registry::WriteUserUuid(id));
    uint32_t type = 0, length = 0;
    char raw[256];
    ASSERT_TRUE(Velmora::Registry::ReadMakerRegistryValue("Velmora Error", "UserUUID", &type, raw, sizeof raw, &length));
    EXPECT_EQ(type, static_cast<uint32_t>(REG_SZ));
    // 36 characters of two bytes each, with no terminator counted.
    EXPECT_EQ(length, 72u);
    char out[Velmora::Registry::kUserUuidSize] = {};
    ASSERT_TRUE(Velmora::Registry::ReadUserUuid(out));
    EXPECT_STREQ(out, id);
}

TEST(Registry, ReadUserUuidByStoredType) {
    ScopedWorld world;
    char out[Velmora::Registry::kUserUuidSize];
    std::strcpy(out, "untouched");
    SetLastError(0);
    // Relies on the world starting without the key, although another test writes it.
    EXPECT_FALSE(Velmora::Registry::ReadUserUuid(out)) << "no key";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_STREQ(out, "untouched");

    const DWORD number = 305419896;
    SetRaw(REG_DWORD, &number, sizeof number);
    ASSERT_TRUE(Velmora::Registry::ReadUserUuid(out));
    EXPECT_STREQ(out, "305419896");

    // Preset again, because the number just read has overwritten the marker that shows an
    // unsupported type leaves out alone.
    std::strcpy(out, "untouched");
    const BYTE blob[] = {1, 2, 3};
    SetRaw(REG_BINARY, blob, sizeof blob);
    EXPECT_TRUE(Velmora::Registry::ReadUserUuid(out));
    EXPECT_STREQ(out, "untouched");

    // 70 bytes of UTF-8 (two-byte characters): cut to 63 at a character boundary.
    std::u16string wide(35, u'\u00e9');
    SetRaw(REG_SZ, wide.data(), static_cast<DWORD>(wide.size() * 2));
    ASSERT_TRUE(Velmora::Registry::ReadUserUuid(out));
    // With the terminator, 63 bytes are left for text. 31 characters fill 62 of them, and the next
    // would need two more, so it is dropped whole.
    EXPECT_EQ(std::strlen(out), 62u);

    // A stored terminator or a missing value under an existing key.
    SetRaw(REG_SZ, u"abc\0zzz", 14);
    // The stored length covers seven units, but the scan stops at the NUL after three.
    ASSERT_TRUE(Velmora::Registry::ReadUserUuid(out));
    EXPECT_STREQ(out, "abc");
    uint32_t type = 0, length = 0;
    EXPECT_FALSE(Velmora::Registry::ReadMakerRegistryValue("Velmora Error", "Other", &type, out, sizeof out, &length));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // The key opens but the value is missing, so type and length keep the presets made before the
    // query and not the 0 given to type here.
    EXPECT_EQ(type, static_cast<uint32_t>(REG_DWORD));
    EXPECT_EQ(length, 0u);

    char path[Velmora::Registry::kKeyPathSize];
    Velmora::Registry::BuildMakerKeyPath("Launcher", path);
    EXPECT_STREQ(path, "Software\\Velmora Entertainment\\Launcher");
    Velmora::Registry::BuildMakerKeyPath(std::string(400, 'x').c_str(), path);
    // The 31-character prefix stays whole and the subkey is cut to 228 characters, leaving the
    // last of the 260 bytes for the terminator.
    EXPECT_EQ(std::strlen(path), 259u);
}

// A second process of the same world writes the id; this one reads it back.
TEST(Registry, AnotherProcessReadsWhatOneWrote) {
    ScopedWorld world;
    const std::string writer = platform::WideToUtf8(platform::NativeToWindows(FOUNDATION_USER_UUID_WRITER));
    Velmora::Process::LaunchOptions options;
    // The id travels to the writer as its only argument and must come back from the registry
    // unchanged.
    options.arguments = {kChildId};
    options.waitForExit = true;
    Velmora::Process::LaunchResult result;
    result.monitor = true;
    ASSERT_TRUE(Velmora::Process::LaunchProcess(writer.c_str(), &options, &result));
    result.StopMonitor();
    // Checked before the read, so a writer that failed shows up as such and not only as a missing
    // id.
    EXPECT_EQ(result.exitCode.load(), 0u);
    char out[Velmora::Registry::kUserUuidSize] = {};
    ASSERT_TRUE(Velmora::Registry::ReadUserUuid(out));
    EXPECT_STREQ(out, kChildId);
}

}  // namespace
