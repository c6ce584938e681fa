// <wininet.h>: the WinINet subset over libcurl (platform/wininet).
#pragma once
#include <windows.h>
#include "platform/wininet/wininet.h"
