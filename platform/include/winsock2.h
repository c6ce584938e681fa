// Winsock 2 as a Windows program includes it. See platform/ws2_32/.
#pragma once

#include "platform/ws2_32/ws2_32.h"
