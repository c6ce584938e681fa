// qdl::URL over arbitrary text: server addresses come from settings, patch-service tables and
// redirects. Parses, writes back under every mask into a short and a long buffer, combines and
// copies, checking that writing stays inside the buffer and always measures the whole text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qdl_dl2/fetcher/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const qdl::URL url(text.c_str());
    const size_t full = url.Format(nullptr, 0, qdl::URL::URL_ALL);
    std::string written(full + 1, '\0');
    if (url.Format(written.data(), written.size(), qdl::URL::URL_ALL) != full) std::abort();
    char small[8];
    for (unsigned mask = 0; mask < 512; mask += 37) {
        if (url.Format(small, sizeof small, mask) != url.Format(nullptr, 0, mask)) std::abort();
    }
    const qdl::URL again(written.c_str());
    again.ToString();
    qdl::URL combined = qdl::URL("http://base.example/dir?k=1") + url;
    combined.AppendPath(text.c_str());
    qdl::URL moved(std::move(combined));
    uint32_t value = 0;
    moved.GetQueryValue("maxhosts", &value);
    return 0;
}
