// <wintrust.h>: WinVerifyTrust and its trust data (platform/wintrust).
#pragma once
#include <windows.h>
#include "platform/wintrust/wintrust.h"
