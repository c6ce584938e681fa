// The zlib and bzip2 adapters of the dispatcher: whole buffers in one call.
#include <bzlib.h>
#include <zlib.h>

#include "legacy/compression/codec_arena.h"
#include "legacy/compression/compression.h"

namespace System_ZComp {

namespace {

// Wraps zlib and bzip2 in the dispatcher's codec signatures, each handling a whole buffer in a
// single call. The zlib pair resets the codec arena and takes its working memory from it; the
// bzip2 pair leaves allocation to the library. The compressors set *capacity to inSize before they
// start, so that value remains after a failure, and refuse output that fills the room.
voidpf ArenaAlloc(voidpf, uInt items, uInt size) { return CodecArena::Allocate(items, size); }
void ArenaFree(voidpf, voidpf block) { CodecArena::Free(block); }

int ZlibLevel(uint8_t parameter) {
    if (parameter == 1) return 9;
    if (parameter == 2) return 1;
    return Z_DEFAULT_COMPRESSION;
}

}  // namespace

// Picks the smallest window that covers the input, within 8 to 15 bits: 256 bytes give 8, 300 give
// 9, and anything above 16384 gives 15.
int ZlibWindowBits(uint32_t inSize) {
    int bits = 8;
    while (bits < 15 && inSize > (1u << bits)) ++bits;
    return bits;
}

bool ZlibCompress(void* out, uint32_t* capacity, const void* in, uint32_t inSize, uint8_t parameter) {
    CodecArena::Reset();
    z_stream z{};
    z.zalloc = ArenaAlloc;
    z.zfree = ArenaFree;
    const uint32_t room = *capacity;
    *capacity = inSize;
    if (deflateInit2(&z, ZlibLevel(parameter), Z_DEFLATED, ZlibWindowBits(inSize), 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return false;
    }
    z.next_in = static_cast<Bytef*>(const_cast<void*>(in));
    z.avail_in = inSize;
    z.next_out = static_cast<Bytef*>(out);
    z.avail_out = room;
    const int result = deflate(&z, Z_FINISH);
    // The total is read before deflateEnd, which runs on success and failure alike so that the
    // stream's memory is returned.
    const uLong produced = z.total_out;
    deflateEnd(&z);
    if (result != Z_STREAM_END || produced >= room) return false;
    *capacity = uint32_t(produced);
    return true;
}

bool ZlibDecompress(void* out, uint32_t* capacity, const void* in, uint32_t inSize) {
    CodecArena::Reset();
    z_stream z{};
    z.zalloc = ArenaAlloc;
    z.zfree = ArenaFree;
    // A 15-bit window is the largest and accepts streams made with any smaller one, so the size
    // chosen when compressing need not be known.
    if (inflateInit2(&z, 15) != Z_OK) return false;
    z.next_in = static_cast<Bytef*>(const_cast<void*>(in));
    z.avail_in = inSize;
    z.next_out = static_cast<Bytef*>(out);
    z.avail_out = *capacity;
    const int result = inflate(&z, Z_FINISH);
    const uLong produced = z.total_out;
    inflateEnd(&z);
    // Anything short of the stream's end, a missing end included, is a failure.
    if (result != Z_STREAM_END) return false;
    *capacity = uint32_t(produced);
    return true;
}

bool Bzip2Compress(void* out, uint32_t* capacity, const void* in, uint32_t inSize, uint8_t) {
    unsigned int produced = *capacity;
    const uint32_t room = *capacity;
    *capacity = inSize;
    const int result = BZ2_bzBuffToBuffCompress(static_cast<char*>(out), &produced,
                                                static_cast<char*>(const_cast<void*>(in)), inSize, 9, 0, 30);
    if (result != BZ_OK || produced >= room) return false;
    *capacity = produced;
    return true;
}

// The library reports BZ_OK only once the stream's end is reached within the room; otherwise
// *capacity stays as it was.
bool Bzip2Decompress(void* out, uint32_t* capacity, const void* in, uint32_t inSize) {
    unsigned int produced = *capacity;
    const int result = BZ2_bzBuffToBuffDecompress(static_cast<char*>(out), &produced,
                                                  static_cast<char*>(const_cast<void*>(in)), inSize, 0, 0);
    if (result != BZ_OK) return false;
    *capacity = produced;
    return true;
}

}  // namespace System_ZComp
