// libcurl in process as the downloads' baseline: easy handles in one multi handle, kept with
// their connections between runs, so the baseline starts warm as the downloader does. Its own
// file because libcurl's header brings the host's socket declarations, which the network
// layer's headers declare themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace thalgrim::bench {

class CurlParallel {
public:
    // `parallel` transfers at once at most (curl -Z --parallel-max N does the same); https
    // servers are trusted through the CA file when one is named; above 0, `maxPerHost` is the
    // most connections to one server (CURLMOPT_MAX_HOST_CONNECTIONS), the other transfers wait.
    explicit CurlParallel(size_t parallel, const std::string& caFile = std::string(), long maxPerHost = 0);
    ~CurlParallel();
    CurlParallel(const CurlParallel&) = delete;
    CurlParallel& operator=(const CurlParallel&) = delete;

    // Fetches every URL, dropping the bytes; false when one failed or did not bring `size` bytes.
    bool Run(const std::vector<std::string>& urls, uint64_t size);

private:
    struct Slot {
        void* easy;
        uint64_t bytes;
    };
    void* m_multi;
    std::vector<Slot> m_slots;
    std::string m_caFile;
};

}  // namespace thalgrim::bench
