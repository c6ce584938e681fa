/*
 * Reads the certificate bundle path from two settings; an empty value under the first key falls
 * through to the older one.
 */
#include "platform/core/ca_bundle.h"

#include "platform/core/world.h"

namespace platform::net {

std::string CaBundle() {
    std::string bundle = world::Value("net.ca_bundle");
    if (bundle.empty()) bundle = world::Value("wininet.ca_bundle");
    return bundle;
}

}  // namespace platform::net
