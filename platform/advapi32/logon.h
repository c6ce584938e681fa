// Starting a program with another token (the secondary-logon service's CreateProcessWithTokenW).
// There is one user here, so the token changes nothing about who runs the program; what it does
// change is elevation: the program starts without the elevated marker, as a start with the
// desktop shell's token gives a program that does not inherit administrator rights.
#pragma once

#include "platform/core/win32_types.h"
#include "platform/kernel32/process.h"

#define LOGON_WITH_PROFILE 0x00000001u
#define LOGON_NETCREDENTIALS_ONLY 0x00000002u

// As CreateProcessW (the same errors), plus ERROR_INVALID_HANDLE for a handle that is not a
// token. Desktop and logon flags are accepted and have nothing to act on.
BOOL CreateProcessWithTokenW(HANDLE hToken, DWORD dwLogonFlags, LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                             DWORD dwCreationFlags, LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory,
                             LPSTARTUPINFOW lpStartupInfo, LPPROCESS_INFORMATION lpProcessInformation);
