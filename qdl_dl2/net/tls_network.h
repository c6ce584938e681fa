// HTTPS transport: a network that decorates another one (normally the standard network) and hands
// out connections that run TLS over the wrapped network's TCP connections. It only connects out;
// its dispatcher, resolver and timer service are the wrapped network's. Every TLS connection
// checks the server's certificate chain against the trusted roots and its host name.
#pragma once

#include <memory>

#include "qdl_dl2/net/network.h"

namespace qdl {

struct TLSNetworkParams {
    // The network to wrap, owned by a shared pointer (the TLS network shares it).
    Network* network = nullptr;
};

// Stores the TLS network in *out. NET_ERR_INVALID_ARGUMENT (out untouched) when the network to
// wrap is missing or not owned by a shared pointer. After its Shutdown the TLS network no longer
// holds the wrapped network: CreateConnection returns NET_CANCELED and the getters return null.
NetError CreateTLSNetwork(std::shared_ptr<Network>* out, const TLSNetworkParams& params);

// Initialises the TLS library once per process (again: no effect). Each TLS filter calls it as it
// is built, so a process that makes no TLS connection never sets the library up.
void InitializeTLSLibrary();

// Emits the "|summary=tls_errors" record of the process's TLS failures and resets the counters.
void ReportTLSErrorStatistics();

}  // namespace qdl
