// <dbghelp.h>: the symbol handler and stack walker (platform/dbghelp).
#pragma once
#include <windows.h>
#include "platform/dbghelp/dbghelp.h"
