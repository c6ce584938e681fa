// Translation of POSIX errno values to Win32 error numbers: the one table every call of the layer
// uses, so the program sees the codes it would see on Windows.
#pragma once

#include "platform/core/win32_types.h"

namespace platform {

// The Win32 error for `err` (an errno value); ERROR_GEN_FAILURE for values with no counterpart.
DWORD Win32ErrorFromErrno(int err);

// SetLastError(Win32ErrorFromErrno(err)); returns the Win32 error it set.
DWORD SetLastErrorFromErrno(int err);

}  // namespace platform
