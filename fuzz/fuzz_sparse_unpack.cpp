// Zero-run packed sectors come from archive files: the unpacker never reads past its input nor
// writes past the capacity, and what it packs it unpacks to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "legacy/compression/compression.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint32_t capacity = uint32_t(data[0]) * 64 + 1;
    const std::vector<uint8_t> input(data + 1, data + size);
    std::vector<uint8_t> out(capacity);
    uint32_t produced = capacity;
    if (System_ZComp::SparseDecompress(out.data(), &produced, input.data(), uint32_t(input.size())) &&
        produced > capacity) {
        std::abort();
    }
    // Packing the input and unpacking it gives it back.
    std::vector<uint8_t> packed(input.size() + input.size() / 64 + 16);
    uint32_t packedSize = uint32_t(packed.size());
    if (!System_ZComp::SparseCompress(packed.data(), &packedSize, input.data(), uint32_t(input.size()))) std::abort();
    packed.resize(packedSize);
    std::vector<uint8_t> back(input.size());
    uint32_t backSize = uint32_t(back.size());
    if (input.empty()) return 0;
    if (!System_ZComp::SparseDecompress(back.data(), &backSize, packed.data(), packedSize) || back != input) std::abort();
    return 0;
}
