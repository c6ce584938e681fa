// The MD5 digests of many independent byte ranges at once, for a frame whose input holds several
// whole blocks: on a processor with AVX2 sixteen ranges run side by side in the vector lanes (each
// lane a digest of its own), which costs about what one digest of the longest range would;
// elsewhere, and for the ranges' last partial 64 bytes, the ordinary engine runs them one after
// another. The digests are the same MD5 as qdl_md5 in every case.
#pragma once

#include <cstdint>

namespace vesp {

struct DigestRange {
    uint32_t offset = 0;  // from the base given to ComputeBlockDigests
    uint32_t size = 0;
    uint8_t digest[16] = {};  // out
};

// Every range lies within base[0, 2^31).
void ComputeBlockDigests(const uint8_t* base, DigestRange* ranges, uint32_t count);

// Whether the side-by-side lanes run on this processor (the tests check both ways).
bool BlockDigestLanesAvailable();
// The same digests, one range after another, whatever the processor.
void ComputeBlockDigestsOneByOne(const uint8_t* base, DigestRange* ranges, uint32_t count);

}  // namespace vesp
