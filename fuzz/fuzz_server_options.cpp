// A configured server address with its options ("fallback", "maxhosts") in the query, as the
// patch service's tables and the settings give it: after ReadUrlOptions the query is gone and the
// scheme, host and port are those of the address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qdl_dl2/downloader/download_records.h"

namespace {

bool SameText(const char* a, const char* b) { return (!a || !b) ? a == b : std::strcmp(a, b) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    qdl::ServerParams params;
    params.url = qdl::URL(text.c_str());
    const qdl::URL before = params.url;
    uint32_t fallback = 0;
    const bool hasFallback = before.GetQueryValue("fallback", &fallback);
    params.ReadUrlOptions();
    if (params.url.GetQuery() != nullptr) std::abort();
    if (!SameText(params.url.GetScheme(), before.GetScheme()) || !SameText(params.url.GetHost(), before.GetHost()) ||
        params.url.GetPort() != before.GetPort() || !SameText(params.url.GetPath(), before.GetPath())) {
        std::abort();
    }
    if (params.fallback != (hasFallback && fallback == 1)) std::abort();
    params.url.ToString();
    return 0;
}
