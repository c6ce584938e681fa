// The proxy choice of every analytics request, from the current user's proxy settings.
//
// INTERIM until the WinHTTP proxy calls exist in the layer: the user's settings cannot be read
// yet, so this fails as a failed read of the settings does, and requests go without a proxy.
#include "analytics/http_request.h"

namespace qdp::analytics::http {

bool GetProxyForUrl(const std::string& url, std::vector<std::string>& proxies) {
    proxies.clear();
    if (url.empty()) return false;
    return false;
}

}  // namespace qdp::analytics::http
