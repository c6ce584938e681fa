// The writing handlers of files inside an archive opened for writing, and the creation of a new
// archived file's stream. Writes are sequential and are never encrypted.
#pragma once

#include <cstdint>
#include <vector>

#include "legacy/iostack/tarvex_read.h"

namespace System_Tarvex {

// A file stored as it is: the first write takes its region from the space allocator (from a free
// region when one fits); flushing fits the region to the bytes written.
class TarvexReadWriteHandler : public TarvexReadHandler {
public:
    using TarvexReadHandler::TarvexReadHandler;
    bool WriteData(const void* buffer, uint64_t offset, uint32_t count) override;
    bool Flush() override;
    void SetWriteLimit(uint64_t limit) override { writeLimit_ = limit; }

protected:
    void StoreEntry();
    uint64_t written_ = 0;
    uint64_t regionSize_ = 0;
    bool placed_ = false;
    uint64_t writeLimit_ = 0;
};

// A file stored in sectors, appended at the archive's end of data. The writer holds the archive's
// space lock from its first write until the file is finished, so one file at a time is appended.
// A file of fewer than two sectors is stored as a single unit without a sector table.
class SectorReadWriteHandler : public SectorReadHandler {
public:
    SectorReadWriteHandler(IOStream* stream, IOStreamRef raw, uint64_t baseOffset, uint32_t sectorSize);
    ~SectorReadWriteHandler() override;
    bool WriteData(const void* buffer, uint64_t offset, uint32_t count) override;
    bool Flush() override;
    bool Grow() override { return !begun_; }
    void SetWriteLimit(uint64_t limit) override { writeLimit_ = limit; }
    // The region then starts `bytes` before the file position, and its MD5 pieces are left to
    // the caller, who writes them over the whole region once the head is in place.
    bool ReserveHead(uint32_t bytes) override;

protected:
    // Places the file at the end of data and enters the space lock; false while another file of
    // the archive is being appended on this thread (the lock lets the thread in again, and both
    // files would start at the same position).
    bool Begin();
    // Compresses the sectors in pending_ (the last, partial one only when final) and writes them
    // behind the previous ones.
    bool EmitSectors(bool final);
    bool Finish();
    bool RawWrite(uint64_t offset, const void* data, uint32_t size);
    void StoreEntry();

    uint32_t writeSectorSize_;
    uint64_t written_ = 0;
    uint64_t storedEnd_ = 0;
    uint32_t count_ = 0;
    uint32_t nextSector_ = 0;
    bool begun_ = false;
    bool finished_ = false;
    bool single_ = false;
    bool ok_ = true;
    uint64_t writeLimit_ = 0;
    uint32_t head_ = 0;
    std::vector<uint8_t> pending_;
    std::vector<uint32_t> table_;
    std::vector<uint32_t> sums_;
};

// The in-place rewrite of a stored file: one write at offset 0 of at most the file's size, which
// becomes its new size, in the file's own region (a file without one gets a region first).
class TarvexInPlaceReadWriteHandler : public TarvexReadWriteHandler {
public:
    using TarvexReadWriteHandler::TarvexReadWriteHandler;
    bool WriteData(const void* buffer, uint64_t offset, uint32_t count) override;
    bool Flush() override { return true; }

private:
    bool done_ = false;
};

// The in-place rewrite of a sectored file: every sector compressed anew behind a new sector
// table inside the file's existing stored region; fails when the new bytes do not fit it.
class SectorInPlaceReadWriteHandler : public SectorReadWriteHandler {
public:
    using SectorReadWriteHandler::SectorReadWriteHandler;
    ~SectorInPlaceReadWriteHandler() override { finished_ = true; }  // no append is open
    bool WriteData(const void* buffer, uint64_t offset, uint32_t count) override;
    bool Flush() override { return ok_; }
};

// With MD5 pieces (a piece size above 0), a region's stored bytes are followed by one MD5 per
// piece of them: reads the stored bytes back at base in the raw stream and writes the MD5s
// behind them.
bool AppendMD5Pieces(const IOStreamRef& raw, uint64_t base, uint64_t storedSize, uint32_t pieceSize);

// The writing handler for a file opened for writing in an archive opened for writing.
IOHandler* CreateWriteHandler(IOStream* stream, IOStreamRef raw, bool sectored, bool inPlace);

// One sector (or a single unit) through the archive's compression methods (zlib when it has
// none) into out, which has room for size + 64 bytes; its stored size, and whether it needs a
// checksum.
bool CompressSector(const System_ZFile::ArchiveRecord* archive, const uint8_t* data, uint32_t size, uint8_t* out,
                    uint32_t* storedSize, bool* needsChecksum);

// Opens the stream of a new file of the archive (its block entry and index already in the
// tables) for writing; with checksums when the archive keeps CRC32 or MD5 attributes.
bool CreateArchivedFile(const char* name, System_ZFile::ArchiveRecord* archive, const System_ZFile::BlockEntry& entry,
                        uint32_t blockIndex, uint32_t flags, IOStreamRef* out);

}  // namespace System_Tarvex
