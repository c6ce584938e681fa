/*
 * Decodes a zlib or LZ4 stream piece by piece, and keeps zlib's larger buffers in fixed memory.
 * Process sets up the codec on first use and hands the buffers to Run, which makes one codec call;
 * without an output buffer it decodes into scratch memory and throws the bytes away. m_initialised
 * ties the steps together: Init sets it, End clears it, and a later Process call then starts a
 * fresh stream. The zlib callbacks share two slot areas between decoders and turn to the block
 * allocator when no slot fits or is free.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "qdl_base/source/base/block_alloc.h"
#include "qdl_vesp/include/tools/vesp/bit_array.h"
#include "qdl_vesp/source/game/encoding/decoder_stages.h"

namespace vesp {

namespace {

constexpr uint32_t kDiscardPass = 4096;

// A fixed area of equal slots, each bit of the bitmap (first slot in the top bit) set while its
// slot is in use.
template <uint32_t SlotSize, uint32_t Slots>
struct SlotArea {
    alignas(16) uint8_t memory[SlotSize * Slots];
    // One byte holds eight flags, so Slots can be at most 8 unless this array grows.
    uint8_t bitmap[1] = {};
    std::mutex mutex;

    void* Take() {
        std::lock_guard<std::mutex> lock(mutex);
        const uint64_t slot = BitArray::FindBit(bitmap, 0, Slots, false);
        if (slot == Slots) return nullptr;
        BitArray::SetBit(bitmap, slot, true);
        return memory + slot * SlotSize;
    }
    bool Give(void* pointer) {
        uint8_t* p = static_cast<uint8_t*>(pointer);
        // False tells DecoderZFree that the pointer came from elsewhere, so it tries the next
        // owner. The bounds never change, so the test needs no lock.
        if (p < memory || p >= memory + sizeof memory) return false;
        std::lock_guard<std::mutex> lock(mutex);
        // The division finds the slot: offset 65536 in an area of 32768-byte slots is slot 2.
        BitArray::SetBit(bitmap, (p - memory) / SlotSize, false);
        return true;
    }
    uint32_t InUse() {
        std::lock_guard<std::mutex> lock(mutex);
        uint32_t n = 0;
        for (uint32_t i = 0; i < Slots; ++i) n += BitArray::GetBit(bitmap, i);
        return n;
    }
};

// Init asks for a 15-bit window, and 1 << 15 is 32768 bytes, the size of these slots.
SlotArea<32768, 4> g_windows;
SlotArea<65536, 2> g_large;

}  // namespace

void* DecoderZAlloc(void* /*opaque*/, unsigned items, unsigned size) {
    // Widened before the multiplication, so the product of two 32-bit numbers cannot wrap.
    const uint64_t bytes = uint64_t(items) * size;
    void* slot = nullptr;
    if (bytes == 32768) slot = g_windows.Take();
    if (bytes == 65536) slot = g_large.Take();
    if (slot) return slot;
    return bytes > 0xFFFFFFFFu ? nullptr : qdl::AllocateBlock(static_cast<size_t>(bytes));
}

void DecoderZFree(void* /*opaque*/, void* pointer) {
    if (!pointer || g_windows.Give(pointer) || g_large.Give(pointer)) return;
    qdl::FreeBlock(pointer);
}

uint32_t ZlibSlotsInUse(uint32_t slotSize) {
    if (slotSize == 32768) return g_windows.InUse();
    if (slotSize == 65536) return g_large.InUse();
    return 0;
}

FreeList<DecoderZ>& DecoderZ::Pool() {
    static FreeList<DecoderZ> pool;
    return pool;
}

void DecoderZ::Release() { Pool().Free(this); }

void DecoderZ::Init() {
    if (m_mode == DECOMPRESS_ZLIB) {
        std::memset(&m_stream, 0, sizeof m_stream);
        m_stream.zalloc = &DecoderZAlloc;
        m_stream.zfree = &DecoderZFree;
        m_stream.opaque = nullptr;
        // The callbacks must be in place before this call, since zlib allocates its state through
        // them.
        m_initialised = inflateInit2(&m_stream, 15) == Z_OK;
        // Turns off the comparison of the stream's check value. It works on the state that
        // inflateInit2 made, so it has to follow it.
        if (m_initialised && m_skipStreamCheck) inflateValidate(&m_stream, 0);
    } else if (m_mode == DECOMPRESS_LZ4) {
        m_lz4 = new (std::nothrow) LZ4Decode;
        m_initialised = m_lz4 != nullptr;
    }
}

void DecoderZ::End() {
    if (!m_initialised) return;
    if (m_mode == DECOMPRESS_ZLIB) inflateEnd(&m_stream);
    delete m_lz4;
    m_lz4 = nullptr;
    m_initialised = false;
}

void DecoderZ::Reset() {
    if (!m_initialised) return;
    if (m_mode == DECOMPRESS_ZLIB) {
        // Keeps the zlib state and its memory for the next stream, while the LZ4 decoder below is
        // replaced by a new one.
        inflateReset(&m_stream);
    } else {
        delete m_lz4;
        m_lz4 = new (std::nothrow) LZ4Decode;
        m_initialised = m_lz4 != nullptr;
    }
}

ResultCode DecoderZ::Run(const uint8_t* input, uint32_t* inputSize, uint8_t* output, uint32_t* outputSize,
                         bool final, bool discarding) {
    if (m_mode == DECOMPRESS_LZ4) return m_lz4->Process(input, inputSize, output, outputSize, final);
    m_stream.next_in = const_cast<Bytef*>(input);
    m_stream.avail_in = *inputSize;
    m_stream.next_out = output;
    m_stream.avail_out = *outputSize;
    const int z = inflate(&m_stream, final ? Z_FINISH : Z_NO_FLUSH);
    // From here the two sizes change meaning, from what was offered to what was used.
    const uint32_t leftIn = m_stream.avail_in;
    const uint32_t leftOut = m_stream.avail_out;
    *inputSize -= leftIn;
    *outputSize -= leftOut;
    switch (z) {
        case Z_OK:
            return E_SUCCESS;
        case Z_STREAM_END:
            // The stream may end only in a call marked final. Input left behind it is an error
            // too, except when discarding.
            if (!final || (!discarding && leftIn > 0)) return E_DATA_ERROR;
            End();
            return E_SUCCESS;
        case Z_BUF_ERROR:
            // zlib reports this when it could make no progress. That is normal if input or room
            // ran out, and a failure if both were left before the final call.
            return leftIn > 0 && leftOut > 0 && !final ? E_FAILURE : E_SUCCESS;
        case Z_DATA_ERROR:
        case Z_NEED_DICT:
            return E_DATA_ERROR;
        default:
            return E_FAILURE;
    }
}

ResultCode DecoderZ::Process(const uint8_t* input, uint32_t* inputSize, uint8_t* output, uint32_t* outputSize,
                             uint32_t flags) {
    const uint32_t available = *inputSize;
    const uint32_t room = *outputSize;
    *inputSize = 0;
    *outputSize = 0;
    if (!m_initialised) Init();
    if (!m_initialised) return E_FAILURE;
    const bool final = (flags & DECODE_FINAL) != 0;
    if (output) {
        *inputSize = available;
        *outputSize = room;
        return Run(input, inputSize, output, outputSize, final, false);
    }
    if (room == 0) return E_SUCCESS;
    uint8_t scratch[kDiscardPass];
    uint32_t consumed = 0;
    uint32_t discarded = 0;
    ResultCode result = E_SUCCESS;
    while (discarded < room && m_initialised) {
        uint32_t in = available - consumed;
        // Works in passes of at most 4096 bytes: a room of 10000 takes 4096, 4096 and then 1808.
        uint32_t out = std::min(kDiscardPass, room - discarded);
        result = Run(input + consumed, &in, scratch, &out, final, true);
        consumed += in;
        discarded += out;
        // A pass that yields nothing ends the loop, which would otherwise spin once the input is
        // used up.
        if (result != E_SUCCESS || out == 0) break;
        if (m_mode == DECOMPRESS_LZ4 && m_lz4->IsComplete()) {
            if (!final) result = E_DATA_ERROR;
            else End();
            break;
        }
    }
    *inputSize = consumed;
    *outputSize = discarded;
    return result;
}

}  // namespace vesp
