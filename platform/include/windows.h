// The program's view of Win32: the subset this layer implements. Each Windows library has a
// folder under platform/ with one public header named after it; the ones present are included.
#pragma once

#include "platform/core/win32_types.h"
#include "platform/core/win32_errors.h"

#if __has_include("platform/kernel32/kernel32.h")
#include "platform/kernel32/kernel32.h"
#endif
#if __has_include("platform/advapi32/advapi32.h")
#include "platform/advapi32/advapi32.h"
#endif
#if __has_include("platform/user32/user32.h")
#include "platform/user32/user32.h"
#endif
#if __has_include("platform/gdi32/gdi32.h")
#include "platform/gdi32/gdi32.h"
#endif
#if __has_include("platform/msimg32/msimg32.h")
#include "platform/msimg32/msimg32.h"
#endif
#if __has_include("platform/ole32/ole32.h")
#include "platform/ole32/ole32.h"
#endif
#if __has_include("platform/shell32/shell32.h")
#include "platform/shell32/shell32.h"
#endif
#if __has_include("platform/version/version.h")
#include "platform/version/version.h"
#endif
#if __has_include("platform/rpcrt4/rpcrt4.h")
#include "platform/rpcrt4/rpcrt4.h"
#endif
#if __has_include("platform/ntdll/ntdll.h")
#include "platform/ntdll/ntdll.h"
#endif
// Libraries a Windows program includes by their own header (wininet.h, winhttp.h, wintrust.h,
// winsock2.h, dbghelp.h, psapi.h) have wrappers of those names in platform/include.
