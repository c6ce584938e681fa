// The decoder of the PKWARE DCL implode format: a literal flag and a dictionary size, then
// literals and matches read least significant bit first, codes stored with every bit inverted,
// matches copied from a 4096-byte window. The three codes are the format's fixed ones; the literal
// code gives every byte value a code of 4 to 13 bits.
#include <cstring>

#include "legacy/archive/archive_error.h"
#include "legacy/archive/inline_buffer.h"
#include "legacy/compression/compression.h"

namespace System_ZComp {

namespace {

constexpr int kMaxBits = 13;
constexpr uint32_t kWindowSize = 4096;

// A canonical code: the number of codes of each length 1..13 and the symbols in code order.
struct Code {
    uint16_t count[kMaxBits + 1];
    const int16_t* symbol;
};

constexpr int16_t kLengthSymbols[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr int16_t kDistanceSymbols[64] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
    22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43,
    44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63};

// The code length of each byte value under the fixed literal code.
constexpr uint8_t kLiteralLengths[256] = {
    11, 12, 12, 12, 12, 12, 12, 12, 12, 8,  7,  12, 12, 7,  12, 12,  // 0x00
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 13, 12, 12, 12, 12, 12,  // 0x10
    4,  10, 8,  12, 10, 12, 10, 8,  7,  7,  8,  9,  7,  6,  7,  8,   // 0x20
    7,  6,  7,  7,  7,  7,  8,  7,  7,  8,  8,  12, 11, 7,  9,  11,  // 0x30
    12, 6,  7,  6,  6,  5,  7,  8,  8,  6,  11, 9,  6,  7,  6,  6,   // 0x40
    7,  11, 6,  6,  6,  7,  9,  8,  9,  9,  11, 8,  11, 9,  12, 8,   // 0x50
    12, 5,  6,  6,  6,  5,  6,  6,  6,  5,  11, 7,  5,  6,  5,  5,   // 0x60
    6,  10, 5,  5,  5,  5,  8,  7,  8,  8,  10, 11, 11, 12, 12, 12,  // 0x70
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,  // 0x80
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,  // 0x90
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,  // 0xA0
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,  // 0xB0
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,  // 0xC0
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,  // 0xD0
    13, 12, 13, 13, 13, 12, 13, 13, 13, 12, 13, 13, 13, 13, 12, 13,  // 0xE0
    13, 13, 12, 12, 12, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,  // 0xF0
};

// The literal code's counts per length and its byte values in code order (by length, then value).
struct LiteralCode {
    uint16_t count[kMaxBits + 1];
    int16_t symbol[256];
    constexpr LiteralCode() : count(), symbol() {
        for (int v = 0; v < 256; ++v) ++count[kLiteralLengths[v]];
        int at = 0;
        for (int length = 1; length <= kMaxBits; ++length) {
            for (int v = 0; v < 256; ++v) {
                if (kLiteralLengths[v] == length) symbol[at++] = int16_t(v);
            }
        }
    }
};
constexpr LiteralCode kLiteralTable;
constexpr uint16_t kLiteralCounts[kMaxBits + 1] = {0, 0, 0, 0, 1, 11, 20, 21, 16, 7, 5, 10, 91, 74};
constexpr bool SameCounts() {
    for (int i = 0; i <= kMaxBits; ++i) {
        if (kLiteralTable.count[i] != kLiteralCounts[i]) return false;
    }
    return true;
}
static_assert(SameCounts(), "the literal lengths must give the fixed code's counts");
static_assert(kLiteralTable.symbol[0] == 32 && kLiteralTable.symbol[1] == 69 && kLiteralTable.symbol[11] == 117,
              "the literal code begins with space, then 'E' .. 'u'");

constexpr Code kLengthCode = {{0, 0, 1, 3, 3, 4, 3, 2, 0, 0, 0, 0, 0, 0}, kLengthSymbols};
constexpr Code kDistanceCode = {{0, 0, 1, 0, 2, 4, 15, 26, 16, 0, 0, 0, 0, 0}, kDistanceSymbols};
constexpr Code kLiteralCode = {{0, 0, 0, 0, 1, 11, 20, 21, 16, 7, 5, 10, 91, 74}, kLiteralTable.symbol};

constexpr uint16_t kLengthBase[16] = {3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264};
constexpr uint8_t kLengthExtra[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};

// Thrown inside the decoder only, never out of it.
struct InputEnded {};
struct UnknownSymbol {};  // a bit sequence the code does not hold; the fixed codes are complete

class Exploder {
public:
    Exploder(const DclReader& reader, const DclWriter& writer) : reader_(reader), writer_(writer) {}

    int Run() {
        try {
            return Decode();
        } catch (const InputEnded&) {
            return Finish(2);
        } catch (const UnknownSymbol&) {
            return Finish(-4);
        }
    }

private:
    uint32_t Bits(int need) {
        uint32_t value = bitBuffer_;
        while (bitCount_ < need) {
            value |= uint32_t(NextByte()) << bitCount_;
            bitCount_ += 8;
        }
        bitBuffer_ = value >> need;
        bitCount_ -= need;
        return value & ((1u << need) - 1);
    }

    uint8_t NextByte() {
        if (inAt_ == inHave_) {
            inHave_ = reader_(input_, sizeof input_);
            inAt_ = 0;
            if (inHave_ == 0) throw InputEnded();
        }
        return input_[inAt_++];
    }

    int DecodeSymbol(const Code& code) {
        int value = 0, first = 0, index = 0;
        for (int length = 1; length <= kMaxBits; ++length) {
            value |= int(Bits(1) ^ 1);  // codes are stored inverted
            const int count = code.count[length];
            if (value - first < count) {
                return code.symbol[index + value - first];
            }
            index += count;
            first = (first + count) << 1;
            value <<= 1;
        }
        throw UnknownSymbol();  // the fixed codes are complete; not reached
    }

    bool Put(uint8_t byte) {
        window_[next_++] = byte;
        if (next_ == kWindowSize) {
            if (!writer_(window_, kWindowSize)) return false;
            next_ = 0;
            wrapped_ = true;
        }
        return true;
    }

    int Decode() {
        const uint32_t lit = Bits(8);
        if (lit > 1) return -1;
        const uint32_t dict = Bits(8);
        if (dict < 4 || dict > 6) return -2;
        for (;;) {
            if (Bits(1)) {
                const int symbol = DecodeSymbol(kLengthCode);
                const uint32_t length = kLengthBase[symbol] + Bits(kLengthExtra[symbol]);
                if (length == 519) return Finish(0);
                const int distanceBits = length == 2 ? 2 : int(dict);
                uint32_t distance = uint32_t(DecodeSymbol(kDistanceCode)) << distanceBits;
                distance += Bits(distanceBits) + 1;
                if (!wrapped_ && distance > next_) return Finish(-3);
                for (uint32_t i = 0; i < length; ++i) {
                    const uint32_t from = (next_ + kWindowSize - distance) % kWindowSize;
                    if (!Put(window_[from])) return 1;
                }
            } else {
                const uint8_t byte = lit ? uint8_t(DecodeSymbol(kLiteralCode)) : uint8_t(Bits(8));
                if (!Put(byte)) return 1;
            }
        }
    }

    // Hands the bytes of a partly filled window to the writer; a refusal turns 0 into 1.
    int Finish(int result) {
        if (next_ && !writer_(window_, next_) && result == 0) result = 1;
        next_ = 0;
        return result;
    }

    const DclReader& reader_;
    const DclWriter& writer_;
    uint8_t input_[4096];
    uint32_t inHave_ = 0;
    uint32_t inAt_ = 0;
    uint32_t bitBuffer_ = 0;
    int bitCount_ = 0;
    uint8_t window_[kWindowSize];
    uint32_t next_ = 0;
    bool wrapped_ = false;
};

}  // namespace

int ExplodeDcl(const DclReader& reader, const DclWriter& writer) {
    Exploder exploder(reader, writer);
    return exploder.Run();
}

bool DclDecompress(void* out, uint32_t* capacity, const void* in, uint32_t inSize) {
    const uint32_t room = *capacity;
    // Output that overlaps the input would overwrite bytes not yet read: decode aside first.
    Velmora::InlineBuffer16384 scratch;
    uint8_t* target = static_cast<uint8_t*>(out);
    const bool aside = System_ZFile::RangesOverlap(out, room, in, inSize);
    if (aside) {
        if (!scratch.Resize(room)) return false;
        target = scratch.Data();
    }
    uint32_t produced = 0;
    // The input is handed out in the decoder's buffer-sized pieces, then its end is reported.
    uint32_t readAt = 0;
    DclReader reader = [&](uint8_t* buffer, uint32_t size) -> uint32_t {
        const uint32_t n = inSize - readAt < size ? inSize - readAt : size;
        if (n) std::memcpy(buffer, static_cast<const uint8_t*>(in) + readAt, n);
        readAt += n;
        return n;
    };
    DclWriter writer = [&](const uint8_t* bytes, uint32_t count) -> bool {
        if (count > room - produced) return false;
        std::memcpy(target + produced, bytes, count);
        produced += count;
        return true;
    };
    if (ExplodeDcl(reader, writer) != 0) return false;
    if (aside) std::memmove(out, target, produced);
    *capacity = produced;
    return true;
}

}  // namespace System_ZComp
