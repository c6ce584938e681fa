// The error handler a file's data failures go to: every Handle operation returns true when the
// failure is handled and false when it stands. The base handles nothing: it records error 104
// ("'<operation>' error handler disabled for '<stream>'.") and answers false. The repairing
// handlers derive from it.
#pragma once

#include <cstdint>
#include <vector>

#include "legacy/iostack/io_stream.h"

namespace Velmora::Tarvex {

constexpr uint32_t kErrorHandlerDisabled = 104;

class TvxErrorHandler {
public:
    virtual ~TvxErrorHandler() = default;
    virtual bool HandleInitSectorTableError(System_Tarvex::IOStream* stream, void* buffer, uint64_t offset,
                                            uint32_t length);
    virtual bool HandleReadChecksumError(System_Tarvex::IOStream* stream);
    virtual bool HandleSectorError(uint32_t sectorIndex);
    virtual bool HandleReadTVXFileError(System_Tarvex::IOStream* stream, void* buffer, uint64_t offset,
                                        uint32_t length);
    virtual bool HandleWriteFileError(System_Tarvex::IOStream* stream, const void* buffer, uint64_t position);
    virtual bool HandleMD5BlockError(System_Tarvex::IOStream* stream, const void* data, uint64_t dataSize,
                                     uint32_t blockIndex, uint32_t blockSize, uint32_t length,
                                     const uint8_t* md5TableEntry);
    virtual bool HandleNonStreamableFileError(System_Tarvex::IOStream* stream, void* buffer, uint64_t offset,
                                              uint32_t length);
    virtual bool GetRecordedSectors(std::vector<uint32_t>* out);
};

// Repairs on demand: tells the storage that the bad bytes are to be fetched again and rereads
// them, or removes a bad file from a writable cache archive and reads it from the next archive
// that has it. Every step writes a line to the repair log.
class TvxRepairOnDemandErrorHandler : public TvxErrorHandler {
public:
    bool HandleInitSectorTableError(System_Tarvex::IOStream* stream, void* buffer, uint64_t offset,
                                    uint32_t length) override;
    bool HandleMD5BlockError(System_Tarvex::IOStream* stream, const void* data, uint64_t dataSize, uint32_t blockIndex,
                             uint32_t blockSize, uint32_t length, const uint8_t* md5TableEntry) override;
    bool HandleNonStreamableFileError(System_Tarvex::IOStream* stream, void* buffer, uint64_t offset,
                                      uint32_t length) override;

    // The header search's repairs: of the region in which no header was found, and of a version 3
    // header that failed its MD5 (length bytes reread at offset; the first 208 go to header).
    static bool HandleTVXHeaderError(const System_Tarvex::IOStreamRef& container, uint32_t length, uint64_t offset);
    static bool HandleTVXHeaderV3Error(const System_Tarvex::IOStreamRef& container, uint8_t* header, uint64_t offset,
                                       uint32_t length);
    // The table reader's repair: length bytes reread at offset into buffer must have the MD5.
    static bool HandleLoadAndVerify(const System_Tarvex::IOStreamRef& container, void* buffer, uint64_t offset,
                                    uint32_t length, const uint8_t expectedMd5[16]);
};

// For a caller that collects the bad sectors itself: every sector error is accepted and recorded.
class TvxStandaloneRepairErrorHandler : public TvxErrorHandler {
public:
    bool HandleSectorError(uint32_t sectorIndex) override;
    bool GetRecordedSectors(std::vector<uint32_t>* out) override;

private:
    std::vector<uint32_t> sectors_;
};

// The repair routines of the repair-on-demand handler.
bool MarkOffsetRemote(System_Tarvex::IOStream* stream, uint32_t length, uint64_t offset);
bool MarkFileRangeRemote(System_Tarvex::IOStream* stream, uint64_t offset, uint32_t length);
bool RepairFile(System_Tarvex::IOStream* stream, void* buffer, uint64_t offset, uint32_t length);
bool RepairCacheFile(System_Tarvex::IOStream* stream, void* buffer, uint64_t offset, uint32_t length);
bool RepairChunk(const System_Tarvex::IOStreamRef& file, uint32_t length, uint64_t offset);
bool RepairChunkIfWritable(const System_Tarvex::IOStreamRef& file, uint32_t length, uint64_t offset);
// True unless the OS file is streamed with a backing store (never, while streaming is off).
bool IsStorageReadOnly(const Velmora::File::StreamRecord* file);

// The repair log's name, below the program folder.
constexpr const char* kRepairLogName = "Logs/repair-on-demand.log";

// "<invalid handle>" for none; "%s # %s" (archive name, file name) for a stream of an archive;
// else the file name. Writes at most size bytes with the terminator.
void DescribeStream(const System_Tarvex::IOStream* stream, char* out, uint32_t size);

}  // namespace Velmora::Tarvex
