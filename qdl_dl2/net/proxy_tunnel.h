// A connection through a forward HTTP proxy: it connects to the proxy, asks it with CONNECT for a
// tunnel to the origin's host and port, and once the proxy answers 2xx carries the caller's bytes
// through that tunnel unchanged (the TLS network runs its handshake over it, with the origin's
// name and certificate check). Everything runs on the network thread.
#pragma once

#include <memory>
#include <string>

#include "qdl_dl2/async/dispatcher.h"
#include "qdl_dl2/net/network.h"

namespace qdl {

// The longest proxy answer to CONNECT that is read; a longer head is a protocol error.
constexpr size_t kMaxTunnelReplyHead = 16384;

// Wraps `plain`, an unconnected connection to the proxy. `authority` is the origin's "host:port"
// as the CONNECT request names it. Connect fails with the plain connection's error, with
// NET_ERR_CONNECTION_REFUSED when the proxy refuses the tunnel (any status but 2xx),
// NET_ERR_ACCESS_DENIED when it asks for credentials (407), NET_ERR_PROTOCOL for an answer that
// is no HTTP/1.x status line or whose head exceeds kMaxTunnelReplyHead, and
// NET_ERR_NOT_CONNECTED when the proxy closes before its answer is whole.
std::shared_ptr<NetworkConnection> CreateProxyTunnelConnection(std::shared_ptr<NetworkConnection> plain,
                                                               std::shared_ptr<Dispatcher> dispatcher,
                                                               const std::string& authority);

// The status of a CONNECT answer's head (the bytes up to and including its empty line): 100 to
// 599, or 0 when the head does not start with an HTTP/1.x status line.
unsigned TunnelReplyStatus(const std::string& head);

}  // namespace qdl
