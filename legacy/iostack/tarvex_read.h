// The tarvex_read layer, through which a file stored inside an archive is read, and the handlers
// that do its byte work: the plain handler for files stored as one run of bytes, and the sector
// handler for files stored in compressed (and perhaps encrypted) sectors behind a sector offset
// table and an optional checksum table.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

#include "legacy/iostack/io_stream.h"

namespace System_Tarvex {

// A file's byte work: reads and writes of its stored bytes in the raw stream (the archive's
// container) at the base offset, the file's position there.
class IOHandler {
public:
    IOHandler(IOStream* stream, IOStreamRef raw, uint64_t baseOffset);
    virtual ~IOHandler() = default;
    IOHandler(const IOHandler&) = delete;
    IOHandler& operator=(const IOHandler&) = delete;

    virtual bool ReadData(void* buffer, uint64_t offset, uint32_t* count);
    virtual bool InitializeAndRead(void* buffer, uint64_t offset, uint32_t* count) {
        return ReadData(buffer, offset, count);
    }
    virtual bool GetPhysicalAddressSpan(uint64_t* offset, uint32_t* count, bool streaming);
    virtual bool WriteData(const void* buffer, uint64_t offset, uint32_t count);
    virtual bool Flush() { return true; }
    virtual uint32_t ClampReadCount(uint32_t count, uint64_t offset);
    virtual void UpdateFilePosition() { baseOffset_ = stream_->entry.position; }
    virtual bool Grow() { return true; }
    virtual void SetWriteLimit(uint64_t) {}
    // Before the first write: place the file's bytes `bytes` behind the start of its region, which
    // the caller fills (a patch file's header); false for a handler that cannot.
    virtual bool ReserveHead(uint32_t) { return false; }
    // The raw bytes at base offset + offset, exactly count of them.
    virtual bool PerformRead(void* buffer, uint64_t offset, uint32_t count);

    IOStream* Stream() const { return stream_; }
    const IOStreamRef& Raw() const { return raw_; }
    uint64_t BaseOffset() const { return baseOffset_; }
    // Points the handler's raw reads at another stream (the MD5-verifying stream of the file).
    void SetRaw(IOStreamRef raw) { raw_ = std::move(raw); }

protected:
    static uint32_t Clamp(uint32_t count, uint64_t size, uint64_t offset);
    IOStream* stream_;
    IOStreamRef raw_;
    uint64_t baseOffset_;
};

// A file stored as it is: reads are raw reads, retried through the error handler; no writes.
class TarvexReadHandler : public IOHandler {
public:
    using IOHandler::IOHandler;
    bool ReadData(void* buffer, uint64_t offset, uint32_t* count) override;
    bool WriteData(const void*, uint64_t, uint32_t) override { return false; }
    uint32_t ClampReadCount(uint32_t count, uint64_t offset) override;
    bool PerformRead(void* buffer, uint64_t offset, uint32_t count) override;
};

// A file stored in sectors. The tables load on the first read (or physical-span query); partial
// sectors go through a one-sector cache.
class SectorReadHandler : public TarvexReadHandler {
public:
    SectorReadHandler(IOStream* stream, IOStreamRef raw, uint64_t baseOffset, uint32_t sectorSize);
    ~SectorReadHandler() override;
    bool ReadData(void* buffer, uint64_t offset, uint32_t* count) override;
    bool InitializeAndRead(void* buffer, uint64_t offset, uint32_t* count) override;
    bool GetPhysicalAddressSpan(uint64_t* offset, uint32_t* count, bool streaming) override;
    uint32_t ClampReadCount(uint32_t count, uint64_t offset) override;

    // Loads the sector table and the checksum table once; streaming asks first whether their
    // bytes are present.
    bool Initialize(bool streaming);
    uint32_t SectorCount() const { return sectorCount_; }
    uint32_t FileKey() const { return fileKey_; }
    bool HasChecksums() const { return !checksums_.empty(); }
    const std::vector<uint32_t>& SectorOffsets() const { return offsets_; }

private:
    bool InitializeSectorTable(bool streaming);
    bool InitializeChecksumTable();
    uint32_t LogicalSize(uint32_t sector) const;
    // Decodes the whole sectors of [offset, offset + count) (offset on a sector boundary, the end
    // on one or at the end of the file) into destination.
    bool ReadAndDecompressData(uint8_t* destination, uint64_t offset, uint32_t count);
    bool Transform(uint32_t sector, uint8_t* stored, uint32_t storedSize, uint8_t* out, uint32_t logical);
    bool LoadCache(uint32_t sector);
    bool ReadPartial(uint8_t* buffer, uint64_t offset, uint32_t count);
    bool ReadSectors(void* buffer, uint64_t offset, uint32_t count);
    void DescribeEntry(char* out, size_t size) const;

    uint32_t sectorSize_;
    uint32_t fileKey_ = 0;
    bool encrypted_ = false;
    bool implode_ = false;       // sectors in the DCL form (compression other than 0x200)
    bool tablesReady_ = false;
    uint32_t sectorCount_ = 0;
    std::vector<uint32_t> offsets_;
    std::vector<uint32_t> checksums_;
    std::vector<uint8_t> cache_;
    int64_t cachedSector_ = -1;
    std::vector<uint8_t> raw_bytes_;
    CRITICAL_SECTION initLock_;
};

// The file key of a stored file: the type-3 name hash of its base name, adjusted by position and
// size with flag 0x20000.
uint32_t ComputeFileKey(const char* name, uint64_t position, uint64_t fileSize, uint32_t flags);

// The error handler of a file opened from an archive: the standalone handler with open flag
// 0x800, the repair-on-demand handler in archives with MD5 pieces unless repairs are off, else
// the plain handler.
Velmora::Tarvex::TvxErrorHandler* CreateErrorHandler(const IOStream* stream, uint32_t openFlags);

// Opens a file stored in an archive (the archive record the entry belongs to, the handle through
// which it was found, its block entry and index) with the open flags of the file level.
bool OpenArchivedFile(const char* name, System_ZFile::ArchiveRecord* archive, uint64_t ownerHandle,
                      const System_ZFile::BlockEntry& entry, uint32_t blockIndex, uint32_t flags, IOStreamRef* out);

// The checksum of a stored sector: Adler-32 from 0, with 0 kept as all ones so that 0 can mean
// "no checksum".
uint32_t SectorChecksum(const uint8_t* data, uint32_t size);

// The largest raw span one container read of the sector handler takes.
constexpr uint32_t kSectorReadChunk = 0x100000;

}  // namespace System_Tarvex
