// Storage units: one per streamed file while it is open. A unit answers reads of the file from its
// partial file where the chunks are present and fetches the missing ones through its HTTP source,
// handing the fetched chunks to a write-behind queue that a writer thread stores in the partial
// file later. Units are shared: every open of one file (one unit id, the inode number of its
// path) uses the same unit, kept in a process-wide registry with reference counts.
//
// The registry, the writer's wake-up event and the writer thread are made by the host that
// starts streaming (the storage start-up is not in this library): it calls
// InstallStorageRegistry, runs a writer that waits on StorageWriterEvent and calls
// StoreQueuedJobs, and has that writer call StorageWriterEnded once StorageShuttingDown is true.
#pragma once

#include <windows.h>

#include <cstdint>
#include <deque>
#include <mutex>

#include "legacy/streaming/chunk_pool.h"
#include "legacy/streaming/partial_file.h"

namespace Velmora::Storage {

// Kinds of sources (the byte each source starts with).
enum : uint8_t { kSourceHttp = 0, kSourcePartialFile = 3, kSourceCache = 4 };

// A failed fetch: code 104 in category 4 on the thread's error chain.
constexpr uint32_t kFetchErrorCode = 104;
constexpr uint32_t kCategoryStorageFetch = 4;

// Holds nothing: every read and range operation reports nothing there.
class CacheSource : public StorageSource {
public:
    CacheSource() : StorageSource(kSourceCache) {}
    bool Read(void*, uint64_t, uint64_t) override { return false; }
    bool TrimPresentFront(ChunkRange&) override { return false; }
    bool MeasureMissingRun(ChunkRange&) override { return false; }
    bool AlignRange(ChunkRange&) override { return true; }
};

// A fetched run of chunks waiting to be stored: the pool slots that hold it, the file offset
// and the byte count.
struct WriteBehindJob {
    void* owner;  // always none
    PoolHandle slots;
    uint64_t offset;
    uint32_t count;
};

class StorageUnit {
public:
    // Reads *amount bytes at offset into buffer, fetching what is missing. *amount is cut to the
    // end of the file first (the caller sees the cut value). False with one error of code 104 on
    // the thread's chain when a piece fails (the bytes already read stay in the buffer); false
    // for a null buffer or an offset at or beyond the size.
    bool FetchData(uint64_t offset, uint64_t* amount, void* buffer);

    uint32_t Id() const { return id_; }
    uint64_t Size() const { return size_; }
    void SetSize(uint64_t size) { size_ = size; }
    int32_t ChunkSize() const { return chunkSize_; }

    // The sources. Each setter takes ownership and deletes the source it replaces (null: none).
    PartialFileBase* GetBackingStore() const { return backing_; }
    StorageSource* GetCacheSource() const { return cache_; }
    StorageSource* GetHttpSource() const { return http_; }
    void SetBackingStore(PartialFileBase* store);
    void SetCacheSource(StorageSource* source);
    void SetHttpSource(StorageSource* source);

    // Jobs queued and not yet taken by the writer.
    size_t QueuedJobs() const;

private:
    friend StorageUnit* GetStorageUnit(uint32_t id, bool create);
    friend void ReleaseStorageUnit(uint32_t id);
    friend struct RegistryAccess;

    explicit StorageUnit(uint32_t id);
    ~StorageUnit();
    StorageUnit(const StorageUnit&) = delete;
    StorageUnit& operator=(const StorageUnit&) = delete;

    bool FetchRemoteAligned(uint8_t* buffer, uint64_t offset, uint64_t count);
    bool FetchRemoteUnaligned(uint8_t* buffer, uint64_t offset, uint64_t count);
    // Queues (offset, count) stored in the handle's slots; adds the job's own slot references.
    void QueueJob(PoolHandle slots, uint64_t offset, uint32_t count);
    // Stores one run in the backing store (serialised with the writer and with source changes).
    void StoreRun(const void* bytes, uint64_t offset, uint32_t count);

    uint64_t size_ = 0;
    int32_t chunkSize_ = kDefaultChunkSize;
    int32_t refCount_ = 1;  // changed under the registry's lock
    PartialFileBase* backing_ = nullptr;
    StorageSource* cache_ = nullptr;
    StorageSource* http_ = nullptr;
    std::deque<WriteBehindJob> queue_;  // under the registry's lock
    uint32_t id_;
    std::mutex storeMutex_;  // backing-store writes and replacing the backing store
};

// The unit of an id with one reference more; with create, a new unit (one reference, chunk size
// 16384, no sources) when none exists. Null for id 0, before the storage start-up and while the
// storage shuts down.
StorageUnit* GetStorageUnit(uint32_t id, bool create);
// One reference less; the last one removes the unit from the registry and destroys it (queued
// jobs are dropped: their chunks stay missing and are fetched again later).
void ReleaseStorageUnit(uint32_t id);
// The backing store's IsRangePresent; false without a unit or a backing store.
bool IsRangeLocal(StorageUnit* unit, uint64_t offset, uint64_t length);

// One reference to a unit. Assign first takes the new reference, then gives back the old one,
// and keeps the id only when a unit came back.
class StorageUnitRef {
public:
    StorageUnitRef() = default;
    explicit StorageUnitRef(uint32_t id, bool create = true) { Assign(id, create); }
    ~StorageUnitRef() { Reset(); }
    StorageUnitRef(const StorageUnitRef&) = delete;
    StorageUnitRef& operator=(const StorageUnitRef&) = delete;
    StorageUnitRef(StorageUnitRef&& other) noexcept : id_(other.id_), unit_(other.unit_) {
        other.id_ = 0;
        other.unit_ = nullptr;
    }
    StorageUnitRef& operator=(StorageUnitRef&& other) noexcept;

    void Assign(uint32_t id, bool create = true);
    void Reset();
    uint32_t Id() const { return id_; }
    StorageUnit* Get() const { return unit_; }
    StorageUnit* operator->() const { return unit_; }
    explicit operator bool() const { return unit_ != nullptr; }

private:
    uint32_t id_ = 0;
    StorageUnit* unit_ = nullptr;
};

// Stops the storage: tells the writer to end and waits for it, closes the writer's event,
// empties the table of partial-chunk counts and forgets the registry (units still in it are
// left alone: their holders may still use them). Nothing when the storage was not started.
void StorageShutdown();

// ---- for the host that starts the storage ----

// Makes the registry and takes the writer's wake-up event (an auto-reset event; StorageShutdown
// closes it). False, with nothing taken, when the storage is started already.
bool InstallStorageRegistry(HANDLE writerEvent);
bool StorageInitialized();
// The writer's wake-up event; null when the storage is not started.
HANDLE StorageWriterEvent();
bool StorageShuttingDown();
// The writer's pass: takes the jobs of every unit's queue, stores each with its unit's backing
// store (WriteChunks from the job's slots) and gives the slots back. The number of jobs taken.
size_t StoreQueuedJobs();
// Jobs queued in all units and not taken yet.
size_t QueuedJobCount();
// The writer has seen StorageShuttingDown and stops: StorageShutdown may go on.
void StorageWriterEnded();

}  // namespace Velmora::Storage
