// The metadata and delta layers: a patch file's stored data is a 28-byte patch file header and
// a patch against the file of the same name in an archive further down the search order. The
// metadata layer reads the header on first use and moves the stream onto the delta layer, which
// finds the chain of sources and serves reads from the patched result.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/md5.h"
#include "legacy/iostack/io_stream.h"

struct HZFILERecord;

namespace System_Tarvex {

constexpr uint32_t kPatchFileHeaderSize = 28;
constexpr uint32_t kPatchFileHeaderFlags = 0x80000000u;
constexpr uint32_t kMetadataReadSize = 256;
// The largest patched result kept in memory: results are read whole into one buffer.
constexpr uint64_t kMaxPatchedSize = 0xFFFFFFFFull;

// The state of one patch stream.
struct DeltaData {
    uint32_t deltaSize = 0;
    uint64_t targetSize = 0;
    bool lastWriteSucceeded = false;
    std::vector<uint8_t> applied;  // the whole result, kept for partial reads
    bool hasApplied = false;
    IOStream* stream = nullptr;
    HZFILERecord* source = nullptr;
    uint64_t patchPosition = 0;
    uint8_t sourceMd5[16] = {};
    uint8_t targetMd5[16] = {};
    uint8_t deltaMd5[16] = {};
    bool raw = false;              // the archive reads patch files as their patch data
    // A good copy of the whole result, opened by a repair of the patch data: later reads use it.
    HZFILERecord* replacement = nullptr;

    // Writing: the chunks of the first write, where the header goes and the written bytes' MD5.
    bool writing = false;
    bool chunksRead = false;
    bool placed = false;
    uint32_t patchSourceSize = 0;
    uint32_t patchTargetSize = 0;
    Velmora::Hash::MD5Context writtenMd5;
};

// Reads the patch file header and moves the stream onto the delta stack; true at once for a
// stream already moved.
bool ReadAndInitializeMetadata(IOStream* stream);
// The patch stream's DeltaData; null for any other stream.
inline DeltaData* GetDeltaData(const IOStream* stream) {
    return stream ? static_cast<DeltaData*>(stream->deltaState) : nullptr;
}

}  // namespace System_Tarvex
