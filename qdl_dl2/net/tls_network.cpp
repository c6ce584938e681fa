#include "qdl_dl2/net/tls_network.h"

namespace qdl {

// The TLS transport is not in this build yet: callers see a network that cannot be made.
NetError CreateTLSNetwork(std::shared_ptr<Network>*, const TLSNetworkParams&) { return NET_ERR_NOT_IMPLEMENTED; }

void InitializeTLSLibrary() {}

void ReportTLSErrorStatistics() {}

}  // namespace qdl
