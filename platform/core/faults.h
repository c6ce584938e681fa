// Faults on demand: a test makes the next N calls of a named Win32 function fail with a chosen
// error, without any hook in the program's own code. Child processes take their faults from
// platform.conf lines `fault.<Function> = <error>[,<count>]` (count 1 when omitted, 0 = always),
// or `fault.<Function> = kill,<n>`: the process dies at the n-th call as with SIGKILL.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/core/win32_types.h"

namespace platform::faults {

// The next `count` calls of `function` (its Win32 name, "CreateThread") fail with `error`;
// count 0 makes every call fail until Clear.
void Arm(const char* function, unsigned count, DWORD error);

// The `nth` call of `function` (counted from now, 1 = the next) ends the process at once with
// SIGKILL, before the call does anything.
void ArmKill(const char* function, unsigned nth);

// The `nth` call of `function` (1 = the next) first runs `action` on the calling thread, then goes on
// as usual: a test acts at one exact point of a call sequence (a rename between two calls). The
// action runs without the faults' lock held, so it may call the layer itself.
void ArmAction(const char* function, unsigned nth, std::function<void()> action);

// Records the layer functions the calling thread calls, in order, from now until StopRecording,
// which returns them: a test learns the calls of one operation, then arms an action at each of
// them in turn (ArmAction(calls[i], occurrences of calls[i] up to i, ...)).
void StartRecording();
std::vector<std::string> StopRecording();

// Disarms one function, or every function when `function` is null.
void Clear(const char* function = nullptr);

// Called at the top of a layer function: true when an armed fault fires; the error is already set
// through SetLastError, and the caller returns its failure value.
bool Fire(const char* function);

}  // namespace platform::faults

// Convenience for the layer's functions: `if (PLATFORM_FAULT("CreateThread")) return NULL;`
#define PLATFORM_FAULT(name) (::platform::faults::Fire(name))
