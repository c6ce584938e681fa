#include "qdl_vesp/source/user/tools/content_fetch.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/qdl_md5.h"
#include "qdl_base/source/base/diag.h"
#include "qdl_dl2/downloader/downloader.h"
#include "qdl_dl2/net/net_address.h"
#include "qdl_vesp/include/game/vesp/decoder.h"
#include "qdl_vesp/include/game/vesp/encoding_table.h"
#include "qdl_vesp/include/game/vesp/pangolet.h"
#include "qdl_vesp/include/game/vesp/patch_manifest.h"
#include "qdl_vesp/include/game/vesp/static_archive_index_group.h"
#include "qdl_vesp/include/tools/vesp/install_manifest.h"
#include "qdl_vesp/source/user/tools/post_work.h"

namespace vesp_ContainerlessUpdate {

using namespace vesp;

namespace {

constexpr const char* kChannel = "ContainerlessUpdate";

#define CF_LOG(level, format) qdl::Diag::LogMessage(qdl::Diag::level, kChannel, __FILE__, __LINE__, format)

// A range's numbers as the log lines show them.
int AsInt(uint64_t value) { return static_cast<int>(static_cast<int64_t>(value)); }

}  // namespace

std::string BuildContentUrl(const std::string& cdnPath, const char* type, const Key& key, const char* suffix) {
    char keyPath[2 * Key::MAX_SIZE + 8];
    key.ToCdnPath(keyPath, sizeof keyPath);
    std::string url = cdnPath;
    url += '/';
    url += type;
    url += '/';
    url += keyPath;
    if (suffix) url += suffix;
    return url;
}

// One step that runs of output go through on a thread of its own, one run at a time and in the
// order handed; a finished run goes on to the next step. Once a step failed, later runs are
// passed over. Without a thread to be had, a run is worked on in the caller's thread.
class RunStep {
public:
    using Work = std::function<ResultCode(const RunBuffer& run)>;
    RunStep(Work work, RunStep* next) : m_work(std::move(work)), m_next(next) {}
    RunStep(const RunStep&) = delete;
    RunStep& operator=(const RunStep&) = delete;
    ~RunStep() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }

    // Takes the run once the step is done with its previous one; run gets that one's emptied
    // buffer back. The failure of this step or a later one, if any.
    ResultCode Hand(RunBuffer& run) {
        ResultCode result = WaitIdle();
        if (result != E_SUCCESS || run.empty()) return result;
        m_run.swap(run);
        run.clear();
        if (!m_thread.joinable()) {
            try {
                m_thread = std::thread([this] { Run(); });
            } catch (const std::system_error&) {
                result = Process();
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_result == E_SUCCESS) m_result = result;
                return m_result;
            }
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_busy = true;
        }
        m_wake.notify_all();
        return E_SUCCESS;
    }

    // Waits until the step is done with every run handed; its first failure or a later step's.
    ResultCode WaitIdle() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_idle.wait(lock, [this] { return !m_busy; });
        return m_result;
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_busy || m_stop; });
            if (!m_busy) return;
            const bool failed = m_result != E_SUCCESS;
            lock.unlock();
            const ResultCode result = failed ? E_SUCCESS : Process();
            lock.lock();
            if (result != E_SUCCESS && m_result == E_SUCCESS) m_result = result;
            m_busy = false;
            m_idle.notify_all();
        }
    }

    // The run through this step, then on to the next.
    ResultCode Process() {
        const ResultCode result = m_work(m_run);
        if (result != E_SUCCESS) return result;
        if (m_next) return m_next->Hand(m_run);
        m_run.clear();
        return E_SUCCESS;
    }

    Work m_work;
    RunStep* m_next;
    RunBuffer m_run;  // the run the step works on
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    bool m_busy = false;
    bool m_stop = false;
    ResultCode m_result = E_SUCCESS;
};

// ---- the sink ----

bool DownloadDataSink::Begin(uint64_t id, const qdl::DownloadResource& resource) {
    if (!DownloadSink::Begin(id, resource)) return false;
    if (resource.totalSize == qdl::kDownloadSizeAll) return false;
    const uint64_t total = m_request.size != qdl::kDownloadSizeAll ? m_request.size : resource.totalSize;
    const uint64_t limit = m_limit != 0 ? m_limit : (m_memory ? kMaxUnsizedMemoryDownload : 0);
    if (limit != 0 && total > limit) {
        CF_LOG(LEVEL_ERROR, "download of '%s' is larger than expected: %d bytes, at most %d")
            << m_url.c_str() << total << limit;
        return false;
    }
    m_total = total;
    m_written = 0;
    m_pending.clear();
    // Whatever an earlier start of this download still had to write is written first.
    m_writer.reset();
    m_fileOffset = 0;
    if (m_file) {
        // A link planted below the product folder since the file's folder was made is not
        // followed: the attempt fails instead.
        if (!m_folder.empty() && PassesThroughLink(m_folder, m_file->GetPath())) {
            m_localError = E_NOT_DIRECTORY;
            return false;
        }
        // Each attempt writes a new file: nothing that took the name meanwhile is written through.
        m_file->Close(true);
        if (!m_file->CreateNew()) {
            m_localError = m_file->CreateError() == ENOSPC ? E_DISK_FULL : E_IO_ERROR;
            return false;
        }
        m_pending.reserve(static_cast<size_t>(std::min<uint64_t>(total, kFileRunSize)));
        QueryParams query;
        query.flags = QueryParams::QUERY_MAX_SIZE;
        query.maxSize = total;
        if (m_file->Execute(query).result != E_SUCCESS) return false;
    } else if (m_memory) {
        uint8_t* buffer = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(std::max<uint64_t>(total, 1))));
        if (!buffer) return false;
        m_memory->Reset(buffer, total);
    } else {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_begun = true;
        m_announced = total;
    }
    if (m_reporter) m_reporter->Progress(m_stage, m_url.c_str(), 0, total, 0, 0, 1);
    return true;
}

bool DownloadDataSink::Content(uint64_t id, const qdl::DownloadContent& content) {
    if (!IsMine(id)) return false;
    if (content.server) {
        char address[qdl::kNetAddressTextSize];
        m_server = qdl::FormatNetAddress(content.address, address, sizeof address);
    }
    const uint64_t offset = content.offset - m_info.offset;
    if (content.offset < m_info.offset || offset != m_written) {
        CF_LOG(LEVEL_ERROR, "Content called out of order.");
        return false;
    }
    if (content.size > m_total - m_written) {
        CF_LOG(LEVEL_ERROR, "download of '%s' delivered more than its %d bytes") << m_url.c_str() << m_total;
        return false;
    }
    if (!DownloadSink::Content(id, content)) return false;
    if (content.size != 0) {
        uint8_t* target = nullptr;
        if (m_memory) {
            target = m_memory->Data() + offset;
            std::memcpy(target, content.data, content.size);
        } else {
            // Collected into runs for the file; a chunk is never split between two writes.
            if (!m_pending.empty() && m_pending.size() + content.size > kFileRunSize && !HandPending()) return false;
            const size_t at = m_pending.size();
            m_pending.resize(at + content.size);
            target = m_pending.data() + at;
            std::memcpy(target, content.data, content.size);
        }
        if (m_coder) m_coder->Crypt(target, m_fileKey, m_request.offset + offset, content.size);
    }
    m_written += content.size;
    if (m_reporter && !m_reporter->Progress(m_stage, m_url.c_str(), m_written, m_total, 0, 0, 1)) {
        m_stoppedByReporter.store(true);
        return false;
    }
    return true;
}

DownloadDataSink::DownloadDataSink(const PangoletCoder* coder, const Key& fileKey) : m_coder(coder), m_fileKey(fileKey) {}

DownloadDataSink::~DownloadDataSink() = default;

bool DownloadDataSink::HandPending() {
    if (m_toReader) {
        HandToReader();
        return true;
    }
    if (!m_writer) {
        try {
            m_writer.reset(new RunStep([this](const RunBuffer& run) { return WriteRun(run); }, nullptr));
        } catch (const std::bad_alloc&) {
            const bool ok = WriteRun(m_pending) == E_SUCCESS;
            m_pending.clear();
            return ok;
        }
    }
    const bool ok = m_writer->Hand(m_pending) == E_SUCCESS;
    if (m_pending.capacity() < kFileRunSize) m_pending.reserve(kFileRunSize);
    return ok;
}

void DownloadDataSink::HandToReader() {
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_room.wait(lock, [this] { return m_ready.size() < kRunsAheadOfReader || m_readerStopped; });
        if (m_readerStopped) {
            m_pending.clear();
            return;
        }
        m_handed += m_pending.size();
        m_ready.push_back(std::move(m_pending));
        m_pending = RunBuffer();
        if (!m_spare.empty()) {
            m_pending.swap(m_spare.back());
            m_spare.pop_back();
        }
    }
    m_completed.notify_all();
    if (m_pending.capacity() < kFileRunSize) m_pending.reserve(kFileRunSize);
}

DownloadDataSink::Taken DownloadDataSink::TakeRun(RunBuffer& run) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (run.capacity() != 0 && m_spare.size() < kRunsAheadOfReader) {
        run.clear();
        m_spare.push_back(std::move(run));
    }
    run = RunBuffer();
    m_completed.wait(lock, [this] { return !m_ready.empty() || m_complete; });
    Taken taken;
    if (!m_ready.empty()) {
        run = std::move(m_ready.front());
        m_ready.pop_front();
    }
    taken.begun = m_begun;
    taken.total = m_announced;
    taken.handed = m_handed;
    taken.complete = m_complete && m_ready.empty();
    taken.good = m_complete && m_error == qdl::DOWNLOAD_OK;
    lock.unlock();
    m_room.notify_all();
    return taken;
}

void DownloadDataSink::StopReading() {
    std::deque<RunBuffer> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_readerStopped = true;
        dropped.swap(m_ready);
        m_spare.clear();
    }
    m_room.notify_all();
}

bool DownloadDataSink::FlushAll() {
    if (!m_writer) {
        // Nothing went to the writer yet: the one run is written here.
        const bool ok = WriteRun(m_pending) == E_SUCCESS;
        m_pending.clear();
        return ok;
    }
    ResultCode result = m_writer->Hand(m_pending);
    if (result == E_SUCCESS) result = m_writer->WaitIdle();
    m_writer.reset();
    return result == E_SUCCESS;
}

ResultCode DownloadDataSink::WriteRun(const RunBuffer& run) {
    if (run.empty()) return E_SUCCESS;
    QueryParams query;
    query.flags = QueryParams::QUERY_WRITE;
    query.span = Span{m_fileOffset, run.size()};
    query.data = const_cast<uint8_t*>(run.data());
    const QueryResult written = m_file->Execute(query);
    if (written.result != E_SUCCESS || written.transferred != run.size()) {
        if (m_localError == E_SUCCESS) m_localError = written.result != E_SUCCESS ? written.result : E_IO_ERROR;
        return m_localError;
    }
    m_fileOffset += run.size();
    return E_SUCCESS;
}

void DownloadDataSink::End(uint64_t id, qdl::DownloadError error) {
    if (!IsMine(id)) return;
    if (m_file && m_toReader) {
        // The last run goes to the reader, which owns the file from Begin on.
        if (error == qdl::DOWNLOAD_OK && !m_pending.empty()) HandToReader();
        RunBuffer().swap(m_pending);
    } else if (m_file) {
        // Bytes that never reached the file make the download a failed one.
        if (!FlushAll() && error == qdl::DOWNLOAD_OK) error = qdl::DOWNLOAD_ERR_FAILURE;
        RunBuffer().swap(m_pending);
        m_file->Close(false);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    DownloadSink::End(id, error);
    m_completed.notify_all();
}

void DownloadDataSink::WaitComplete() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_completed.wait(lock, [this] { return m_complete; });
}

void DownloadDataSink::LogRetryFinished() const {
    if ((m_request.flags & qdl::DOWNLOAD_FLAG_RETRY) == 0) return;
    CF_LOG(LEVEL_INFO, "A retried request is finished: %s (%d, %d) from %s")
        << m_url.c_str() << AsInt(m_request.offset) << AsInt(m_request.size) << m_server.c_str();
}

uint64_t DownloadDataSink::ContentSize() const { return m_error == qdl::DOWNLOAD_OK ? m_total : 0; }

// ---- one attempt ----

namespace {

// What the decode pass reports when this machine's files failed it, not the content.
bool IsLocalFileError(ResultCode result) {
    return result == E_DISK_FULL || result == E_IO_ERROR || result == E_INVALID_PATH;
}

// Issues the request; 0 when the downloader refused it.
uint64_t StartDownload(qdl::Downloader& downloader, DownloadDataSink& sink, bool retrying, const Span* range) {
    qdl::DownloadRequest request;
    request.path = qdl::URL::FromPath(sink.Url().c_str());
    if (range) {
        request.offset = range->offset;
        request.size = range->size;
    }
    if (retrying) {
        request.flags |= qdl::DOWNLOAD_FLAG_RETRY;
        CF_LOG(LEVEL_ERROR, "Retry request: '%s' (%d, %d)")
            << sink.Url().c_str() << AsInt(request.offset) << AsInt(request.size);
    }
    return downloader.Download(request, &sink, nullptr, qdl::Action());
}

// Waits for the download started as id to end and says how it went.
ResultCode FinishDownload(DownloadDataSink& sink, uint64_t id) {
    if (id != 0) sink.WaitComplete();
    // A progress report answered with false is a cancel, not a failed download to retry.
    if (sink.StoppedByReporter()) return E_CANCEL;
    if (id == 0 || (sink.Error() != qdl::DOWNLOAD_OK && sink.Error() != qdl::DOWNLOAD_CANCELED)) {
        CF_LOG(LEVEL_ERROR, "failed to download data for '%s'") << sink.Url().c_str();
        return E_FAILURE;
    }
    return sink.Error() == qdl::DOWNLOAD_CANCELED ? E_CANCEL : E_SUCCESS;
}

}  // namespace

ResultCode DownloadOnce(qdl::Downloader& downloader, DownloadDataSink& sink, bool retrying, const Span* range) {
    return FinishDownload(sink, StartDownload(downloader, sink, retrying, range));
}

// ---- decode and verify ----

namespace {

// What a reader of a running download's runs returns once the download failed.
constexpr ResultCode kDownloadFailed = E_FAILURE;

// The decode pass's input: the downloaded bytes in order, offered as one span at a time that
// begins with whatever the last span left unconsumed. A finished download is read from its file
// or buffer into a block of the pass's own; a running download that hands its runs to the pass
// is decoded from those runs where they lie (the size is then the announced total until the
// download ends).
class DecodeInput {
public:
    DecodeInput(DownloadDataSink& sink, uint64_t size, bool following)
        : m_sink(sink), m_size(size), m_following(following) {}
    DecodeInput(const DecodeInput&) = delete;
    DecodeInput& operator=(const DecodeInput&) = delete;
    // A reader of runs stops reading however it ends: the network never waits for it.
    ~DecodeInput() {
        if (m_following) m_sink.StopReading();
    }

    // The pass's own block, where it reads into one; false when it cannot be had.
    bool Prepare() {
        if (m_following) return true;
        m_block.reset(new (std::nothrow) uint8_t[kDecodeBlockSize]);
        return m_block != nullptr;
    }

    // The next span: what the last one left unconsumed, then as much more as there is room for
    // (nothing more at the end); *final when it reaches the end of the data.
    ResultCode Next(const uint8_t** data, uint32_t* size, bool* final) {
        if (m_following) {
            if (m_runAt == m_run.size() && !m_ended) {
                const ResultCode result = TakeRun(m_run);
                if (result != E_SUCCESS) return result;
                m_runAt = 0;
            }
            *data = m_run.data() + m_runAt;
            *size = static_cast<uint32_t>(m_run.size() - m_runAt);
        } else {
            // Unconsumed input stays where it is and is moved to the front only when too little
            // room is left behind it.
            if (m_start > 0 && kDecodeBlockSize - (m_start + m_held) < kDecodeBlockSize / 2) {
                std::memmove(m_block.get(), m_block.get() + m_start, m_held);
                m_start = 0;
            }
            uint32_t got = 0;
            const ResultCode result = Read(m_block.get() + m_start + m_held, kDecodeBlockSize - m_start - m_held, &got);
            if (result != E_SUCCESS) return result;
            m_held += got;
            *data = m_block.get() + m_start;
            *size = m_held;
        }
        *final = m_position + *size == m_size;
        return E_SUCCESS;
    }
    // count bytes of the last span were consumed.
    void Consumed(uint32_t count) {
        m_position += count;
        if (m_following) {
            m_runAt += count;
        } else {
            m_held -= count;
            m_start = m_held == 0 ? 0 : m_start + count;
        }
    }
    // The decoder took nothing of a span that did not reach the end: the rest of a run is offered
    // again joined with the next run (*joined), as long as the join stays within a block's size
    // of left-over bytes, as the pass's own block allows. A finished download's span was already
    // as long as it can be.
    ResultCode Join(bool* joined) {
        *joined = false;
        const size_t rest = m_run.size() - m_runAt;
        if (!m_following || m_ended || rest == 0 || rest > kDecodeBlockSize) return E_SUCCESS;
        RunBuffer together;
        together.reserve(rest + kFileRunSize);
        together.insert(together.end(), m_run.begin() + static_cast<std::ptrdiff_t>(m_runAt), m_run.end());
        const ResultCode result = TakeRun(m_run);
        if (result != E_SUCCESS) return result;
        together.insert(together.end(), m_run.begin(), m_run.end());
        *joined = together.size() > rest;
        m_run.swap(together);
        m_runAt = 0;
        return E_SUCCESS;
    }
    uint64_t Size() const { return m_size; }

private:
    // A reader of runs: the next run into run, with the size as far as it is known.
    ResultCode TakeRun(RunBuffer& run) {
        const DownloadDataSink::Taken taken = m_sink.TakeRun(run);
        if (!taken.begun || (taken.complete && !taken.good)) return kDownloadFailed;
        m_ended = taken.complete;
        m_size = taken.complete ? taken.handed : taken.total;
        return E_SUCCESS;
    }

    // A finished download: up to room bytes into out, fewer only at the end.
    ResultCode Read(uint8_t* out, uint32_t room, uint32_t* got) {
        *got = 0;
        const uint64_t at = m_position + m_held;
        if (MemoryHolder* memory = m_sink.Memory()) {
            const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(m_size - at, room));
            std::memcpy(out, memory->Data() + at, count);
            *got = count;
            return E_SUCCESS;
        }
        // Straight into the block: each query reads a run of the file at most.
        while (*got < room) {
            const uint64_t run = std::min<uint64_t>(m_size - at - *got, std::min(room - *got, kFileRunSize));
            if (run == 0) break;
            QueryParams query;
            query.flags = QueryParams::QUERY_READ;
            query.span = Span{at + *got, run};
            query.data = out + *got;
            const QueryResult read = m_sink.File()->Execute(query);
            if (read.result != E_SUCCESS) return read.result;
            if (read.transferred != run) return E_IO_ERROR;
            *got += static_cast<uint32_t>(run);
        }
        return E_SUCCESS;
    }

    DownloadDataSink& m_sink;
    uint64_t m_size;
    uint64_t m_position = 0;  // of the first byte not consumed
    const bool m_following;
    // A finished download: the block, its unconsumed bytes from m_start on.
    std::unique_ptr<uint8_t[]> m_block;
    uint32_t m_start = 0;
    uint32_t m_held = 0;
    // A reader of runs: the run taken last, consumed up to m_runAt; the download ended.
    RunBuffer m_run;
    size_t m_runAt = 0;
    bool m_ended = false;
};

// Decoded output for a file, hashed (when a digest is given) and written in runs. Once a first
// run is full, runs are hashed on one thread and written on another, in order, while the next
// run is decoded; output of less than one run starts no thread and is done in place.
class RunWriter {
public:
    RunWriter(FileBufferHandler* file, qdl_md5_context* md5)
        : m_file(file),
          m_md5(md5),
          m_store([this](const RunBuffer& run) { return Store(run); }, nullptr),
          m_hash([this](const RunBuffer& run) { return Hash(run); }, &m_store) {}
    RunWriter(const RunWriter&) = delete;
    RunWriter& operator=(const RunWriter&) = delete;

    // Where the next decoded bytes go, straight into the run being filled: *room bytes at least
    // one. A full run is handed on first.
    ResultCode Room(uint8_t** at, uint32_t* room) {
        if (m_filled == kFileRunSize) {
            const ResultCode result = HandFilling();
            if (result != E_SUCCESS) return result;
        }
        if (m_filling.size() != kFileRunSize) m_filling.resize(kFileRunSize);
        *at = m_filling.data() + m_filled;
        *room = kFileRunSize - m_filled;
        return E_SUCCESS;
    }
    // size bytes written where Room said.
    void Wrote(uint32_t size) { m_filled += size; }

    // Every byte written: hashed and stored, or the first failure.
    ResultCode Finish() {
        m_filling.resize(m_filled);
        if (!m_handed) {
            if (m_md5) Hash(m_filling);
            const ResultCode result = Store(m_filling);
            m_filling.clear();
            m_filled = 0;
            return result;
        }
        ResultCode result = First().Hand(m_filling);
        m_filled = 0;
        if (result == E_SUCCESS && m_md5) result = m_hash.WaitIdle();
        if (result == E_SUCCESS) result = m_store.WaitIdle();
        return result;
    }

private:
    RunStep& First() { return m_md5 ? m_hash : m_store; }

    ResultCode HandFilling() {
        m_filling.resize(m_filled);
        const ResultCode result = First().Hand(m_filling);
        m_filled = 0;
        m_handed = true;
        return result;
    }

    // On the hash step's thread once runs are handed.
    ResultCode Hash(const RunBuffer& run) {
        if (!run.empty()) qdl_md5_update(m_md5, run.data(), static_cast<uint32_t>(run.size()));
        return E_SUCCESS;
    }

    // On the store step's thread once runs are handed.
    ResultCode Store(const RunBuffer& run) {
        if (run.empty()) return E_SUCCESS;
        QueryParams query;
        query.flags = QueryParams::QUERY_WRITE;
        query.span = Span{m_offset, run.size()};
        query.data = const_cast<uint8_t*>(run.data());
        const QueryResult written = m_file->Execute(query);
        if (written.result != E_SUCCESS) return written.result;
        if (written.transferred != run.size()) return E_IO_ERROR;
        m_offset += run.size();
        return E_SUCCESS;
    }

    FileBufferHandler* m_file;
    qdl_md5_context* m_md5;
    RunBuffer m_filling;     // the decode side's run, its first m_filled bytes written
    uint32_t m_filled = 0;
    bool m_handed = false;  // a run went to the steps
    uint64_t m_offset = 0;           // the store step's
    // The hash step hands to the store step, which is declared first so that it is joined last.
    RunStep m_store;
    RunStep m_hash;
};

}  // namespace

namespace {

// How Decode takes what a sink holds.
struct DecodeOptions {
    // Decode the content (else it is taken as it is).
    bool decode = false;
    // The MD5 the result must have; empty: none checked.
    Key verifyKey;
    // The download still runs and hands its runs to the decode pass, which writes the decoded
    // bytes into the sink's file; the result stands only once the download ended well (else
    // kDownloadFailed).
    bool following = false;
    // A memory destination grows past its capacity as the decoded content needs.
    bool growCapacity = false;
};

// DecodeAndVerify, with the options above.
ResultCode Decode(ContainerlessUpdateState& state, DownloadDataSink& sink, uint64_t* size,
                  const DecodeOptions& options) {
    const bool decode = options.decode;
    const Key& verifyKey = options.verifyKey;
    const bool following = options.following;
    const bool growCapacity = options.growCapacity;
    const bool toFile = sink.File() != nullptr;
    Decoder decoder(&state.Ring(), 0);

    qdl_md5_context md5;
    const bool verifying = !verifyKey.IsEmpty();
    if (verifying) qdl_md5_init(&md5);

    // The writer goes before the file and the digest it uses.
    vmr::intrusive_ptr<FileBufferHandler> tempFile;
    std::unique_ptr<RunWriter> writer;
    if (decode && toFile && following) {
        // The sink made the file new at Begin, before the first run reached this pass.
        writer.reset(new RunWriter(sink.File(), verifying ? &md5 : nullptr));
    } else if (decode && toFile) {
        std::string tempName;
        if (!TempName(sink.File()->GetPath(), &tempName)) return E_INVALID_PATH;
        // Never a file made through a link planted below the product folder.
        if (PassesThroughLink(state.m_targetPath, tempName)) return E_NOT_DIRECTORY;
        tempFile = new FileBufferHandler(tempName, false, 0, true);
        // Made before decoding: an empty file has no output to write, and still needs its file.
        if (!tempFile->CreateNew()) return tempFile->CreateError() == ENOSPC ? E_DISK_FULL : E_IO_ERROR;
        // Decoded file output is hashed where it is written.
        writer.reset(new RunWriter(tempFile.Get(), verifying ? &md5 : nullptr));
    }

    // Decoded output in memory: room for the capacity given, never more.
    uint64_t capacity = *size;
    uint8_t* output = nullptr;
    struct OutputGuard {
        uint8_t*& buffer;
        ~OutputGuard() { std::free(buffer); }
    } outputGuard{output};
    uint64_t produced = 0;

    DecodeInput input(sink, following ? 0 : sink.Written(), following);
    // Decoded output goes straight into the file's runs; without a file, into a block first.
    std::unique_ptr<uint8_t[]> block;
    if (decode && !writer) block.reset(new (std::nothrow) uint8_t[kDecodeBlockSize]);
    if (!input.Prepare() || (decode && !writer && !block)) return E_INSUFFICIENT_CAPACITY;
    for (;;) {
        const uint8_t* in = nullptr;
        uint32_t offered = 0;
        bool final = false;
        ResultCode result = input.Next(&in, &offered, &final);
        if (result != E_SUCCESS) return result;
        uint32_t consumed = offered;
        uint32_t made = 0;
        const uint8_t* out = in;
        if (decode) {
            uint8_t* target = block.get();
            made = kDecodeBlockSize;
            if (writer) {
                result = writer->Room(&target, &made);
                if (result != E_SUCCESS) return result;
                made = std::min(made, kDecodeBlockSize);
            }
            const uint32_t flags = DECODE_VERIFY | (final ? uint32_t{DECODE_FINAL} : 0u);
            result = decoder.Process(in, &consumed, target, &made, flags);
            if (result == E_MISSING_CRYPTKEY || IsFatalResult(result)) return result;
            out = target;
        }
        if (made == 0 && !decode) made = consumed;
        if (consumed == 0 && made == 0) {
            bool joined = false;
            result = input.Join(&joined);
            if (result != E_SUCCESS) return result;
            if (joined) continue;
            break;
        }
        if (verifying && made != 0 && !writer) qdl_md5_update(&md5, out, made);
        if (decode && made != 0) {
            if (toFile) {
                writer->Wrote(made);
            } else {
                if (made > capacity - produced && growCapacity && produced + made <= kMaxGrownDecodedSize) {
                    // Sized from the download at first; doubled, within the ceiling, as it grows.
                    const uint64_t grown = std::min<uint64_t>(
                        std::max<uint64_t>({capacity * 2, produced + made, kDecodeBlockSize}), kMaxGrownDecodedSize);
                    uint8_t* bigger = static_cast<uint8_t*>(std::realloc(output, static_cast<size_t>(grown)));
                    if (!bigger) return E_INSUFFICIENT_CAPACITY;
                    output = bigger;
                    capacity = grown;
                }
                if (made > capacity - produced) {
                    CF_LOG(LEVEL_ERROR, "decoded data of '%s' exceeds its %d bytes") << sink.Url().c_str() << capacity;
                    return E_INSUFFICIENT_CAPACITY;
                }
                if (!output) {
                    output = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(std::max<uint64_t>(capacity, 1))));
                    if (!output) return E_INSUFFICIENT_CAPACITY;
                }
                std::memcpy(output + produced, out, made);
            }
        }
        produced += made;
        input.Consumed(consumed);
    }
    if (writer) {
        const ResultCode stored = writer->Finish();
        if (stored != E_SUCCESS) return stored;
    }
    if (following) {
        // Whatever the download still delivers after the end of the content is not waited for.
        sink.StopReading();
        sink.WaitComplete();
        if (sink.Error() != qdl::DOWNLOAD_OK) return kDownloadFailed;
        // Closed, so that the file can be put in place.
        sink.File()->Close(false);
    }
    if (verifying) {
        uint8_t digest[16];
        qdl_md5_final(&md5, digest);
        if (verifyKey.size < 16 || std::memcmp(digest, verifyKey.data, 16) != 0) return E_DATA_ERROR;
    }
    if (decode && toFile && !following) {
        // The decoded file replaces the raw download under the destination's name in one step.
        if (!tempFile->MoveOnto(*sink.File())) return E_IO_ERROR;
    } else if (decode && !toFile) {
        sink.Memory()->Reset(output, produced);
        output = nullptr;
    }
    *size = decode ? produced : input.Size();
    return E_SUCCESS;
}

}  // namespace

ResultCode DecodeAndVerify(ContainerlessUpdateState& state, DownloadDataSink& sink, uint64_t* size, bool decode,
                           const Key& verifyKey) {
    DecodeOptions options;
    options.decode = decode;
    options.verifyKey = verifyKey;
    return Decode(state, sink, size, options);
}

// ---- the retry ----

ResultCode FetchWithRetry(ContainerlessUpdateState& state, const FetchItem& item, uint64_t* sizeOut) {
    const std::shared_ptr<qdl::Downloader>& downloader = state.Downloader();
    if (!downloader) return E_NOT_AVAILABLE;
    ResultCode last = E_NOT_AVAILABLE;
    bool decoded = false;
    const std::string url = BuildContentUrl(state.m_cdnPath, item.type, item.urlKey, item.suffix);
    for (int attempt = 0; attempt < kFetchAttempts && !state.IsCancelled(); ++attempt) {
        vmr::intrusive_ptr<DownloadDataSink> sink(new DownloadDataSink(state.Coder(), item.urlKey));
        sink->SetUrl(url);
        sink->SetReporter(&state.Reporter(), item.stage);
        if (item.file) {
            sink->SetFileDestination(item.file);
            sink->SetFolder(state.m_targetPath);
        }
        if (item.memory) sink->SetMemoryDestination(item.memory);
        sink->SetSizeLimit(item.hasRange ? item.range.size : item.expectedSize);
        const Span* range = item.hasRange ? &item.range : nullptr;
        // Into a file, the content is decoded and verified while it arrives, and only the decoded
        // bytes reach the disk; its result counts only when the download ends well.
        const bool following = item.file != nullptr && item.decode;
        if (following) sink->HandRunsToReader();
        ResultCode checked = E_FAILURE;
        uint64_t size = item.capacity;
        DecodeOptions options;
        options.decode = item.decode;
        options.verifyKey = item.verifyKey;
        options.following = following;
        ResultCode downloaded;
        if (following) {
            const uint64_t id = StartDownload(*downloader, *sink, attempt > 0, range);
            // However the pass ends, its input stops reading: the network never waits for it.
            if (id != 0) checked = Decode(state, *sink, &size, options);
            downloaded = FinishDownload(*sink, id);
        } else {
            downloaded = DownloadOnce(*downloader, *sink, attempt > 0, range);
        }
        // A cancelled download ends the item: no further attempt. A reporter that stopped it
        // cancelled the run, as its answer does at every other cancel point.
        if (downloaded == E_CANCEL) {
            if (sink->StoppedByReporter()) state.SetCancelled();
            return E_CANCEL;
        }
        // A write or create that failed here is this machine's fault (a full disk, a refused
        // name): asking the servers again cannot mend it.
        if (sink->LocalError() != E_SUCCESS) return sink->LocalError();
        if (downloaded != E_SUCCESS) {
            if (!decoded) last = E_NOT_AVAILABLE;
            continue;
        }
        if (!following) {
            size = item.capacity != 0 ? item.capacity : sink->ContentSize();
            options.growCapacity = item.growCapacity;
            checked = Decode(state, *sink, &size, options);
        }
        if (IsLocalFileError(checked)) return checked;
        last = checked;
        decoded = true;
        if (last == E_SUCCESS || last == E_MISSING_CRYPTKEY) {
            if (last == E_SUCCESS) sink->LogRetryFinished();
            if (last == E_SUCCESS && sizeOut) *sizeOut = size;
            return last;
        }
    }
    return state.IsCancelled() ? E_CANCEL : last;
}

// ---- the fetchers ----

LoadedEncodingTable::LoadedEncodingTable() = default;
LoadedEncodingTable::~LoadedEncodingTable() {
    // The table reads from the buffer: it goes first.
    table.reset();
}

namespace {

// An encoded object of type "data", decoded and verified by its content key.
FetchItem DecodedData(const Key& urlKey, const Key& contentKey, uint64_t capacity, uint64_t expectedSize, int stage) {
    FetchItem item;
    item.urlKey = urlKey;
    item.verifyKey = contentKey;
    item.capacity = capacity;
    item.expectedSize = expectedSize;
    item.type = "data";
    item.decode = true;
    item.stage = stage;
    return item;
}

// A configuration file: raw, in memory, verified by its own key.
ResultCode FetchConfig(ContainerlessUpdateState& state, const Key& key, int stage, MemoryHolder* memory,
                       uint64_t* size) {
    FetchItem item;
    item.urlKey = key;
    item.verifyKey = key;
    item.memory = memory;
    item.type = "config";
    item.stage = stage;
    return FetchWithRetry(state, item, size);
}

}  // namespace

ResultCode FetchBuildConfig(ContainerlessUpdateState& state) {
    MemoryHolder memory;
    uint64_t size = 0;
    const ResultCode result = FetchConfig(state, state.m_buildKey, CU_STAGE_BUILD_CONFIG, &memory, &size);
    if (result != E_SUCCESS) return result;
    const char* text = reinterpret_cast<const char*>(memory.Data());
    if (!state.m_buildConfig.Parse(text, static_cast<size_t>(size), state.m_buildKey)) return E_FAILURE;
    return E_SUCCESS;
}

ResultCode FetchCdnConfig(ContainerlessUpdateState& state) {
    MemoryHolder memory;
    uint64_t size = 0;
    const ResultCode result = FetchConfig(state, state.m_cdnKey, CU_STAGE_CDN_CONFIG, &memory, &size);
    if (result != E_SUCCESS) return result;
    state.m_cdnConfig = CdnConfig();
    state.m_cdnConfig.configKey = state.m_cdnKey;
    const char* text = reinterpret_cast<const char*>(memory.Data());
    if (!state.m_cdnConfig.Parse(text, static_cast<size_t>(size))) return E_FAILURE;
    return E_SUCCESS;
}

ResultCode FetchEncodingTable(ContainerlessUpdateState& state, LoadedEncodingTable* out) {
    const BuildConfig& build = state.m_buildConfig;
    MemoryHolder memory;
    // The build names the table's content key: a table that does not match it is refused.
    FetchItem item = DecodedData(build.encoding[1], build.encoding[0], build.encodingSize[0], build.encodingSize[1],
                                 CU_STAGE_ENCODING_TABLE);
    item.memory = &memory;
    // Without "encoding-size" (the parse warned) the table is sized from what is downloaded.
    item.growCapacity = item.capacity == 0;
    uint64_t size = 0;
    ResultCode result = FetchWithRetry(state, item, &size);
    if (result != E_SUCCESS) return result;
    out->table.reset();
    out->buffer = new MemoryBufferHandler(memory.Release(), size);
    return EncodingTable::Create(&out->table, out->buffer.Get(), build.encoding[0], build.encoding[1]);
}

void FillEntryKeys(EncodingTable& table, InstallManifest& manifest) {
    for (uint32_t i = 0; i < manifest.m_numEntries; ++i) {
        InstallEntry& entry = manifest.m_entries[i];
        const ResultCode keyResult = table.GetEKey(entry.CKey, &entry.EKey);
        const ResultCode sizeResult =
            keyResult == E_SUCCESS ? table.GetESize(entry.EKey, &entry.ESize) : E_NOT_FOUND;
        if (keyResult != E_SUCCESS || sizeResult != E_SUCCESS) {
            CF_LOG(LEVEL_WARNING, "Failed to get eKey[%s] or eSize[%d] of %s")
                << entry.EKey << entry.ESize << entry.CKey;
        }
    }
}

ResultCode FetchInstallManifest(ContainerlessUpdateState& state, EncodingTable& table, InstallManifest* out) {
    const Key& contentKey = state.m_buildConfig.install[0];
    uint64_t contentSize = 0;
    Key encodedKey;
    uint32_t count = 0;
    ResultCode result = table.GetEKeys(contentKey, &contentSize, &encodedKey, 1, &count);
    if (result != E_SUCCESS) return result;
    if (count == 0) return E_NOT_FOUND;
    uint64_t encodedSize = 0;
    if (table.GetESize(encodedKey, &encodedSize) != E_SUCCESS) encodedSize = 0;
    MemoryHolder memory;
    // The decoded manifest is exactly its content size, however well it compresses.
    FetchItem item = DecodedData(encodedKey, contentKey, contentSize, encodedSize, CU_STAGE_INSTALL_MANIFEST);
    item.memory = &memory;
    if (contentSize == 0) return E_DATA_ERROR;
    uint64_t size = 0;
    result = FetchWithRetry(state, item, &size);
    if (result != E_SUCCESS) return result;
    if (out->LoadBinary(memory.Data(), static_cast<size_t>(size)) == 0) {
        CF_LOG(LEVEL_ERROR, "Failed to validate Install manifest");
        return E_FAILURE;
    }
    FillEntryKeys(table, *out);
    return E_SUCCESS;
}

ResultCode FetchPatchManifest(ContainerlessUpdateState& state, vmr::intrusive_ptr<ClientPatchManifest>* out,
                              vmr::intrusive_ptr<MemoryBufferHandler>* buffer) {
    const BuildConfig& build = state.m_buildConfig;
    MemoryHolder memory;
    FetchItem item;
    item.urlKey = build.patch[0];
    item.memory = &memory;
    item.expectedSize = std::max(build.patchSize[0], build.patchSize[1]);
    item.type = "patch";
    item.stage = CU_STAGE_PATCH_MANIFEST;
    uint64_t size = 0;
    const ResultCode result = FetchWithRetry(state, item, &size);
    if (result != E_SUCCESS) return result;
    *out = nullptr;
    *buffer = new MemoryBufferHandler(memory.Release(), size);
    *out = ClientPatchManifest::Load(buffer->Get(), build.patch[0]);
    return *out ? E_SUCCESS : E_FAILURE;
}

namespace {

ResultCode MakeArchiveGroup(ContainerlessUpdateState& state, bool patch,
                            vmr::intrusive_ptr<StaticArchiveIndexGroup>* out) {
    const CdnConfig& cdn = state.m_cdnConfig;
    const std::vector<Key>& archives = patch ? cdn.patchArchives : cdn.archives;
    const std::vector<uint64_t>& sizes = patch ? cdn.patchArchiveIndexSizes : cdn.archiveIndexSizes;
    const int stage = patch ? CU_STAGE_PATCH_INDICES : CU_STAGE_DATA_INDICES;
    std::vector<vmr::intrusive_ptr<StaticArchiveIndex>> indices;
    std::vector<StaticArchiveIndex*> sources;
    for (size_t i = 0; i < archives.size(); ++i) {
        if (!state.Reporter().Progress(stage, "", i + 1, archives.size(), 0, 0, 0)) return E_CANCEL;
        MemoryHolder memory;
        FetchItem item;
        item.urlKey = archives[i];
        item.memory = &memory;
        item.expectedSize = i < sizes.size() ? sizes[i] : 0;
        item.type = patch ? "patch" : "data";
        item.suffix = ".index";
        item.stage = stage;
        uint64_t size = 0;
        ResultCode result = FetchWithRetry(state, item, &size);
        if (result != E_SUCCESS) return result;
        vmr::intrusive_ptr<StaticArchiveIndex> index(new StaticArchiveIndex());
        result = index->LoadFromMemory(memory.Release(), size, archives[i]);
        if (result != E_SUCCESS) return result;
        sources.push_back(index.Get());
        indices.push_back(std::move(index));
    }
    StaticArchiveIndexGroup* group = nullptr;
    const ResultCode result =
        StaticArchiveIndexGroup::Create(&group, patch ? cdn.patchArchiveGroup : cdn.archiveGroup, archives.data(),
                                        static_cast<uint32_t>(archives.size()), sources.data());
    if (result == E_SUCCESS) *out = group;
    return result;
}

}  // namespace

ResultCode MakeDataArchiveGroup(ContainerlessUpdateState& state, vmr::intrusive_ptr<StaticArchiveIndexGroup>* out) {
    return MakeArchiveGroup(state, false, out);
}

ResultCode MakePatchArchiveGroup(ContainerlessUpdateState& state, vmr::intrusive_ptr<StaticArchiveIndexGroup>* out) {
    return MakeArchiveGroup(state, true, out);
}

ArchiveLookup LookupIn(const vmr::intrusive_ptr<StaticArchiveIndexGroup>& group) {
    return [group](const Key& encodedKey, Key* archiveKey, Span* range) {
        return group ? group->Find(range, archiveKey, encodedKey) : E_NOT_FOUND;
    };
}

ResultCode FetchFromArchive(ContainerlessUpdateState& state, const Key& contentKey, const ArchiveLookup& group,
                            EncodingTable& table, FileBufferHandler& file) {
    Key encodedKey;
    ResultCode result = table.GetEKey(contentKey, &encodedKey);
    if (result != E_SUCCESS) return result;
    Key archiveKey;
    Span range;
    result = group(encodedKey, &archiveKey, &range);
    if (result != E_SUCCESS) return result;
    FetchItem item = DecodedData(archiveKey, contentKey, 0, 0, CU_STAGE_FILE_DOWNLOAD);
    item.file = &file;
    item.hasRange = true;
    item.range = range;
    return FetchWithRetry(state, item, nullptr);
}

ResultCode FetchLooseFile(ContainerlessUpdateState& state, const Key& contentKey, const Key& encodedKey,
                          uint64_t encodedSize, uint64_t contentSize, FileBufferHandler& file) {
    FetchItem item = DecodedData(encodedKey, contentKey, contentSize, encodedSize, CU_STAGE_FILE_DOWNLOAD);
    item.file = &file;
    return FetchWithRetry(state, item, nullptr);
}

ResultCode FetchPatchData(ContainerlessUpdateState& state, const Key& patchKey, uint64_t patchSize,
                          const ArchiveLookup& group, MemoryHolder* out, uint64_t* size) {
    Key archiveKey;
    Span range;
    ResultCode result = group ? group(patchKey, &archiveKey, &range) : E_NOT_FOUND;
    if (result == E_NOT_FOUND) {
        // Stored on its own, named by its own key.
        archiveKey = patchKey;
        range = Span{0, patchSize};
    } else if (result != E_SUCCESS) {
        return result;
    }
    FetchItem item;
    item.urlKey = archiveKey;
    item.verifyKey = patchKey;
    item.memory = out;
    item.type = "patch";
    item.stage = CU_STAGE_FILE_DOWNLOAD;
    item.hasRange = true;
    item.range = range;
    return FetchWithRetry(state, item, size);
}

}  // namespace vesp_ContainerlessUpdate
