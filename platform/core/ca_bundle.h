// The certificate authorities the world's TLS clients trust: one setting for every TLS user
// (WinINet, the network library's TLS connections, the curl clients of the agent and analytics).
#pragma once

#include <string>

namespace platform::net {

// The PEM file named by platform.conf `net.ca_bundle` (for worlds written before that key,
// `wininet.ca_bundle`), as a native path. Empty: the host's default trust store.
std::string CaBundle();

}  // namespace platform::net
