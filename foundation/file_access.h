// Access rights of a file or folder ("Velmora::File"): whether the current thread may read,
// write and execute a path, and a repair that widens the path's access-control list until it
// may. Paths are UTF-8. Nothing is thrown or logged; a failing system call only fails its step.
#pragma once

#include <cstdint>

#include <windows.h>

namespace Velmora::File {

// True when read, write and execute are all granted to the thread's token (the thread's own
// when it impersonates, else the process's). False for a missing path.
bool CheckAccess(const char* path);

// Grant, then reset, then wipe, each followed by the check; true at the first check that passes,
// false when the check still fails after the wipe.
//   grant: the path's DACL with full control for Administrators and "modify" for Users and
//          Interactive merged in;
//   reset: a DACL of only those three entries, unprotected, so that the parent's inheritable
//          entries apply again;
//   wipe:  an empty (never a NULL) DACL, unprotected: only what the parent passes on.
bool RepairAccess(const char* path);

// Rights of the repair's entries. Users and Interactive get "modify", not full control: full
// control carries WRITE_DAC and WRITE_OWNER, which would let any local user take over the
// folders that elevated processes start programs from.
constexpr uint32_t kAdministratorsRights = 0x1F01FF;
constexpr uint32_t kUsersRights = 0x1301BF;

// CheckAccess for many paths in a row (a walk over a tree): the token is taken once and the
// descriptor's buffer reused, so each check reads the path's descriptor once and allocates
// nothing.
class AccessChecker {
public:
    AccessChecker();
    ~AccessChecker();
    AccessChecker(const AccessChecker&) = delete;
    AccessChecker& operator=(const AccessChecker&) = delete;

    enum Result { GRANTED, DENIED, MISSING };
    // MISSING when the path does not exist (any more); DENIED also when its descriptor cannot be
    // read for another reason.
    Result Check(const char16_t* widePath);

private:
    HANDLE token_;
    unsigned char* descriptor_;
    DWORD size_;
};

// The steps (UTF-16 and UTF-8 forms of one path).
// A duplicated impersonation token of the thread or the process, or null.
HANDLE GetImpersonationToken();
// The path's descriptor with owner, group and DACL in a zeroed heap block (free with delete[]),
// or null.
unsigned char* GetFileSecurityDescriptor(const char16_t* widePath, const char* path);
bool GrantFullAccess(const char16_t* widePath, const char* path);
bool ResetDacl(const char16_t* widePath, const char* path);

}  // namespace Velmora::File
