// A program's sealed image: the bytes of a program file copied, once, into memory that no
// process of the machine can change afterwards (a sealed memory file). The signature check reads
// the image and the start runs it, so the program that runs is the bytes that were checked,
// whatever any process does to the file, its name or its folders in between; a process that
// never goes through this layer, and so is bound by none of its share modes, included.
//
// The image reads as a file (ReadFile, GetFileSizeEx, and WinVerifyTrust through
// WINTRUST_FILE_INFO.hFile). A process started from it is told its program's path: its
// GetModuleFileNameW, QueryFullProcessImageNameW and the process list name the program file, in
// its folder, as for a start by path.
#pragma once

#include "platform/core/win32_types.h"

// The image of the program open as `file` (a handle from CreateFileW with read access), read
// through that handle from its first byte. NULL with GetLastError() set: ERROR_INVALID_HANDLE
// for no open file, ERROR_BAD_EXE_FORMAT for a file the host cannot run from an image (only an
// ELF executable can be: a script names its interpreter a path to read it again), else the error
// of the copy. Closed with CloseHandle.
HANDLE PlatformOpenProgramImage(HANDLE file);

// From this call until it is called again with NULL, every process this thread starts
// (CreateProcessW, CreateProcessWithTokenW, ShellExecuteExW) runs `image`, never a file found by
// a path: a start of another program than the image's fails with ERROR_ACCESS_DENIED, and a
// start that cannot run from the image fails with its error. FALSE with ERROR_INVALID_HANDLE
// when `image` is no program image.
BOOL PlatformSetStartImage(HANDLE image);
