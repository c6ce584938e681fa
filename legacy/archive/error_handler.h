// The error handler a file's data failures go to: every Handle operation returns true when the
// failure is handled and false when it stands. The base handles nothing: it records error 104
// ("'<operation>' error handler disabled for '<stream>'.") and answers false. The repairing
// handlers derive from it.
#pragma once

#include <cstdint>
#include <vector>

namespace System_Tarvex {
struct IOStream;
}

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

// "<invalid handle>" for none; "%s # %s" (archive name, file name) for a stream of an archive;
// else the file name. Writes at most size bytes with the terminator.
void DescribeStream(const System_Tarvex::IOStream* stream, char* out, uint32_t size);

}  // namespace Velmora::Tarvex
