// Which process serves the agent's loop-back port. Anything may listen on a loop-back port and
// answer like the agent; the one thing it cannot copy is the socket's owner, which the system's
// TCP table names.
#pragma once

#include <cstdint>

namespace Agent {

// The process that owns the listening socket of `port` on 127.0.0.1 or on every IPv4 address;
// 0 when nothing listens there, when the table cannot be read, or when more than one process
// listens on the port (then no one of them is known to take a given connection).
uint32_t LoopbackListenerOwner(uint16_t port);

}  // namespace Agent
