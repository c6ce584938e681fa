/*
 * Emulates access tokens and privileges for a world with a single account. Opening a process
 * yields a token object whose one recorded distinction is whether it belongs to the desktop shell.
 * Privilege names map to fixed LUIDs through a table, while adjusting and checking privileges
 * validate their arguments and then report success without keeping any privilege state in the
 * token.
 */
#include "platform/advapi32/token.h"
#include "platform/advapi32/token_object.h"

#include <cstring>
#include <memory>

#include "platform/core/faults.h"
#include "platform/core/handles.h"
#include "platform/core/unicode.h"
#include "platform/kernel32/handle.h"
#include "platform/kernel32/process.h"

namespace {

using platform::security::TokenObject;

// The privilege names the program asks for, with Windows' well-known LUID values.
struct KnownPrivilege {
    const char* name;
    DWORD luid;
};
// Only the names listed here are known; LookupPrivilegeValueA answers ERROR_NO_SUCH_PRIVILEGE for
// others.
constexpr KnownPrivilege kPrivileges[] = {
    {"SeCreateTokenPrivilege", 2},     {"SeAssignPrimaryTokenPrivilege", 3}, {"SeIncreaseQuotaPrivilege", 5},
    {"SeSecurityPrivilege", 8},        {"SeTakeOwnershipPrivilege", 9},      {"SeBackupPrivilege", 17},
    {"SeRestorePrivilege", 18},        {"SeShutdownPrivilege", 19},          {"SeDebugPrivilege", 20},
    {"SeChangeNotifyPrivilege", 23},   {"SeManageVolumePrivilege", 28},      {"SeImpersonatePrivilege", 29},
    {"SeCreateGlobalPrivilege", 30},
};

// Compares without regard to ASCII case, independent of the locale.
bool EqualNoCase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b) {
        char x = *a, y = *b;
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    // The loop stops when either string ends, so they are equal only if both ended together; a
    // mere prefix does not match.
    return *a == *b;
}

}  // namespace

BOOL OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle) {
    (void)DesiredAccess;
    if (PLATFORM_FAULT("OpenProcessToken")) return FALSE;
    if (!TokenHandle) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Every process of the world runs under the one account, so another process's token is the
    // same as the caller's, but for the desktop shell's: the desktop user's, never elevated. A
    // handle that is no process is refused.
    auto token = std::make_shared<TokenObject>();
    // The current process's handle is recognised by value and needs no lookup; its token keeps the
    // default desktopUser.
    if (ProcessHandle != GetCurrentProcess()) {
        auto object = platform::LookupHandle(ProcessHandle);
        // The object's type name tells processes from other kernel objects, so a file or token
        // handle is refused here.
        if (!object || std::strcmp(object->TypeName(), "Process") != 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        token->desktopUser = platform::process::IsDesktopShellProcess(ProcessHandle);
    }
    *TokenHandle = platform::InsertHandle(std::move(token));
    return TRUE;
}

namespace platform::security {

// An unknown handle, or one of another kind of object, gives false and not a failure.
bool TokenIsDesktopUser(HANDLE token) {
    auto object = std::dynamic_pointer_cast<TokenObject>(platform::LookupHandle(token));
    return object && object->desktopUser;
}

}  // namespace platform::security

BOOL LookupPrivilegeValueA(LPCSTR lpSystemName, LPCSTR lpName, PLUID lpLuid) {
    if (PLATFORM_FAULT("LookupPrivilegeValueA")) return FALSE;
    if (!lpName || !lpLuid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (lpSystemName && *lpSystemName) {
        SetLastError(ERROR_BAD_NETPATH);  // no other machine is reachable
        return FALSE;
    }
    for (const KnownPrivilege& known : kPrivileges) {
        if (EqualNoCase(known.name, lpName)) {
            lpLuid->LowPart = known.luid;
            lpLuid->HighPart = 0;
            return TRUE;
        }
    }
    SetLastError(ERROR_NO_SUCH_PRIVILEGE);
    return FALSE;
}

// Converts both strings and leaves the search to LookupPrivilegeValueA, which also checks lpLuid.
// A null system name becomes an empty one, which means the local machine as well.
BOOL LookupPrivilegeValueW(LPCWSTR lpSystemName, LPCWSTR lpName, PLUID lpLuid) {
    const std::string system = lpSystemName ? platform::WideToUtf8(lpSystemName) : std::string();
    // Has to be tested here, because after conversion the narrow function always receives a
    // non-null name.
    if (!lpName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string name = platform::WideToUtf8(lpName);
    return LookupPrivilegeValueA(system.c_str(), name.c_str(), lpLuid);
}

BOOL AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges, PTOKEN_PRIVILEGES NewState,
                           DWORD BufferLength, PTOKEN_PRIVILEGES PreviousState, PDWORD ReturnLength) {
    (void)DisableAllPrivileges;
    if (PLATFORM_FAULT("AdjustTokenPrivileges")) return FALSE;
    if (!platform::LookupHandleAs<TokenObject>(TokenHandle)) return FALSE;
    const DWORD count = NewState ? NewState->PrivilegeCount : 0;
    // At least one entry is counted, as the structure declares an array of one. With 12-byte
    // entries, a count of 0 or 1 needs 16 bytes and a count of 3 needs 40.
    const DWORD needed = static_cast<DWORD>(sizeof(DWORD) + (count ? count : 1) * sizeof(LUID_AND_ATTRIBUTES));
    if (ReturnLength) *ReturnLength = needed;
    if (PreviousState) {
        // The needed size has already been reported, so the caller can retry with a larger buffer.
        if (BufferLength < needed) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        PreviousState->PrivilegeCount = count;
        // Repeats the requested LUIDs as previously enabled. With a null NewState the count is 0,
        // so NewState is not dereferenced.
        for (DWORD i = 0; i < count; ++i) {
            PreviousState->Privileges[i].Luid = NewState->Privileges[i].Luid;
            PreviousState->Privileges[i].Attributes = SE_PRIVILEGE_ENABLED;
        }
    }
    // Callers of this API read the last error even after TRUE, to detect ERROR_NOT_ALL_ASSIGNED.
    // An error left over from an earlier call would mislead them.
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL PrivilegeCheck(HANDLE ClientToken, PPRIVILEGE_SET RequiredPrivileges, LPBOOL pfResult) {
    if (PLATFORM_FAULT("PrivilegeCheck")) return FALSE;
    if (!platform::LookupHandleAs<TokenObject>(ClientToken)) return FALSE;
    if (!RequiredPrivileges || !pfResult) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    for (DWORD i = 0; i < RequiredPrivileges->PrivilegeCount; ++i) {
        // The bit is added to the caller's own entries, and their other attributes are kept.
        RequiredPrivileges->Privilege[i].Attributes |= 0x80000000u;  // SE_PRIVILEGE_USED_FOR_ACCESS
    }
    *pfResult = TRUE;
    return TRUE;
}
