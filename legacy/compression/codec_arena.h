// The per-thread working memory of the codecs: 300,000 bytes, reset at the start of every codec
// call, so it holds only the current call's state. Larger requests go to the foundation's
// allocator. A codec call must not start another codec call on the same thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace System_ZComp::CodecArena {

constexpr uint32_t kArenaSize = 300000;

// Starts a codec call: the arena is emptied (and made on the thread's first call).
void Reset();
// items x size bytes, raised to a multiple of 4: from the arena when they fit the bytes left,
// else from the foundation's allocator. Null when neither can serve them.
void* Allocate(size_t items, size_t size);
// Blocks inside the arena are ignored; others go back to the foundation's allocator.
void Free(void* block);
// Bytes of the arena in use by the current call (for tests of the working-memory budget).
uint32_t BytesInUse();
// Blocks of the current call that did not fit the arena.
uint32_t FallbackCount();

}  // namespace System_ZComp::CodecArena
