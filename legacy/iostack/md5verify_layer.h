// The md5verify layer: in archives with MD5 pieces every file's stored bytes are followed by one
// MD5 per block of them, and a file's handler reads its stored bytes through a second stream,
// whose layer checks each block a read touches and asks the error handler to repair a block that
// fails; writes keep the table current and store it when the file closes.
#pragma once

#include <cstdint>
#include <vector>

#include "legacy/iostack/io_stream.h"

namespace System_Tarvex {

// The state of one MD5-verifying stream.
struct MD5VerifyData {
    std::vector<uint8_t> table;    // 16 bytes per block; empty until loaded (reads) or sized (writes)
    std::vector<uint8_t> scratch;  // one longest block, two when a request starts and ends inside blocks
    uint32_t blockSize = 0;
    uint64_t dataSize = 0;
    uint32_t blockCount = 0;
    uint64_t filePosition = 0;     // where the stored data starts in the container
    bool head = false;             // the current request starts inside a block
    bool tail = false;             // ... ends inside a block
    bool lastBlock = false;        // ... reaches the last, partial block
    IOStream* stream = nullptr;
    bool writeMode = false;
    uint64_t bytesWritten = 0;

    void SetDataSize(uint64_t size);
    // The block's length: the block size, or the remainder for the last block.
    uint32_t BlockLength(uint32_t block) const;
    // The longest block there is: the block size, or the data size when that is smaller.
    uint32_t ScratchBlock() const;
    // Checks length bytes of the block against its table entry, asking the error handler up to
    // three times; *repaired tells whether an attempt made the block match.
    bool ValidateBlock(const uint8_t* data, uint32_t block, uint32_t length, bool* repaired);
};

// Request kinds.
enum : uint32_t { MD5_REQUEST_WHOLE = 0, MD5_REQUEST_ONE_BLOCK = 1, MD5_REQUEST_BLOCKS = 2 };

// Wraps an opened archived file: its handler's raw reads go through a new MD5-verifying stream
// over the same container. False (nothing changed) when that stream cannot be made.
bool InsertMD5Verify(IOStream* stream, uint32_t pieceSize, uint32_t openFlags);
// Opens the MD5-verifying stream of `wrapped` (mask LAYER_MD5VERIFY).
bool OpenMD5VerifyStream(IOStream* wrapped, uint32_t pieceSize, uint32_t openFlags, IOStreamRef* out);
// The data of an MD5-verifying stream; null for any other.
MD5VerifyData* GetMD5VerifyData(const IOStreamRef& stream);
// Stores the base position into the stream's MD5VerifyData (nothing without one).
void SetMD5VerifyBasePosition(const IOStreamRef& stream, uint64_t position);

}  // namespace System_Tarvex
