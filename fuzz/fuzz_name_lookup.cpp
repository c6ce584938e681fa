// Name look-ups of outside text (a URL's host and port): the resolver over the world's hosts
// table. Every result is a loopback address of the asked family with the service's port; a
// failure leaves the list empty; nothing else may come back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/core/world.h"
#include "qdl_dl2/net/resolver.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string prefix = platform::world::MakeScratchPrefix();
    std::ofstream(prefix + "/hosts") << "127.0.0.2 patch.test cdn.test\n127.0.0.3 cdn.test\n::1 six.test\n10.0.0.1 far.test\n";
    platform::world::ResetForTesting(prefix);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // host NUL service, the first byte choosing the family.
    if (size == 0) return 0;
    const qdl::NetAddressFamily family = static_cast<qdl::NetAddressFamily>(data[0] % 3);
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t cut = rest.find('\0');
    qdl::ResolveRequest request;
    request.family = family;
    request.host = rest.substr(0, cut);
    request.service = cut == std::string::npos ? "80" : rest.substr(cut + 1);
    qdl::ResolvedAddressList list;
    const qdl::NetError error = qdl::SimpleNetworkResolver::ResolveNow(request, &list);
    if (error != qdl::NET_OK) {
        if (!list.empty()) std::abort();
        return 0;
    }
    const qdl::NetAddressFamily wanted = family == qdl::NET_ADDR_INET6 ? qdl::NET_ADDR_INET6 : qdl::NET_ADDR_INET4;
    for (const qdl::ResolvedAddress& entry : list) {
        if (entry.address.family != wanted) std::abort();
        if (entry.address.port > 65535) std::abort();
        // Names only ever give loopback addresses; literals stand for themselves.
        const bool literal = !request.host.empty() && (request.host[0] == '[' || (request.host[0] >= '0' && request.host[0] <= '9') ||
                                                       request.host.find(':') != std::string::npos);
        const bool loopback = wanted == qdl::NET_ADDR_INET4 ? entry.address.address[0] == 127 : entry.address.address[15] == 1;
        if (!literal && !loopback) std::abort();
    }
    return 0;
}
