/*
 * Gives request types and flag bits their text, and moves the options in a configured server
 * address into the fields of its ServerParams.
 */
#include "qdl_dl2/downloader/download_records.h"

#include <cstring>

namespace qdl {

const char* DownloadRequestTypeName(uint32_t type) {
    switch (type) {
        case DOWNLOAD_REQ_NONE: return "DOWNLOAD_REQ_NONE";
        case DOWNLOAD_REQ_GET: return "DOWNLOAD_REQ_GET";
        case DOWNLOAD_REQ_SIZE: return "DOWNLOAD_REQ_SIZE";
        default: return nullptr;
    }
}

char* DownloadFlagsText(uint32_t flags, char* buffer, size_t capacity) {
    if (!buffer || capacity == 0) return buffer;
    static const struct {
        uint32_t bit;
        const char* name;
    } kNames[] = {
        {DOWNLOAD_FLAG_RETRY, "retry"},
        {DOWNLOAD_FLAG_DISABLE_HOST_RACING, "disable-host-racing"},
        {DOWNLOAD_FLAG_DYNAMIC, "dynamic"},
    };
    size_t used = 0;
    // Stops one short of capacity to leave room for the terminator: flags 7 with capacity 8 gives
    // "retry|d".
    auto put = [&](const char* text) {
        for (; *text && used + 1 < capacity; ++text) buffer[used++] = *text;
    };
    if (flags == 0) {
        put("none");
    } else {
        bool first = true;
        for (const auto& entry : kNames) {
            if (!(flags & entry.bit)) continue;
            if (!first) put("|");
            put(entry.name);
            first = false;
        }
    }
    buffer[used] = '\0';
    return buffer;
}

void ServerParams::ReadUrlOptions() {
    uint32_t value = 0;
    // Any value but 1 leaves fallback as it was; it is not cleared here.
    if (url.GetQueryValue("fallback", &value) && value == 1) fallback = true;
    if (url.GetQueryValue("maxhosts", &value)) maxhosts = value;
    // Must come last, because both look-ups above read the query that this drops.
    url = URL(url, URL::URL_ALL & ~URL::URL_QUERY);
}

}  // namespace qdl
