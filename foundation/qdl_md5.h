// The network library's MD5, the same digest as Velmora::Hash::MD5 over the shared engine. Inline,
// so the network library gets it without linking the base runtime.
#pragma once

#include <cstdint>

#include "foundation/md5_engine.h"

typedef Velmora::Hash::Md5Engine::Context qdl_md5_context;

inline void qdl_md5_init(qdl_md5_context* ctx) { Velmora::Hash::Md5Engine::Init(ctx); }
inline void qdl_md5_update(qdl_md5_context* ctx, const void* data, uint32_t length) {
    Velmora::Hash::Md5Engine::Update(ctx, data, length);
}
inline void qdl_md5_final(qdl_md5_context* ctx, uint8_t digest[16]) { Velmora::Hash::Md5Engine::Final(ctx, digest); }
inline void qdl_md5(uint8_t digest[16], const void* data, uint32_t length) {
    qdl_md5_context ctx;
    qdl_md5_init(&ctx);
    qdl_md5_update(&ctx, data, length);
    qdl_md5_final(&ctx, digest);
}
