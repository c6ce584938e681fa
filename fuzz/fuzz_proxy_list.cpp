// The proxy list comes from the user's proxy settings (or an answer of proxy discovery). The
// input's bytes are UTF-16 units, little-endian. Whatever they hold, the parser keeps at most 259
// bytes, no entry holds a separator, and percent-encoding the entries gives only unreserved
// characters and well-formed escapes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "analytics/http_request.h"

namespace {

bool Unreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

bool Hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::u16string units;
    for (size_t i = 0; i + 1 < size; i += 2) units.push_back(char16_t(data[i] | (data[i + 1] << 8)));
    const auto proxies = qdp::analytics::http::ParseProxyList(units.c_str());
    size_t total = 0;
    for (const std::string& proxy : proxies) {
        total += proxy.size();
        if (proxy.find(';') != std::string::npos) std::abort();
        const std::string escaped = qdp::analytics::http::Escape(proxy);
        for (size_t i = 0; i < escaped.size(); ++i) {
            if (Unreserved(escaped[i])) continue;
            if (escaped[i] != '%' || i + 2 >= escaped.size() || !Hex(escaped[i + 1]) || !Hex(escaped[i + 2])) {
                std::fprintf(stderr, "bad escape of '%s'\n", proxy.c_str());
                std::abort();
            }
            i += 2;
        }
    }
    if (total > 259) std::abort();
    return 0;
}
