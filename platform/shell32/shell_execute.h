// SHELL32: ShellExecuteExW / ShellExecuteExA ("open" and "runas") and FindExecutable.
//
// A program (an executable file) is started as CreateProcessW starts one, its parameters split
// by the Windows start-up rules. "runas" asks the simulated elevation prompt (platform.conf
// `elevation_prompt`): declined, the call fails with ERROR_CANCELLED and hInstApp
// SE_ERR_ACCESSDENIED; accepted (or already elevated), the program starts with the elevated
// marker. Anything else the shell would open with its associated program (a URL, a document, a
// folder) goes to the configured opener, platform.conf `shell_opener`: a host program started
// directly (never through a shell interpreter) with the target as its one argument (a URL as
// given, a file as its native path). Without an opener: SE_ERR_NOASSOC / ERROR_NO_ASSOCIATION.
#pragma once

#include "platform/core/win32_types.h"
#include "platform/core/win32_errors.h"
#include "platform/advapi32/registry.h"

#ifndef PLATFORM_HWND_DEFINED
#define PLATFORM_HWND_DEFINED
typedef struct HWND__* HWND;
#endif

#include "platform/core/show_window.h"

#define SEE_MASK_DEFAULT 0x00000000u
#define SEE_MASK_CLASSNAME 0x00000001u
#define SEE_MASK_NOCLOSEPROCESS 0x00000040u
#define SEE_MASK_NOASYNC 0x00000100u
#define SEE_MASK_FLAG_DDEWAIT 0x00000100u
#define SEE_MASK_DOENVSUBST 0x00000200u
#define SEE_MASK_FLAG_NO_UI 0x00000400u
#define SEE_MASK_UNICODE 0x00004000u
#define SEE_MASK_NO_CONSOLE 0x00008000u

#define SE_ERR_FNF 2
#define SE_ERR_PNF 3
#define SE_ERR_ACCESSDENIED 5
#define SE_ERR_OOM 8
#define SE_ERR_SHARE 26
#define SE_ERR_ASSOCINCOMPLETE 27
#define SE_ERR_NOASSOC 31

#ifndef ERROR_NO_ASSOCIATION
#define ERROR_NO_ASSOCIATION 1155L
#endif

typedef struct _SHELLEXECUTEINFOW {
    DWORD cbSize;
    ULONG fMask;
    HWND hwnd;
    LPCWSTR lpVerb;
    LPCWSTR lpFile;
    LPCWSTR lpParameters;
    LPCWSTR lpDirectory;
    int nShow;
    HINSTANCE hInstApp;
    void* lpIDList;
    LPCWSTR lpClass;
    HKEY hkeyClass;
    DWORD dwHotKey;
    union {
        HANDLE hIcon;
        HANDLE hMonitor;
    };
    HANDLE hProcess;
} SHELLEXECUTEINFOW, *LPSHELLEXECUTEINFOW;

typedef struct _SHELLEXECUTEINFOA {
    DWORD cbSize;
    ULONG fMask;
    HWND hwnd;
    LPCSTR lpVerb;
    LPCSTR lpFile;
    LPCSTR lpParameters;
    LPCSTR lpDirectory;
    int nShow;
    HINSTANCE hInstApp;
    void* lpIDList;
    LPCSTR lpClass;
    HKEY hkeyClass;
    DWORD dwHotKey;
    union {
        HANDLE hIcon;
        HANDLE hMonitor;
    };
    HANDLE hProcess;
} SHELLEXECUTEINFOA, *LPSHELLEXECUTEINFOA;

// TRUE when the program started: hInstApp above 32, hProcess its handle with
// SEE_MASK_NOCLOSEPROCESS (the caller closes it), else null. FALSE with hInstApp an SE_ERR_ code
// and GetLastError set: a cbSize other than the structure's (ERROR_INVALID_PARAMETER), a missing
// file (SE_ERR_FNF, ERROR_FILE_NOT_FOUND), a verb other than open / runas or nothing to open
// the target with (SE_ERR_NOASSOC, ERROR_NO_ASSOCIATION), a declined prompt (SE_ERR_ACCESSDENIED,
// ERROR_CANCELLED), or the errors of CreateProcessW. nShow and hwnd have no window to act on.
BOOL ShellExecuteExW(SHELLEXECUTEINFOW* pExecInfo);
// The ANSI form: texts in the ANSI code page.
BOOL ShellExecuteExA(SHELLEXECUTEINFOA* pExecInfo);

// The program associated with a file: the file itself when it is an executable, else the
// program of HKEY_CLASSES_ROOT\<.ext> (its default value names a class whose
// shell\open\command default value is the command; its first word is the program). Returns a
// value above 32 with lpResult (MAX_PATH units) set; SE_ERR_FNF for a missing file, SE_ERR_NOASSOC
// when nothing is associated (lpResult empty). lpDirectory: the folder of a relative lpFile.
HINSTANCE FindExecutableW(LPCWSTR lpFile, LPCWSTR lpDirectory, LPWSTR lpResult);
HINSTANCE FindExecutableA(LPCSTR lpFile, LPCSTR lpDirectory, LPSTR lpResult);
