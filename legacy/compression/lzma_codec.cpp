// The LZMA adapter: the encoder and decoder of the LZMA SDK, with their working memory from the
// codec arena, and the dispatcher's framing (filter byte, coder properties, length, raw stream).
#include <cstring>

#include "legacy/compression/codec_arena.h"
#include "legacy/compression/compression.h"
#include "legacy/compression/lzma_memory_streams.h"

extern "C" {
#include <lzma/LzmaDec.h>
#include <lzma/LzmaEnc.h>
}

namespace System_ZComp {

namespace {

// Packs a buffer into a framed LZMA stream and unpacks it again. Compression writes the frame
// header through the output stream, then lets the SDK pull input and push output through the two
// adapters, so header and data share one position and one overflow flag. Decompression needs no
// streams and hands the SDK whole buffers. Both directions reset the codec arena before the SDK
// takes its working memory from it.
void* ArenaAlloc(void*, size_t size) { return CodecArena::Allocate(1, size); }
void ArenaFree(void*, void* block) { CodecArena::Free(block); }
ISzAlloc g_arenaAllocator = {ArenaAlloc, ArenaFree};

// The SDK's C stream interfaces over the memory streams.
struct InAdapter {
    // The interface must stay the first member: the SDK passes its address back to the callback,
    // which casts that pointer to the whole adapter.
    ISeqInStream vtable;
    CInStreamMemory* stream;
};
struct OutAdapter {
    ISeqOutStream vtable;
    COutStreamMemory* stream;
};

// Reading past the end is no error; the SDK takes a count of 0 as the end of the input.
SRes ReadIn(void* p, void* buffer, size_t* size) {
    uint32_t processed = 0;
    const uint32_t want = *size > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(*size);
    static_cast<InAdapter*>(p)->stream->Read(buffer, want, &processed);
    *size = processed;
    return SZ_OK;
}

// The SDK treats a count smaller than size as a write error, so returning 0 stops the encoder once
// the output is full.
size_t WriteOut(void* p, const void* buffer, size_t size) {
    uint32_t processed = 0;
    if (size > 0xFFFFFFFFu) return 0;
    if (static_cast<OutAdapter*>(p)->stream->Write(buffer, uint32_t(size), &processed) != kStreamOk) return 0;
    return processed;
}

// The smallest dictionary the SDK's properties can carry; smaller inputs get it.
constexpr uint32_t kMinDictionary = 4096;

}  // namespace

// Doubles d once per significant bit, giving the smallest power of two above inSize, capped at 64
// MiB: 100 has 7 bits and gives 128, 128 has 8 and gives 256, and 0 gives 1.
uint32_t LzmaDictionarySize(uint64_t inSize) {
    uint32_t d = 1;
    uint64_t remaining = inSize;
    while (remaining != 0 && d <= (32u << 20)) {
        remaining >>= 1;
        d <<= 1;
    }
    return d;
}

// Returns 0 on success, 1 when the output does not fit and -1 when the SDK fails. *produced counts
// the header as well as the stream.
int LzmaCompressToMemory(const void* in, void* out, uint64_t inSize, uint64_t outCapacity, uint32_t* produced) {
    *produced = 0;
    CodecArena::Reset();
    uint32_t dictionary = LzmaDictionarySize(inSize);
    if (dictionary < kMinDictionary) dictionary = kMinDictionary;
    CLzmaEncHandle encoder = LzmaEnc_Create(&g_arenaAllocator);
    if (!encoder) return -1;
    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.algo = 2;
    props.dictSize = dictionary;
    props.fb = 64;
    if (LzmaEnc_SetProps(encoder, &props) != SZ_OK) {
        LzmaEnc_Destroy(encoder, &g_arenaAllocator, &g_arenaAllocator);
        return -1;
    }
    CInStreamMemory* input = new CInStreamMemory(in, inSize);
    COutStreamMemory* output = new COutStreamMemory(out, outCapacity);
    int result = 0;
    uint8_t coderProperties[LZMA_PROPS_SIZE];
    SizeT propertySize = sizeof coderProperties;
    if (output->WriteByte(0, 1) != kStreamOk) result = 1;
    if (result == 0 && LzmaEnc_WriteProperties(encoder, coderProperties, &propertySize) != SZ_OK) result = -1;
    if (result == 0 && output->Write(coderProperties, uint32_t(propertySize), nullptr) != kStreamOk) result = 1;
    // The length is stored low byte first: 300 becomes 2C 01 and six zero bytes.
    for (int i = 0; result == 0 && i < 8; ++i) {
        if (output->WriteByte(uint8_t(inSize >> (8 * i)), 1) != kStreamOk) result = 1;
    }
    if (result == 0) {
        InAdapter inAdapter{{ReadIn}, input};
        OutAdapter outAdapter{{WriteOut}, output};
        const SRes encoded = LzmaEnc_Encode(encoder, &outAdapter.vtable, &inAdapter.vtable, nullptr,
                                            &g_arenaAllocator, &g_arenaAllocator);
        const uint64_t position = output->Position();
        *produced = position > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(position);
        // Overflow is tested first because a refused write also makes the encoder return an error,
        // and that case must yield 1, not -1.
        if (output->Overflowed()) {
            result = 1;
        } else if (encoded != SZ_OK) {
            result = -1;
        }
    }
    input->Release();
    output->Release();
    LzmaEnc_Destroy(encoder, &g_arenaAllocator, &g_arenaAllocator);
    return result;
}

// On failure *capacity is left at inSize. A result that fills the room exactly counts as a failure
// too.
bool LzmaCompress(void* out, uint32_t* capacity, const void* in, uint32_t inSize, uint8_t) {
    uint32_t produced = 0;
    const uint32_t room = *capacity;
    *capacity = inSize;
    if (LzmaCompressToMemory(in, out, inSize, room, &produced) != 0 || produced >= room) return false;
    *capacity = produced;
    return true;
}

bool LzmaDecompress(void* out, uint32_t* capacity, const void* in, uint32_t inSize) {
    const uint8_t* bytes = static_cast<const uint8_t*>(in);
    if (inSize < kLzmaFrameHeaderSize || bytes[0] != 0) return false;
    CodecArena::Reset();
    SizeT produced = *capacity;
    SizeT consumed = inSize - kLzmaFrameHeaderSize;
    ELzmaStatus status;
    // The stored length is not consulted: the output stops at the capacity, or at an end marker.
    const SRes result = LzmaDecode(static_cast<Byte*>(out), &produced, bytes + kLzmaFrameHeaderSize, &consumed,
                                   bytes + 1, LZMA_PROPS_SIZE, LZMA_FINISH_ANY, &status, &g_arenaAllocator);
    if (result != SZ_OK) return false;
    *capacity = uint32_t(produced);
    return true;
}

}  // namespace System_ZComp
