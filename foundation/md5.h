// MD5 digests of the base runtime (archive checksums, the product configuration's check).
#pragma once

#include <cstdint>

#include "foundation/md5_engine.h"

namespace Velmora::Hash {

using MD5Context = Md5Engine::Context;

// Sets the initial state. Never fails.
void MD5Init(MD5Context* ctx);
// Adds length bytes; a length of 0 changes nothing. Inputs above 4 GiB are fed in several calls.
void MD5Update(MD5Context* ctx, const void* data, uint32_t length);
// Writes the 16-byte digest of everything added. The context must be initialised again for reuse.
void MD5Final(MD5Context* ctx, uint8_t digest[16]);
// One-shot digest of length bytes.
void MD5(uint8_t digest[16], const void* data, uint32_t length);

}  // namespace Velmora::Hash
