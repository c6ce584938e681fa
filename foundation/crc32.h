// CRC-32 (ISO 3309 / ITU-T V.42) as zlib computes it; used for archive sector checks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Velmora::Hash {

// 0 when data is null, whatever initial is; otherwise zlib's crc32 chained from initial.
// Lengths beyond 4 GiB are fed to zlib in pieces.
uint32_t Crc32(const void* data, size_t length, uint32_t initial);

}  // namespace Velmora::Hash
