// One download from the moment it is accepted until its last fetch has ended: the sink of every
// fetch started for it. It merges the bytes of racing fetches into one stream without gaps,
// buffers them in 64 KiB, hands them to the caller's sink, decides when the download is complete
// and retires itself. Everything but creation and the last release runs on the network thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/qdl_md5.h"
#include "qdl_dl2/downloader/standard_downloader.h"

namespace qdl {

class StandardDownloaderImpl::ActiveDownload : public FetchSink {
public:
    static constexpr uint32_t c_bufferSize = 65536;
    // A racing fetch this far behind the download position is refused with a warning.
    static constexpr uint64_t kLagWarning = 262144;

    ActiveDownload(uint64_t id, const DownloadRequest& request, DownloadSink* sink, DownloadError* result, Action&& done,
                   std::weak_ptr<StandardDownloaderImpl> impl, std::weak_ptr<StandardDownloadServerSet> set);
    ~ActiveDownload() override;

    void Init(uint64_t fetchId, const FetchRequest& request) override;
    void Issue(uint64_t fetchId, const FetchResource& resource) override;
    bool Begin(uint64_t fetchId, const FetchResource& resource) override;
    bool Content(uint64_t fetchId, const void* data, uint64_t offset, uint32_t count) override;
    void End(uint64_t fetchId, FetchError error) override;
    void Release() override { delete this; }

    ActiveFetch* FindFetch(uint64_t fetchId);
    // Hands the buffer to the sink; false when the sink refused.
    bool Flush(ActiveFetch& fetch);
    bool Deliver(const DownloadContent& content);
    FetchError CancelFetch(ActiveFetch& fetch);
    // Ends the download with the error (an empty Begin first when no Begin was accepted).
    void Fail(DownloadError error);
    void Complete(DownloadError error, const ActiveFetch* fetch);
    void RemoveFetch(uint64_t fetchId);
    void Retire();
    bool Dynamic() const { return (m_request.flags & DOWNLOAD_FLAG_DYNAMIC) != 0; }
    // Cancels every live fetch, marking them canceled.
    void CancelLive(const detail::DlHostInfo* keep = nullptr);
    // The request's path (and query) text.
    const std::string& PathText() const { return m_pathText; }

    const uint64_t m_id;
    DownloadRequest m_request;
    std::string m_setName;
    std::string m_pathText;
    vmr::intrusive_ptr<DownloadSink> m_sink;
    DownloadError* m_result;
    Action m_done;
    bool m_started = false;
    bool m_complete = false;
    bool m_rejected = false;
    bool m_retry = false;
    bool m_fallback = false;
    bool m_retired = false;
    detail::DlHostInfo* m_retryHost = nullptr;
    uint64_t m_offset;
    uint64_t m_downloadSize = kDownloadSizeAll;
    uint64_t m_totalSize = kDownloadSizeAll;
    // Taken at the first bytes to hold: thousands of queued downloads cost no buffer each. A
    // finished download's buffer goes back to its thread's few spare ones, so the next download
    // takes it instead of allocating (and faulting in) 64 KiB of its own.
    struct BufferRelease {
        void operator()(uint8_t* buffer) const;
    };
    std::unique_ptr<uint8_t[], BufferRelease> m_buffer;
    uint8_t* Buffer();
    uint32_t m_bufferOffset = 0;
    uint64_t m_bufferFetchId = UINT64_MAX;
    std::vector<ActiveFetch> m_fetch;
    uint32_t m_attempts = 0;
    // When the last fetch under the set's throughput limit started (0: none).
    uint64_t m_limitedStart = 0;
    bool m_limitExceeded = false;
    std::weak_ptr<StandardDownloaderImpl> m_impl;
    std::weak_ptr<StandardDownloadServerSet> m_set;
    // The set's identity, only compared, never followed: which set's hosts the download waits for.
    const StandardDownloadServerSet* m_setKey = nullptr;
    // Waiting in the pending list for its retry host.
    bool m_stickyPending = false;
    qdl_md5_context m_md5;
    // Written by the fetcher before each End; the outcome is read from End's argument.
    FetchError m_fetchError = FETCH_OK;
    // The network thread's identity, for the destructor's check.
    std::thread::id m_thread;
};

}  // namespace qdl
