// The TCP/IP part of Winsock 2 as a Windows program includes it (sockaddr_in6 and the other
// address types). See platform/ws2_32/.
#pragma once

#include "platform/ws2_32/ws2_32.h"
