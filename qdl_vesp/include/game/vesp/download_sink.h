// The content library's download sinks. DownloadSink checks that every callback belongs to its
// download and records the request, the resource, how far the content has come and how the
// download ended; DownloadBufferSink also collects the content in memory, with an optional size
// limit. The downloader calls them on its network thread; an owner reads them from another
// thread only after End.
#pragma once

#include <cstdint>
#include <vector>

#include "qdl_dl2/downloader/downloader.h"

namespace vesp {

class DownloadSink : public qdl::DownloadSink {
public:
    DownloadSink() = default;
    ~DownloadSink() override = default;

    // Stores the ID and a copy of the request (its set name stays the owner's).
    void Init(uint64_t id, const qdl::DownloadRequest& request) override;
    // Each refuses a callback of another download ("download ID mismatch", channel
    // "DownloadSink") and then changes nothing.
    bool Begin(uint64_t id, const qdl::DownloadResource& resource) override;
    bool Content(uint64_t id, const qdl::DownloadContent& content) override;
    void End(uint64_t id, qdl::DownloadError error) override;

    uint64_t Id() const { return m_id; }
    const qdl::DownloadRequest& Request() const { return m_request; }
    // The resource given to Begin: its offset is where the delivered content starts.
    const qdl::DownloadResource& Info() const { return m_info; }
    qdl::DownloadError Error() const { return m_error; }
    // The end of the content received so far, relative to the resource's offset.
    uint64_t Offset() const { return m_offset; }
    bool Complete() const { return m_complete; }

protected:
    // False (logged) when id is not this download's.
    bool IsMine(uint64_t id) const;

    uint64_t m_id = 0;
    qdl::DownloadRequest m_request;
    qdl::DownloadResource m_info;
    qdl::DownloadError m_error = qdl::DOWNLOAD_OK;
    // 64-bit, so a download past 4 GiB cannot slip under a size limit.
    uint64_t m_offset = 0;
    bool m_complete = false;
};

class DownloadBufferSink : public DownloadSink {
public:
    // The most bytes reserved ahead from the size a server announces; the buffer grows beyond it
    // only with bytes that actually arrive.
    static constexpr uint64_t kMaxReserve = 64ull << 20;

    // Refuses a known size above the limit; reserves room for the rest.
    bool Begin(uint64_t id, const qdl::DownloadResource& resource) override;
    // Appends the bytes; refuses content past the limit or not continuing the buffer exactly.
    bool Content(uint64_t id, const qdl::DownloadContent& content) override;

    // The largest download accepted, 0 = no limit; set before the download starts.
    void SetSizeLimit(uint32_t limit) { m_sizeLimit = limit; }
    uint32_t SizeLimit() const { return m_sizeLimit; }
    // The content received so far, from the start of the download.
    const std::vector<uint8_t>& Buffer() const { return m_buffer; }
    std::vector<uint8_t>& Buffer() { return m_buffer; }

private:
    std::vector<uint8_t> m_buffer;
    uint32_t m_sizeLimit = 0;
};

}  // namespace vesp
