// The compression dispatcher: method lists in, the smallest result out; type bytes in, the
// decoders of the method or chain out.
#include <cstring>

#include "foundation/format.h"
#include "legacy/archive/archive_error.h"
#include "legacy/archive/inline_buffer.h"
#include "legacy/compression/compression.h"

namespace System_ZComp {

using System_ZFile::RangesOverlap;
using System_ZFile::SetArchiveError;

namespace {

// Tries each requested method on the same input and keeps the shortest result, or undoes the
// method named by a block's first byte. A compressed block is one type byte plus payload and is
// strictly shorter than the data; a block as long as the data is a plain copy without a type byte,
// and Decompress tells the two apart by length alone. Chains pack sparsely first and run a general
// codec second, so decoding goes backwards. A codec that fails while compressing merely drops out
// of the contest, while one that fails while decoding fails the call.
typedef bool (*CompressFunction)(void* out, uint32_t* capacity, const void* in, uint32_t inSize, uint8_t parameter);
// In both signatures *capacity is the room in out on entry and the number of bytes produced on
// success.
typedef bool (*DecompressFunction)(void* out, uint32_t* capacity, const void* in, uint32_t inSize);

struct CodecRow {
    uint8_t type;
    CompressFunction compress;  // null: decode only
    DecompressFunction decompress;
};

const CodecRow kCodecs[] = {
    {TYPE_SPARSE, SparseCompress, SparseDecompress},
    {TYPE_ZLIB, ZlibCompress, ZlibDecompress},
    {TYPE_DCL, nullptr, DclDecompress},
    {TYPE_BZIP2, Bzip2Compress, Bzip2Decompress},
    {TYPE_LZMA, LzmaCompress, LzmaDecompress},
};

const CodecRow* FindCodec(uint8_t type) {
    for (const CodecRow& row : kCodecs) {
        if (row.type == type) return &row;
    }
    return nullptr;
}

// The single types a method runs, in compression order; 0 stages for an unrecognised type.
int StagesOf(uint8_t type, uint8_t stages[2]) {
    switch (type) {
        case TYPE_ZLIB:
        case TYPE_DCL:
        case TYPE_BZIP2:
        case TYPE_LZMA:
        case TYPE_SPARSE:
            stages[0] = type;
            return 1;
        case TYPE_SPARSE_ZLIB:
            stages[0] = TYPE_SPARSE;
            stages[1] = TYPE_ZLIB;
            return 2;
        case TYPE_SPARSE_BZIP2:
            stages[0] = TYPE_SPARSE;
            stages[1] = TYPE_BZIP2;
            return 2;
        default:
            return 0;
    }
}

}  // namespace

// Each method starts from the original input, not from an earlier method's result. out must hold
// at least inSize bytes, since a stored copy needs that much; *size is read only to test for
// overlap and receives the length written. *needsChecksum ends as 0 when zlib, bzip2 or LZMA alone
// won, and as 1 for stored, sparse and chained results.
bool Compress(void* out, uint32_t* size, uint8_t* needsChecksum, const void* in, uint32_t inSize,
              uint32_t methodCount, const uint16_t* methods) {
    *needsChecksum = 0;
    uint8_t* const outBytes = static_cast<uint8_t*>(out);
    const uint8_t* const input = static_cast<const uint8_t*>(in);
    if (methodCount == 0) {
        if (out != in && inSize) std::memmove(out, in, inSize);
        *size = inSize;
        *needsChecksum = 1;
        return true;
    }
    const bool overlap = out != in && RangesOverlap(out, *size, in, inSize);
    const bool sameBuffer = out == in;
    bool anyChain = false;
    for (uint32_t i = 0; i < methodCount; ++i) {
        const uint8_t type = uint8_t(methods[i]);
        anyChain |= type == TYPE_SPARSE_ZLIB || type == TYPE_SPARSE_BZIP2;
    }
    // Slots of inSize bytes: for candidates while the best holds the out buffer (or while the
    // out buffer cannot be used at all), and for the first stage of a chain.
    const bool outUsable = !overlap && !sameBuffer;
    // The best result and the next candidate must not share a buffer, so two alternate: out plus
    // one slot, or two slots when out overlaps the input that later methods still read. A chain
    // adds one for its first stage. Two methods, one of them a chain, with a separate out need 1 +
    // 1 = 2 slots.
    const uint32_t slotCount = (outUsable ? (methodCount >= 2 ? 1u : 0u) : 2u) + (anyChain ? 1u : 0u);
    Velmora::InlineBuffer16384 area;
    const uint64_t areaSize = uint64_t(slotCount) * inSize;
    if (slotCount && (areaSize > 0xFFFFFFFFu || !area.Resize(uint32_t(areaSize)))) {
        // Without room for the candidates the data is stored as it is.
        if (!sameBuffer && inSize) std::memmove(out, in, inSize);
        *size = inSize;
        *needsChecksum = 1;
        return true;
    }
    uint8_t* slots[3] = {};
    for (uint32_t i = 0; i < slotCount; ++i) slots[i] = area.Data() + uint64_t(i) * inSize;

    const uint8_t* best = input;  // the input itself until a method wins
    uint32_t bestSize = inSize;
    int bestType = -1;
    auto freeSlot = [&](const uint8_t* a, const uint8_t* b) -> uint8_t* {
        for (uint32_t i = 0; i < slotCount; ++i) {
            if (slots[i] != a && slots[i] != b) return slots[i];
        }
        return nullptr;
    };

    for (uint32_t m = 0; m < methodCount; ++m) {
        const uint8_t type = uint8_t(methods[m]);
        const uint8_t parameter = uint8_t(methods[m] >> 8);
        uint8_t stages[2];
        const int stageCount = StagesOf(type, stages);
        // This check precedes the size test, so an unknown type fails the call even for tiny input
        // or after an earlier method has succeeded; *size is then unchanged.
        if (stageCount == 0) {
            char message[1024];
            Velmora::String::Format(message, sizeof message, "%s", "System_ZComp::Compress - Unrecognized Compression Type");
            SetArchiveError(type, message);
            return false;
        }
        if (inSize < 3) continue;  // no method can shrink it by two bytes
        uint8_t* candidate = (outUsable && best != outBytes) ? outBytes : freeSlot(best, nullptr);
        if (!candidate) continue;
        uint8_t* intermediate = stageCount == 2 ? freeSlot(best, candidate) : nullptr;
        if (stageCount == 2 && !intermediate) continue;

        const uint8_t* stageInput = input;
        uint32_t stageSize = inSize;
        bool ok = true;
        for (int s = 0; s < stageCount && ok; ++s) {
            const CodecRow* row = FindCodec(stages[s]);
            const bool last = s == stageCount - 1;
            uint8_t* stageOut = last ? candidate + 1 : intermediate;
            // One byte is kept for the type, and the codec must stay below its room. For 100 input
            // bytes the room is 99, the payload at most 98 and the block at most 99, so a winner
            // cannot be mistaken for stored data. A second stage is bounded by the first one's
            // output in the same way.
            uint32_t capacity = stageSize - 1;
            if (!row || !row->compress || stageSize < 2) {
                ok = false;
                break;
            }
            const uint32_t room = capacity;
            ok = row->compress(stageOut, &capacity, stageInput, stageSize, parameter) && capacity < room;
            stageInput = stageOut;
            stageSize = capacity;
        }
        if (!ok) continue;
        // On equal sizes the later method wins. The type goes into the byte that candidate + 1
        // left free.
        if (stageSize + 1 <= bestSize) {
            candidate[0] = type;
            best = candidate;
            bestSize = stageSize + 1;
            bestType = type;
        }
    }
    if (best != outBytes && bestSize) std::memmove(out, best, bestSize);
    *size = bestSize;
    *needsChecksum = (bestType == TYPE_ZLIB || bestType == TYPE_BZIP2 || bestType == TYPE_LZMA) ? 0 : 1;
    return true;
}

// On entry *size is the expected unpacked length and also the room in out; on success it is what
// the last decoder produced. A failure leaves it unchanged, though out may already hold partial
// output.
bool Decompress(void* out, uint32_t* size, const void* in, uint32_t inSize) {
    const uint32_t expected = *size;
    if (expected < inSize || inSize == 0) {
        char message[1024];
        // The third number carries nothing: the first type byte, or 0 for no input.
        Velmora::String::Format(message, sizeof message, "%s - size error %u %u %u", "System_ZComp::Decompress",
                                expected, inSize, inSize ? unsigned(static_cast<const uint8_t*>(in)[0]) : 0u);
        SetArchiveError(kSizeError, message);
        return false;
    }
    if (inSize == expected) {
        if (out != in && inSize) std::memmove(out, in, inSize);
        return true;
    }
    const uint8_t type = static_cast<const uint8_t*>(in)[0];
    DecompressFunction decoders[2];
    int count = 0;
    switch (type) {
        case TYPE_ZLIB: decoders[count++] = ZlibDecompress; break;
        case TYPE_DCL: decoders[count++] = DclDecompress; break;
        case TYPE_BZIP2: decoders[count++] = Bzip2Decompress; break;
        case TYPE_LZMA: decoders[count++] = LzmaDecompress; break;
        case TYPE_SPARSE: decoders[count++] = SparseDecompress; break;
        case TYPE_SPARSE_ZLIB:
            decoders[count++] = ZlibDecompress;
            decoders[count++] = SparseDecompress;
            break;
        case TYPE_SPARSE_BZIP2:
            decoders[count++] = Bzip2Decompress;
            decoders[count++] = SparseDecompress;
            break;
        default: {
            char message[1024];
            Velmora::String::Format(message, sizeof message, "%s", "System_ZComp::Decompress - Unrecognized Compression Type");
            SetArchiveError(type, message);
            return false;
        }
    }
    uint8_t* const outBytes = static_cast<uint8_t*>(out);
    const uint8_t* data = static_cast<const uint8_t*>(in) + 1;
    uint32_t dataSize = inSize - 1;
    const bool overlap = RangesOverlap(out, expected, in, inSize);
    Velmora::InlineBuffer16384 scratch;
    // Scratch holds the middle result of a chain, or the output when out overlaps the input. The
    // payload lies inside the block tested here, so the switch of target in the loop finds scratch
    // already allocated.
    if ((count == 2 || overlap) && !scratch.Resize(expected)) return false;
    for (int i = 0; i < count; ++i) {
        // The last decoder writes into the out buffer unless that overlaps its input; the ones
        // before it into the buffer the next one does not write.
        const bool last = i == count - 1;
        // With two decoders the first writes scratch, as (2 - 1 - 0) % 2 is 1, and the second
        // writes out, which may then overwrite the input because only scratch is still read. A
        // single decoder with an overlapping out is diverted to scratch, and the final copy moves
        // its result.
        uint8_t* target = last ? outBytes : ((count - 1 - i) % 2 ? scratch.Data() : outBytes);
        if (RangesOverlap(target, expected, data, dataSize)) target = target == outBytes ? scratch.Data() : outBytes;
        uint32_t produced = expected;
        if (!decoders[i](target, &produced, data, dataSize)) return false;
        data = target;
        dataSize = produced;
    }
    if (data != outBytes && dataSize) std::memmove(outBytes, data, dataSize);
    *size = dataSize;
    return true;
}

}  // namespace System_ZComp
