/*
 * Downloads a list of URLs over a fixed set of reusable transfers and checks each body by its
 * length alone. The constructor makes the handles; Run puts one URL on each, and when a transfer
 * ends it starts the next URL on the same slot. A failed or wrongly sized transfer makes the
 * result false while the others go on. libcurl holds the slots' addresses during a run, so the
 * slot vector must not grow then.
 */
#include "bench/curl_baseline.h"

#include <curl/curl.h>

namespace thalgrim::bench {

namespace {

// libcurl takes any return other than the full byte count as a write error and aborts the
// transfer.
size_t CountBytes(char*, size_t size, size_t count, void* user) {
    *static_cast<uint64_t*>(user) += size * count;
    return size * count;
}

}  // namespace

CurlParallel::CurlParallel(size_t parallel, const std::string& caFile, long maxPerHost)
    : m_multi(curl_multi_init()), m_caFile(caFile) {
    if (m_multi && maxPerHost > 0) curl_multi_setopt(static_cast<CURLM*>(m_multi), CURLMOPT_MAX_HOST_CONNECTIONS, maxPerHost);
    for (size_t i = 0; i < parallel; ++i) m_slots.push_back(Slot{curl_easy_init(), 0});
}

CurlParallel::~CurlParallel() {
    for (Slot& slot : m_slots) curl_easy_cleanup(static_cast<CURL*>(slot.easy));
    curl_multi_cleanup(static_cast<CURLM*>(m_multi));
}

bool CurlParallel::Run(const std::vector<std::string>& urls, uint64_t size) {
    CURLM* multi = static_cast<CURLM*>(m_multi);
    if (!multi) return false;
    size_t next = 0;
    size_t live = 0;
    bool ok = true;
    auto start = [&](Slot& slot) {
        CURL* easy = static_cast<CURL*>(slot.easy);
        slot.bytes = 0;
        curl_easy_setopt(easy, CURLOPT_URL, urls[next++].c_str());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, CountBytes);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &slot.bytes);
        curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
        // Lets a completion message be traced back to its slot.
        curl_easy_setopt(easy, CURLOPT_PRIVATE, &slot);
        if (!m_caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, m_caFile.c_str());
        curl_multi_add_handle(multi, easy);
        ++live;
    };
    for (Slot& slot : m_slots) {
        if (!slot.easy) return false;
        if (next < urls.size()) start(slot);
    }
    // `live` counts handles added and not yet removed. With 3 URLs on 2 slots, the first
    // completion takes it from 2 to 1 and the restart back to 2.
    while (live > 0) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) return false;
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            Slot* slot = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &slot);
            if (message->data.result != CURLE_OK || !slot || slot->bytes != size) ok = false;
            curl_multi_remove_handle(multi, message->easy_handle);
            --live;
            if (slot && next < urls.size()) start(*slot);
        }
        // Waits for a socket of a live transfer; the timeout only bounds a wait libcurl asks for.
        if (live > 0 && curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) return false;
    }
    return ok;
}

}  // namespace thalgrim::bench
