/*
 * Copies the world's user name out under the Win32 size protocol: a null or too small buffer fails
 * and reports the size it would have needed.
 */
#include "platform/advapi32/user_name.h"

#include <string>

#include "platform/core/known_folders.h"
#include "platform/core/win32_errors.h"

BOOL GetUserNameW(LPWSTR lpBuffer, LPDWORD pcbBuffer) {
    if (!pcbBuffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::u16string name = platform::UserName();
    // Counted with the terminator: "User" needs 5.
    const DWORD needed = static_cast<DWORD>(name.size() + 1);
    if (!lpBuffer || *pcbBuffer < needed) {
        *pcbBuffer = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    name.copy(lpBuffer, name.size());
    lpBuffer[name.size()] = u'\0';
    *pcbBuffer = needed;
    return TRUE;
}
