// <winhttp.h>: the WinHTTP proxy-discovery subset (platform/winhttp).
#pragma once
#include <windows.h>
#include "platform/winhttp/winhttp.h"
