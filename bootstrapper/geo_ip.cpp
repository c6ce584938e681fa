/*
 * Asks a web service for the caller's region and country, which arrive as response headers, and
 * keeps a found region for the rest of the process. ParseGeoIpHeaders fills the stored result
 * while the transfer runs, and LookupGeoIp then either keeps it or clears it and answers with the
 * default region. LookupGeoIpUnless runs the same lookup on a detached thread so that a quit event
 * can end the wait. One lock covers the stored result, the host and the request itself.
 */
#include "bootstrapper/geo_ip.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "analytics/http_request.h"

namespace Bootstrapper {

namespace {

constexpr const char* kRegionHeader = "X-Geoip-Region";
constexpr const char* kCountryHeader = "X-Geoip-Country";
constexpr long kExpectedStatus = 204;
constexpr const char* kDefaultRegion = "US";
constexpr long kMaxRedirects = 5;

// Held for the whole request, so a second caller waits and then finds the stored answer instead of
// sending its own request. Reading or setting the host waits as well.
std::mutex g_lock;

// Never freed: the lookup's thread may still be waiting for the service while the process ends.
GeoIpResult& StoredResult() {
    static GeoIpResult* const result = new GeoIpResult;
    return *result;
}

std::string& HostSetting() {
    // Kept for ever for the same reason as the result: a detached lookup may still read it during
    // process exit.
    static std::string* const host = new std::string(THALGRIM_GEOIP_HOST);
    return *host;
}

bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

bool LettersOnly(const std::string& text, size_t minLength, size_t maxLength) {
    if (text.size() < minLength || text.size() > maxLength) return false;
    for (char c : text) {
        if (c < 'A' || c > 'Z') return false;
    }
    return true;
}

// A line without a colon, such as the status line, is ignored, and so is a value of the wrong
// form. For example "X-Geoip-Region: sea" is trimmed and raised to "SEA", then stored as "SG".
void ParseLine(const std::string& line, GeoIpResult& result) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return;
    const std::string name = line.substr(0, colon);
    size_t begin = colon + 1;
    size_t end = line.size();
    while (begin < end && IsWhite(line[begin])) ++begin;
    while (end > begin && IsWhite(line[end - 1])) --end;
    std::string value = line.substr(begin, end - begin);
    for (char& c : value) {
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    }
    if (name == kCountryHeader) {
        if (!LettersOnly(value, 2, 2)) return;
        result.country = value;
        // China wins in either header order: this overwrites a region already stored, and a region
        // header that comes later is ignored because the region is no longer empty.
        if (value == "CN") result.region = "CN";
    } else if (result.region.empty() && name == kRegionHeader) {
        if (!LettersOnly(value, 2, 3)) return;
        result.region = value == "SEA" ? "SG" : value;
    }
}

}  // namespace

size_t ParseGeoIpHeaders(char* data, size_t size, size_t count, void* user) {
    const size_t length = size * count;
    if (!data || !user) return length;
    // Returning a number other than the length received is how a curl header callback fails the
    // transfer, so a zero byte leads to the default region.
    if (std::memchr(data, '\0', length)) return 0;
    GeoIpResult& result = *static_cast<GeoIpResult*>(user);
    size_t start = 0;
    while (start < length) {
        const char* feed = static_cast<const char*>(std::memchr(data + start, '\n', length - start));
        size_t end = feed ? size_t(feed - data) : length;
        const size_t next = feed ? end + 1 : length;
        // Only a line that ended in a line feed loses its carriage return here; on a last line
        // without one, ParseLine trims it as white space.
        if (feed && end > start && data[end - 1] == '\r') --end;
        if (end > start) ParseLine(std::string(data + start, end - start), result);
        start = next;
    }
    return length;
}

std::pair<std::string, std::string> LookupGeoIp() {
    std::lock_guard<std::mutex> guard(g_lock);
    GeoIpResult& stored = StoredResult();
    // Only a region counts as an answer to keep, so after a failed lookup the next call asks the
    // service again.
    if (!stored.region.empty()) return {stored.region, stored.country};

    const std::string url = "http://" + HostSetting() + "/geoip";
    const qdp::analytics::http::RequestResult response = qdp::analytics::http::PerformRequest(
        url,
        [&stored](qdp::analytics::http::TransferHandle handle) {
            qdp::analytics::http::SetHeaderCallback(handle, &ParseGeoIpHeaders, &stored);
            qdp::analytics::http::SetTimeouts(handle, kGeoIpConnectTimeoutMs, kGeoIpTotalTimeoutMs);
        },
        "GET", {}, std::string(), kMaxRedirects, nullptr, 0);
    if (response.curlCode == 0 && response.status == kExpectedStatus) return {stored.region, stored.country};
    // Headers may have been stored before the transfer failed or the status proved wrong; left in
    // place, they would be served as a valid answer by the next call.
    stored.region.clear();
    stored.country.clear();
    return {kDefaultRegion, std::string()};
}

std::pair<std::string, std::string> LookupGeoIpUnless(HANDLE quit) {
    if (!quit) return LookupGeoIp();
    // Shared with the request's thread, which may outlive this call.
    struct Pending {
        HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        std::pair<std::string, std::string> answer;
        // Runs when the last owner lets go, be it the caller or the thread, so a late SetEvent
        // still finds an open handle.
        ~Pending() {
            if (done) CloseHandle(done);
        }
    };
    auto pending = std::make_shared<Pending>();
    if (!pending->done) return LookupGeoIp();
    try {
        std::thread([pending] {
            // The answer is written before the event is set and read only after the wait has seen
            // it, so it needs no lock.
            pending->answer = LookupGeoIp();
            SetEvent(pending->done);
        }).detach();
    } catch (const std::system_error&) {
        return LookupGeoIp();  // no thread: the lookup cannot be given up
    }
    // The request ends by its own limits (a lookup of the region may hold the lock before it).
    const HANDLE both[2] = {pending->done, quit};
    const DWORD waited = WaitForMultipleObjects(2, both, FALSE, 2 * (kGeoIpConnectTimeoutMs + kGeoIpTotalTimeoutMs));
    // If both events are set, the wait reports the lower index, so a finished answer is preferred
    // to quitting.
    if (waited == WAIT_OBJECT_0) return pending->answer;
    // Reached on quit, timeout or a failed wait. The thread runs on and may still store its answer
    // for a later call.
    return {kDefaultRegion, std::string()};
}

std::string GetGeoIpHost() {
    std::lock_guard<std::mutex> guard(g_lock);
    return HostSetting();
}

void SetGeoIpHost(const std::string& host) {
    std::lock_guard<std::mutex> guard(g_lock);
    // A region already stored is kept, so a new host matters only while none has been found.
    HostSetting() = host;
}

void ResetGeoIpForTesting() {
    std::lock_guard<std::mutex> guard(g_lock);
    StoredResult() = GeoIpResult();
}

}  // namespace Bootstrapper
