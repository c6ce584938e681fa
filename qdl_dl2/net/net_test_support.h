// Addresses the network tests use, and the step every test over a running network thread takes:
// run a piece of work there and wait for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>

#include "qdl_dl2/async/action.h"
#include "qdl_dl2/net/net_address.h"
#include "qdl_dl2/net/network.h"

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

// Runs f on the network's thread and waits for it; false when the dispatcher refused the work or
// it did not end within the limit.
inline bool RunOnNetworkThread(Network& network, const std::function<void()>& f,
                               std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::promise<void> done;
    if (!network.GetDispatcher()->Post(MakeAction([&] {
            f();
            done.set_value();
        }))) {
        return false;
    }
    return done.get_future().wait_for(limit) == std::future_status::ready;
}

}  // namespace qdl::test_support
