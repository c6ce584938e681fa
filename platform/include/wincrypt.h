// <wincrypt.h>: the certificate and message calls (platform/crypt32).
#pragma once
#include <windows.h>
#include "platform/crypt32/crypt32.h"
