// Faults on demand: a test makes the next N calls of a named Win32 function fail with a chosen
// error, without any hook in the program's own code. Child processes take their faults from
// platform.conf lines `fault.<Function> = <error>[,<count>]` (count 1 when omitted, 0 = always).
#pragma once

#include "platform/core/win32_types.h"

namespace platform::faults {

// The next `count` calls of `function` (its Win32 name, "CreateThread") fail with `error`;
// count 0 makes every call fail until Clear.
void Arm(const char* function, unsigned count, DWORD error);

// Disarms one function, or every function when `function` is null.
void Clear(const char* function = nullptr);

// Called at the top of a layer function: true when an armed fault fires; the error is already set
// through SetLastError, and the caller returns its failure value.
bool Fire(const char* function);

}  // namespace platform::faults

// Convenience for the layer's functions: `if (PLATFORM_FAULT("CreateThread")) return NULL;`
#define PLATFORM_FAULT(name) (::platform::faults::Fire(name))
