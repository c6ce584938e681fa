// HTTP response heads as a server or a proxy may send them: the end search, the status line and
// the whole parse with its field look-ups.
#include <cstddef>
#include <cstdint>

#include "qdl_dl2/fetcher/http_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    const int end = qdl::HTTPUtil::FindHeaderEnd(bytes, size);
    const qdl::HTTPResponseHeader whole(bytes, size);
    if (end > 0) {
        const qdl::HTTPResponseHeader head(bytes, static_cast<size_t>(end));
        head.FindValue("Location");
        head.FindValue("Refresh");
        const qdl::HTTPResponseHeader copy = head;
        copy.FindValue("Content-Type");
    }
    return 0;
}
