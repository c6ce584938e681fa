/*
 * Receives one download's callbacks and keeps its description, progress and outcome; a derived
 * sink also collects the bytes in memory. Init sets the ID that later callbacks must carry, Begin
 * stores the resource, Content advances the offset and End records the result. The buffer sink
 * runs the base step first and then applies its own limit and order checks.
 */
#include "qdl_vesp/include/game/vesp/download_sink.h"

#include <algorithm>

#include "qdl_base/source/base/assertion.h"
#include "qdl_base/source/base/diag.h"

namespace vesp {

namespace {

constexpr const char* kChannel = "DownloadSink";

}  // namespace

bool DownloadSink::IsMine(uint64_t id) const {
    if (id == m_id) return true;
    qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "download ID mismatch (expected %d, got %d)")
        << m_id << id;
    return false;
}

void DownloadSink::Init(uint64_t id, const qdl::DownloadRequest& request) {
    m_id = id;
    m_request = request;
}

bool DownloadSink::Begin(uint64_t id, const qdl::DownloadResource& resource) {
    if (!IsMine(id)) return false;
    m_info = resource;
    return true;
}

bool DownloadSink::Content(uint64_t id, const qdl::DownloadContent& content) {
    if (!IsMine(id)) return false;
    // Content offsets count from the start of the whole resource, m_offset from the start of the
    // requested part: a part at 100 with a piece at 120 of 30 bytes gives 50.
    m_offset = content.offset - m_info.offset + content.size;
    return true;
}

void DownloadSink::End(uint64_t id, qdl::DownloadError error) {
    if (!IsMine(id)) return;
    // The downloader ends a download once.
    QDL_CHECK(!m_complete);
    m_error = error;
    m_complete = true;
}

bool DownloadBufferSink::Begin(uint64_t id, const qdl::DownloadResource& resource) {
    if (!DownloadSink::Begin(id, resource)) return false;
    // An unknown size can't be checked or reserved here; Content enforces the limit as bytes
    // arrive.
    if (resource.size == qdl::kDownloadSizeAll) return true;
    // A limit of 0 means no limit.
    if (m_sizeLimit != 0 && resource.size > m_sizeLimit) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_WARNING, kChannel, __FILE__, __LINE__,
                              "download size (%d bytes) exceeds size limit (%d bytes)")
            << resource.size << m_sizeLimit;
        return false;
    }
    // The announced size may be huge, so the reservation is capped and the buffer grows by
    // insertion beyond that.
    const uint64_t reserve = std::min(resource.size, kMaxReserve);
    if (m_buffer.capacity() < reserve) m_buffer.reserve(static_cast<size_t>(reserve));
    return true;
}

bool DownloadBufferSink::Content(uint64_t id, const qdl::DownloadContent& content) {
    if (!DownloadSink::Content(id, content)) return false;
    if (m_sizeLimit != 0 && m_offset > m_sizeLimit) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_WARNING, kChannel, __FILE__, __LINE__, "download size limit exceeded");
        return false;
    }
    // The first test keeps the unsigned subtraction from wrapping. The second demands that the
    // piece start exactly where the buffer ends, which rules out gaps and repeats.
    if (content.offset < m_info.offset || content.offset - m_info.offset != m_buffer.size()) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "download content delivered out-of-order");
        return false;
    }
    if (content.size != 0) m_buffer.insert(m_buffer.end(), content.data, content.data + content.size);
    return true;
}

}  // namespace vesp
