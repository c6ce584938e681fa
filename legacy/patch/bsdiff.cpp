/*
 * Rebuilds a target from a source and a patch whose layout starts with "BSDIFF40". ApplyBsdiff40
 * walks the control triples and takes bytes from the diff and extra blocks as each triple says. A
 * packed patch goes through UnpackZeroRuns first, and the caller hands the result on to
 * ApplyBsdiff40.
 */
#include <cstring>

#include "legacy/patch/patch.h"

#include "legacy/archive/little_endian.h"

namespace Velmora::Patch {

namespace {
using System_ZFile::LittleEndian::Get32;
}  // namespace

bool ApplyBsdiff40(const uint8_t* p, uint32_t s, uint8_t* output, uint32_t n, const uint8_t* source, uint32_t m) {
    if (s < 32 || std::memcmp(p, "BSDIFF40", 8) != 0) return false;
    const int64_t controlLength = SignMagnitude(Get32(p + 8));
    const int64_t diffLength = SignMagnitude(Get32(p + 16));
    const int64_t targetSize = SignMagnitude(Get32(p + 24));
    if (controlLength < 0 || diffLength < 0 || targetSize != int64_t(n)) return false;
    const int64_t extraLength = int64_t(s) - 32 - controlLength - diffLength;
    if (extraLength < 0) return false;
    const uint8_t* control = p + 32;
    const uint8_t* diff = control + controlLength;
    const uint8_t* extra = diff + diffLength;
    int64_t controlAt = 0, diffAt = 0, extraAt = 0;
    int64_t newPos = 0, oldPos = 0;
    while (newPos < int64_t(n)) {
        // This also ends the loop on triples that add no output, since each one uses up 12 control
        // bytes.
        if (controlLength - controlAt < 12) return false;  // no whole triple left
        const int64_t x = SignMagnitude(Get32(control + controlAt));
        const int64_t y = SignMagnitude(Get32(control + controlAt + 4));
        const int64_t z = SignMagnitude(Get32(control + controlAt + 8));
        controlAt += 12;
        if (x < 0 || y < 0) return false;
        if (newPos + x > int64_t(n) || x > diffLength - diffAt) return false;
        if (x) std::memcpy(output + newPos, diff + diffAt, size_t(x));
        for (int64_t i = 0; i < x; ++i) {
            const int64_t at = oldPos + i;
            // A source position outside 0 to m - 1 adds nothing, so the diff byte stands as it is;
            // the sum wraps at 256.
            if (at >= 0 && at < int64_t(m)) output[newPos + i] = uint8_t(output[newPos + i] + source[at]);
        }
        diffAt += x;
        newPos += x;
        if (newPos + y > int64_t(n) || y > extraLength - extraAt) return false;
        if (y) std::memcpy(output + newPos, extra + extraAt, size_t(y));
        extraAt += y;
        // z moves the source position relative to the end of the diff run: from 0, the triple 6,
        // 4, -2 writes 10 bytes and leaves oldPos at 4.
        oldPos += x + z;
        newPos += y;
    }
    return controlAt == controlLength && diffAt == diffLength && extraAt == extraLength;
}

bool UnpackZeroRuns(const uint8_t* packed, uint32_t packedSize, uint32_t allowance, std::vector<uint8_t>* out) {
    if (packedSize < 4) return false;
    const uint32_t word = Get32(packed);
    if (word < allowance) return false;
    const uint32_t size = word - allowance;
    // One packed byte yields at most 128 output bytes, so 6 packed bytes allow 256; a larger claim
    // is refused before memory is taken for it.
    if (uint64_t(size) > 128ull * (packedSize - 4)) return false;
    out->assign(size, 0);
    uint32_t produced = 0;
    uint32_t at = 4;
    while (at < packedSize && produced < size) {
        const uint8_t b = packed[at++];
        // 0x82 copies the 3 bytes that follow it, while 0x02 stands for 3 zeros.
        uint32_t run = (b & 0x7Fu) + 1;
        if (b & 0x80) {
            if (run > packedSize - at) return false;
            const uint32_t kept = run < size - produced ? run : size - produced;
            std::memcpy(out->data() + produced, packed + at, kept);
            at += run;
            produced += kept;
        } else {
            if (run > size - produced) run = size - produced;
            produced += run;  // already zero
        }
    }
    return true;
}

}  // namespace Velmora::Patch
