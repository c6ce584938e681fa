// <iphlpapi.h>: the TCP table with owning processes (platform/iphlpapi).
#pragma once
#include <windows.h>
#include "platform/iphlpapi/iphlpapi.h"
