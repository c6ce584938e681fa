// The user the program runs as: the world's user (platform/core/known_folders.h), the name that
// also forms C:\Users\<user>.
#pragma once

#include "platform/core/win32_types.h"

// *pcbBuffer in: room in characters; out: the length with the terminator. FALSE with
// ERROR_INSUFFICIENT_BUFFER (and the needed size) when the room is too small.
BOOL GetUserNameW(LPWSTR lpBuffer, LPDWORD pcbBuffer);
