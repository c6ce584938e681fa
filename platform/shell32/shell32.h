// SHELL32: known folders, IsUserAnAdmin, CommandLineToArgvW, ShellExecuteExW and the folder dialogs.
#pragma once

#include "platform/core/win32_types.h"

#ifndef PLATFORM_HWND_DEFINED
#define PLATFORM_HWND_DEFINED
typedef struct HWND__* HWND;
#endif

#define CSIDL_DESKTOP 0x0000
#define CSIDL_PERSONAL 0x0005
#define CSIDL_MYDOCUMENTS CSIDL_PERSONAL
#define CSIDL_DESKTOPDIRECTORY 0x0010
#define CSIDL_COMMON_DESKTOPDIRECTORY 0x0019
#define CSIDL_APPDATA 0x001a
#define CSIDL_LOCAL_APPDATA 0x001c
#define CSIDL_COMMON_APPDATA 0x0023
#define CSIDL_WINDOWS 0x0024
#define CSIDL_SYSTEM 0x0025
#define CSIDL_PROGRAM_FILES 0x0026
#define CSIDL_PROFILE 0x0028
#define CSIDL_PROGRAM_FILESX86 0x002a
#define CSIDL_COMMON_DOCUMENTS 0x002e
#define CSIDL_FLAG_DONT_VERIFY 0x4000
#define CSIDL_FLAG_CREATE 0x8000
#define CSIDL_FLAG_MASK 0xFF00

#define SHGFP_TYPE_CURRENT 0
#define SHGFP_TYPE_DEFAULT 1

// Writes the folder's Windows form (at most MAX_PATH units with the terminator) to pszPath.
// The folder is created when missing, with or without CSIDL_FLAG_CREATE, unless
// CSIDL_FLAG_DONT_VERIFY is given. hwndOwner, hToken and dwFlags change nothing: there is one
// user. S_OK; E_INVALIDARG for a null pszPath or a folder not listed above;
// HRESULT_FROM_WIN32(error) when the folder cannot be made.
//   CSIDL_COMMON_APPDATA                       C:\ProgramData
//   CSIDL_PROGRAM_FILES, CSIDL_PROGRAM_FILESX86 C:\Program Files (x86) (a 32-bit program's view)
//   CSIDL_APPDATA, CSIDL_LOCAL_APPDATA         C:\Users\<user>\AppData\Roaming, ...\Local
//   CSIDL_PROFILE, CSIDL_PERSONAL              C:\Users\<user>, C:\Users\<user>\Documents
//   CSIDL_DESKTOP, CSIDL_DESKTOPDIRECTORY      C:\Users\<user>\Desktop
//   CSIDL_COMMON_DESKTOPDIRECTORY, CSIDL_COMMON_DOCUMENTS  C:\Users\Public\Desktop, ...\Documents
//   CSIDL_WINDOWS, CSIDL_SYSTEM                C:\Windows, C:\Windows\System32
HRESULT SHGetFolderPathW(HWND hwndOwner, int nFolder, HANDLE hToken, DWORD dwFlags, LPWSTR pszPath);
HRESULT SHGetFolderPathA(HWND hwndOwner, int nFolder, HANDLE hToken, DWORD dwFlags, LPSTR pszPath);

// platform.conf `admin` (0 or 1, default 0): the simulated world decides, never the real user id.
BOOL IsUserAnAdmin(void);

// Splits a command line as the program's start-up code would: the program name up to the next
// quote (quoted) or blank; then blank-separated arguments where 2n backslashes and a quote give n
// backslashes and toggle quoting, 2n+1 backslashes and a quote give n backslashes and a literal
// quote, other backslashes are literal, and (undocumented, kept) "" inside quotes gives one
// quote. Leading blanks make the program name empty; an empty line gives the program's path.
// The array and its strings are one LocalAlloc block for one LocalFree, followed by a null entry.
// Null with ERROR_INVALID_PARAMETER when pNumArgs is null, ERROR_NOT_ENOUGH_MEMORY.
LPWSTR* CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs);

#if __has_include("platform/shell32/shell_execute.h")
#include "platform/shell32/shell_execute.h"
#endif
#if __has_include("platform/shell32/shell_dialogs.h")
#include "platform/shell32/shell_dialogs.h"
#endif
