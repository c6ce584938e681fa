// Archive sectors and tables are outside input: whatever the bytes behind a compression type, the
// dispatcher decodes within the expected size or fails. The first two bytes choose the expected
// size; the output buffer is exactly that large, so a write past it shows.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "legacy/compression/compression.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const uint32_t expected = (uint32_t(data[0]) | uint32_t(data[1]) << 8) + 1;
    const std::vector<uint8_t> input(data + 2, data + size);
    std::vector<uint8_t> out(expected);
    uint32_t produced = expected;
    if (System_ZComp::Decompress(out.data(), &produced, input.data(), uint32_t(input.size())) && produced > expected) {
        std::abort();
    }
    // The DCL decoder is also called without a type byte.
    produced = expected;
    if (System_ZComp::DclDecompress(out.data(), &produced, input.data(), uint32_t(input.size())) && produced > expected) {
        std::abort();
    }
    // And in place: the input at the start of the buffer it decodes into.
    if (input.size() < expected) {
        std::vector<uint8_t> shared(expected);
        std::memcpy(shared.data(), input.data(), input.size());
        produced = expected;
        System_ZComp::Decompress(shared.data(), &produced, shared.data(), uint32_t(input.size()));
    }
    return 0;
}
