// Where the user is, when the setup knows no region: the maker's geo-IP service answers an empty
// 204 response whose headers carry a region and a country. The first successful answer is kept
// for the rest of the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include <windows.h>

namespace Bootstrapper {

// The stored answer; both empty until a lookup succeeds.
struct GeoIpResult {
    std::string region;
    std::string country;
};

// Limits of the one request (the lookup runs on a thread of its own from the worker's
// construction on, so the window never waits for it).
constexpr uint32_t kGeoIpConnectTimeoutMs = 10000;
constexpr uint32_t kGeoIpTotalTimeoutMs = 10000;

// (region, country). Returns the stored answer when its region is not empty; otherwise sends
// GET http://<geo-IP host>/geoip (at most 5 redirects, the default user agent) and, on a
// transfer that succeeds with status 204, stores and returns what the headers said (the region
// may be empty then). Anything else gives ("US", "") and stores nothing, so the next call asks
// again. Serialised by one process-wide lock; blocks for at most the request's time limits.
// Never throws.
std::pair<std::string, std::string> LookupGeoIp();
// The same lookup, given up when `quit` (an event) is signalled first: then ("US", "") at once
// and nothing stored; the request itself runs out on a thread of its own within its limits.
// A null `quit` is the plain lookup.
std::pair<std::string, std::string> LookupGeoIpUnless(HANDLE quit);

// The response-header callback (HTTP-client form; `user` is the GeoIpResult being filled).
// Returns the data's length (size times count), or 0 (abort the transfer) for a block holding a NUL byte. Each line
// "Name: value": the name exact and case-sensitive, the value trimmed and upper-cased;
// "X-Geoip-Country" sets the country ("CN" also sets the region "CN"); "X-Geoip-Region" sets the
// region while it is empty ("SEA" is stored as "SG"). A region that is not 2 or 3 letters, or a
// country that is not 2 letters, is ignored: both end up in host names and command lines.
size_t ParseGeoIpHeaders(char* data, size_t size, size_t count, void* user);

// The geo-IP service's host ("name" or "name:port"): the build setting THALGRIM_GEOIP_HOST
// unless replaced here (tests, the demo). Replacing it does not forget a stored answer.
std::string GetGeoIpHost();
void SetGeoIpHost(const std::string& host);

// Forgets the stored answer (tests).
void ResetGeoIpForTesting();

}  // namespace Bootstrapper
