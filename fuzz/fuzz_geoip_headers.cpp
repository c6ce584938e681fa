// The geo-IP service's response headers come from the network. Whatever the bytes, the parser
// returns the block's length or 0, and what it stores is only letters of the lengths a region
// and a country have (they go into host names and command lines).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bootstrapper/geo_ip.h"

namespace {

bool Letters(const std::string& text, size_t minLength, size_t maxLength) {
    if (text.empty()) return true;
    if (text.size() < minLength || text.size() > maxLength) return false;
    for (char c : text) {
        if (c < 'A' || c > 'Z') return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string block(reinterpret_cast<const char*>(data), size);
    Bootstrapper::GeoIpResult result;
    const size_t taken = Bootstrapper::ParseGeoIpHeaders(block.data(), 1, block.size(), &result);
    if (taken != size && taken != 0) std::abort();
    if (!Letters(result.region, 2, 3) || !Letters(result.country, 2, 2)) {
        std::fprintf(stderr, "unchecked value stored: '%s' '%s'\n", result.region.c_str(), result.country.c_str());
        std::abort();
    }
    return 0;
}
