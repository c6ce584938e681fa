// The compression dispatcher of archive sectors and tables: Compress tries a list of methods on a
// buffer and keeps the smallest result behind a one-byte compression type; Decompress reads the
// type byte and undoes the method or chain it names. Failures leave the reason in the thread's
// error record (category 4) where the dispatcher names one; a codec failure has no message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace System_ZComp {

// Compression type bytes, stored before the compressed bytes.
enum : uint8_t {
    TYPE_ZLIB = 0x02,
    TYPE_DCL = 0x08,           // decode only: never produces a smaller result
    TYPE_BZIP2 = 0x10,
    TYPE_LZMA = 0x12,
    TYPE_SPARSE = 0x20,
    TYPE_SPARSE_ZLIB = 0x22,   // sparse, then zlib
    TYPE_SPARSE_BZIP2 = 0x30,  // sparse, then bzip2
};

// A method entry: the type in the low byte, the parameter in the high byte. The parameter is read
// by zlib only: 1 selects level 9, 2 level 1, anything else zlib's default level.
inline uint16_t MakeMethod(uint8_t type, uint8_t parameter = 0) { return uint16_t(type | parameter << 8); }

// Error code of impossible sizes.
constexpr uint32_t kSizeError = 87;

// Tries each method on the input as an alternative and keeps the smallest result, prefixed with
// its type byte (a later method wins ties); a method must shrink the data by at least 2 bytes to
// count. With no method, or none that shrinks, the input is stored as it is. *size is in: the out
// buffer's size (used only to see whether it overlaps the input; the out buffer holds at least
// inSize bytes), out: the bytes placed. *needsChecksum is false only for a zlib, bzip2 or LZMA
// result. False only for an unrecognised type in the list (error code = that type).
bool Compress(void* out, uint32_t* size, uint8_t* needsChecksum, const void* in, uint32_t inSize,
              uint32_t methodCount, const uint16_t* methods);

// *size is in: the expected (and maximal) output size, out: the bytes produced. An input of 0
// bytes or larger than expected fails with error 87; an input of exactly the expected size is
// stored data and copied as it is; otherwise the first byte names the decoders. The input and the
// out buffer may overlap.
bool Decompress(void* out, uint32_t* size, const void* in, uint32_t inSize);

// ---- codecs, buffer to buffer ----
// Compressors: *capacity is in: the room in out, out: the bytes produced; success only when that
// is less than the room (a failing adapter sets it to inSize so the dispatcher rejects it).
// Decompressors: *capacity is in: the room in out, out: the bytes produced; never past the room.

bool ZlibCompress(void* out, uint32_t* capacity, const void* in, uint32_t inSize, uint8_t parameter);
bool ZlibDecompress(void* out, uint32_t* capacity, const void* in, uint32_t inSize);
bool Bzip2Compress(void* out, uint32_t* capacity, const void* in, uint32_t inSize, uint8_t parameter);
bool Bzip2Decompress(void* out, uint32_t* capacity, const void* in, uint32_t inSize);
bool LzmaCompress(void* out, uint32_t* capacity, const void* in, uint32_t inSize, uint8_t parameter);
bool LzmaDecompress(void* out, uint32_t* capacity, const void* in, uint32_t inSize);
bool SparseCompress(void* out, uint32_t* capacity, const void* in, uint32_t inSize, uint8_t parameter = 0);
bool SparseDecompress(void* out, uint32_t* capacity, const void* in, uint32_t inSize);
// The DCL implode decoder; also called directly for files stored with DCL and no type byte. The
// input and the out buffer may overlap.
bool DclDecompress(void* out, uint32_t* capacity, const void* in, uint32_t inSize);

// The zlib window bits for an input size: 8 up to 256 bytes, 9 up to 512, ... 14 up to 16,384,
// 15 above.
int ZlibWindowBits(uint32_t inSize);

// LZMA framing behind the type byte: filter byte 0, five property bytes, the uncompressed length
// (u64), the raw stream. Results: 0 done, 1 the output did not fit, -1 encoder failure. *produced
// is 0xFFFFFFFF when the output position does not fit 32 bits.
int LzmaCompressToMemory(const void* in, void* out, uint64_t inSize, uint64_t outCapacity, uint32_t* produced);
constexpr uint32_t kLzmaFrameHeaderSize = 14;
// The dictionary size for an input: the smallest power of two above its length, at most 64 MiB;
// 1 for an empty input.
uint32_t LzmaDictionarySize(uint64_t inSize);

// The DCL decoder over a reader and a writer. The reader fills up to `size` bytes and returns
// how many (0: the input has ended); the writer takes a window of bytes and returns false to
// refuse them. Results: 0 done (end code seen), 1 the writer refused, 2 the input ran out, -1 a
// literal flag above 1, -2 a dictionary size outside 4..6, -3 a distance before the first byte,
// -4 a code no fixed code holds (never met: the fixed codes are complete).
using DclReader = std::function<uint32_t(uint8_t* buffer, uint32_t size)>;
using DclWriter = std::function<bool(const uint8_t* bytes, uint32_t count)>;
int ExplodeDcl(const DclReader& reader, const DclWriter& writer);

}  // namespace System_ZComp
