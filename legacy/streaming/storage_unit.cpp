/*
 * Serves byte ranges from a local chunked store and fetches the missing chunks from the HTTP
 * source. Fetched chunks are copied into pool slots and queued on their unit, and StoreQueuedJobs
 * later writes them to the store, so a reader seldom waits for the disk. Units live in a
 * process-wide registry by id and are destroyed with their last reference. The registry's mutex
 * guards the map, the counts and the queues, while a unit's storeMutex_ covers writes to its
 * store. InstallStorageRegistry has to come first; given a writer event, StorageShutdown waits
 * until StorageWriterEnded is called.
 */
#include "legacy/streaming/storage_unit.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "foundation/file.h"
#include "legacy/streaming/storage_stats.h"

namespace Velmora::Storage {

namespace {

// The largest whole-chunk piece one source read is asked for (source counts are 32-bit).
constexpr uint64_t kMaxRemotePiece = 0x7fffc000;

const char kFetchFunction[] = "Velmora::Storage::StorageUnit::FetchData";

// The registry. Its lock and maps are never freed, so that a holder of a unit that outlives the
// storage shutdown still finds a valid (empty) registry when it lets its unit go.
struct Registry {
    std::mutex mutex;                      // the map, reference counts, every unit's queue
    std::map<uint32_t, StorageUnit*> units;
    // Units still held when the storage shut down: their last release destroys them.
    std::map<StorageUnit*, uint32_t> orphans;
    std::atomic<bool> initialized{false};
    std::atomic<bool> shuttingDown{false};
    // Null when there is no writer to wake or wait for. Once installed the handle belongs to the
    // registry, and StorageShutdown closes it.
    HANDLE writerEvent = nullptr;
    // The writer's "ended" flag, which the shutdown waits for.
    std::mutex endedMutex;
    std::condition_variable endedChanged;
    bool writerEnded = false;
};

Registry& TheRegistry() {
    static Registry* registry = new Registry();
    return *registry;
}

// Guards the initialized flag across start-up and shutdown.
std::mutex& InitMutex() {
    static std::mutex* m = new std::mutex();
    return *m;
}

// The format has to take a string and two long long values in that order. Null stands for a piece
// of zero length. Text beyond 255 characters is cut off.
void PushFetchError(const char* format, uint64_t offset, uint64_t count) {
    char text[256];
    if (format) {
        std::snprintf(text, sizeof text, format, kFetchFunction, (long long)offset, (long long)count);
    } else {
        std::snprintf(text, sizeof text, "%s - invalid chunk state", kFetchFunction);
    }
    if (Velmora::File::ErrorRecord* record = Velmora::File::GetErrorRecord()) record->code = kFetchErrorCode;
    Velmora::File::SetError(kFetchErrorCode, text, kCategoryStorageFetch);
}

// Rounds up: one byte more than a slot takes two slots.
uint32_t SlotsFor(uint64_t bytes) { return uint32_t((bytes + kPoolSlotSize - 1) / kPoolSlotSize); }

}  // namespace

// Registry operations that reach into the unit.
struct RegistryAccess {
    // One reference less on this very unit (not merely one of the same id); destroys it at 0.
    static void Release(uint32_t id, StorageUnit* unit) {
        Registry& r = TheRegistry();
        StorageUnit* doomed = nullptr;
        {
            std::lock_guard<std::mutex> guard(r.mutex);
            auto it = r.units.find(id);
            // A null unit matches by id alone. With a pointer, an old holder cannot drop the count
            // of a newer unit that was registered under the same id after a restart; its own unit
            // is then found among the orphans.
            if (it != r.units.end() && (!unit || it->second == unit)) {
                if (--it->second->refCount_ == 0) {
                    doomed = it->second;
                    r.units.erase(it);
                }
            } else if (auto o = unit ? r.orphans.find(unit) : r.orphans.end(); o != r.orphans.end()) {
                if (--unit->refCount_ == 0) {
                    doomed = unit;
                    r.orphans.erase(o);
                }
            }
        }
        // Destroyed after the lock is released, so that closing its store and sources does not
        // hold up the registry.
        delete doomed;
    }
    static StorageUnit* Make(uint32_t id) { return new StorageUnit(id); }
    static int32_t& Count(StorageUnit* unit) { return unit->refCount_; }
    static std::deque<WriteBehindJob>& Queue(StorageUnit* unit) { return unit->queue_; }
    static void Store(StorageUnit* unit, const WriteBehindJob& job) {
        unit->StoreRun(ChunkPool::Instance().Memory(job.slots), job.offset, job.count);
    }
};

// ---- the unit ----

StorageUnit::StorageUnit(uint32_t id) : id_(id) {}

StorageUnit::~StorageUnit() {
    // Queued jobs are dropped: their slots go back and their chunks stay missing.
    for (const WriteBehindJob& job : queue_) ChunkPool::Instance().ReleaseSlots(job.slots);
    queue_.clear();
    delete backing_;
    delete cache_;
    delete http_;
}

// Takes ownership of the store. StoreRun writes under the same mutex, so no such write is still
// using the old store when it is deleted. Setting the current store again changes nothing.
void StorageUnit::SetBackingStore(PartialFileBase* store) {
    PartialFileBase* old;
    {
        std::lock_guard<std::mutex> guard(storeMutex_);
        old = backing_;
        backing_ = store;
    }
    if (old != store) delete old;
}

// The unit owns its sources. No lock is taken here, so a source must not be replaced while a fetch
// uses it.
void StorageUnit::SetCacheSource(StorageSource* source) {
    if (cache_ != source) delete cache_;
    cache_ = source;
}

void StorageUnit::SetHttpSource(StorageSource* source) {
    if (http_ != source) delete http_;
    http_ = source;
}

size_t StorageUnit::QueuedJobs() const {
    std::lock_guard<std::mutex> guard(TheRegistry().mutex);
    return queue_.size();
}

// Nothing is reported back: the reader already has its bytes, and a chunk that was not stored
// simply stays missing.
void StorageUnit::StoreRun(const void* bytes, uint64_t offset, uint32_t count) {
    std::lock_guard<std::mutex> guard(storeMutex_);
    if (backing_) backing_->WriteChunks(bytes, offset, int32_t(count));
}

void StorageUnit::QueueJob(PoolHandle slots, uint64_t offset, uint32_t count) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.mutex);
    // After the shutdown nobody takes jobs: the chunks stay missing.
    if (!r.initialized.load() || r.shuttingDown.load()) return;
    // The job gets its own references to the slots, and the caller still releases the ones it
    // holds. Taken only after the shutdown check, so that a refused job leaves none behind.
    PoolHandle held = ChunkPool::Instance().AddSlotRefs(PoolHandleFirst(slots), count);
    if (PoolHandleEmpty(held)) return;
    queue_.push_back(WriteBehindJob{nullptr, held, offset, count});
    if (r.writerEvent) ::SetEvent(r.writerEvent);
}

// Reads whole chunks straight into the caller's buffer, then hands a copy to the writer. The
// caller may reuse its buffer at once because the job refers only to pool memory.
bool StorageUnit::FetchRemoteAligned(uint8_t* buffer, uint64_t offset, uint64_t count) {
    if (!http_) return false;
    if (!http_->Read(buffer, offset, count)) return false;
    AddDownloadedBytes(count);
    ChunkPool& pool = ChunkPool::Instance();
    PoolHandle slots = pool.AllocateExact(SlotsFor(count));
    if (PoolHandleEmpty(slots)) {
        // No room to hand it to the writer: store it now.
        StoreRun(buffer, offset, uint32_t(count));
        return true;
    }
    std::memcpy(pool.Memory(slots), buffer, size_t(count));
    QueueJob(slots, offset, uint32_t(count));
    // Drops only this function's reference. A queued job keeps the slots until they are stored; if
    // the job was refused, they go back to the pool now.
    pool.ReleaseSlots(slots);
    return true;
}

// Fetches the whole chunk around the request into one slot, because only whole chunks can be
// marked present, and copies out the part asked for. The request must not cross a chunk boundary;
// FetchData cuts its pieces that way.
bool StorageUnit::FetchRemoteUnaligned(uint8_t* buffer, uint64_t offset, uint64_t count) {
    if (!http_ || !backing_) return false;
    ChunkRange aligned{offset, count, 0};
    backing_->AlignRange(aligned);
    if (aligned.length > kPoolSlotSize || aligned.offset > offset) return false;
    ChunkPool& pool = ChunkPool::Instance();
    PoolHandle slot = pool.AllocateLongest(1);
    // Unlike the aligned path this one fails without a slot, since the caller's buffer may be too
    // small for the whole chunk.
    if (PoolHandleEmpty(slot)) return false;
    uint8_t* memory = pool.Memory(slot);
    bool ok = http_->Read(memory, aligned.offset, aligned.length);
    if (ok) {
        // With 16384-byte chunks a request at 16390 is read from 16384, so the copy starts 6 bytes
        // into the slot.
        std::memcpy(buffer, memory + (offset - aligned.offset), size_t(count));
        // Counts the whole chunk that was transferred, not just the bytes the caller wanted.
        AddDownloadedBytes(aligned.length);
        QueueJob(slot, aligned.offset, uint32_t(aligned.length));
    }
    pool.ReleaseSlots(slot);
    return ok;
}

// Cuts *amount to the end of the data, then works through the request in local, aligned and
// unaligned pieces. With 16384-byte chunks all missing, 100 to 40000 becomes 16284 unaligned
// bytes, one aligned chunk and 7232 unaligned bytes. On failure the pieces already read stay in
// the buffer and *amount is not lowered to match them.
bool StorageUnit::FetchData(uint64_t offset, uint64_t* amount, void* buffer) {
    if (!buffer || !amount || offset >= size_) return false;
    *amount = std::min(*amount, size_ - offset);
    uint8_t* out = static_cast<uint8_t*>(buffer);
    // Without a store there are no chunks to track: the request goes to the source in one read,
    // and nothing is queued or counted.
    if (!backing_) return http_ && http_->Read(out, offset, *amount);

    enum Piece { kLocal, kRemoteAligned, kRemoteUnaligned };
    const uint64_t c = uint64_t(chunkSize_);
    const uint64_t end = offset + *amount;
    uint64_t pos = offset;
    ChunkRange span{offset, 0, 0};  // starts empty and counts as passed
    uint64_t spanEnd = offset;
    while (pos < end) {
        uint64_t remaining = end - pos;
        if (pos >= spanEnd) {
            // The next run of missing chunks from here to the end of the request. Another
            // reader's fetch may make the first missing chunk present between the two looks:
            // the run is then looked for again from that chunk on, never taken as all present.
            span = ChunkRange{pos, remaining, 0};
            for (;;) {
                backing_->TrimPresentFront(span);
                if (cache_) cache_->TrimPresentFront(span);
                // Everything up to the end of the request is present.
                if (span.length == 0) break;
                const ChunkRange missing = span;
                backing_->MeasureMissingRun(span);
                if (cache_) cache_->MeasureMissingRun(span);
                if (span.length != 0) break;
                // Measured as empty, so the chunk arrived in the meantime. Going back to the range
                // before the measuring lets the next trim step over it.
                span = missing;
            }
            // May move the start of the span before pos when the request begins inside a missing
            // chunk; pos then lies within the span and is fetched remotely.
            backing_->AlignRange(span);
            spanEnd = span.offset + span.length;
        }
        Piece kind;
        uint64_t n;
        if (pos < span.offset) {
            kind = kLocal;
            n = std::min(span.offset - pos, remaining);
        } else if (pos == span.offset && span.length == 0) {
            kind = kLocal;
            n = remaining;
        } else {
            n = std::min(spanEnd - pos, remaining);
            // Only whole chunks can go directly into the caller's buffer. A head, a tail or the
            // short last chunk takes the unaligned path.
            if (pos % c == 0 && n >= c) {
                kind = kRemoteAligned;
                // The cap is itself a multiple of 16384, so with chunks of that size a capped
                // piece still ends on a chunk boundary.
                n = std::min(n / c * c, kMaxRemotePiece);
            } else {
                kind = kRemoteUnaligned;
                // Stops at the next chunk boundary, so that one pool slot is enough for the piece.
                n = std::min((pos / c + 1) * c - pos, remaining);
            }
        }
        bool ok = false;
        const char* format = nullptr;
        switch (kind) {
            case kLocal:
                ok = backing_->Read(out, pos, n);
                format = "%s - fail to fetch local data: offset %lld amount %lld";
                break;
            case kRemoteAligned:
                ok = FetchRemoteAligned(out, pos, n);
                format = "%s - fail to fetch remote aligned data: offset %lld amount %lld";
                break;
            case kRemoteUnaligned:
                ok = FetchRemoteUnaligned(out, pos, n);
                format = "%s - fail to fetch remote unaligned data: offset %lld amount %lld";
                break;
        }
        // A piece of zero length would never move pos forward, so it ends the loop as an error.
        if (!ok || n == 0) {
            PushFetchError(n == 0 ? nullptr : format, pos, n);
            return false;
        }
        pos += n;
        out += n;
    }
    return true;
}

// ---- the registry ----

StorageUnit* GetStorageUnit(uint32_t id, bool create) {
    Registry& r = TheRegistry();
    if (id == 0 || !r.initialized.load() || r.shuttingDown.load()) return nullptr;
    std::lock_guard<std::mutex> guard(r.mutex);
    // Checked again because a shutdown may have begun while this thread waited for the mutex,
    // under which the flag is set.
    if (!r.initialized.load() || r.shuttingDown.load()) return nullptr;
    auto it = r.units.find(id);
    if (it != r.units.end()) {
        ++RegistryAccess::Count(it->second);
        return it->second;
    }
    if (!create) return nullptr;
    // No increment here, unlike for a unit that was found: the count a new unit starts with has to
    // cover this caller's reference.
    StorageUnit* unit = RegistryAccess::Make(id);
    r.units[id] = unit;
    return unit;
}

// Without a pointer only registered units are searched, so a unit orphaned by the shutdown is let
// go through its StorageUnitRef instead.
void ReleaseStorageUnit(uint32_t id) { RegistryAccess::Release(id, nullptr); }

// Only the backing store counts: a chunk that is still queued for the writer is not local yet.
bool IsRangeLocal(StorageUnit* unit, uint64_t offset, uint64_t length) {
    if (!unit || !unit->GetBackingStore()) return false;
    return unit->GetBackingStore()->IsRangePresent(offset, length);
}

StorageUnitRef& StorageUnitRef::operator=(StorageUnitRef&& other) noexcept {
    if (this != &other) {
        // Lets go of the unit held so far; the other's reference then moves over without a change
        // to its count. The self check keeps this from dropping the very unit being moved.
        Reset();
        id_ = other.id_;
        unit_ = other.unit_;
        other.id_ = 0;
        other.unit_ = nullptr;
    }
    return *this;
}

void StorageUnitRef::Assign(uint32_t id, bool create) {
    // The new unit is taken before the old one is released, so assigning the same id again never
    // brings its count to 0. If the lookup fails, the old unit is still released and the reference
    // ends up empty.
    StorageUnit* unit = GetStorageUnit(id, create);
    uint32_t oldId = id_;
    StorageUnit* old = unit_;
    unit_ = unit;
    if (unit) id_ = id;
    else id_ = 0;
    if (old) RegistryAccess::Release(oldId, old);
}

void StorageUnitRef::Reset() {
    if (unit_) RegistryAccess::Release(id_, unit_);
    unit_ = nullptr;
    id_ = 0;
}

// ---- start-up, writer and shutdown ----

bool InstallStorageRegistry(HANDLE writerEvent) {
    std::lock_guard<std::mutex> init(InitMutex());
    Registry& r = TheRegistry();
    // A second install is refused and the event is not taken over, so it stays with the caller.
    if (r.initialized.load()) return false;
    {
        std::lock_guard<std::mutex> guard(r.mutex);
        // The orphans are left alone, since their holders may still release them after a restart.
        r.units.clear();
        r.writerEvent = writerEvent;
        r.shuttingDown.store(false);
    }
    {
        std::lock_guard<std::mutex> guard(r.endedMutex);
        // Cleared before the registry opens, or the next shutdown would take the previous writer's
        // end for this one's.
        r.writerEnded = false;
    }
    // Set last, so that nobody gets a unit from a half-prepared registry.
    r.initialized.store(true);
    return true;
}

bool StorageInitialized() { return TheRegistry().initialized.load(); }

HANDLE StorageWriterEvent() {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.mutex);
    return r.initialized.load() ? r.writerEvent : nullptr;
}

bool StorageShuttingDown() { return TheRegistry().shuttingDown.load(); }

// Moves the queues out under the lock and stores them after releasing it, so readers can go on
// queueing during disk writes. Returns the number of jobs taken, whether or not their writes
// succeeded.
size_t StoreQueuedJobs() {
    Registry& r = TheRegistry();
    struct Batch {
        StorageUnit* unit;
        std::deque<WriteBehindJob> jobs;
    };
    std::vector<Batch> batches;
    {
        std::lock_guard<std::mutex> guard(r.mutex);
        for (auto& [id, unit] : r.units) {
            std::deque<WriteBehindJob>& queue = RegistryAccess::Queue(unit);
            if (queue.empty()) continue;
            ++RegistryAccess::Count(unit);  // the unit stays while its jobs are stored
            batches.push_back(Batch{unit, std::move(queue)});
            // A moved-from deque has no specified content, so it is emptied explicitly.
            queue.clear();
        }
    }
    size_t taken = 0;
    for (Batch& batch : batches) {
        for (const WriteBehindJob& job : batch.jobs) {
            RegistryAccess::Store(batch.unit, job);
            ChunkPool::Instance().ReleaseSlots(job.slots);
            ++taken;
        }
        RegistryAccess::Release(batch.unit->Id(), batch.unit);
    }
    return taken;
}

// Jobs that StoreQueuedJobs has already taken but not yet stored are not counted.
size_t QueuedJobCount() {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.mutex);
    size_t n = 0;
    for (auto& [id, unit] : r.units) n += RegistryAccess::Queue(unit).size();
    return n;
}

// Meant as the writer's last step: after it the shutdown may close the event the writer waits on.
void StorageWriterEnded() {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.endedMutex);
    r.writerEnded = true;
    r.endedChanged.notify_all();
}

void StorageShutdown() {
    std::lock_guard<std::mutex> init(InitMutex());
    Registry& r = TheRegistry();
    if (!r.initialized.load()) return;
    HANDLE event;
    {
        std::lock_guard<std::mutex> guard(r.mutex);
        // Set under the mutex, so a QueueJob call either finished before this or sees the flag and
        // adds nothing.
        r.shuttingDown.store(true);
        event = r.writerEvent;
    }
    if (event) {
        ::SetEvent(event);
        std::unique_lock<std::mutex> lock(r.endedMutex);
        // The registry mutex is not held during the wait, because StoreQueuedJobs needs it for the
        // last jobs. The flag also covers a writer that ended before the wait began.
        r.endedChanged.wait(lock, [&] { return r.writerEnded; });
    }
    {
        std::lock_guard<std::mutex> guard(r.mutex);
        if (r.writerEvent) ::CloseHandle(r.writerEvent);
        r.writerEvent = nullptr;
        // Units still held are left to their holders; the last release destroys them.
        for (auto& [id, unit] : r.units) r.orphans[unit] = id;
        r.units.clear();
    }
    ClearPartialChunkTable();
    // shuttingDown stays set until the next InstallStorageRegistry.
    r.initialized.store(false);
}

}  // namespace Velmora::Storage
