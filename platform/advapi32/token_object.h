// What a token handle holds inside the layer: a process token (OpenProcessToken) or a duplicate
// of one (DuplicateTokenEx). The world's desktop shell process has the desktop user's token,
// which is never elevated; any other process's token is the caller's security context.
#pragma once

#include "platform/core/handles.h"
#include "platform/core/win32_types.h"

namespace platform::security {

class TokenObject : public KernelObject {
public:
    const char* TypeName() const override { return "Token"; }
    // The desktop user's token (of the shell's process): not elevated, whatever the caller is.
    bool desktopUser = false;
};

// True when `token` is a token handle of the desktop user (a duplicate keeps it).
bool TokenIsDesktopUser(HANDLE token);
// Whether the desktop user's token is elevated: only an administrator's without user account
// control (with it, the desktop runs with the administrator's limited token).
bool DesktopUserIsElevated();

}  // namespace platform::security
