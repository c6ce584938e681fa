// The content formats store their integers big-endian, in fields of 1 to 8 bytes (sizes of 40
// bits among them).
#pragma once

#include <cstdint>

namespace vesp {

inline uint64_t ReadBigEndian(const uint8_t* bytes, int count) {
    uint64_t value = 0;
    for (int i = 0; i < count; ++i) value = value << 8 | bytes[i];
    return value;
}

}  // namespace vesp
