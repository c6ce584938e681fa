// Everything the containerless update reads from the content servers: the request path of a key,
// the sink that receives one attempt's bytes (into a file or memory, decrypting Pangolet-protected
// data on the way), the decode-and-verify pass, the six-attempt retry, and the fetchers of the
// build's configuration, tables, manifests, archive ranges, loose files and patches.
//
// Downloads are never trusted for their size: a memory destination is sized by what the build
// says the item is, or by a fixed ceiling where the build gives no size, never by what a server
// reports; decoded output never runs past the room it was given (an encoding table whose size
// the build does not name grows from its download's size up to a fixed ceiling). A file or
// write that fails on this machine ends the item at once: only the servers' faults are retried.
#pragma once

#include <atomic>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qdl_base/source/base/ref_count.h"
#include "qdl_vesp/include/game/vesp/containerless_update.h"
#include "qdl_vesp/include/game/vesp/download_sink.h"
#include "qdl_vesp/include/game/vesp/key.h"
#include "qdl_vesp/include/game/vesp/query_handler.h"

namespace vesp {
class StaticArchiveIndexGroup;
class EncodingTable;
class InstallManifest;
class PangoletCoder;
class ClientPatchManifest;
}  // namespace vesp

namespace vesp_ContainerlessUpdate {

using vesp::ContainerlessUpdateState;
using vesp::Key;
using vesp::ResultCode;
using vesp::Span;

// How many times one item is asked for.
constexpr int kFetchAttempts = 6;
// The largest memory download when the build names no size for the item (configuration files).
constexpr uint64_t kMaxUnsizedMemoryDownload = 64ull << 20;
// The most decoded bytes kept in memory for an item whose decoded size the build does not name.
constexpr uint64_t kMaxGrownDecodedSize = 256ull << 20;
// The decode pass's input and output blocks: large, so that a file of gigabytes costs few decoder
// calls and no block-sized copies of what is left over.
constexpr uint32_t kDecodeBlockSize = 256u << 10;
// File content is read and written in runs of this size in front of those blocks and of the
// network's chunks, and goes in such runs from one thread to the next (network, decoding, hashing,
// writing): few system calls and hand-overs per file, and a run small enough to be still in the
// processor's cache when the next thread takes it (runs of a mebibyte cost a tenth more
// processor time, and twice the memory).
constexpr uint32_t kFileRunSize = 256u << 10;
// How many received runs may wait for the reader that decodes them as they arrive before the
// network waits for it: enough to ride out the reader's pauses, bounded so that a fast network
// never piles up a file in memory.
constexpr size_t kRunsAheadOfReader = 8;

// "<cdnPath>/<type>/<ab>/<cd>/<hex key><suffix>", relative to the servers.
std::string BuildContentUrl(const std::string& cdnPath, const char* type, const Key& key, const char* suffix);

// A malloc'd buffer the caller receives; MemoryBufferHandler takes it over with Release.
class MemoryHolder {
public:
    MemoryHolder() = default;
    MemoryHolder(const MemoryHolder&) = delete;
    MemoryHolder& operator=(const MemoryHolder&) = delete;
    ~MemoryHolder() { std::free(m_data); }
    // Frees what it held and takes data.
    void Reset(uint8_t* data = nullptr, uint64_t size = 0) {
        std::free(m_data);
        m_data = data;
        m_size = size;
    }
    // Hands the buffer over; the holder is empty afterwards.
    uint8_t* Release() {
        uint8_t* data = m_data;
        m_data = nullptr;
        m_size = 0;
        return data;
    }
    uint8_t* Data() const { return m_data; }
    uint64_t Size() const { return m_size; }

private:
    uint8_t* m_data = nullptr;
    uint64_t m_size = 0;
};

class RunStep;

// Leaves the bytes of a grown buffer as they are: a run is resized to its full length to be
// written into, and filling it with zeros first would be a pass over every byte for nothing.
template <class T>
struct UnfilledAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UnfilledAllocator<U>;
    };
    UnfilledAllocator() = default;
    template <class U>
    UnfilledAllocator(const UnfilledAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
// A run of a file's bytes on its way to a writer thread.
using RunBuffer = std::vector<uint8_t, UnfilledAllocator<uint8_t>>;

// One attempt's receiver. The callbacks run on the network thread. A file destination's bytes go
// in runs either to a writer thread of the attempt's own, which puts them in the file while the
// network goes on receiving (the fetching thread waits on WaitComplete and reads the file
// afterwards), or, once HandRunsToReader was called, straight to the fetching thread, which
// decodes them as they arrive and writes only the decoded bytes into the file.
class DownloadDataSink : public vesp::DownloadSink {
public:
    DownloadDataSink(const vesp::PangoletCoder* coder, const Key& fileKey);
    ~DownloadDataSink() override;

    void SetUrl(const std::string& url) { m_url = url; }
    void SetReporter(vesp::ReporterGate* reporter, int stage) {
        m_reporter = reporter;
        m_stage = stage;
    }
    void SetFileDestination(vesp::FileBufferHandler* file) { m_file = file; }
    // The product folder a file destination lies in: the file is never made through a link below it.
    void SetFolder(const std::string& folder) { m_folder = folder; }
    void SetMemoryDestination(MemoryHolder* memory) { m_memory = memory; }
    // The most bytes accepted (0: no limit); a larger announced total is refused at Begin.
    void SetSizeLimit(uint64_t limit) { m_limit = limit; }

    bool Begin(uint64_t id, const qdl::DownloadResource& resource) override;
    bool Content(uint64_t id, const qdl::DownloadContent& content) override;
    void End(uint64_t id, qdl::DownloadError error) override;

    // Blocks until End has run.
    void WaitComplete();
    // For a retried request whose content proved good: says so, with the server it came from.
    void LogRetryFinished() const;
    // The total when the download ended well, else 0.
    uint64_t ContentSize() const;
    uint64_t Written() const { return m_written; }
    const std::string& Url() const { return m_url; }
    // The reporter answered a progress report with false: the download was stopped on its behalf.
    bool StoppedByReporter() const { return m_stoppedByReporter.load(); }
    vesp::FileBufferHandler* File() const { return m_file; }
    // Why this machine could not keep the content (E_DISK_FULL, E_IO_ERROR), E_SUCCESS when it
    // could; read after the download completed.
    ResultCode LocalError() const { return m_localError; }
    MemoryHolder* Memory() const { return m_memory; }

    // A file destination's runs go to the fetching thread, which takes them with TakeRun, instead
    // of into the file: the file is made at Begin and receives what the reader writes into it.
    // Called before the download starts.
    void HandRunsToReader() { m_toReader = true; }

    // What a reader of the handed runs knows after TakeRun.
    struct Taken {
        bool begun = false;     // Begin accepted the download; total is known
        uint64_t total = 0;     // the announced total
        uint64_t handed = 0;    // bytes handed to the reader so far, this run's included
        bool complete = false;  // End has run and every run received was handed
        bool good = false;      // ... and the download ended well
    };
    // On the fetching thread: the next run into run (whose old buffer the sink keeps for reuse),
    // waiting until one is received or the download ended; run is empty at the end.
    Taken TakeRun(RunBuffer& run);
    // The reader took its last run, or gave up: runs still to come are dropped, so that the
    // network never waits for it. Every reader calls it once it is done.
    void StopReading();

private:
    // Hands the pending bytes to the writer (waiting while it still writes the run before), or
    // to the reader; false once a write failed.
    bool HandPending();
    // The pending bytes to the reader, waiting while it is kRunsAheadOfReader runs behind.
    void HandToReader();
    // Every pending byte written and the writer done; false when any write failed.
    bool FlushAll();
    // One run into the file destination, after the runs before it; on the writer's thread.
    ResultCode WriteRun(const RunBuffer& run);

    const vesp::PangoletCoder* m_coder;
    Key m_fileKey;
    std::string m_url;
    std::string m_folder;
    vesp::ReporterGate* m_reporter = nullptr;
    int m_stage = 0;
    vesp::FileBufferHandler* m_file = nullptr;
    MemoryHolder* m_memory = nullptr;
    uint64_t m_limit = 0;
    uint64_t m_written = 0;
    ResultCode m_localError = vesp::E_SUCCESS;
    std::atomic<bool> m_stoppedByReporter{false};
    uint64_t m_total = 0;
    // Received bytes not yet handed to the writer; they follow every byte handed before.
    RunBuffer m_pending;
    std::unique_ptr<RunStep> m_writer;  // writes the runs handed, in order
    uint64_t m_fileOffset = 0;          // the writer's: where the next run goes
    std::string m_server;
    bool m_toReader = false;
    std::mutex m_mutex;
    std::condition_variable m_completed;  // End has run, or a run was handed to the reader
    std::condition_variable m_room;       // the reader took a run, or stopped reading
    // Under m_mutex: Begin accepted the download, its total, runs waiting for the reader (in
    // order), the bytes handed to it, emptied runs it gave back, and whether it stopped reading.
    bool m_begun = false;
    uint64_t m_announced = 0;
    std::deque<RunBuffer> m_ready;
    uint64_t m_handed = 0;
    std::vector<RunBuffer> m_spare;
    bool m_readerStopped = false;
};

// What FetchWithRetry is asked for.
struct FetchItem {
    Key urlKey;        // named in the URL; also the per-file key of Pangolet decryption
    Key verifyKey;     // the MD5 the result must have; empty: not verified
    vesp::FileBufferHandler* file = nullptr;  // one of the two destinations
    MemoryHolder* memory = nullptr;
    // In memory: the room for decoded output (0: the download's size).
    uint64_t capacity = 0;
    // In memory: the room grows with the decoded output, up to kMaxGrownDecodedSize (the build
    // named no decoded size).
    bool growCapacity = false;
    // The most bytes a server may deliver for the item (0: no size known).
    uint64_t expectedSize = 0;
    const char* type = "data";
    bool decode = false;
    int stage = 0;
    const char* suffix = nullptr;
    bool hasRange = false;
    Span range;
};

ResultCode FetchWithRetry(ContainerlessUpdateState& state, const FetchItem& item, uint64_t* sizeOut);
ResultCode DownloadOnce(qdl::Downloader& downloader, DownloadDataSink& sink, bool retrying, const Span* range);
ResultCode DecodeAndVerify(ContainerlessUpdateState& state, DownloadDataSink& sink, uint64_t* size, bool decode,
                           const Key& verifyKey);

// The fetchers. Each parses or loads what it fetched into the update's state or the caller's
// record.
ResultCode FetchBuildConfig(ContainerlessUpdateState& state);
ResultCode FetchCdnConfig(ContainerlessUpdateState& state);

// The encoding table with the buffer it reads from.
struct LoadedEncodingTable {
    LoadedEncodingTable();
    ~LoadedEncodingTable();
    vmr::intrusive_ptr<vesp::MemoryBufferHandler> buffer;
    std::unique_ptr<vesp::EncodingTable> table;
};
ResultCode FetchEncodingTable(ContainerlessUpdateState& state, LoadedEncodingTable* out);
ResultCode FetchInstallManifest(ContainerlessUpdateState& state, vesp::EncodingTable& table,
                                vesp::InstallManifest* out);
// Fills each entry's encoded key and size from its content key.
void FillEntryKeys(vesp::EncodingTable& table, vesp::InstallManifest& manifest);
// The manifest reads its blocks from buffer as a walk reaches them: buffer must outlive it.
ResultCode FetchPatchManifest(ContainerlessUpdateState& state, vmr::intrusive_ptr<vesp::ClientPatchManifest>* out,
                              vmr::intrusive_ptr<vesp::MemoryBufferHandler>* buffer);

// The archive group of the CDN configuration's data (or patch) archives: every index fetched
// and loaded from memory, then the group made over them.
ResultCode MakeDataArchiveGroup(ContainerlessUpdateState& state, vmr::intrusive_ptr<vesp::StaticArchiveIndexGroup>* out);
ResultCode MakePatchArchiveGroup(ContainerlessUpdateState& state,
                                 vmr::intrusive_ptr<vesp::StaticArchiveIndexGroup>* out);

// Where an archive group keeps an object: its archive key and byte range, E_NOT_FOUND when no
// archive holds it.
using ArchiveLookup = std::function<ResultCode(const Key& encodedKey, Key* archiveKey, Span* range)>;

// The lookup of a group (none: nothing is archived).
ArchiveLookup LookupIn(const vmr::intrusive_ptr<vesp::StaticArchiveIndexGroup>& group);

ResultCode FetchFromArchive(ContainerlessUpdateState& state, const Key& contentKey, const ArchiveLookup& group,
                            vesp::EncodingTable& table, vesp::FileBufferHandler& file);
// A file stored on its own, under its encoded key; contentSize is the room its decoded bytes need.
ResultCode FetchLooseFile(ContainerlessUpdateState& state, const Key& contentKey, const Key& encodedKey,
                          uint64_t encodedSize, uint64_t contentSize, vesp::FileBufferHandler& file);
// A patch from the patch archives, or stored on its own when none holds it.
ResultCode FetchPatchData(ContainerlessUpdateState& state, const Key& patchKey, uint64_t patchSize,
                          const ArchiveLookup& group, MemoryHolder* out, uint64_t* size);

}  // namespace vesp_ContainerlessUpdate
