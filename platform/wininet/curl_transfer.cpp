#include "platform/wininet/curl_transfer.h"

#include <mutex>

#include "platform/core/ca_bundle.h"
#include "platform/core/hosts_table.h"

namespace platform::net {

namespace {

int RefuseOutsideLoopback(void*, char* primaryAddress, char*, int, int) {
    return primaryAddress != nullptr && IsLoopbackAddress(primaryAddress) ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

// Pins the host of `url` to its address in the hosts table (a CURLOPT_RESOLVE entry appended to
// `*resolve`; with none, only checks it); an address literal stands for itself. False when the URL
// does not parse, or its host is unknown or an address that may not be reached.
bool PinHost(const std::string& url, curl_slist** resolve) {
    CURLU* parsed = curl_url();
    if (!parsed) return false;
    bool ok = false;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        std::string name = host;
        if (IsAddressLiteral(name)) {
            std::string bare = name;
            if (bare.size() > 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
            ok = DnsAllowed() || IsLoopbackAddress(bare);
        } else {
            std::string address;
            if (ResolveName(name, address)) {
                ok = true;
                if (resolve) {
                    curl_slist* grown = curl_slist_append(*resolve, (name + ":" + port + ":" + address).c_str());
                    if (grown) *resolve = grown;
                    ok = grown != nullptr;
                }
            } else {
                ok = DnsAllowed();
            }
        }
    }
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(parsed);
    return ok;
}

// Loopback addresses and every name of the hosts table: never through a proxy.
std::string LocalNames() {
    std::string local = "localhost,127.0.0.1,::1";
    for (const auto& entry : HostsTable()) local += "," + entry.first;
    return local;
}

}  // namespace

void StartCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Transfer::Transfer() {
    StartCurl();
    m_curl = curl_easy_init();
}

Transfer::~Transfer() {
    if (m_curl) curl_easy_cleanup(m_curl);
    curl_slist_free_all(m_headers);
    curl_slist_free_all(m_resolve);
    curl_slist_free_all(m_connectTo);
}

CURLcode Transfer::Prepare(const std::string& url, const TransferSettings& settings) {
    if (!m_curl) return CURLE_FAILED_INIT;
    CURL* curl = m_curl;
    m_mapsEveryName = settings.mapEveryName;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, settings.protocols);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, settings.protocols);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, settings.followRedirects ? 1L : 0L);
    if (settings.followRedirects) curl_easy_setopt(curl, CURLOPT_MAXREDIRS, settings.maxRedirects);
    // TLS: the peer's certificate and name are always checked; the world's CA setting only
    // chooses whom to trust.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string bundle = CaBundle();
    if (!bundle.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, bundle.c_str());
    if (settings.connectTimeoutMs > 0) curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, settings.connectTimeoutMs);
    if (settings.totalTimeoutMs > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, settings.totalTimeoutMs);
    if (settings.loopbackOnly) curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, RefuseOutsideLoopback);

    CURLcode proxyResult = CURLE_OK;
    switch (settings.proxyMode) {
        case TransferSettings::Proxy::kNone:
            // An empty proxy text keeps libcurl from taking one from the environment.
            curl_easy_setopt(curl, CURLOPT_PROXY, "");
            curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
            break;
        case TransferSettings::Proxy::kGiven:
            proxyResult = UseProxy(settings.proxy, settings.localNamesDirect);
            break;
        case TransferSettings::Proxy::kEnvironment:
            if (settings.localNamesDirect) curl_easy_setopt(curl, CURLOPT_NOPROXY, LocalNames().c_str());
            break;
    }
    // Mapping every name for any port also covers the URL's host; pins would stay in the DNS
    // cache that a multi handle's transfers share, so they are made only for single transfers.
    const bool reachable = PinHost(url, m_mapsEveryName ? nullptr : &m_resolve);
    if (m_resolve) curl_easy_setopt(curl, CURLOPT_RESOLVE, m_resolve);
    if (settings.mapEveryName) {
        for (const auto& [name, address] : HostsTable()) {
            const std::string target = address.find(':') != std::string::npos ? "[" + address + "]" : address;
            curl_slist* grown = curl_slist_append(m_connectTo, (name + "::" + target + ":").c_str());
            if (!grown) return CURLE_OUT_OF_MEMORY;
            m_connectTo = grown;
        }
        if (m_connectTo) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, m_connectTo);
    }
    if (!reachable) return CURLE_COULDNT_RESOLVE_HOST;
    return proxyResult;
}

CURLcode Transfer::UseProxy(const std::string& proxy, bool localNamesDirect) {
    if (!m_curl) return CURLE_FAILED_INIT;
    curl_easy_setopt(m_curl, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(m_curl, CURLOPT_NOPROXY, localNamesDirect ? LocalNames().c_str() : nullptr);
    if (proxy.empty()) return CURLE_OK;
    // A proxy's name resolves through the hosts table like the URL's own.
    const bool reachable =
        PinHost(proxy.find("://") == std::string::npos ? "http://" + proxy : proxy, m_mapsEveryName ? nullptr : &m_resolve);
    if (m_resolve) curl_easy_setopt(m_curl, CURLOPT_RESOLVE, m_resolve);
    return reachable ? CURLE_OK : CURLE_COULDNT_RESOLVE_PROXY;
}

void Transfer::AddHeader(const std::string& line) {
    if (curl_slist* grown = curl_slist_append(m_headers, line.c_str())) m_headers = grown;
}

void Transfer::ApplyHeaders() {
    if (m_curl && m_headers) curl_easy_setopt(m_curl, CURLOPT_HTTPHEADER, m_headers);
}

CURLcode Transfer::Perform() {
    if (!m_curl) return CURLE_FAILED_INIT;
    ApplyHeaders();
    return curl_easy_perform(m_curl);
}

long Transfer::ResponseCode() const {
    long status = 0;
    if (m_curl) curl_easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

}  // namespace platform::net
