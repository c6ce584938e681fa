// A configuration script's answer ("PROXY a:3128; PROXY b:8080; DIRECT") is whatever the script
// returns. Whatever it holds, the proxy list is empty unless the answer names proxies, has no
// empty entry, and no entry can split or rename another: no spaces, no "=" other than the
// "socks=" prefix, and only host:port characters after any "https://" prefix.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/winhttp/winhttp.h"

namespace {

bool HostPortCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_' || c == ':' || c == '[' || c == ']';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view answer(reinterpret_cast<const char*>(data), size);
    std::string list = "stale";
    const auto kind = platform::winhttp::ProxyListFromScriptAnswer(answer, list);
    if (kind != platform::winhttp::ScriptAnswer::Named) {
        if (!list.empty()) std::abort();
        return 0;
    }
    if (list.empty()) std::abort();
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(';', start);
        if (end == std::string::npos) end = list.size();
        std::string_view entry(list.data() + start, end - start);
        if (entry.empty()) std::abort();
        if (entry.substr(0, 6) == "socks=") entry.remove_prefix(6);
        else if (entry.substr(0, 8) == "https://") entry.remove_prefix(8);
        if (entry.empty()) std::abort();
        for (char c : entry)
            if (!HostPortCharacter(c)) std::abort();
        start = end + 1;
    }
    return 0;
}
