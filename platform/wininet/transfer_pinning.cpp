/*
 * Takes a URL apart with libcurl's parser and decides whether its host may be reached: an address
 * literal by the loopback rule, a name by the hosts table. A name found there is pinned to its
 * address on the caller's easy handle before the transfer runs.
 */
#include "platform/wininet/transfer_pinning.h"

#include <curl/curl.h>

#include "platform/wininet/hosts_table.h"

namespace platform::net {

bool PinTransferHost(void* curl, const std::string& url, curl_slist*& resolve) {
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
            // The brackets of an IPv6 literal come off first: "[::1]" is checked as "::1".
            if (bare.size() > 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
            ok = DnsAllowed() || IsLoopbackAddress(bare);
        } else {
            std::string address;
            if (ResolveName(name, address)) {
                resolve = curl_slist_append(resolve, (name + ":" + port + ":" + address).c_str());
                ok = resolve != nullptr;
            } else {
                ok = DnsAllowed();
            }
        }
    }
    // curl_free accepts null, so a URL that did not parse needs no case of its own.
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(parsed);
    if (ok && resolve) curl_easy_setopt(static_cast<CURL*>(curl), CURLOPT_RESOLVE, resolve);
    return ok;
}

}  // namespace platform::net
