/*
 * Serves a remote file from a local copy while only some of its chunks have arrived. Opening tries
 * for the lock, restores the bitfield from disk or starts an empty one, and pauses and retries
 * when a step fails. Writes store bytes first and set bits afterwards: whole chunks directly,
 * smaller pieces through PartialChunkMap, which gathers intervals until they cover a chunk. Reads
 * are refused unless the bits or the complete flag vouch for the range. Flush and Close save the
 * bits, provided the lock is held or can be taken over. A mutex-guarded, process-wide table passes
 * unfinished intervals to the next object with the same lock path.
 */
#include "legacy/streaming/partial_file.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "foundation/md5.h"
#include "foundation/time.h"
#include "legacy/archive/archive_error.h"
#include "legacy/archive/little_endian.h"

namespace Velmora::Storage {

namespace F = Velmora::File;

namespace {

// The attempt indexes the sleep table directly, so it must stay below kOpenAttempts. Running
// through all eleven entries blocks the calling thread for 55601 ms, close to a minute.
void RetryPause(int attempt) { ::Sleep(kOpenRetrySleepsMs[attempt]); }

std::mutex& TableMutex() {
    static std::mutex m;
    return m;
}
// Maps a table key to chunk numbers and each chunk to its [begin, end) intervals. Callers hold
// TableMutex for as long as they use the reference. The map is allocated once and never freed, so
// a PartialChunkMap destroyed during process exit still finds it.
std::map<std::string, std::map<int32_t, std::vector<std::pair<uint32_t, uint32_t>>>>& ChunkTable() {
    static auto* table = new std::map<std::string, std::map<int32_t, std::vector<std::pair<uint32_t, uint32_t>>>>();
    return *table;
}

// The table's key: '/' turned into '\', cut to 260 bytes, compared without regard to case.
std::string TableKey(const std::string& path) {
    std::string key = path.substr(0, std::min<size_t>(path.size(), 260));
    for (char& c : key) {
        if (c == '/') c = '\\';
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return key;
}

void PushError(uint32_t code, const char* text, uint32_t category) {
    if (F::ErrorRecord* record = F::GetErrorRecord()) record->code = code;
    F::SetError(code, text, category);
}

// Rounds up twice, to whole chunks and then to whole bytes: 40000 bytes in chunks of 16384 are 3
// chunks and need 1 byte. A size of 0 needs none. The chunk size must not be 0.
uint64_t BitfieldBytes(uint64_t size, int32_t chunkSize) {
    uint64_t chunks = (size + uint64_t(chunkSize) - 1) / uint64_t(chunkSize);
    return (chunks + 7) / 8;
}

using System_ZFile::LittleEndian::Get32;
using System_ZFile::LittleEndian::Get64;
using System_ZFile::LittleEndian::Put32;
using System_ZFile::LittleEndian::Put64;

// A fingerprint of the bitfield's bytes. Load keeps one and Close compares against it to learn
// whether presence changed in between. A null or empty bitfield gives the digest of no input.
void Digest(const Bitfield* bits, uint8_t out[16]) {
    Velmora::Hash::MD5Context ctx;
    Velmora::Hash::MD5Init(&ctx);
    if (bits && bits->bytes) Velmora::Hash::MD5Update(&ctx, bits->data, uint32_t(bits->bytes));
    Velmora::Hash::MD5Final(&ctx, out);
}

// Stamps compared by magnitude in 64 bits (the magnitude of INT32_MIN fits there).
bool SameMagnitude(int32_t a, int32_t b) {
    int64_t x = a, y = b;
    return (x < 0 ? -x : x) == (y < 0 ? -y : y);
}

}  // namespace

// ---- bitfields ----

Bitfield* LocalBitfieldFactory::Create(uint64_t bits) {
    Bitfield* b = new (std::nothrow) Bitfield{};
    if (!b) return nullptr;
    b->bits = bits;
    b->bytes = (bits + 7) / 8;
    // At least one byte is allocated, so data is non-null even for a file with no chunks. The
    // trailing parentheses zero the array, which is what makes a new bitfield mean that nothing is
    // present.
    b->data = new (std::nothrow) uint8_t[b->bytes ? b->bytes : 1]();
    if (!b->data) { delete b; return nullptr; }
    return b;
}

void LocalBitfieldFactory::Destroy(Bitfield* bitfield) {
    if (!bitfield) return;
    delete[] bitfield->data;
    delete bitfield;
}

LocalBitfieldFactory& LocalBitfieldFactory::Instance() {
    static LocalBitfieldFactory factory;
    return factory;
}

// ---- partial-chunk intervals ----

PartialChunkMap::PartialChunkMap(uint64_t size, int32_t chunkSize, std::string lockPath)
    : lastChunkSize_(uint32_t(size % uint64_t(chunkSize))), chunkSize_(chunkSize),
      chunkCount_(int64_t((size + uint64_t(chunkSize) - 1) / uint64_t(chunkSize))), key_(TableKey(lockPath)) {
    // Takes over intervals that an earlier object for the same lock path left behind, so a chunk
    // half written then can still be completed now. The entry leaves the table, so one object at a
    // time owns those intervals.
    std::lock_guard<std::mutex> guard(TableMutex());
    auto it = ChunkTable().find(key_);
    if (it != ChunkTable().end()) {
        intervals_ = std::move(it->second);
        ChunkTable().erase(it);
    }
}

PartialChunkMap::~PartialChunkMap() {
    // With nothing pending there is no entry to store. Otherwise the intervals replace whatever
    // the table holds under this key; they live in memory only and do not survive the process.
    if (intervals_.empty()) return;
    std::lock_guard<std::mutex> guard(TableMutex());
    ChunkTable()[key_] = std::move(intervals_);
}

uint32_t PartialChunkMap::ExpectedSize(int32_t chunk) const {
    // A remainder of 0 means the last chunk is a full one. For 40000 bytes in chunks of 16384,
    // chunk 2 is expected to hold 7232 bytes and the others 16384.
    if (chunk == chunkCount_ - 1 && lastChunkSize_ != 0) return lastChunkSize_;
    return uint32_t(chunkSize_);
}

bool PartialChunkMap::Record(int32_t chunk, uint32_t begin, uint32_t end) {
    uint32_t expected = ExpectedSize(chunk);
    // The end is cut to the chunk's real length, so bytes past the end of the file never count
    // towards completion. An interval left empty by this records nothing.
    end = std::min(end, expected);
    if (begin >= end) return false;
    auto it = intervals_.find(chunk);
    if (it == intervals_.end()) {
        // A single interval that covers the chunk completes it at once and never enters the map.
        if (begin == 0 && end == expected) return true;
        intervals_[chunk].push_back({begin, end});
        return false;
    }
    // Merge the new interval into the sorted, disjoint list.
    auto& list = it->second;
    list.push_back({begin, end});
    std::sort(list.begin(), list.end());
    std::vector<std::pair<uint32_t, uint32_t>> merged;
    for (const auto& iv : list) {
        // Touching intervals join as well as overlapping ones. With [0, 4096) and [8192, 16384)
        // held, adding [4096, 8192) sorts into the middle and everything folds into [0, 16384),
        // which completes a full chunk.
        if (!merged.empty() && iv.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, iv.second);
        else
            merged.push_back(iv);
    }
    if (merged.size() == 1 && merged[0].first == 0 && merged[0].second >= expected) {
        // A completed chunk leaves the map, because from then on its bit in the bitfield speaks
        // for it. Erasing also ends the life of the list reference, so nothing may use it after
        // this.
        intervals_.erase(it);
        return true;
    }
    list = std::move(merged);
    return false;
}

void ClearPartialChunkTable() {
    std::lock_guard<std::mutex> guard(TableMutex());
    ChunkTable().clear();
}

// ---- the lock ----

bool PartialFileBase::Locking::CreateLockFile() {
    StreamRecord* record = nullptr;
    // Failure is not fatal to the callers: the handle stays null, IsReadOnly reports true, and
    // opening goes on without the right to write the bitfield.
    if (!F::Open(path.c_str(), &record, F::MODE_READ | F::MODE_WRITE | F::MODE_TRUNCATE)) {
        std::string text = "Velmora::Storage::PartialFileBase::Locking::CreateLockFile - Fail to create lock: " + path;
        PushError(3, text.c_str(), 2);
        handle = nullptr;
        return false;
    }
    handle = record;
    return true;
}

void PartialFileBase::Locking::Release() {
    // Only a holder gets past this test, so an object without the lock never deletes the lock file
    // of another process. The handle is closed before the delete because Windows refuses to delete
    // a file that is open without delete sharing.
    if (!handle) return;
    F::Close(handle);
    handle = nullptr;
    F::Delete(path.c_str());
}

// ---- the base ----

PartialFileBase::PartialFileBase(uint64_t size, int32_t stamp)
    : BackingStore(3), size_(size), chunkSize_(kDefaultChunkSize), stamp_(stamp) {}

// Deleting the map sends its leftover intervals to the process-wide table. The bitfield and the
// lock are released in the derived classes, whose final flush needs both and cannot be reached
// from here through the virtual calls.
PartialFileBase::~PartialFileBase() {
    delete chunkMap_;
}

uint64_t PartialFileBase::ChunkCount() const {
    return (size_ + uint64_t(chunkSize_) - 1) / uint64_t(chunkSize_);
}

bool PartialFileBase::ChunkPresent(uint64_t chunk) const {
    // Chunks beyond the bitfield count as missing, so callers may probe past the end. It also
    // hides the spare bits of the last byte, which Load sets along with the real ones for a
    // complete file.
    if (!bitfield_ || chunk >= bitfield_->bits) return false;
    return (__atomic_load_n(&bitfield_->data[chunk / 8], __ATOMIC_ACQUIRE) >> (chunk % 8)) & 1;
}

void PartialFileBase::SetBit(uint64_t chunk) {
    if (!bitfield_ || chunk >= bitfield_->bits) return;
    // The atomic OR keeps bits that another thread sets in the same byte at the same moment; a
    // plain read and write could lose one. Chunk 10 is bit 2 of byte 1.
    __atomic_fetch_or(&bitfield_->data[chunk / 8], uint8_t(1u << (chunk % 8)), __ATOMIC_ACQ_REL);
}

bool PartialFileBase::AllChunksPresent() const {
    if (!bitfield_) return false;
    for (uint64_t i = 0; i < bitfield_->bits; ++i)
        if (!ChunkPresent(i)) return false;
    return true;
}

// Moves the start of the range past chunks already present and returns false when nothing is left
// to fetch. With chunks of 16384 and chunk 1 present, offset 20000 and length 30000 become offset
// 32768 and length 17232.
bool PartialFileBase::TrimPresentFront(ChunkRange& range) {
    uint64_t cs = uint64_t(chunkSize_);
    while (range.length != 0 && ChunkPresent(range.offset / cs)) {
        uint64_t next = (range.offset / cs + 1) * cs;
        uint64_t step = std::min(next - range.offset, range.length);
        range.offset += step;
        range.length -= step;
    }
    return range.length != 0;
}

// Replaces the length with that of the missing run at the start of the range, and returns false
// when the first chunk is present. Growth goes by chunk ends, so the result can exceed the length
// asked for: offset 20000, length 1000 with chunk 1 missing gives 12768.
bool PartialFileBase::MeasureMissingRun(ChunkRange& range) {
    uint64_t cs = uint64_t(chunkSize_);
    uint64_t end = range.offset + range.length;
    range.length = 0;
    while (range.offset + range.length < end && !ChunkPresent((range.offset + range.length) / cs)) {
        uint64_t at = range.offset + range.length;
        range.length += (at / cs + 1) * cs - at;
    }
    return range.length != 0;
}

// Widens the range to chunk borders but not beyond the file. With a size of 40000, offset 20000
// and length 15000 become offset 16384, length 23616 and 2 chunks. The range must start below
// size_, since the end is capped there before the start is subtracted.
bool PartialFileBase::AlignRange(ChunkRange& range) {
    if (range.length == 0) { range.count = 0; return true; }
    uint64_t cs = uint64_t(chunkSize_);
    uint64_t end = std::min((range.offset + range.length + cs - 1) / cs * cs, size_);
    range.offset = range.offset / cs * cs;
    range.length = end - range.offset;
    range.count = uint32_t((range.length + cs - 1) / cs);
    return true;
}

uint64_t PartialFileBase::GetPresentBytes() const {
    if (complete_) return size_;
    uint64_t n = 0;
    for (uint64_t i = 0; bitfield_ && i < bitfield_->bits; ++i) n += ChunkPresent(i);
    return n * uint64_t(chunkSize_);
}

bool PartialFileBase::RecordChunkBytes(int32_t chunk, uint32_t begin, uint32_t end) {
    // The map is created on the first partial write, when lock_.path is already set; that path is
    // its key in the process-wide table.
    if (!chunkMap_) chunkMap_ = new PartialChunkMap(size_, chunkSize_, lock_.path);
    if (!chunkMap_->Record(chunk, begin, end)) return false;
    SetBit(uint64_t(chunk));
    MarkDirty(chunk, chunk);
    return true;
}

// Splits the range at chunk borders, sets the bit of each chunk it covers fully and records
// intervals for the rest. With a size of 40000, offset 10000 and length 25000 set chunk 1 and
// record [10000, 16384) of chunk 0 and [0, 2232) of chunk 2.
bool PartialFileBase::MarkRangePresent(uint64_t offset, int32_t length) {
    if (length <= 0) return true;
    uint64_t cs = uint64_t(chunkSize_);
    uint64_t end = offset + uint64_t(length);
    int64_t first = -1, last = -1;
    auto note = [&](uint64_t c) { if (first < 0) first = int64_t(c); last = int64_t(c); };
    uint64_t pos = offset;
    while (pos < end) {
        uint64_t chunk = pos / cs;
        uint64_t chunkEnd = std::min((chunk + 1) * cs, size_);
        uint64_t stop = std::min(end, chunkEnd);
        if (pos == chunk * cs && stop == chunkEnd) {
            SetBit(chunk);
            // Older intervals of a chunk that is now whole would only linger and be carried into
            // the process-wide table.
            if (chunkMap_) chunkMap_->Forget(int32_t(chunk));
            note(chunk);
        } else if (RecordChunkBytes(int32_t(chunk), uint32_t(pos - chunk * cs), uint32_t(stop - chunk * cs))) {
            note(chunk);
        }
        // Chunk ends are capped at size_, so a range running past the file stops advancing there.
        // Without this exit the loop would never end.
        if (stop <= pos) break;
        pos = stop;
    }
    if (first >= 0) MarkDirty(int32_t(first), int32_t(last));
    return true;
}

bool PartialFileBase::IsRangePresent(uint64_t offset, uint64_t length) const {
    if (complete_) return true;
    // An empty range has no last byte, and offset + length - 1 below would wrap for offset 0.
    if (length == 0) return true;
    uint64_t cs = uint64_t(chunkSize_);
    for (uint64_t c = offset / cs; c <= (offset + length - 1) / cs; ++c)
        if (!ChunkPresent(c)) return false;
    return true;
}

// Counts the bytes of the range that lie in present chunks, taking only the overlap at both ends.
// Bytes in chunks that are still being pieced together do not count.
uint64_t PartialFileBase::CountPresentBytes(uint64_t offset, uint64_t length) const {
    if (complete_) return length;
    uint64_t cs = uint64_t(chunkSize_), n = 0, end = offset + length;
    for (uint64_t pos = offset; pos < end;) {
        uint64_t c = pos / cs;
        uint64_t stop = std::min(end, (c + 1) * cs);
        if (ChunkPresent(c)) n += stop - pos;
        pos = stop;
    }
    return n;
}

bool PartialFileBase::InvalidateRange(uint64_t offset, uint64_t length) {
    if (length == 0 || !bitfield_) return true;
    uint64_t cs = uint64_t(chunkSize_);
    uint64_t first = offset / cs, last = std::min((offset + length - 1) / cs, bitfield_->bits - 1);
    // Presence is kept per chunk, so a chunk loses its bit even when the range touches a single
    // byte of it.
    for (uint64_t c = first; c <= last; ++c)
        __atomic_fetch_and(&bitfield_->data[c / 8], uint8_t(~(1u << (c % 8))), __ATOMIC_ACQ_REL);
    MarkDirty(int32_t(first), int32_t(last));
    // While complete_ is set, reads skip the bitfield, so the cleared bits would have no effect
    // without this.
    complete_ = false;
    return true;
}

// Finds the first missing run in the range, widened to whole chunks and cut at the file's end. The
// return value is true either way; a length of 0 means nothing is missing. With a size of 40000
// and only chunk 0 present, the whole file gives offset 16384, 2 chunks and 23616 bytes.
bool PartialFileBase::FindMissingRun(uint64_t offset, uint64_t length, ChunkRange& run) const {
    uint64_t cs = uint64_t(chunkSize_);
    run = {0, 0, 0};
    if (length == 0) return true;
    uint64_t last = (offset + length - 1) / cs;
    uint64_t c = offset / cs;
    while (c <= last && ChunkPresent(c)) ++c;
    if (c > last) return true;
    run.offset = c * cs;
    run.count = 1;
    while (c + 1 <= last && !ChunkPresent(c + 1)) { ++c; ++run.count; }
    run.length = std::min(uint64_t(run.count) * cs, size_ - run.offset);
    return true;
}

// The base keeps no dirty span. SplitPartialFile relies on this because its Flush writes the whole
// bitfield; PartialFile overrides it to write only the bytes that changed.
void PartialFileBase::MarkDirty(int32_t, int32_t) {}

bool PartialFileBase::ReadPresent(StreamRecord* data, void* buffer, uint64_t offset, uint64_t length) const {
    // The last test catches a sum that wrapped around and would otherwise look small enough. The
    // length is limited to 32 bits because it is narrowed for the read below.
    if (length > UINT32_MAX || offset + length > size_ || offset + length < offset) return false;
    if (!complete_ && !IsRangePresent(offset, length)) return false;
    return length == 0 || F::ReadAt(data, int64_t(offset), buffer, uint32_t(length));
}

bool PartialFileBase::WholeChunksFit(uint64_t offset, int32_t length) const {
    uint64_t cs = uint64_t(chunkSize_);
    if (length <= 0 || offset % cs != 0 || offset + uint64_t(length) > size_) return false;
    // A short last chunk passes only if it reaches the end exactly. With a size of 40000, offset
    // 32768 takes 7232 bytes but not 5000; shorter pieces have to go through Write.
    return uint64_t(length) % cs == 0 || offset + uint64_t(length) == size_;
}

bool PartialFileBase::WriteWholeChunks(StreamRecord* data, const void* buffer, uint64_t offset, int32_t length) {
    uint64_t cs = uint64_t(chunkSize_);
    // Chunks whose bytes did not reach the file stay missing, so that they are fetched again
    // instead of being served from whatever the file holds there.
    if (!F::WriteAt(data, int64_t(offset), buffer, uint32_t(length))) return false;
    int32_t first = int32_t(offset / cs), last = int32_t((offset + uint64_t(length) - 1) / cs);
    for (int32_t c = first; c <= last; ++c) {
        SetBit(uint64_t(c));
        if (chunkMap_) chunkMap_->Forget(c);
    }
    MarkDirty(first, last);
    return true;
}

// Lets a process that opened without the lock become the writer later. A lock file touched 9
// minutes ago is 540000 ms old, under the limit of 600000, and is left alone. An older or absent
// one leads to an attempt to create it, which fails while another process still holds it open.
bool PartialFileBase::MayWriteBitfield() {
    if (lock_.handle) return true;
    F::FileInfo info{};
    if (F::GetFileInfo(lock_.path.c_str(), &info) && info.kind == F::KIND_FILE) {
        int64_t ageMs = (Velmora::Time::Now() - info.modified) / 1000000;
        if (ageMs < kLockStaleAgeMs) return false;
    }
    lock_.CreateLockFile();
    return lock_.handle != nullptr;
}

void PartialFileBase::TouchLock() {
    // The heartbeat moves when bitfield data is written, not on a timer; other processes judge by
    // it whether the holder is still alive.
    if (lock_.handle) F::SetModificationTime(lock_.handle, Velmora::Time::Now());
}

bool PartialFileBase::PathMatches(const StreamRecord* data, const char* path) const {
    if (!data || !path) return false;
    // Both sides are normalised, so paths that differ only in slash direction or in the case of A
    // to Z match.
    return TableKey(path) == TableKey(data->path);
}

// ---- the single-file form ----

PartialFile::PartialFile(uint64_t size, int32_t stamp, StreamRecord* data)
    : PartialFileBase(size, stamp), data_(data), lastBitfieldWriteMs_(Velmora::Time::GetMilliseconds()) {
    open_ = true;
    prealloc_.size = size + kTrailerSize;
}

PartialFile::~PartialFile() {
    // Close comes first because it still needs the bitfield for its digest and the lock for its
    // last write. Close itself keeps the lock, so it is released only here.
    if (open_) { Close(); open_ = false; }
    LocalBitfieldFactory::Instance().Destroy(bitfield_);
    bitfield_ = nullptr;
    lock_.Release();
}

PartialFile* PartialFile::Open(const F::StackRef& stack, const char* path, uint64_t size, int32_t stamp) {
    if (!F::EnsureParentDirectory(path)) return nullptr;
    Locking lock;
    lock.path = std::string(path) + ".lock";
    // The result is not checked. Without the lock an existing file with a valid trailer can still
    // be opened, but Load cannot create or rebuild one.
    lock.CreateLockFile();
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        // Remembers how deep the error chain is, so the check below looks only at errors added by
        // this attempt.
        const int32_t head = System_ZFile::ErrorChainDepth();
        StreamRecord* data = nullptr;
        if (F::OpenOnStack(stack, path, &data, kPartialDataOpenMode)) {
            PartialFile* file = new PartialFile(size, stamp, data);
            // This copies the raw handle, so two Locking values name the same lock. Ownership
            // passes to the object only when Load succeeds; otherwise its copy is cleared before
            // the delete, or the destructor would close and remove a lock that the next attempt
            // needs.
            file->lock_ = lock;
            if (file->Load()) {
                file->loaded_ = true;
                return file;
            }
            file->lock_.handle = nullptr;  // the lock stays ours across attempts
            delete file;
            // A failed storage write, such as a full disk, ends the attempts at once instead of
            // waiting through the remaining pauses.
            if (System_ZFile::ErrorChainHasCategorySince(head, kCategoryStorageWrite)) break;
        }
        RetryPause(attempt);
    }
    lock.Release();
    return nullptr;
}

// Accepts the trailer only if its fields agree with the file's length and with what the caller
// asked for. The object changes only after every check and the bitfield read have passed, so Load
// can start afresh after a false.
bool PartialFile::ReadTrailer(uint64_t length) {
    if (length < kTrailerSize) return false;
    uint8_t t[kTrailerSize];
    if (!F::ReadAt(data_, int64_t(length - kTrailerSize), t, kTrailerSize)) return false;
    if (std::memcmp(t, "ptv3", 4) != 0 || Get32(t + 4) != kTrailerVersion || Get32(t + 20) == 0) return false;
    uint32_t cs = Get32(t + 20);
    if (cs > 0x7fffffffu) return false;
    uint64_t size = Get64(t + 12);
    if (size > length) return false;
    uint64_t bytes = BitfieldBytes(size, int32_t(cs));
    // Data, bitfield and trailer must fill the file exactly. For 40000 bytes in chunks of 16384
    // that is 40000 + 1 + 24 = 40025.
    if (size + bytes != length - kTrailerSize) return false;
    // Stamps that differ only in sign match, so 5 accepts -5. Any other difference rejects the
    // stored bitfield.
    if (size != size_ || !SameMagnitude(int32_t(Get32(t + 8)), stamp_)) return false;
    Bitfield* bits = LocalBitfieldFactory::Instance().Create((size + cs - 1) / cs);
    if (!bits) return false;
    if (bytes && !F::ReadAt(data_, int64_t(size), bits->data, uint32_t(bytes))) {
        LocalBitfieldFactory::Instance().Destroy(bits);
        return false;
    }
    LocalBitfieldFactory::Instance().Destroy(bitfield_);
    bitfield_ = bits;
    chunkSize_ = int32_t(cs);
    return true;
}

bool PartialFile::Load() {
    if (loaded_) return false;
    F::FileInfo info{};
    if (!F::GetOpenFileInfo(data_, &info)) return false;
    // A file of exactly the expected size has no bitfield or trailer behind its data and is taken
    // as a finished copy. All its chunks are marked present and RebuildHeader appends both, which
    // requires the lock.
    if (info.size == size_) {
        bitfield_ = LocalBitfieldFactory::Instance().Create(ChunkCount());
        if (!bitfield_) return false;
        std::memset(bitfield_->data, 0xFF, bitfield_->bytes);
        complete_ = completeAtLoad_ = true;
        return RebuildHeader();
    }
    if (ReadTrailer(info.size)) {
        // Close compares against this digest to decide whether the bitfield has to be written
        // again.
        Digest(bitfield_, loadedDigest_);
        complete_ = AllChunksPresent();
        return true;
    }
    // No usable trailer: start over with the default chunk size and no chunk present. Without the
    // lock this fails, and Open's pauses give the holder time to finish the file.
    LocalBitfieldFactory::Instance().Destroy(bitfield_);
    chunkSize_ = kDefaultChunkSize;
    bitfield_ = LocalBitfieldFactory::Instance().Create(ChunkCount());
    if (!bitfield_ || !lock_.handle) return false;
    prealloc_.size = size_ + bitfield_->bytes + kTrailerSize;
    if (!F::Preallocate(data_, &prealloc_)) return false;
    if (!RebuildHeader()) return false;
    Digest(bitfield_, loadedDigest_);
    return true;
}

bool PartialFile::RebuildHeader() {
    if (!lock_.handle || !bitfield_) return false;
    uint64_t want = size_ + bitfield_->bytes + kTrailerSize;
    F::FileInfo info{};
    bool ok = F::GetOpenFileInfo(data_, &info);
    if (ok && info.size != want) ok = F::SetSize(data_, int64_t(want));
    // A file with no chunks is skipped here, because ChunkCount() - 1 would wrap.
    if (ok && ChunkCount() != 0) ok = WriteBitfieldRange(0, int32_t(ChunkCount() - 1));
    if (ok) {
        uint8_t t[kTrailerSize];
        std::memcpy(t, "ptv3", 4);
        Put32(t + 4, kTrailerVersion);
        Put32(t + 8, uint32_t(stamp_));
        Put64(t + 12, size_);
        Put32(t + 20, uint32_t(chunkSize_));
        // The trailer goes last, after the file has its final length and the bitfield is in place,
        // so a failure before this point leaves no new trailer describing bits that were not
        // written.
        ok = F::WriteAt(data_, int64_t(size_ + bitfield_->bytes), t, kTrailerSize);
    }
    if (ok) {
        F::Flush(data_);
        return true;
    }
    F::ErrorRecord* record = F::GetErrorRecord();
    if (record && record->code == 11)
        PushError(11, "Failed to create data archive - Insufficient disk space", kCategoryStorageWrite);
    PushError(0, "Storage::PartialFile::RebuildHeader - Failed to write to disk", kCategoryStorageWrite);
    return false;
}

bool PartialFile::WriteBitfieldRange(int32_t first, int32_t last) {
    // Reports success without writing when another process owns the bitfield. Flush then forgets
    // the dirty span, and Close makes up for it by offering the whole bitfield again if its digest
    // changed.
    if (!MayWriteBitfield()) return true;
    uint64_t a = uint64_t(first) / 8, b = uint64_t(last) / 8;
    // Writes whole bytes around the span. Chunks 10 to 20 lie in bytes 1 and 2, so two bytes go to
    // size_ + 1.
    bool ok = F::WriteAt(data_, int64_t(size_ + a), bitfield_->data + a, uint32_t(b - a + 1));
    TouchLock();
    return ok;
}

bool PartialFile::Read(void* buffer, uint64_t offset, uint64_t length) {
    return ReadPresent(data_, buffer, offset, length);
}

bool PartialFile::WriteChunks(const void* buffer, uint64_t offset, int32_t length) {
    if (!WholeChunksFit(offset, length)) return false;
    bool ok = WriteWholeChunks(data_, buffer, offset, length);
    // Between flushes new bits exist only in memory. If the process ends before the next one,
    // those chunks count as missing and are fetched again. The result of the flush does not affect
    // the return value, which reports the data write.
    if (Velmora::Time::GetMilliseconds() - lastBitfieldWriteMs_ >= kBitfieldWriteIntervalMs + offset % 4096) Flush();
    return ok;
}

bool PartialFile::Write(const void* buffer, uint64_t offset, int32_t length) {
    if (length < 0 || offset + uint64_t(length) > size_) return false;
    if (!F::WriteAt(data_, int64_t(offset), buffer, uint32_t(length))) return false;
    // Unlike WriteChunks, pieces of any alignment are accepted here; a chunk they cover only in
    // part stays unreadable until later pieces complete it.
    return MarkRangePresent(offset, length);
}

void PartialFile::MarkDirty(int32_t first, int32_t last) {
    // Keeps one span with -1 for none. Marking chunk 3 and then chunk 9 gives 3 to 9; the bits in
    // between are rewritten with their current values.
    if (dirtyFirst_ < 0 || first < dirtyFirst_) dirtyFirst_ = first;
    if (dirtyLast_ < 0 || last > dirtyLast_) dirtyLast_ = last;
}

bool PartialFile::Flush() {
    if (dirtyFirst_ < 0) return true;
    // On failure the dirty span stays, so the next Flush tries the same bytes again.
    if (!WriteBitfieldRange(dirtyFirst_, dirtyLast_)) return false;
    dirtyFirst_ = dirtyLast_ = -1;
    lastBitfieldWriteMs_ = Velmora::Time::GetMilliseconds();
    return true;
}

bool PartialFile::Close() {
    // An object whose Load failed skips this, so a half-built bitfield never reaches the disk. It
    // also makes a second Close harmless, since loaded_ and data_ are reset below.
    if (loaded_) {
        uint8_t now[16];
        Digest(bitfield_, now);
        if (std::memcmp(now, loadedDigest_, 16) != 0 && ChunkCount() != 0) {
            // The whole bitfield is marked, not just the current span, because earlier spans may
            // have been dropped while another process held the lock.
            MarkDirty(0, int32_t(ChunkCount() - 1));
            Flush();
        }
    }
    if (data_) { F::Close(data_); data_ = nullptr; }
    loaded_ = false;
    open_ = false;
    return true;
}

bool PartialFile::Matches(const char* path, uint64_t size, int32_t stamp) const {
    return stamp == stamp_ && size == size_ && PathMatches(data_, path);
}

// ---- the split form ----

namespace {

bool WriteMetaFile(F::StreamRecord* meta, uint64_t size, uint32_t chunkSize, int32_t stamp, const Bitfield* bits) {
    uint8_t h[kMetaHeaderSize];
    std::memcpy(h, "PARTIAL1", 8);
    Put64(h + 8, size);
    Put32(h + 16, uint32_t(stamp));
    Put32(h + 20, chunkSize);
    uint32_t count = kMetaHeaderSize;
    bool ok = F::WriteAtEx(meta, 0, h, &count) && count == kMetaHeaderSize;
    if (ok && bits->bytes) ok = F::WriteAt(meta, kMetaHeaderSize, bits->data, uint32_t(bits->bytes));
    // Cuts off what a longer, older meta file had behind the new bitfield. Open compares this
    // length with the one it expects: 25 bytes for 40000 bytes of data.
    if (ok) ok = F::SetSize(meta, int64_t(kMetaHeaderSize + bits->bytes));
    return ok;
}

}  // namespace

SplitPartialFile::SplitPartialFile(uint64_t size, int32_t stamp, StreamRecord* data, StreamRecord* meta)
    : PartialFileBase(size, stamp), data_(data), meta_(meta) {}

SplitPartialFile::~SplitPartialFile() { Close(); }

SplitPartialFile* SplitPartialFile::Open(const F::StackRef& stack, const char* path, uint64_t size, int32_t stamp) {
    std::string metaPath = std::string(path) + ".meta";
    Locking lock;
    lock.path = std::string(path) + ".lock";
    lock.CreateLockFile();
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        StreamRecord* data = nullptr;
        if (!F::OpenOnStack(stack, path, &data, kPartialDataOpenMode)) { RetryPause(attempt); continue; }
        bool rewrite = F::GetPathTypeOnStack(stack, metaPath.c_str()) != F::KIND_FILE;
        F::FileInfo info{};
        bool ok = F::GetOpenFileInfo(data, &info);
        if (ok && info.size != size) {
            F::PreallocateRequest request;
            request.size = size;
            F::Preallocate(data, &request);
            ok = F::SetSize(data, int64_t(size));
            // Bits saved for data of another length say nothing about this file, so the meta file
            // is to start again with no chunk present.
            rewrite = true;
        }
        StreamRecord* meta = nullptr;
        if (!ok || !F::OpenOnStack(stack, metaPath.c_str(), &meta, kMetaOpenMode)) {
            F::Close(data);
            RetryPause(attempt);
            continue;
        }
        Bitfield* empty = LocalBitfieldFactory::Instance().Create((size + kDefaultChunkSize - 1) / kDefaultChunkSize);
        F::FileInfo metaInfo{};
        if (!empty || !F::GetOpenFileInfo(meta, &metaInfo) || metaInfo.size != kMetaHeaderSize + empty->bytes)
            rewrite = true;
        bool written = true;
        if (rewrite && empty) {
            // Without the lock nothing is written; the object then reads what the file holds.
            written = !lock.handle || WriteMetaFile(meta, size, kDefaultChunkSize, stamp, empty);
            if (written && lock.handle) F::SetModificationTime(lock.handle, Velmora::Time::Now());
        }
        // The bitfield the meta file holds: a chunk size in its header is believed only when it
        // gives that many bytes, so the header alone never sizes the bitfield.
        const uint64_t heldBytes = !empty ? 0 : rewrite ? empty->bytes : metaInfo.size - kMetaHeaderSize;
        LocalBitfieldFactory::Instance().Destroy(empty);
        if (!empty || !written) {
            F::Close(meta);
            F::Close(data);
            RetryPause(attempt);
            continue;
        }
        SplitPartialFile* file = new SplitPartialFile(size, stamp, data, meta);
        file->lock_ = lock;
        uint8_t h[kMetaHeaderSize];
        if (F::ReadAt(meta, 0, h, kMetaHeaderSize) && std::memcmp(h, "PARTIAL1", 8) == 0 && Get32(h + 20) != 0 &&
            Get32(h + 20) <= 0x7fffffffu && Get64(h + 8) == size &&
            BitfieldBytes(size, int32_t(Get32(h + 20))) == heldBytes) {
            // The stored stamp replaces the caller's. A copy with an older stamp therefore opens,
            // and Matches or MatchesStamp with the wanted stamp returns false, whereas PartialFile
            // rejects such a trailer during Load.
            file->stamp_ = int32_t(Get32(h + 16));
            file->chunkSize_ = int32_t(Get32(h + 20));
        }
        file->bitfield_ = LocalBitfieldFactory::Instance().Create(file->ChunkCount());
        if (!file->bitfield_) file->bitfield_ = LocalBitfieldFactory::Instance().Create(file->ChunkCount());
        if (file->bitfield_ && file->bitfield_->bytes)
            F::ReadAt(meta, kMetaHeaderSize, file->bitfield_->data, uint32_t(file->bitfield_->bytes));
        file->complete_ = file->bitfield_ && file->AllChunksPresent();
        return file;
    }
    lock.Release();
    return nullptr;
}

bool SplitPartialFile::Read(void* buffer, uint64_t offset, uint64_t length) {
    return ReadPresent(data_, buffer, offset, length);
}

bool SplitPartialFile::WriteChunks(const void* buffer, uint64_t offset, int32_t length) {
    if (!WholeChunksFit(offset, length)) return false;
    bool ok = WriteWholeChunks(data_, buffer, offset, length);
    // The meta file is brought up to date after each call rather than at intervals, so little
    // presence is lost if the process ends.
    Flush();
    return ok;
}

bool SplitPartialFile::Write(const void* buffer, uint64_t offset, int32_t length) {
    if (length < 0 || offset + uint64_t(length) > size_) return false;
    if (!F::WriteAt(data_, int64_t(offset), buffer, uint32_t(length))) return false;
    return MarkRangePresent(offset, length);
}

bool SplitPartialFile::Flush() {
    if (!data_ || !bitfield_) return false;
    complete_ = AllChunksPresent();
    // The data is flushed before the meta file is written, so that the stored bits follow the
    // bytes they vouch for.
    bool ok = F::Flush(data_);
    if (MayWriteBitfield()) {
        ok = WriteMetaFile(meta_, size_, uint32_t(kDefaultChunkSize), stamp_, bitfield_) && ok;
        TouchLock();
    }
    return ok;
}

bool SplitPartialFile::Close() {
    // The destructor calls Close too; after an explicit Close the null data_ skips this block, and
    // the steps below find nothing left to free. Flush has to run before them because it needs
    // both the bitfield and the lock.
    if (data_) {
        Flush();
        F::Close(meta_);
        F::Close(data_);
        meta_ = data_ = nullptr;
    }
    LocalBitfieldFactory::Instance().Destroy(bitfield_);
    bitfield_ = nullptr;
    lock_.Release();
    return true;
}

bool SplitPartialFile::Matches(const char* path, uint64_t size, int32_t stamp) const {
    return stamp == stamp_ && size == size_ && PathMatches(data_, path);
}

}  // namespace Velmora::Storage
