// Binary patches: "ZBSDIFF1" patches (control triplets, a diff stream added byte-wise to the old
// file, an extra stream copied as is, each a zlib stream) applied from an old file to a new one.
// Old file, patch and new file each sit behind a query handler, so any of them may be a file or
// memory. Messages go to the channel "ClientUpdate".
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/ref_counted.h"
#include "qdl_vesp/include/game/vesp/key.h"
#include "qdl_vesp/include/game/vesp/query_handler.h"

namespace vesp {

constexpr uint64_t kBsPatchHeaderSize = 32;
constexpr uint64_t kBsPatchChunkSize = 16384;      // the update's chunk
constexpr uint64_t kBsPatchReadAheadSize = 16384;  // the update's old-file window
constexpr uint64_t kBsPatchAnyNewSize = ~0ull;

// A bsdiff header or triplet value: 8 bytes little-endian, bit 63 the sign, bits 0..62 the
// magnitude.
int64_t BsPatchReadOffset(const uint8_t bytes[8]);
void BsPatchWriteOffset(int64_t value, uint8_t bytes[8]);

// The read side of the old file or the patch.
class BsPatchInputFile {
public:
    BsPatchInputFile(IQueryHandler* handler, const Key& key) : m_handler(handler), m_key(key) {}
    // One query of the given kind (read 4, or read with total size 12) into destination.
    QueryResult Read(uint8_t* destination, uint64_t offset, uint64_t size, uint32_t kind) const;

private:
    Velmora::Lock::RefPtr<IQueryHandler> m_handler;
    Key m_key;
};

// The new file: opened with its total size, written in rising offsets through a buffer.
class BsPatchOutputFile {
public:
    BsPatchOutputFile(IQueryHandler* handler, const Key& key) : m_handler(handler), m_key(key) {}
    // bufferSize 0 writes through.
    ResultCode Open(uint64_t totalSize, uint64_t bufferSize);
    ResultCode Write(const uint8_t* data, uint64_t length);
    ResultCode Flush();
    // A write the handler reports short is E_IO_ERROR.
    ResultCode WriteAt(const uint8_t* data, uint64_t offset, uint64_t length);

    uint64_t GetPosition() const { return m_position; }

private:
    Velmora::Lock::RefPtr<IQueryHandler> m_handler;
    Key m_key;
    uint64_t m_totalSize = 0;
    uint64_t m_position = 0;
    uint64_t m_bufferCapacity = 0;
    uint64_t m_bufferOffset = 0;
    std::unique_ptr<uint8_t[]> m_buffer;
};

struct BsPatchResult {
    ResultCode status = E_SUCCESS;
    uint64_t reserved[2] = {};
};

// Applies the patch to old into output. The header's lengths must fit the patch; old bytes
// outside the old file count as 0, so the new file's digest decides whether such a patch was
// right. With expectedNewSize, a patch that announces another new size is refused before the
// output is opened.
BsPatchResult BsPatch(const BsPatchInputFile& old, const BsPatchInputFile& patch, BsPatchOutputFile& output,
                      uint64_t chunkSize, uint64_t readAheadSize, uint64_t expectedNewSize = kBsPatchAnyNewSize);

}  // namespace vesp
