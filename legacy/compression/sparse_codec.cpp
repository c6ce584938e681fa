// Sparse packing: the length as a big-endian u32, then control bytes. A control with 0x80 set is
// followed by (b & 0x7F) + 1 literal bytes; a control below 0x80 stands for (b & 0x7F) + 3 zero
// bytes. Runs of three zeros or more become zero controls; the last one to three bytes get one
// control that announces more than follows, which the unpacker clamps to the bytes still missing.
#include <cstring>

#include "legacy/compression/compression.h"

namespace System_ZComp {

namespace {

// Output with every write checked against the capacity: a write that would reach it fails.
struct Packer {
    uint8_t* out;
    uint32_t capacity;
    uint32_t at = 0;

    bool Byte(uint8_t b) {
        if (uint64_t(at) + 1 >= capacity) return false;
        out[at++] = b;
        return true;
    }
    bool Bytes(const uint8_t* p, uint32_t n) {
        if (uint64_t(at) + n >= capacity) return false;
        std::memcpy(out + at, p, n);
        at += n;
        return true;
    }
};

}  // namespace

bool SparseCompress(void* out, uint32_t* capacity, const void* in, uint32_t n, uint8_t) {
    const uint8_t* data = static_cast<const uint8_t*>(in);
    Packer packer{static_cast<uint8_t*>(out), *capacity};
    const uint8_t prefix[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    if (!packer.Bytes(prefix, 4)) return false;
    uint32_t p = 0;
    while (n > 3 && p < n - 3) {
        // The literal stretch runs up to the first run of three or more zeros; that run (to the
        // next non-zero byte, or to the end of the input) is the zero count.
        uint32_t q = p;
        while (q + 2 < n && !(data[q] == 0 && data[q + 1] == 0 && data[q + 2] == 0)) ++q;
        uint32_t stretchEnd = q;
        uint32_t z = 0;
        if (q + 2 < n) {
            uint32_t r = q;
            while (r < n && data[r] == 0) ++r;
            z = r - q;
        } else {
            stretchEnd = n;
        }
        uint32_t literals = stretchEnd - p;
        while (literals > 129) {
            if (!packer.Byte(0xFF) || !packer.Bytes(data + p, 128)) return false;
            p += 128;
            literals -= 128;
        }
        if (literals == 129) {
            if (!packer.Byte(0x80) || !packer.Bytes(data + p, 1)) return false;
            p += 1;
            literals -= 1;
        }
        if (literals > 0) {
            if (!packer.Byte(uint8_t((literals - 1) | 0x80)) || !packer.Bytes(data + p, literals)) return false;
            p += literals;
        }
        while (z > 133) {
            if (!packer.Byte(0x7F)) return false;
            p += 130;
            z -= 130;
        }
        if (z >= 131) {
            if (!packer.Byte(0x00)) return false;
            p += 3;
            z -= 3;
        }
        if (z >= 3) {
            if (!packer.Byte(uint8_t(z - 3))) return false;
            p += z;
        }
    }
    if (p < n) {
        bool anyNonZero = false;
        for (uint32_t i = p; i < n; ++i) anyNonZero |= data[i] != 0;
        if (anyNonZero) {
            if (!packer.Byte(0xFF) || !packer.Bytes(data + p, n - p)) return false;
        } else if (!packer.Byte(0x7F)) {
            return false;
        }
    }
    *capacity = packer.at;
    return true;
}

bool SparseDecompress(void* out, uint32_t* capacity, const void* in, uint32_t inSize) {
    const uint8_t* data = static_cast<const uint8_t*>(in);
    if (inSize < 5) return false;
    const uint32_t length = uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 | uint32_t(data[2]) << 8 | data[3];
    if (length > *capacity) return false;
    uint8_t* target = static_cast<uint8_t*>(out);
    uint32_t produced = 0;
    uint32_t at = 4;
    while (at < inSize && produced < length) {
        const uint8_t b = data[at++];
        const uint32_t missing = length - produced;
        if (b & 0x80) {
            uint32_t run = (b & 0x7Fu) + 1;
            if (run > missing) run = missing;
            // Damaged data whose literals run past the input is refused, not read beyond.
            if (run > inSize - at) return false;
            std::memcpy(target + produced, data + at, run);
            at += run;
            produced += run;
        } else {
            uint32_t run = (b & 0x7Fu) + 3;
            if (run > missing) run = missing;
            std::memset(target + produced, 0, run);
            produced += run;
        }
    }
    *capacity = length;
    return true;
}

}  // namespace System_ZComp
