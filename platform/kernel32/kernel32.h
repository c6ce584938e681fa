// KERNEL32: the kernel subset. Each area has its own header in this folder; the ones present are
// included here, so program code only includes <windows.h>. Add a line when adding an area.
#pragma once

#include "platform/core/win32_types.h"
#include "platform/core/win32_errors.h"

#if __has_include("platform/kernel32/handle.h")
#include "platform/kernel32/handle.h"
#endif
#if __has_include("platform/kernel32/sync.h")
#include "platform/kernel32/sync.h"
#endif
#if __has_include("platform/kernel32/interlocked.h")
#include "platform/kernel32/interlocked.h"
#endif
#if __has_include("platform/kernel32/thread.h")
#include "platform/kernel32/thread.h"
#endif
#if __has_include("platform/kernel32/tls.h")
#include "platform/kernel32/tls.h"
#endif
#if __has_include("platform/kernel32/time.h")
#include "platform/kernel32/time.h"
#endif
#if __has_include("platform/kernel32/module.h")
#include "platform/kernel32/module.h"
#endif
#if __has_include("platform/kernel32/version_info.h")
#include "platform/kernel32/version_info.h"
#endif
#if __has_include("platform/kernel32/exception.h")
#include "platform/kernel32/exception.h"
#endif
#if __has_include("platform/kernel32/path.h")
#include "platform/kernel32/path.h"
#endif
#if __has_include("platform/kernel32/codepage.h")
#include "platform/kernel32/codepage.h"
#endif
#if __has_include("platform/kernel32/format_message.h")
#include "platform/kernel32/format_message.h"
#endif
#if __has_include("platform/kernel32/environment.h")
#include "platform/kernel32/environment.h"
#endif
#if __has_include("platform/kernel32/sysinfo.h")
#include "platform/kernel32/sysinfo.h"
#endif
#if __has_include("platform/kernel32/localmem.h")
#include "platform/kernel32/localmem.h"
#endif
#if __has_include("platform/kernel32/heap.h")
#include "platform/kernel32/heap.h"
#endif
#if __has_include("platform/kernel32/file.h")
#include "platform/kernel32/file.h"
#endif
#if __has_include("platform/kernel32/process.h")
#include "platform/kernel32/process.h"
#endif
#if __has_include("platform/kernel32/pipe.h")
#include "platform/kernel32/pipe.h"
#endif
#if __has_include("platform/kernel32/resource.h")
#include "platform/kernel32/resource.h"
#endif
#if __has_include("platform/kernel32/debug.h")
#include "platform/kernel32/debug.h"
#endif
#if __has_include("platform/kernel32/locale.h")
#include "platform/kernel32/locale.h"
#endif
#if __has_include("platform/kernel32/exception_filter.h")
#include "platform/kernel32/exception_filter.h"
#endif
