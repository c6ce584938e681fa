// The proxy settings as the user's registry values or the proxy variables give them: the static
// proxy list and the bypass list read for a URL, the wildcard match, and the variables' mapping.
// Input: lines "URL", "proxy list", "bypass list", "pattern", "host", then the three variables.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/winhttp/winhttp.h"
#include "qdl_dl2/fetcher/url.h"
#include "qdl_dl2/net/windows_proxy_info_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> lines(8);
    size_t line = 0;
    for (size_t i = 0; i < size; ++i) {
        const char c = static_cast<char>(data[i]);
        if (c == '\n' && line + 1 < lines.size()) {
            ++line;
        } else if (c != '\0') {
            lines[line] += c;
        }
    }
    const qdl::URL url(lines[0].c_str());
    std::string proxy;
    std::string list = lines[1];
    if (qdl::detail::SelectProxy(url, list.data(), &proxy)) {
        const qdl::URL parsed(proxy.c_str());
        (void)parsed.IsValid();
    }
    std::string bypass = lines[2];
    qdl::detail::IsProxyBypassed(url, bypass.data());
    qdl::detail::MatchesWildcard(lines[3].c_str(), lines[4].c_str());
    std::string proxyList, bypassList;
    platform::winhttp::ProxyListsFromEnvironment(lines[5].c_str(), lines[6].c_str(), lines[7].c_str(), proxyList,
                                                 bypassList);
    return 0;
}
