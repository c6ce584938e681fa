// <psapi.h>: the process module list (platform/psapi).
#pragma once
#include <windows.h>
#include "platform/psapi/psapi.h"
