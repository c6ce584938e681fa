// Non-cryptographic hashes of the base runtime: FNV-1a (32 and 64 bit, with ASCII case folding)
// and Bob Jenkins' lookup3. None keeps state and none allocates.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Velmora::Hash {

// FNV-1a 32 of the bytes up to the NUL; a null or empty text gives the offset basis 0x811C9DC5.
uint32_t Fnv1a32(const char* text);
// FNV-1a 64 of length bytes; length 0 gives the offset basis.
uint64_t Fnv1a64(const void* data, size_t length);
// FNV-1a 64 with every byte passed through toupper of the C locale first, so keys that differ
// only in ASCII case hash alike.
uint64_t Fnv1a64Upper(const void* data, size_t length);

// lookup3's hashlittle2: both seeds in, both results out (*pc the primary, *pb the secondary).
void HashLittle2(const void* data, size_t length, uint32_t* pc, uint32_t* pb);
// hashlittle2 with pc = 2 and pb = 1; the result is pc + (pb << 32).
uint64_t Lookup3Hash64(const void* data, size_t length);

}  // namespace Velmora::Hash
