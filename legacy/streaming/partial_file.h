// Partial files: the local copy of a remote file, filled chunk by chunk while it is read. Which
// chunks are present is kept in a bitfield stored with the data, so that a later run continues
// where the last one stopped. Two on-disk forms:
//   PartialFile       one file: data, bitfield, 24-byte trailer {"ptv3", 3, stamp, size, chunk}
//   SplitPartialFile  the data alone, and "<path>.meta" = {"PARTIAL1", size, stamp, 16384, bits}
// Both are guarded by "<path>.lock", held open with no sharing by the one process that may write
// the bitfield; its last-write time is the holder's heartbeat. Without the lock a partial file
// reads and records presence in memory only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/file.h"
#include "foundation/preallocate.h"

namespace Velmora::Storage {

constexpr int32_t kDefaultChunkSize = 16384;
constexpr uint32_t kTrailerSize = 24;
constexpr uint32_t kMetaHeaderSize = 24;
constexpr uint32_t kTrailerVersion = 3;
// The data file's OpenMode: read, write, share read and write, open or create, fast and
// zero-writing preallocation allowed.
constexpr uint32_t kPartialDataOpenMode = 0x620f;
constexpr uint32_t kMetaOpenMode = 0x20f;
// Open's attempts and the sleeps between them (ms); after the last failed attempt, 1 ms.
constexpr int kOpenAttempts = 11;
constexpr uint32_t kOpenRetrySleepsMs[kOpenAttempts] = {100, 500, 1000, 2000, 3000, 5000,
                                                         7000, 10000, 12000, 15000, 1};
// Whole-chunk writes of the single-file form write the bitfield at most this often, plus the
// offset's low twelve bits as milliseconds so that files being filled together spread their writes.
constexpr uint64_t kBitfieldWriteIntervalMs = 28000;
// A lock file whose heartbeat is older than this counts as abandoned by a holder that died.
constexpr int64_t kLockStaleAgeMs = 10 * 60 * 1000;
// Writes of failures that end Open's attempts at once (disk full, the header not written).
constexpr uint32_t kCategoryStorageWrite = 22;

struct Bitfield {
    uint8_t* data;  // chunk i present: bit (i mod 8) of byte i / 8
    uint64_t bits;
    uint64_t bytes;
};

class IBitfieldFactory {
public:
    virtual ~IBitfieldFactory() = default;
    virtual Bitfield* Pass(Bitfield* bitfield) { return bitfield; }
    // Zero-filled: no chunk present. Null when memory is out.
    virtual Bitfield* Create(uint64_t bits) = 0;
    virtual void Destroy(Bitfield* bitfield) = 0;
};

class LocalBitfieldFactory : public IBitfieldFactory {
public:
    Bitfield* Create(uint64_t bits) override;
    void Destroy(Bitfield* bitfield) override;
    static LocalBitfieldFactory& Instance();
};

// A range of a source, in bytes and in whole chunks.
struct ChunkRange {
    uint64_t offset;
    uint64_t length;
    uint32_t count;
};

// Where a storage unit's bytes come from.
class StorageSource {
public:
    explicit StorageSource(uint8_t kind) : kind_(kind) {}
    virtual ~StorageSource() = default;
    virtual bool Read(void* buffer, uint64_t offset, uint64_t length) = 0;
    virtual bool TrimPresentFront(ChunkRange& range) = 0;
    virtual bool MeasureMissingRun(ChunkRange& range) = 0;
    virtual bool AlignRange(ChunkRange& range) = 0;
    uint8_t Kind() const { return kind_; }

private:
    uint8_t kind_;  // 0 HTTP, 3 partial file, 4 cache
};

class BackingStore : public StorageSource {
public:
    using StorageSource::StorageSource;
};

// The byte intervals written so far into chunks that are not complete yet. A chunk completes
// only when its intervals cover it: the same bytes written twice count once.
class PartialChunkMap {
public:
    PartialChunkMap(uint64_t size, int32_t chunkSize, std::string lockPath);
    // Moves entries that remain into the process-wide table under the lock path.
    ~PartialChunkMap();
    // Records [begin, end) of the chunk (offsets inside the chunk); true when it completed.
    bool Record(int32_t chunk, uint32_t begin, uint32_t end);
    void Forget(int32_t chunk) { intervals_.erase(chunk); }
    size_t PendingChunks() const { return intervals_.size(); }
    uint32_t ExpectedSize(int32_t chunk) const;

private:
    uint32_t lastChunkSize_;
    int32_t chunkSize_;
    int64_t chunkCount_;
    std::map<int32_t, std::vector<std::pair<uint32_t, uint32_t>>> intervals_;
    std::string key_;
};
// Empties the process-wide table of partial-chunk intervals (storage shutdown).
void ClearPartialChunkTable();

class PartialFileBase : public BackingStore {
public:
    using StreamRecord = Velmora::File::StreamRecord;
    struct Locking {
        StreamRecord* handle = nullptr;
        std::string path;
        // Takes the lock: the file opened anew, read/write, no sharing.
        bool CreateLockFile();
        // Closes the handle and deletes the lock file.
        void Release();
    };

    PartialFileBase(uint64_t size, int32_t stamp);
    ~PartialFileBase() override;

    bool TrimPresentFront(ChunkRange& range) override;
    bool MeasureMissingRun(ChunkRange& range) override;
    bool AlignRange(ChunkRange& range) override;
    int32_t GetChunkSize() const { return chunkSize_; }
    uint64_t GetPresentBytes() const;
    virtual bool WriteChunks(const void* buffer, uint64_t offset, int32_t length) = 0;
    virtual bool Flush() = 0;
    virtual bool Close() = 0;
    virtual bool Write(const void* buffer, uint64_t offset, int32_t length) = 0;
    bool MarkRangePresent(uint64_t offset, int32_t length);
    bool IsRangePresent(uint64_t offset, uint64_t length) const;
    uint64_t CountPresentBytes(uint64_t offset, uint64_t length) const;
    bool InvalidateRange(uint64_t offset, uint64_t length);
    bool IsFullyPresent() const { return complete_; }
    bool IsReadOnly() const { return lock_.handle == nullptr; }
    bool FindMissingRun(uint64_t offset, uint64_t length, ChunkRange& run) const;
    virtual bool Matches(const char* path, uint64_t size, int32_t stamp) const = 0;
    bool MatchesStamp(int32_t stamp) const { return stamp == stamp_; }
    virtual void MarkDirty(int32_t first, int32_t last);

    uint64_t Size() const { return size_; }
    int32_t Stamp() const { return stamp_; }
    const Bitfield* Bits() const { return bitfield_; }
    bool ChunkPresent(uint64_t chunk) const;

protected:
    uint64_t ChunkCount() const;
    void SetBit(uint64_t chunk);
    bool AllChunksPresent() const;
    bool RecordChunkBytes(int32_t chunk, uint32_t begin, uint32_t end);
    // When the lock is not held: takes it over when its heartbeat is stale. False: the caller
    // skips its write (and reports success).
    bool MayWriteBitfield();
    void TouchLock();
    bool PathMatches(const StreamRecord* data, const char* path) const;
    // Read: within the size and present (or the file complete), then from the data file.
    bool ReadPresent(StreamRecord* data, void* buffer, uint64_t offset, uint64_t length) const;
    // WriteChunks' checks: a chunk-aligned offset, whole chunks or up to the end, within the size.
    bool WholeChunksFit(uint64_t offset, int32_t length) const;
    // Writes the data; only when that succeeds sets the chunks' bits and marks them dirty.
    bool WriteWholeChunks(StreamRecord* data, const void* buffer, uint64_t offset, int32_t length);

    uint64_t size_;
    int32_t chunkSize_;
    int32_t stamp_;
    Bitfield* bitfield_ = nullptr;
    bool complete_ = false;
    Locking lock_;
    PartialChunkMap* chunkMap_ = nullptr;
};

class PartialFile : public PartialFileBase {
public:
    static PartialFile* Open(const Velmora::File::StackRef& stack, const char* path, uint64_t size,
                             int32_t stamp);
    ~PartialFile() override;

    bool Read(void* buffer, uint64_t offset, uint64_t length) override;
    bool WriteChunks(const void* buffer, uint64_t offset, int32_t length) override;
    bool Flush() override;
    bool Close() override;
    bool Write(const void* buffer, uint64_t offset, int32_t length) override;
    bool Matches(const char* path, uint64_t size, int32_t stamp) const override;
    void MarkDirty(int32_t first, int32_t last) override;

private:
    PartialFile(uint64_t size, int32_t stamp, StreamRecord* data);
    bool Load();
    bool ReadTrailer(uint64_t length);
    bool RebuildHeader();
    bool WriteBitfieldRange(int32_t first, int32_t last);

    StreamRecord* data_;
    Velmora::File::PreallocateRequest prealloc_;
    int32_t dirtyFirst_ = -1;
    int32_t dirtyLast_ = -1;
    uint64_t lastBitfieldWriteMs_;
    uint8_t loadedDigest_[16] = {};
    bool loaded_ = false;
    bool open_ = false;
    bool completeAtLoad_ = false;
};

class SplitPartialFile : public PartialFileBase {
public:
    static SplitPartialFile* Open(const Velmora::File::StackRef& stack, const char* path, uint64_t size,
                                  int32_t stamp);
    ~SplitPartialFile() override;

    bool Read(void* buffer, uint64_t offset, uint64_t length) override;
    bool WriteChunks(const void* buffer, uint64_t offset, int32_t length) override;
    bool Flush() override;
    bool Close() override;
    bool Write(const void* buffer, uint64_t offset, int32_t length) override;
    bool Matches(const char* path, uint64_t size, int32_t stamp) const override;

private:
    SplitPartialFile(uint64_t size, int32_t stamp, StreamRecord* data, StreamRecord* meta);
    StreamRecord* data_;
    StreamRecord* meta_;
};

}  // namespace Velmora::Storage
