/*
 * Joins the pieces that several fetches bring from different hosts into one in-order stream for a
 * sink. A fetch enters through Init, passes Begin and Content, and leaves through End, which
 * judges its result, charges the host and calls RemoveFetch. The fetches share m_offset, the next
 * byte wanted, counting bytes still in the buffer; whichever fetch reaches it first supplies the
 * data. Complete reports the outcome, and Retire cancels the other fetches and keeps the download
 * listed until the last has ended. The downloader and the server set are held weakly and may be
 * gone when a callback comes.
 */
#include "qdl_dl2/downloader/active_download.h"

#include <algorithm>
#include <cstring>

#include "qdl_base/source/base/assertion.h"
#include "qdl_base/source/base/steady_clock.h"
#include "qdl_base/source/base/text_utils.h"
#include "qdl_dl2/downloader/server_set.h"
#include "qdl_dl2/net/net_log.h"

#define DL_LOG(level, format) QDL_NET_LOG(::qdl::Diag::level, "Downloader", format)

namespace qdl {

namespace {

// "address<host id>" as the records name a host.
std::string HostText(const detail::DlHostInfo* host) {
    if (!host) return "(none)";
    char address[64];
    FormatNetAddress(host->address, address, sizeof address);
    return std::string(address) + "<" + std::to_string(host->id) + ">";
}

void LogSource(const NetAddress& address, const URL& url) {
    DL_LOG(LEVEL_ERROR, " from %s, %s") << address << url;
}

}  // namespace

using ActiveDownload = StandardDownloaderImpl::ActiveDownload;
using ActiveFetch = StandardDownloaderImpl::ActiveFetch;

// Copies what it needs from the request, since the caller's texts need not outlive the call. The
// position starts at the requested offset, not at 0.
ActiveDownload::ActiveDownload(uint64_t id, const DownloadRequest& request, DownloadSink* sink, DownloadError* result,
                               Action&& done, std::weak_ptr<StandardDownloaderImpl> impl,
                               std::weak_ptr<StandardDownloadServerSet> set)
    : m_id(id),
      m_request(request),
      m_setName(request.set ? request.set : "default"),
      m_pathText(request.path.ToString()),
      m_sink(sink),
      m_result(result),
      m_done(std::move(done)),
      m_retry((request.flags & DOWNLOAD_FLAG_RETRY) != 0),
      m_offset(request.offset),
      m_impl(std::move(impl)),
      m_set(std::move(set)) {
    // The copy must not point into the caller's text.
    m_request.set = nullptr;
    qdl_md5_init(&m_md5);
}

// The last reference should go on the dispatcher thread after every fetch has been removed; a
// breach of either rule is logged and destruction goes on. The thread can be compared only while
// the downloader, which keeps its id, is alive.
ActiveDownload::~ActiveDownload() {
    auto impl = m_impl.lock();
    if (impl && impl->m_dispatcherThreadId.load() != std::this_thread::get_id()) {
        DL_LOG(LEVEL_WARNING, "unclean shutdown: ~ActiveDownload() not called from network thread");
    }
    if (!m_fetch.empty()) {
        DL_LOG(LEVEL_ERROR, "unclean shutdown: incomplete fetch operations on destuction of download %d") << m_id;
        for (const ActiveFetch& fetch : m_fetch) {
            DL_LOG(LEVEL_INFO, "- fetch ID %d still listed for deleted download %d") << fetch.fetchId << m_id;
        }
    }
    DL_LOG(LEVEL_NOISE, "download ID %d deleted") << m_id;
}

// Returns null for an id that is not listed, after a failed check: the negated string literal is
// false, so reaching that line is itself the failure. Callers must test the result.
ActiveFetch* ActiveDownload::FindFetch(uint64_t fetchId) {
    for (ActiveFetch& fetch : m_fetch) {
        if (fetch.fetchId == fetchId) return &fetch;
    }
    QDL_CHECK(!"it != m_fetch.end()");
    return nullptr;
}

// Lists the fetch and counts it on its host; RemoveFetch undoes both. The host counts are verified
// before and after, so a mismatch shows up near the step that caused it.
void ActiveDownload::Init(uint64_t fetchId, const FetchRequest& request) {
    DL_LOG(LEVEL_NOISE, "Init() called for fetch ID %d of download %d") << fetchId << m_id;
    auto impl = m_impl.lock();
    if (impl) {
        impl->AssertDispatcherThread();
        impl->VerifyHostFetchCounts();
    }
    // The request must be a HostFetchRequest, as the cast does not check it. Without a host the
    // fetch is not listed, and later callbacks for its id fail in FindFetch.
    detail::DlHostInfo* host = static_cast<const HostFetchRequest&>(request).host;
    if (!QDL_CHECK(host != nullptr)) return;
    QDL_CHECK(none_of(m_fetch.begin(), m_fetch.end(),
                      [=](const ActiveFetch& fetch) -> bool { return fetch.fetchId == fetchId; }));
    const uint64_t now = SteadyClock::Now();
    ActiveFetch fetch;
    fetch.fetchId = fetchId;
    fetch.host = host;
    fetch.address = host->address;
    // Both times start now, so that no interval is ever measured from zero.
    fetch.dataTime = now;
    fetch.updateTime = now;
    m_fetch.push_back(fetch);
    ++host->activeFetches;
    if (impl) impl->VerifyHostFetchCounts();
    DL_LOG(LEVEL_NOISE, "added fetch ID %d to download %d (%d total fetch operations for request)")
        << fetchId << m_id << static_cast<uint32_t>(m_fetch.size());
}

void ActiveDownload::Issue(uint64_t fetchId, const FetchResource&) {
    DL_LOG(LEVEL_NOISE, "Issue() called for fetch ID %d of download %d") << fetchId << m_id;
    if (ActiveFetch* fetch = FindFetch(fetchId)) fetch->initTime = SteadyClock::Now();
}

// Accepts or refuses a fetch's answer. The first accepted answer starts the download at the sink
// and sets its sizes; later ones are only compared with them. Returning false refuses the fetch,
// and wrongRange tells End that the host was at fault.
bool ActiveDownload::Begin(uint64_t fetchId, const FetchResource& resource) {
    DL_LOG(LEVEL_NOISE, "Begin() called for fetch ID %d of download %d: resource.offset=%d, resource.size=%d, "
                        "resource.totalSize=%d")
        << fetchId << m_id << resource.offset << resource.size << resource.totalSize;
    auto impl = m_impl.lock();
    if (impl) impl->AssertDispatcherThread();
    ActiveFetch* fetch = FindFetch(fetchId);
    if (!fetch) return false;
    if (m_rejected) return false;

    // A host that answers another range than the one asked for (a server ignoring the range
    // starts at 0) is wrong, not merely slow: its fetch costs the attempt and a penalty.
    if (resource.offset < m_request.offset) {
        DL_LOG(LEVEL_ERROR, "data rejected for set '%s', path '%s', offset %d: received resource offset %d")
            << m_setName.c_str() << m_pathText.c_str() << m_request.offset << resource.offset;
        LogSource(resource.address, resource.url);
        fetch->wrongRange = true;
        return false;
    }
    // Starting beyond m_offset would leave a gap in the stream. Starting before it is allowed,
    // because Content skips the bytes already received.
    if (resource.offset > m_offset) {
        DL_LOG(LEVEL_ERROR, "data rejected for set '%s', path '%s': skipped content")
            << m_setName.c_str() << m_pathText.c_str();
        LogSource(resource.address, resource.url);
        fetch->wrongRange = true;
        return false;
    }

    const bool totalKnown = resource.totalSize != FetchResource::kAll;
    // The bytes from this answer's offset to the end of the resource, capped by the requested
    // size. With a total of 1000 and an offset of 200 there are 800, so a request for 500 gives
    // 500. The inner min makes an offset beyond the total give 0 instead of wrapping round.
    const uint64_t reportedSize =
        totalKnown ? std::min(m_request.size, resource.totalSize - std::min(resource.totalSize, resource.offset))
                   : kDownloadSizeAll;
    if (!m_started) {
        QDL_CHECK(!m_complete);
        DownloadResource out;
        out.id = m_id;
        out.offset = m_request.offset;
        out.size = reportedSize;
        out.totalSize = resource.totalSize;
        // The sink hears Begin once, however many fetches follow. Its refusal holds for the whole
        // download: m_rejected turns away the later calls, and End makes it DOWNLOAD_ERR_REJECTED.
        if (m_sink && !m_sink->Begin(m_id, out)) {
            DL_LOG(LEVEL_INFO, "download rejected by target on Begin");
            m_rejected = true;
            return false;
        }
        m_downloadSize = reportedSize;
        m_totalSize = resource.totalSize;
        m_started = true;
        // The first host to begin becomes the only source of a retry, so that the MD5 reported by
        // Complete describes the bytes of one host. The fetches from other hosts are cancelled.
        if (m_retry) {
            QDL_CHECK(m_retryHost == nullptr);
            m_retryHost = fetch->host;
            qdl_md5_init(&m_md5);
            CancelLive(m_retryHost);
            // Looked up again, so the pointer is right even if the cancellations changed the list.
            fetch = FindFetch(fetchId);
        }
    } else {
        if (m_totalSize == kDownloadSizeAll) m_totalSize = resource.totalSize;
        if (m_downloadSize == kDownloadSizeAll) m_downloadSize = reportedSize;
        // Only a larger size is inconsistent. A fetch that starts further on reports less by
        // nature: of 1000 bytes, one starting at 400 reports 600. Dynamic content takes the new
        // size, other content keeps the first and logs the difference.
        if (reportedSize != kDownloadSizeAll && m_downloadSize != kDownloadSizeAll && reportedSize > m_downloadSize) {
            if (Dynamic()) {
                DL_LOG(LEVEL_INFO, "adjusting download size for fetch ID %d of download %d to %d (dynamic content)")
                    << fetchId << m_id << reportedSize;
                m_downloadSize = reportedSize;
            } else {
                DL_LOG(LEVEL_WARNING,
                       "inconsistent download size reported for fetch ID %d of download %d (expected %d, got %d)")
                    << fetchId << m_id << m_downloadSize << reportedSize;
                DL_LOG(LEVEL_WARNING, " from %s, %s") << resource.address << resource.url;
            }
        }
        if (totalKnown && resource.totalSize != m_totalSize) {
            if (Dynamic()) {
                DL_LOG(LEVEL_INFO, "adjusting download size for fetch ID %d of download %d to %d (dynamic content)")
                    << fetchId << m_id << resource.totalSize;
                m_totalSize = resource.totalSize;
            } else {
                DL_LOG(LEVEL_WARNING,
                       "inconsistent resource size reported for fetch ID %d of download %d (expected %d, got %d)")
                    << fetchId << m_id << m_totalSize << resource.totalSize;
                DL_LOG(LEVEL_WARNING, " from %s, %s") << resource.address << resource.url;
            }
        }
    }

    const uint64_t now = SteadyClock::Now();
    fetch->dataTime = now;
    fetch->updateTime = now;
    fetch->begun = true;
    // The answer has come, so the wait for a start is over.
    fetch->startTimeout = false;
    QDL_CHECK(!fetch->dataTimeout);

    // A size request needs only the sizes already passed to the sink, so it completes without any
    // content.
    if (m_request.type == DOWNLOAD_REQ_SIZE && !m_complete) {
        DL_LOG(LEVEL_DEBUG, "download ID %d (size request) complete on Begin() call") << m_id;
        if (m_result) *m_result = DOWNLOAD_OK;
        Complete(DOWNLOAD_OK, fetch);
    }
    return true;
}

// Takes one piece from a fetch, drops the part already received and passes the rest on, through
// the buffer or directly. False refuses the piece; a piece with nothing new still returns true, so
// a fetch slightly behind may catch up.
bool ActiveDownload::Content(uint64_t fetchId, const void* data, uint64_t offset, uint32_t size) {
    DL_LOG(LEVEL_NOISE, "Content() called for fetch ID %d of download %d with offset %d and size %d")
        << fetchId << m_id << offset << size;
    auto impl = m_impl.lock();
    if (m_rejected || !impl) return false;
    ActiveFetch* fetch = FindFetch(fetchId);
    if (!fetch) return false;
    if (offset > m_offset) {
        DL_LOG(LEVEL_ERROR, "data offset violation by fetcher: current offset=%d, content offset=%d") << m_offset << offset;
        QDL_CHECK(offset <= m_offset);
        fetch->wrongRange = true;
        return false;
    }
    const uint64_t now = SteadyClock::Now();
    {
        // The whole piece counts as traffic, including bytes dropped below as duplicates. The
        // sample time is set by the first bytes after it was zero.
        std::lock_guard<std::mutex> lock(impl->m_statsMutex);
        impl->m_pendingBytes += size;
        if (impl->m_sampleTime == 0) impl->m_sampleTime = now;
    }
    std::shared_ptr<StandardDownloadServerSet> set = m_set.lock();
    if (set) set->RecordTransfer(size, now);

    // The subtraction cannot wrap, as a larger offset was turned away above.
    if (m_offset - offset >= kLagWarning) {
        DL_LOG(LEVEL_WARNING, "fetcher content lag, data rejected");
        return false;
    }
    // The buffer holds bytes of one fetch at a time, since a delivery names one address and one
    // server. If this piece adds new bytes, those of the other fetch must go out first; a pure
    // duplicate leaves the buffer alone.
    if (m_bufferOffset != 0 && m_bufferFetchId != fetchId && offset + size > m_offset) {
        ActiveFetch* owner = FindFetch(m_bufferFetchId);
        const bool accepted = owner ? Flush(*owner) : false;
        // Looked up again, as the flush has called out to the sink in between.
        fetch = FindFetch(fetchId);
        if (!accepted) {
            DL_LOG(LEVEL_INFO, "download rejected by target on Content (1)");
            return false;
        }
        QDL_CHECK(m_bufferOffset == 0);
    }
    if (m_retry && fetch->host != m_retryHost) {
        DL_LOG(LEVEL_WARNING, "rejecting retry data from host %s") << HostText(fetch->host).c_str();
        return false;
    }
    // Skipped when the clock has not moved on, so the meter is never given an interval of zero.
    if (now > fetch->updateTime) {
        const int64_t interval = static_cast<int64_t>(now - fetch->updateTime);
        fetch->host->meter.Update(size, interval, now);
    }
    fetch->dataTime = now;
    fetch->updateTime = now;
    fetch->dataTimeout = false;

    // The overlap with what is already there. With m_offset at 1000, a piece at 900 of 300 bytes
    // has a lag of 100: the first 100 bytes are skipped and 200 are used. A piece at 900 of 80
    // bytes brings nothing new.
    const uint32_t lag = static_cast<uint32_t>(m_offset - offset);
    // Too far behind to be worth racing. Neither m_rejected nor wrongRange is set, so if the fetch
    // then ends with FETCH_ERR_REJECTED, End charges no penalty.
    if (lag > impl->m_settings.raceThreshold) return false;
    if (lag >= size) return true;
    const uint8_t* bytes = static_cast<const uint8_t*>(data) + lag;
    uint64_t rest = size - lag;
    offset += lag;
    QDL_CHECK(m_offset == offset);
    if (m_downloadSize != kDownloadSizeAll) {
        // The end of the span in the resource's own offsets. For a request at 100 of 50 bytes it
        // is 150, so a piece at 140 with 30 bytes is cut to 10. Once the end is reached, nothing
        // remains.
        const uint64_t end = m_request.offset + m_downloadSize;
        if (offset + rest > end) {
            DL_LOG(LEVEL_WARNING,
                   "received bytes beyond expected span. Rec-Offset: '%d' Rec-Size: '%d' Exp-Offset: '%d' Exp-Size: '%d'")
                << offset << rest << m_request.offset << m_downloadSize;
            rest = end > offset ? end - offset : 0;
        }
    }
    fetch->receivedBytes += rest;

    // Small pieces are gathered and large ones bypass the buffer. Were the buffer 100 bytes with
    // 70 used, a piece of 250 would add 30, flush 100 and deliver the other 220 directly; a piece
    // of 80 would add 30, flush, and leave 50 as the start of the next fill.
    const uint32_t room = c_bufferSize - m_bufferOffset;
    if (m_bufferOffset != 0 || rest < c_bufferSize) {
        const uint32_t copied = static_cast<uint32_t>(std::min<uint64_t>(room, rest));
        std::memcpy(Buffer() + m_bufferOffset, bytes, copied);
        m_offset += copied;
        m_bufferOffset += copied;
        m_bufferFetchId = fetchId;
        QDL_CHECK(m_bufferOffset <= c_bufferSize);
        bytes += copied;
        rest -= copied;
        if (m_bufferOffset == c_bufferSize && !Flush(*fetch)) {
            DL_LOG(LEVEL_INFO, "download rejected by target on Content (2)");
            return false;
        }
    }
    if (rest >= c_bufferSize) {
        // Holds because bytes can be left over here only if the buffer was empty or has just been
        // filled and flushed.
        QDL_CHECK(m_bufferOffset == 0);
        DL_LOG(LEVEL_NOISE, "flushing %d bytes of data at offset %d for fetch ID %d and download %d (large flush)")
            << rest << m_offset << fetchId << m_id;
        DownloadContent content;
        // Points into the fetcher's own memory, without a copy, so it is valid only during the
        // delivery.
        content.data = bytes;
        content.size = static_cast<uint32_t>(rest);
        content.offset = m_offset;
        content.address = fetch->address;
        content.server = &fetch->host->server->url;
        // Moved on after content.offset was taken, and before the sink is called.
        m_offset += rest;
        if (!Deliver(content)) {
            m_rejected = true;
            DL_LOG(LEVEL_INFO, "download rejected by target on Content (3)");
            return false;
        }
    } else if (rest > 0) {
        std::memcpy(Buffer(), bytes, static_cast<size_t>(rest));
        m_bufferOffset = static_cast<uint32_t>(rest);
        m_bufferFetchId = fetchId;
        m_offset += rest;
    }

    // The last byte is in. What is still buffered must go out before Complete, because the sink's
    // End follows there and Deliver refuses data once the download is complete. The result is
    // stored first, as Complete runs the done action.
    if (m_downloadSize != kDownloadSizeAll && m_offset == m_request.offset + m_downloadSize && !m_complete) {
        DL_LOG(LEVEL_DEBUG, "download ID %d completed on Content() call") << m_id;
        if (m_bufferFetchId == fetchId && !Flush(*fetch)) return false;
        if (m_result) *m_result = DOWNLOAD_OK;
        Complete(DOWNLOAD_OK, fetch);
    }
    return true;
}

namespace {

// A thread's spare download buffers. Its end frees them; a buffer let go after that (a download
// released while the thread ends) is freed at once.
struct SpareBuffers {
    // At most this many buffers stay with a thread; further ones are freed.
    static constexpr size_t kKept = 8;
    uint8_t* buffers[kKept] = {};
    size_t count = 0;
    ~SpareBuffers();
};
thread_local SpareBuffers t_spareBuffers;
// A separate plain flag, since t_spareBuffers itself must not be touched once its destructor has
// run, while a bool without a destructor can still be read.
thread_local bool t_spareBuffersGone = false;

SpareBuffers::~SpareBuffers() {
    // Set before the buffers are freed, so that a later release on this thread takes the delete
    // path.
    t_spareBuffersGone = true;
    while (count > 0) delete[] buffers[--count];
}

}  // namespace

// Takes the buffer at first use, so a download that never gathers small pieces needs none. A
// reused buffer still has old bytes in it; only the first m_bufferOffset bytes have meaning.
uint8_t* ActiveDownload::Buffer() {
    if (!m_buffer) {
        SpareBuffers* spare = t_spareBuffersGone ? nullptr : &t_spareBuffers;
        m_buffer.reset(spare && spare->count > 0 ? spare->buffers[--spare->count] : new uint8_t[c_bufferSize]);
    }
    return m_buffer.get();
}

// Keeps the buffer for the thread that releases it, which need not be the one that took it. Any
// download can reuse it, as all are c_bufferSize long.
void ActiveDownload::BufferRelease::operator()(uint8_t* buffer) const {
    SpareBuffers* spare = t_spareBuffersGone ? nullptr : &t_spareBuffers;
    if (spare && spare->count < SpareBuffers::kKept) {
        spare->buffers[spare->count++] = buffer;
    } else {
        delete[] buffer;
    }
}

// Delivers the gathered bytes in the name of the fetch that brought them, so the argument must be
// the buffer's owner. The buffer is empty afterwards even if the sink refused, in which case
// m_rejected is set and the bytes are not offered again.
bool ActiveDownload::Flush(ActiveFetch& fetch) {
    QDL_CHECK(fetch.fetchId == m_bufferFetchId);
    bool accepted = true;
    if (m_bufferOffset != 0) {
        DL_LOG(LEVEL_NOISE, "flushing %d bytes of data at offset %d for fetch ID %d and download %d")
            << m_bufferOffset << m_offset << fetch.fetchId << m_id;
        QDL_CHECK(m_offset >= m_bufferOffset);
        DownloadContent content;
        content.data = m_buffer.get();
        content.size = m_bufferOffset;
        // m_offset already counts the buffered bytes, so they begin that much earlier: at 1000
        // with 300 buffered, the content starts at 700.
        content.offset = m_offset - m_bufferOffset;
        content.address = fetch.address;
        content.server = &fetch.host->server->url;
        accepted = Deliver(content);
        if (!accepted) {
            m_rejected = true;
            DL_LOG(LEVEL_INFO, "download rejected by target on Flush");
        }
    }
    m_bufferOffset = 0;
    // Stands for no owner.
    m_bufferFetchId = UINT64_MAX;
    return accepted;
}

// The one way to the sink for both buffered and direct data. The digest of a retry takes in just
// the accepted bytes, in stream order. Without a sink everything is accepted.
bool ActiveDownload::Deliver(const DownloadContent& content) {
    if (m_complete) return false;
    const bool accepted = !m_sink || m_sink->Content(m_id, content);
    if (accepted && m_retry) qdl_md5_update(&m_md5, content.data, content.size);
    return accepted;
}

// Flushes first, while the fetch is still listed and its host can be named as the source of the
// bytes. A server without a fetcher gives FETCH_ERR_UNKNOWN_ID.
FetchError ActiveDownload::CancelFetch(ActiveFetch& fetch) {
    if (m_bufferFetchId == fetch.fetchId) Flush(fetch);
    const std::shared_ptr<Fetcher>& fetcher = fetch.host->server->fetcher;
    return fetcher ? fetcher->Cancel(fetch.fetchId) : FETCH_ERR_UNKNOWN_ID;
}

// Cancels the fetches not yet cancelled, except those of the host to keep; null keeps none. An
// error is logged and does not stop the others from being cancelled.
void ActiveDownload::CancelLive(const detail::DlHostInfo* keep) {
    for (size_t i = 0; i < m_fetch.size(); ++i) {
        if (m_fetch[i].canceled || (keep && m_fetch[i].host == keep)) continue;
        const FetchError error = CancelFetch(m_fetch[i]);
        if (error != FETCH_OK) {
            DL_LOG(LEVEL_ERROR, "error in cancellation of fetch ID %d: %s") << m_fetch[i].fetchId << GetFetchErrorName(error);
            LogSource(m_fetch[i].address, m_fetch[i].host->server->url);
        }
        // Set even after an error, so a later call does not cancel the same fetch twice.
        m_fetch[i].canceled = true;
    }
}

// Tells the sink, records the event for a retry and runs the done action, in that order. Callers
// must store *m_result beforehand, since the done action may read it. A fetch is passed only on
// success, to name the address in the event.
void ActiveDownload::Complete(DownloadError error, const ActiveFetch* fetch) {
    if (!QDL_CHECK(!m_complete)) return;
    // The sink may drop the last outside reference in End: hold the download meanwhile.
    DownloadRef self(this);
    if (m_sink) m_sink->End(m_id, error);
    if (m_retry) {
        auto impl = m_impl.lock();
        auto set = m_set.lock();
        if (impl) {
            FetchEvent event;
            event.path = m_pathText;
            event.offset = m_request.offset;
            event.size = m_request.size;
            event.fallback = m_fallback;
            if (error == DOWNLOAD_OK && fetch) {
                char address[64];
                event.fields[FetchEvent::FIELD_ADDRESS] = FormatNetAddress(fetch->address, address, sizeof address);
                uint8_t digest[16];
                // Finishing a digest alters its context, so a copy is finished and m_md5 stays as
                // it was.
                qdl_md5_context copy = m_md5;
                qdl_md5_final(&copy, digest);
                // Two digits for each of the 16 bytes and a terminator, 33 characters; the string
                // takes its length from the value BytesToHex returns.
                char hex[2 * sizeof digest + 1];
                event.fields[FetchEvent::FIELD_MD5] = std::string(hex, BytesToHex(digest, sizeof digest, hex));
            }
            // Recorded for failures too, which carry no address or digest.
            event.fields[FetchEvent::FIELD_RESULT] = DownloadErrorName(error);
            impl->m_analyzer.AddEvent(event, set && set->CountPrimaryServers() > 0);
        }
    }
    m_done.Invoke();
    m_complete = true;
}

// Ends the download with an error. A sink that has not yet heard Begin gets an empty one first, so
// its End is always preceded by a Begin. A download already complete keeps its reported result and
// is merely retired. Without the downloader nothing happens.
void ActiveDownload::Fail(DownloadError error) {
    auto impl = m_impl.lock();
    if (!impl) return;
    DownloadRef self(this);
    if (!m_started) {
        DownloadResource empty;
        empty.id = m_id;
        if (m_sink) m_sink->Begin(m_id, empty);
        m_started = true;
    }
    if (!m_complete) {
        if (m_result) *m_result = error;
        Complete(error, nullptr);
    }
    Retire();
}

// Takes the download off the active list. If fetches remain, the retired list holds a reference
// until RemoveFetch has seen the last of them, because their callbacks still come to this object;
// m_retired prevents a second entry. The local reference keeps the object alive while the lists
// change.
void ActiveDownload::Retire() {
    auto impl = m_impl.lock();
    if (!impl) return;
    DownloadRef self(this);
    if (!m_fetch.empty() && !m_retired) {
        DL_LOG(LEVEL_NOISE, "tracking retired download ID %d, %d fetch operations remaining")
            << m_id << static_cast<uint32_t>(m_fetch.size());
        m_retired = true;
        impl->m_retiredDownloads.push_back(DownloadRef(this));
    }
    CancelLive();
    Unlist(impl->m_activeDownloads, this);
}

// The counterpart of Init, for a fetch that has ended. It also lets the downloader start waiting
// work, now that the host has one fetch fewer.
void ActiveDownload::RemoveFetch(uint64_t fetchId) {
    auto impl = m_impl.lock();
    if (impl) {
        impl->AssertDispatcherThread();
        impl->VerifyHostFetchCounts();
    }
    const size_t numFetch = m_fetch.size();
    QDL_CHECK(numFetch > 0);
    auto it = std::find_if(m_fetch.begin(), m_fetch.end(), [&](const ActiveFetch& f) { return f.fetchId == fetchId; });
    if (!QDL_CHECK(it != m_fetch.end())) return;
    if (QDL_CHECK(it->host->activeFetches > 0)) --it->host->activeFetches;
    m_fetch.erase(it);
    DL_LOG(LEVEL_NOISE, "removed fetch ID %d from download %d (%d fetch operations remaining)")
        << fetchId << m_id << static_cast<uint32_t>(m_fetch.size());
    QDL_CHECK(m_fetch.size() == numFetch - 1);
    if (!impl) return;
    // Unlisting below may drop the last other reference, and members are still in use after it.
    DownloadRef self(this);
    if (m_retired) {
        // The last fetch of a retired download has gone, so no more callbacks are due and the
        // retired list can let go of it.
        if (m_fetch.empty()) {
            QDL_CHECK(count_if(impl->m_retiredDownloads.begin(), impl->m_retiredDownloads.end(),
                               [&](const DownloadRef& d) { return d.Get() == this; }) == 1);
            DL_LOG(LEVEL_NOISE, "retired download ID %d complete") << m_id;
            Unlist(impl->m_retiredDownloads, this);
        } else {
            DL_LOG(LEVEL_NOISE, "retired download ID %d: %d fetch operations remaining")
                << m_id << static_cast<uint32_t>(m_fetch.size());
        }
    }
    impl->VerifyHostFetchCounts();
    impl->StartPending();
    impl->Update();
}

// Judges how a fetch ended in four steps: sort the result into an error, a penalty or a free
// attempt; charge the host; flush the fetch's buffered bytes; then fail, go on or complete. Every
// path past the lookup removes the fetch, and the fetch pointer must not be used after that.
void ActiveDownload::End(uint64_t fetchId, FetchError fetchError) {
    auto impl = m_impl.lock();
    auto set = m_set.lock();
    DownloadRef self(this);
    // With the downloader or the set gone there is nobody to charge or to restart the work, so the
    // fetch is just taken off the list.
    if (!impl || !set) {
        RemoveFetch(fetchId);
        return;
    }
    impl->AssertDispatcherThread();
    DL_LOG(LEVEL_NOISE, "End() called for fetch ID %d of download %d: %s") << fetchId << m_id << GetFetchErrorName(fetchError);
    ActiveFetch* fetch = FindFetch(fetchId);
    if (!fetch) return;
    const StandardDownloaderImpl::Settings& settings = impl->m_settings;
    const uint64_t now = SteadyClock::Now();

    // An error ends the whole download, while a penalty counts against the host alone and leaves
    // the download free to go on with others. A free attempt is given back to m_attempts.
    DownloadError error = DOWNLOAD_OK;
    bool freeAttempt = false;
    double penalty = 0.0;
    bool notFound = false;
    switch (fetchError) {
    case FETCH_OK:
        freeAttempt = true;
        // The fetch ended well without a Begin, so the sink is given one of size 0 before any End.
        if (!m_started) {
            DownloadResource empty;
            empty.id = m_id;
            empty.offset = m_request.offset;
            empty.size = 0;
            empty.totalSize = m_totalSize;
            if (m_sink && !m_sink->Begin(m_id, empty)) {
                m_rejected = true;
                error = DOWNLOAD_ERR_REJECTED;
            }
            DL_LOG(LEVEL_ERROR, "unexpected call to ActiveDownload::End(%d, FETCH_OK) (download not started)") << fetchId;
            m_started = true;
        }
        break;
    case FETCH_CANCELED:
        // A host that stayed silent past the hard limit failed like an unreachable one; other
        // cancellations are the downloader's own and cost nothing.
        if (fetch->timedOut) {
            penalty = settings.networkErrorPenalty;
        } else {
            freeAttempt = true;
        }
        break;
    case FETCH_ERR_REJECTED:
        // The sink's refusal comes first, as it ends the download. A wrong range is the host's
        // fault and costs a penalty; any other refusal was this side's choice, such as dropping a
        // fetch that lagged in a race.
        if (m_rejected) {
            error = DOWNLOAD_ERR_REJECTED;
        } else if (fetch->wrongRange) {
            penalty = settings.protocolErrorPenalty;
        } else {
            freeAttempt = true;
        }
        break;
    case FETCH_ERR_UNKNOWN_ID:
    case FETCH_ERR_INVALID_ARGUMENT:
    case FETCH_ERR_FAILURE:
        // These codes are treated as faults on this side, so they end the download and do not
        // charge the host.
        DL_LOG(LEVEL_ERROR, "internal error: unexpected fetch error for download %d: %s") << m_id << GetFetchErrorName(fetchError);
        error = DOWNLOAD_ERR_FAILURE;
        break;
    case FETCH_ERR_NOT_FOUND:
    case FETCH_ERR_ACCESS_DENIED:
        notFound = true;
        penalty = settings.notFoundPenalty;
        break;
    case FETCH_ERR_SERVER:
        penalty = settings.serverErrorPenalty;
        break;
    case FETCH_ERR_PROTOCOL:
        penalty = settings.protocolErrorPenalty;
        break;
    case FETCH_ERR_NETWORK:
    case FETCH_ERR_NAME:
        penalty = settings.networkErrorPenalty;
        break;
    case FETCH_ERR_TOO_MANY_REQUESTS:
        // Neither a penalty nor a free attempt: the host is not charged, but the attempt stays
        // counted.
        DL_LOG(LEVEL_ERROR, "internal error: fetcher failed for download %d: %s") << m_id << GetFetchErrorName(fetchError);
        break;
    case FETCH_ERR_PLATFORM_NOT_SUPPORTED:
        QDL_CHECK(fetchError != FETCH_ERR_PLATFORM_NOT_SUPPORTED);
        break;
    }
    if (notFound) {
        // The host is remembered as lacking this path until the entry's time runs out.
        fetch->host->unavailable.push_back(detail::DlRangeEntry::FromUrl(m_request.path, now + settings.notFoundMemory));
    }
    if (penalty > 0.0) {
        DL_LOG(LEVEL_DEBUG, "applying error penalty to host %s (multiplier %f), fetch ID %d, download %d")
            << HostText(fetch->host).c_str() << penalty << fetchId << m_id;
        ApplyPenalty(fetch->host->penalty, impl->m_settings.penalty, static_cast<int64_t>(now), penalty);
    }

    // Done while the fetch is still listed, since the delivery names its host.
    if (m_bufferFetchId == fetchId) Flush(*fetch);
    // The flush just above may have been refused by the sink, after the switch had already chosen
    // no error.
    if (m_rejected && error == DOWNLOAD_OK) error = DOWNLOAD_ERR_REJECTED;
    if (error != DOWNLOAD_OK) {
        // Fail comes before RemoveFetch: with this fetch still listed, Retire puts the download on
        // the retired list, and RemoveFetch takes it off again if this was the last one.
        Fail(error);
        RemoveFetch(fetchId);
        return;
    }
    // Stops at 0, as the count must not wrap below it.
    if (freeAttempt && m_attempts > 0) --m_attempts;
    if (fetchError != FETCH_OK) {
        if (notFound && !m_retired) impl->CheckDownload(this, now);
        RemoveFetch(fetchId);
        // Already complete through another fetch or an earlier piece, so whatever still runs is
        // cancelled.
        if (m_complete) Retire();
        return;
    }
    bool incomplete = false;
    if (!m_complete) {
        const uint64_t delivered = m_offset - m_request.offset;
        // With no known size, the normal end of a fetch marks the end of the data. Otherwise the
        // count must match: from offset 100 to 600 makes 500, which completes a download of 500
        // but leaves one of 800 incomplete.
        if (m_downloadSize == kDownloadSizeAll || delivered == m_downloadSize) {
            if (m_result) *m_result = DOWNLOAD_OK;
            Complete(DOWNLOAD_OK, fetch);
        } else {
            DL_LOG(LEVEL_NOISE, "download %d incomplete as fetch ID %d completes (request offset/size %d/%s, download size "
                                "%d, complete %d)")
                << m_id << fetchId << m_request.offset << m_request.size << m_downloadSize << delivered;
            incomplete = true;
        }
    }
    // The host that served the retry keeps a note of the range until retryMemory has passed.
    if (m_retry && QDL_CHECK(m_retryHost != nullptr)) {
        m_retryHost->retryRanges.push_back(detail::DlRangeEntry::FromRequest(m_request, now + settings.retryMemory));
    }
    RemoveFetch(fetchId);
    if (m_complete) {
        Retire();
    } else if (incomplete) {
        impl->Update();
    }
}

}  // namespace qdl
