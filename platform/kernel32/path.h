// KERNEL32 paths: the current directory, full path names, the temp, Windows and system folders,
// and the program's own file name, all in Windows form over the drive mapping of
// platform/core/path_map.h.
#pragma once

#include "platform/core/win32_types.h"

// Current directory in Windows form. Returns its length, or when nBufferLength is too small
// (terminator included) the size needed with the terminator, leaving the buffer alone.
DWORD GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer);
DWORD GetCurrentDirectoryA(DWORD nBufferLength, LPSTR lpBuffer);

// Changes the current directory. FALSE with ERROR_FILE_NOT_FOUND when the folder is missing,
// ERROR_PATH_NOT_FOUND when its parent is, ERROR_DIRECTORY when it is a file, and the mapper's
// errors (ERROR_INVALID_NAME, ERROR_FILENAME_EXCED_RANGE, ...).
BOOL SetCurrentDirectoryW(LPCWSTR lpPathName);
BOOL SetCurrentDirectoryA(LPCSTR lpPathName);

// Full form of a path against the current directory, without looking at the disk. Returns the
// length, or the size needed (with terminator) when nBufferLength is too small; 0 on failure.
// *lpFilePart, when given, points at the last name in lpBuffer, or is null when the path ends
// with a separator.
DWORD GetFullPathNameW(LPCWSTR lpFileName, DWORD nBufferLength, LPWSTR lpBuffer, LPWSTR* lpFilePart);
DWORD GetFullPathNameA(LPCSTR lpFileName, DWORD nBufferLength, LPSTR lpBuffer, LPSTR* lpFilePart);

// The temp known folder with a trailing '\', created when missing. The host's TMP and TEMP name
// Linux folders, so they are not consulted. Buffer rule as GetCurrentDirectoryW; 0 on failure.
DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer);
DWORD GetTempPathA(DWORD nBufferLength, LPSTR lpBuffer);

// The running executable (hModule null or GetModuleHandleW(NULL)) in Windows form: its native
// path (/proc/self/exe) reverse-mapped, so usually a Z:\ path. Returns the length; when nSize is
// too small, writes nSize - 1 units and a terminator, returns nSize and sets
// ERROR_INSUFFICIENT_BUFFER. Other modules have no file here: ERROR_MOD_NOT_FOUND.
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);

// C:\Windows and C:\Windows\System32 (created when missing). Return the length, or the size
// needed with the terminator when uSize is too small.
UINT GetWindowsDirectoryW(LPWSTR lpBuffer, UINT uSize);
UINT GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize);
UINT GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize);
UINT GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize);
