// The registry: the hives of the current user and of the local machine, each one SQLite database
// in the simulated world (<prefix>/registry/HKCU.db, HKLM.db), shared by every process of the
// world (write-ahead log, busy timeout), so a second process reads what the first wrote.
//
// Windows behaviour kept: values hold their exact bytes (a REG_SZ is whatever the caller passed,
// terminator or not); key and value names compare without case; the functions return the status
// and leave GetLastError alone; a short buffer gives ERROR_MORE_DATA with the size needed; a
// missing key or value gives ERROR_FILE_NOT_FOUND; writes under HKEY_LOCAL_MACHINE (and
// HKEY_CLASSES_ROOT, which is HKLM\Software\Classes here) need an elevated administrator token
// (platform.conf `admin`, `elevated`, or a "runas" start), else ERROR_ACCESS_DENIED.
// A key opened without KEY_SET_VALUE cannot be written (ERROR_ACCESS_DENIED). The *A forms take
// key and value names as UTF-8 bytes; their string data is converted with the ANSI code page.
#pragma once

#include "platform/core/win32_types.h"
#include "platform/core/win32_errors.h"

typedef struct HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef DWORD ACCESS_MASK;
typedef ACCESS_MASK REGSAM;

#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)((LONG)0x80000000))
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#define HKEY_USERS ((HKEY)(ULONG_PTR)((LONG)0x80000003))

#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_CREATE_LINK 0x0020u
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_32KEY 0x0200u
#define KEY_READ 0x20019u
#define KEY_WRITE 0x20006u
#define KEY_EXECUTE 0x20019u
#define KEY_ALL_ACCESS 0xF003Fu

#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_DWORD_LITTLE_ENDIAN 4u
#define REG_DWORD_BIG_ENDIAN 5u
#define REG_LINK 6u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u

#define REG_OPTION_NON_VOLATILE 0x00000000u
#define REG_OPTION_VOLATILE 0x00000001u
#define REG_CREATED_NEW_KEY 0x00000001u
#define REG_OPENED_EXISTING_KEY 0x00000002u

// Opens an existing key below hKey (null or empty lpSubKey: hKey itself, as a new handle).
// ERROR_FILE_NOT_FOUND when it does not exist; ERROR_ACCESS_DENIED for write access under the
// local machine without elevation; ERROR_INVALID_HANDLE for an unknown hKey.
LONG RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);

// Opens the key, creating it and its missing parents. *lpdwDisposition (optional) says which.
// Volatile keys are kept like others (the store outlives a reboot that does not exist here).
LONG RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                     REGSAM samDesired, const LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                     LPDWORD lpdwDisposition);
LONG RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                     REGSAM samDesired, const LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                     LPDWORD lpdwDisposition);

// The value's type and bytes (null or empty name: the key's default value). lpData null: only the
// size. A buffer smaller than the data: ERROR_MORE_DATA, *lpcbData the size needed, the buffer
// untouched. ERROR_FILE_NOT_FOUND for a missing value.
LONG RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData);
LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData);

// Stores exactly cbData bytes (the W form's strings are UTF-16 as given).
LONG RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                    DWORD cbData);
LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                    DWORD cbData);

// ERROR_FILE_NOT_FOUND when the value does not exist.
LONG RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);
LONG RegDeleteValueA(HKEY hKey, LPCSTR lpValueName);

// Deletes a key without subkeys, with its values; ERROR_ACCESS_DENIED when it has subkeys.
LONG RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
LONG RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey);

// Predefined keys: ERROR_SUCCESS, no effect. ERROR_INVALID_HANDLE for an unknown handle.
LONG RegCloseKey(HKEY hKey);
