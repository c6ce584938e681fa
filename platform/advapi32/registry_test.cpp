/*
 * Exercises the registry functions against scratch worlds, so that each test starts with hives of
 * its own. The tests go through the public functions and check statuses, sizes and bytes: exact
 * storage, the short-buffer rule, names without case, elevation for the local machine, and ANSI
 * conversion. The last one also looks at the hive's file on disk and uses a child process to show
 * that a hive written elsewhere is picked up.
 */
#include "platform/advapi32/registry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/core/test_world.h"
#include "platform/core/world.h"

namespace {

using platform::test::ScratchWorld;

// Creates or opens a key for reading and writing and returns the handle, which the caller closes.
// On failure it records the error and returns null, and the test goes on.
HKEY Create(HKEY root, const char16_t* path, DWORD* disposition = nullptr) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key, disposition), ERROR_SUCCESS);
    return key;
}

TEST(Registry, ValuesKeepTheirExactBytesAndType) {
    ScratchWorld world;
    HKEY key = Create(HKEY_CURRENT_USER, u"Software\\Velmora Entertainment\\Velmora Error");
    const std::u16string id = u"0123456789abcdef0123456789abcdef-xyz";  // no terminator stored
    const DWORD number = 305419896;
    const BYTE blob[] = {0, 1, 2, 0xFF};
    // The null name stands for the key's default value, and its size 14 is the seven UTF-16 units
    // of "default" without a terminator. The last case stores no bytes at all, which must read
    // back as a value of size 0 and not as a missing one.
    struct Case {
        const char16_t* name;
        DWORD type;
        const void* data;
        DWORD size;
    } cases[] = {
        {u"UserUUID", REG_SZ, id.data(), static_cast<DWORD>(id.size() * 2)},
        {u"Number", REG_DWORD, &number, 4},
        {u"Blob", REG_BINARY, blob, sizeof blob},
        {nullptr, REG_SZ, u"default", 14},
        {u"Empty", REG_BINARY, blob, 0},
    };
    // All values are written before the first is read, so one that overwrote another would show up
    // in the second loop.
    for (const Case& c : cases) {
        ASSERT_EQ(RegSetValueExW(key, c.name, 0, c.type, static_cast<const BYTE*>(c.data), c.size), ERROR_SUCCESS);
    }
    for (const Case& c : cases) {
        // The filler 0xAA shows where writing stopped: the byte at index size must still hold it.
        std::vector<BYTE> buffer(8192, 0xAA);
        DWORD type = 0, size = static_cast<DWORD>(buffer.size());
        ASSERT_EQ(RegQueryValueExW(key, c.name, nullptr, &type, buffer.data(), &size), ERROR_SUCCESS);
        EXPECT_EQ(type, c.type);
        ASSERT_EQ(size, c.size);
        EXPECT_EQ(std::memcmp(buffer.data(), c.data, size), 0);
        EXPECT_EQ(buffer[size], 0xAA) << "nothing written past the data";
    }
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    // The first close removed the handle, so the second no longer finds it.
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
}

TEST(Registry, ShortBufferMissingValuesAndCase) {
    ScratchWorld world;
    HKEY key = Create(HKEY_CURRENT_USER, u"Software\\Maker\\Sub");
    const BYTE data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(RegSetValueExW(key, u"Value", 0, REG_BINARY, data, sizeof data), ERROR_SUCCESS);

    BYTE small[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    DWORD size = sizeof small;
    // The value has 10 bytes and the buffer 4, so the call must report 10 and leave the filler in
    // place.
    EXPECT_EQ(RegQueryValueExW(key, u"Value", nullptr, nullptr, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(small[0], 0xEE) << "a short buffer is left alone";
    // With a null buffer a size of 0 is no error: the call only asks for the length.
    size = 0;
    EXPECT_EQ(RegQueryValueExW(key, u"VALUE", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS) << "names ignore case";
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(RegQueryValueExW(key, u"Other", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValueW(key, u"vAlUe"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(key, u"Value"), ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);

    HKEY opened = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "SOFTWARE\\maker\\SUB", 0, KEY_READ, &opened), ERROR_SUCCESS);
    // KEY_READ lacks KEY_SET_VALUE, so the write is refused even in the current user's hive.
    EXPECT_EQ(RegSetValueExW(opened, u"x", 0, REG_DWORD, data, 4), ERROR_ACCESS_DENIED) << "opened for reading";
    RegCloseKey(opened);
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Maker\\Missing", 0, KEY_READ, &opened), ERROR_FILE_NOT_FOUND);

    DWORD disposition = 0;
    RegCloseKey(Create(HKEY_CURRENT_USER, u"software\\MAKER\\sub", &disposition));
    // The spelling differs from the first creation, yet it must be found as the same key and not
    // made a second time.
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Maker"), ERROR_ACCESS_DENIED) << "it has a subkey";
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Maker\\Sub"), ERROR_SUCCESS);
}

TEST(Registry, LocalMachineNeedsAnElevatedAdministrator) {
    const struct {
        const char* conf;
        LONG expected;
    } cases[] = {
        {"admin = 0\n", ERROR_ACCESS_DENIED},
        {"admin = 1\nelevated = 0\n", ERROR_ACCESS_DENIED},
        {"admin = 1\n", ERROR_SUCCESS},
    };
    for (const auto& c : cases) {
        // A new world for each case moves the prefix, which makes the store drop its connections
        // and start with empty hives.
        ScratchWorld world(c.conf);
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Test", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr),
                  c.expected)
            << c.conf;
        if (key) RegCloseKey(key);
        // After a refused create the hive has no "Software" key, so the read gives
        // ERROR_FILE_NOT_FOUND. ERROR_ACCESS_DENIED here would mean that reading was blocked too.
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software", 0, KEY_READ, &key),
                  c.expected == ERROR_SUCCESS ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND)
            << "reading is always allowed";
        if (key) RegCloseKey(key);
    }
}

TEST(Registry, AnsiStringsAreConvertedBothWays) {
    ScratchWorld world;
    HKEY key = Create(HKEY_CURRENT_USER, u"Software\\A");
    ASSERT_EQ(RegSetValueExA(key, "Name", 0, REG_SZ, reinterpret_cast<const BYTE*>("abc"), 4), ERROR_SUCCESS);
    BYTE wide[16] = {};
    DWORD size = sizeof wide;
    ASSERT_EQ(RegQueryValueExW(key, u"Name", nullptr, nullptr, wide, &size), ERROR_SUCCESS);
    // Four ANSI bytes, "abc" and its terminator, were widened to four UTF-16 units.
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(wide)), u"abc");
    char narrow[16] = {};
    size = sizeof narrow;
    ASSERT_EQ(RegQueryValueExA(key, "Name", nullptr, nullptr, reinterpret_cast<BYTE*>(narrow), &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 4u);
    EXPECT_STREQ(narrow, "abc");
    RegCloseKey(key);
}

TEST(Registry, ReadsOfAHiveNeverWrittenFindItsRootOnlyAndMakeNoFile) {
    ScratchWorld world;
    const std::string hive = world.prefix() + "/registry/HKCU.db";
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Velmora Entertainment\\Launcher", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(HKEY_CURRENT_USER, u"Locale", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValueW(HKEY_CURRENT_USER, u"Locale"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software"), ERROR_FILE_NOT_FOUND);
    // A null subkey opens the root itself, the one key that a hive without a file has.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, nullptr, 0, KEY_READ, &key), ERROR_SUCCESS) << "the root is always there";
    EXPECT_EQ(RegQueryValueExW(key, nullptr, nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);
    EXPECT_NE(::access(hive.c_str(), F_OK), 0) << "reading made the hive's file";

    // Another process of the world writes the hive first: this one reads what it wrote.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports only through its exit status, and _exit keeps it from running the rest of
    // the test program.
    if (child == 0) {
        HKEY made = nullptr;
        const DWORD value = 7;
        const bool ok = RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Maker", 0, nullptr, 0, KEY_WRITE, nullptr,
                                        &made, nullptr) == ERROR_SUCCESS &&
                        RegSetValueExW(made, u"Seven", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4) ==
                            ERROR_SUCCESS;
        ::_exit(ok ? 0 : 1);
    }
    int status = -1;
    // Waiting first makes sure that the child's writes are complete before they are read.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The earlier "no file" result must not have been remembered, or this open would fail.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"software\\maker", 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD seven = 0;
    size = sizeof seven;
    EXPECT_EQ(RegQueryValueExW(key, u"Seven", nullptr, nullptr, reinterpret_cast<BYTE*>(&seven), &size), ERROR_SUCCESS);
    EXPECT_EQ(seven, 7u);
    RegCloseKey(key);
}

}  // namespace
