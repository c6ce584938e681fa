// KERNEL32 environment and command line.
//
// Variables are the process's real environment (so child processes inherit what the program
// sets), looked up without regard to case as on Windows. The variables that describe the
// Windows world (APPDATA, LOCALAPPDATA, ProgramData, ProgramFiles, TEMP, TMP, USERPROFILE,
// USERNAME, COMPUTERNAME, SystemRoot, windir, ...) are answered from the simulated world instead
// of the host, whose values would be Linux paths, unless the program set them itself.
#pragma once

#include <string>

#include "platform/core/win32_types.h"

// Copies the value. Returns its length; when nSize is too small, the size needed with the
// terminator (buffer untouched). 0 with ERROR_ENVVAR_NOT_FOUND when the variable is not set; 0
// with ERROR_SUCCESS for a variable set to the empty string.
DWORD GetEnvironmentVariableW(LPCWSTR lpName, LPWSTR lpBuffer, DWORD nSize);
DWORD GetEnvironmentVariableA(LPCSTR lpName, LPSTR lpBuffer, DWORD nSize);

// Sets the variable, or removes it when lpValue is null. FALSE with ERROR_INVALID_PARAMETER for
// an empty name or one holding '=', ERROR_ENVVAR_NOT_FOUND when removing a variable that is not
// set.
BOOL SetEnvironmentVariableW(LPCWSTR lpName, LPCWSTR lpValue);
BOOL SetEnvironmentVariableA(LPCSTR lpName, LPCSTR lpValue);

// Replaces each %NAME% of a set variable by its value; %NAME% of an unset one stays as it is.
// Returns the units stored with the terminator, or the size needed (with terminator) when nSize
// is too small; 0 with ERROR_INVALID_PARAMETER for a null source.
DWORD ExpandEnvironmentStringsW(LPCWSTR lpSrc, LPWSTR lpDst, DWORD nSize);
DWORD ExpandEnvironmentStringsA(LPCSTR lpSrc, LPSTR lpDst, DWORD nSize);

// The process's command line, from /proc/self/cmdline, each argument quoted the Windows way so
// that CommandLineToArgvW gives it back; the program path is in Windows form (usually Z:\...).
// The string lives as long as the process.
LPWSTR GetCommandLineW(void);
LPSTR GetCommandLineA(void);

namespace platform {

// Tests only: the command line GetCommandLineW reports from now on (strings returned before stay
// valid).
void SetCommandLineForTesting(const std::u16string& commandLine);

// Tests only: forgets what the program set or removed among the Windows-world variables, so they
// answer from the (new) world again.
void ResetWorldVariablesForTesting();

// One argument quoted so that CommandLineToArgvW yields it unchanged (as a later argument, not the
// program name).
std::u16string QuoteArgument(const std::u16string& argument);

}  // namespace platform
