/*
 * Checks that POSIX mode bits, seen through Windows security calls, give the access the token's
 * user should have. One helper carries a path through the whole chain, from descriptor to
 * impersonation token to mapped rights to access check, and the mode and DACL tests judge their
 * results with it. Each test builds its own scratch world first, because the paths, the token's
 * identity and its elevation are read from that world. The remaining tests cover the refusals of
 * the access check and the elevation of the caller's token and of the desktop shell's.
 */
#include "platform/advapi32/security.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/core/test_world.h"
#include "platform/core/world.h"
#include "platform/kernel32/handle.h"
#include "platform/kernel32/file.h"
#include "platform/kernel32/localmem.h"
#include "platform/kernel32/module.h"
#include "platform/kernel32/process.h"
#include "platform/kernel32/sync.h"
#include "platform/user32/user32.h"

namespace {

using platform::test::ScratchWorld;

// The initialisers follow the field order of GENERIC_MAPPING: read, write, execute, all.
GENERIC_MAPPING FileMapping() { return {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS}; }

// Read, write and execute for the process's token, as the foundation's check asks.
bool MayReadWriteExecute(const char16_t* path) {
    // The size query has to fail with ERROR_INSUFFICIENT_BUFFER. Any other outcome, such as a
    // missing path, means there is no descriptor to check and counts as no access.
    DWORD needed = 0;
    if (GetFileSecurityW(path, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                         nullptr, 0, &needed) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        return false;
    }
    std::vector<BYTE> sd(needed);
    // 7 is the same request as above: owner 1, group 2 and DACL 4. Asking for other parts here
    // could make the measured size wrong.
    if (!GetFileSecurityW(path, 7, sd.data(), needed, &needed)) return false;
    HANDLE process = nullptr, token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &process));
    // AccessCheck refuses a primary token, and the process's own token is one, so an impersonation
    // duplicate is needed.
    EXPECT_TRUE(DuplicateToken(process, SecurityImpersonation, &token));
    GENERIC_MAPPING mapping = FileMapping();
    // AccessCheck rejects generic bits, so they are first replaced by file rights: 0x120089,
    // 0x120116 and 0x1200A0 combine to 0x1201BF. All of them must be granted, so one missing class
    // of rights makes the answer false.
    DWORD desired = GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE;
    MapGenericMask(&desired, &mapping);
    PRIVILEGE_SET privileges;
    DWORD privilegesSize = sizeof privileges, granted = 0;
    BOOL status = FALSE;
    const BOOL ok = AccessCheck(sd.data(), token, desired, &mapping, &privileges, &privilegesSize, &granted, &status);
    CloseHandle(token);
    CloseHandle(process);
    // The return value only says that the check could run; the verdict is in status. Both must
    // hold.
    return ok && status;
}

// Builds a SID under the NT authority from the first count of the values a and b. The caller
// releases it with FreeSid.
PSID Sid(BYTE count, DWORD a, DWORD b = 0) {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID sid = nullptr;
    EXPECT_TRUE(AllocateAndInitializeSid(&nt, count, a, b, 0, 0, 0, 0, 0, 0, &sid));
    return sid;
}

TEST(AccessCheck, ModeBitsDecideForTheTokensUserNotForRoot) {
    ScratchWorld world;
    const std::string folder = world.drive_c() + "/f";
    ::mkdir(folder.c_str(), 0700);
    const std::string file = world.drive_c() + "/f.txt";
    ::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0600));
    // The rows share one folder and one file, so each row sets its mode and token identity before
    // checking. For the token's own user the owner digit decides: 0555 lacks write and 0200 lacks
    // read. For another user only the last digit counts, so 0770 gives nothing and 0707
    // everything.
    struct Case {
        const char* what;
        const char16_t* path;
        const std::string* native;
        mode_t mode;
        bool otherUser;
        bool expected;
    } cases[] = {
        {"owner rwx folder", u"C:\\f", &folder, 0700, false, true},
        {"r-x folder", u"C:\\f", &folder, 0555, false, false},
        {"data file rw: execute counts as read", u"C:\\f.txt", &file, 0600, false, true},
        {"write-only file", u"C:\\f.txt", &file, 0200, false, false},
        {"another user, no bits for others", u"C:\\f", &folder, 0770, true, false},
        {"another user, others rwx", u"C:\\f", &folder, 0707, true, true},
    };
    for (const Case& c : cases) {
        ::chmod(c.native->c_str(), c.mode);
        // Both ids are shifted away from the files' owner and group. If only the user changed,
        // 0770 would still grant access through the group class.
        platform::world::Set("token_uid", c.otherUser ? std::to_string(::geteuid() + 4242) : "");
        platform::world::Set("token_gid", c.otherUser ? std::to_string(::getegid() + 4242) : "");
        EXPECT_EQ(MayReadWriteExecute(c.path), c.expected) << c.what;
    }
    EXPECT_FALSE(MayReadWriteExecute(u"C:\\missing"));
}

TEST(AccessCheck, RefusesPrimaryTokensAndUnmappedRights) {
    ScratchWorld world;
    DWORD needed = 0;
    // Only the size is wanted here, so the expected failure is not checked.
    GetFileSecurityW(u"C:\\", DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    std::vector<BYTE> sd(needed);
    ASSERT_TRUE(GetFileSecurityW(u"C:\\", DACL_SECURITY_INFORMATION, sd.data(), needed, &needed));
    HANDLE primary = nullptr, impersonation = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE, &primary));
    ASSERT_TRUE(DuplicateToken(primary, SecurityImpersonation, &impersonation));
    GENERIC_MAPPING mapping = FileMapping();
    PRIVILEGE_SET privileges;
    DWORD length = sizeof privileges, granted = 0;
    BOOL status = FALSE;
    // FILE_READ_DATA is already a specific right, which leaves the primary token as the reason for
    // the refusal.
    EXPECT_FALSE(AccessCheck(sd.data(), primary, FILE_READ_DATA, &mapping, &privileges, &length, &granted, &status));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_IMPERSONATION_TOKEN));
    // Passing the mapping does not make AccessCheck apply it; the caller must run MapGenericMask
    // beforehand.
    EXPECT_FALSE(AccessCheck(sd.data(), impersonation, GENERIC_READ, &mapping, &privileges, &length, &granted, &status));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GENERIC_NOT_MAPPED));
    // Four bytes cannot hold the privilege set. The call replaces the length with the 20 bytes it
    // needs: two DWORDs and one 12-byte entry.
    length = 4;
    EXPECT_FALSE(AccessCheck(sd.data(), impersonation, FILE_READ_DATA, &mapping, &privileges, &length, &granted, &status));
    EXPECT_EQ(length, 20u);
    HANDLE thread = nullptr;
    EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &thread));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_TOKEN));
    CloseHandle(impersonation);
    CloseHandle(primary);
}

TEST(SecurityInfo, GrantResetAndWipeBecomeModeBits) {
    ScratchWorld world;
    const std::string parent = world.drive_c() + "/p";
    const std::string folder = parent + "/f";
    ::mkdir(parent.c_str(), 0750);
    ::mkdir(folder.c_str(), 0500);
    std::u16string path = u"C:\\p\\f";
    ASSERT_FALSE(MayReadWriteExecute(path.c_str()));

    // Grant: the current DACL merged with "modify" for Users.
    PACL dacl = nullptr;
    // dacl will point into sd's memory, so sd must stay allocated while dacl is read, and dacl is
    // never freed by itself.
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                    nullptr, &sd),
              ERROR_SUCCESS);
    ASSERT_EQ(dacl->AceCount, 3) << "owner, group, everyone";
    // This is S-1-5-32-545: 0x20 is 32 and 0x221 is 545.
    PSID users = Sid(2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS);
    EXPLICIT_ACCESS_W entry = {};
    // The mask holds all of 0x1201BF, the rights the helper asks for, plus DELETE (0x10000).
    entry.grfAccessPermissions = 0x1301BF;
    // SET_ACCESS would drop older entries for Users. The three existing entries name the owner,
    // the group and Everyone, so nothing is dropped and the count becomes 4.
    entry.grfAccessMode = SET_ACCESS;
    entry.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entry.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    // With TRUSTEE_IS_SID this field carries the SID pointer, not a string, hence the cast.
    entry.Trustee.ptstrName = static_cast<LPWSTR>(users);
    PACL merged = nullptr;
    ASSERT_EQ(SetEntriesInAclW(1, &entry, dacl, &merged), ERROR_SUCCESS);
    EXPECT_EQ(merged->AceCount, 4);
    ASSERT_EQ(SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, merged,
                                    nullptr),
              ERROR_SUCCESS);
    struct stat st;
    ::stat(folder.c_str(), &st);
    // The mode was 0500. The Users entry applies to the token's user and so raises the owner and
    // group digits to 7, while Everyone's entry, made from a zero digit, adds nothing.
    EXPECT_EQ(st.st_mode & 0777, 0770u) << "owner and group, never others";
    EXPECT_TRUE(MayReadWriteExecute(path.c_str()));

    // Wipe: an empty, unprotected DACL leaves what the parent passes on.
    ACL empty;
    // The header alone is a valid ACL with no entries. It must not be swapped for a null pointer,
    // since a NULL DACL grants everything and gives 0777.
    ASSERT_TRUE(InitializeAcl(&empty, sizeof empty, ACL_REVISION));
    ASSERT_EQ(SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    &empty, nullptr),
              ERROR_SUCCESS);
    ::stat(folder.c_str(), &st);
    // With no entries left, the whole mode comes from the parent's 0750. A folder keeps the
    // execute bits that a file would lose.
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    LocalFree(merged);
    LocalFree(sd);
    FreeSid(users);
    EXPECT_EQ(GetNamedSecurityInfoW(u"C:\\nothing", SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                    nullptr, &sd),
              static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(Token, ElevationFollowsTheWorldAndTheMarker) {
    // Without an elevated setting the admin value decides; the third row shows that an explicit
    // elevated = 0 wins over admin = 1. The zero rows need a process started without the elevation
    // marker, which takes precedence over the configuration.
    const struct {
        const char* conf;
        DWORD elevated;
    } cases[] = {{"admin = 0\n", 0}, {"admin = 1\n", 1}, {"admin = 1\nelevated = 0\n", 0}};
    for (const auto& c : cases) {
        ScratchWorld world(c.conf);
        HANDLE token = nullptr;
        ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
        // 99 is neither expected answer, so a call that succeeds without writing the field is
        // caught.
        TOKEN_ELEVATION elevation{99};
        DWORD size = 0;
        ASSERT_TRUE(GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size));
        EXPECT_EQ(elevation.TokenIsElevated, c.elevated) << c.conf;
        BYTE user[64];
        ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, sizeof user, &size));
        EXPECT_TRUE(IsValidSid(reinterpret_cast<TOKEN_USER*>(user)->User.Sid));
        // Four bytes are too few even for the fixed part of TOKEN_USER, a pointer and a DWORD.
        EXPECT_FALSE(GetTokenInformation(token, TokenUser, user, 4, &size));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        CloseHandle(token);
    }
}

}  // namespace

namespace {
// Looks the function up by name at run time and returns null when it cannot be found, which the
// caller's assertion then reports.
HWND ShellWindow() {
    using GetShellWindowFunction = HWND (*)();
    const auto function =
        reinterpret_cast<GetShellWindowFunction>(GetProcAddress(GetModuleHandleW(u"user32.dll"), "GetShellWindow"));
    return function ? function() : nullptr;
}
}  // namespace

// The shell window belongs to the world's desktop shell, a process of its own that never ends:
// its token, and a primary duplicate of it, are the desktop user's, not elevated even when the
// caller is; a program started with it is not elevated either.
TEST(Token, TheShellsProcessIsTheDesktopUsersAndNeverElevated) {
    // The caller is made elevated on purpose, so that a shell token merely copied from the
    // caller's would show up as 1 instead of 0.
    ScratchWorld world("admin = 1\n");
    HWND shell = ShellWindow();
    ASSERT_NE(shell, nullptr);
    DWORD pid = 0;
    EXPECT_NE(GetWindowThreadProcessId(shell, &pid), 0u);
    EXPECT_NE(pid, GetCurrentProcessId());
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
    ASSERT_NE(process, nullptr);
    // A zero timeout only polls: a process handle is signalled once the process has ended, so a
    // timeout means it is still running.
    EXPECT_EQ(WaitForSingleObject(process, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // it runs
    EXPECT_FALSE(TerminateProcess(process, 1));
    // Uses EXPECT because ASSERT needs a function returning void; after a failed query the 99
    // comes back and fails the comparison as well.
    const auto elevated = [](HANDLE token) {
        TOKEN_ELEVATION elevation{99};
        DWORD size = 0;
        EXPECT_TRUE(GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size));
        return elevation.TokenIsElevated;
    };
    HANDLE own = nullptr, token = nullptr, primary = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own));
    EXPECT_EQ(elevated(own), 1u);
    ASSERT_TRUE(OpenProcessToken(process, TOKEN_DUPLICATE, &token));
    EXPECT_EQ(elevated(token), 0u);
    ASSERT_TRUE(DuplicateTokenEx(token, 0x18B, nullptr, SecurityImpersonation, TokenPrimary, &primary));
    EXPECT_EQ(elevated(primary), 0u);
    // Starts at a value other than the expected one, so the comparison proves that the call wrote
    // it.
    TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
    DWORD size = 0;
    ASSERT_TRUE(GetTokenInformation(primary, TokenElevationType, &type, sizeof type, &size));
    EXPECT_EQ(type, TokenElevationTypeLimited);  // an administrator's desktop token is the limited one
    CloseHandle(primary);
    CloseHandle(token);
    CloseHandle(own);
    // A handle that is no process has no token.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE none = nullptr;
    EXPECT_FALSE(OpenProcessToken(event, TOKEN_DUPLICATE, &none));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseHandle(event);
    CloseHandle(process);
}
