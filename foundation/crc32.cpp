/*
 * Computes a CRC-32 over a buffer of any size with zlib.
 */
#include "foundation/crc32.h"

#include <zlib.h>

namespace Velmora::Hash {

uint32_t Crc32(const void* data, size_t length, uint32_t initial) {
    if (data == nullptr) return 0;
    const Bytef* p = static_cast<const Bytef*>(data);
    uLong crc = initial;
    constexpr size_t kPiece = 0x40000000;  // zlib takes a uInt length
    while (length > 0) {
        // The checksum carries over between pieces: 3 GiB takes three rounds of 1 GiB.
        const size_t n = length < kPiece ? length : kPiece;
        crc = crc32(crc, p, uInt(n));
        p += n;
        length -= n;
    }
    return uint32_t(crc);
}

}  // namespace Velmora::Hash
