// Addresses the network tests use.
#pragma once

#include <cstdint>

#include "qdl_dl2/net/net_address.h"

namespace qdl::test_support {

// 127.0.0.1 with the port (0: the system chooses one).
inline NetAddress Loopback4(uint32_t port) {
    NetAddress address;
    address.family = NET_ADDR_INET4;
    address.address[0] = 127;
    address.address[3] = 1;
    address.port = port;
    return address;
}

}  // namespace qdl::test_support
