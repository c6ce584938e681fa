/*
 * Gives the base runtime linkable MD5 functions by forwarding to the header-only engine; MD5 runs
 * the whole Init, Update, Final sequence on a local context.
 */
#include "foundation/md5.h"

namespace Velmora::Hash {

void MD5Init(MD5Context* ctx) { Md5Engine::Init(ctx); }

void MD5Update(MD5Context* ctx, const void* data, uint32_t length) { Md5Engine::Update(ctx, data, length); }

void MD5Final(MD5Context* ctx, uint8_t digest[16]) { Md5Engine::Final(ctx, digest); }

void MD5(uint8_t digest[16], const void* data, uint32_t length) {
    MD5Context ctx;
    Md5Engine::Init(&ctx);
    Md5Engine::Update(&ctx, data, length);
    Md5Engine::Final(&ctx, digest);
}

}  // namespace Velmora::Hash
