// Redirect targets as a server sends them: a "Refresh" value searched for its URL, and the target
// (or the whole value, as a "Location") read as a URL the fetcher may follow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qdl_dl2/fetcher/http_fetcher.h"
#include "qdl_dl2/fetcher/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Field values reach the fetcher NUL-terminated, cut at the first NUL.
    const std::string value(reinterpret_cast<const char*>(data), size);
    const char* text = value.c_str();
    const char* target = qdl::FindRefreshUrl(text);
    if (target != nullptr) {
        // The target lies inside the value, after an '='.
        if (target <= text || target > text + std::strlen(text) || std::strchr(text, '=') == nullptr) std::abort();
        const qdl::URL url(target);
        if (url.IsValid()) url.ToString();
    }
    const qdl::URL location(text);
    if (location.IsValid() && location.GetHost()) location.ToString();
    return 0;
}
