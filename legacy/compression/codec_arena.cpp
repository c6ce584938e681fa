/*
 * Serves codec working memory by moving an offset up one block per thread, so blocks inside it are
 * not released one by one. Reset at the start of a codec call drops them together by setting top
 * back to 0. Requests that do not fit are counted and passed to the foundation's allocator, and
 * Free tells the two kinds apart by address.
 */
#include "legacy/compression/codec_arena.h"

#include "foundation/memory.h"
#include "foundation/thread_local_storage.h"

namespace System_ZComp::CodecArena {

namespace {

struct Arena {
    uint32_t top;
    uint32_t fallbacks;
    alignas(16) uint8_t bytes[kArenaSize];
};

Velmora::ThreadLocalStorage::TlsSlot g_slot;

void* Create(void*) {
    void* block = Velmora::Memory::AllocateRaw(sizeof(Arena));
    if (block) {
        static_cast<Arena*>(block)->top = 0;
        static_cast<Arena*>(block)->fallbacks = 0;
    }
    return block;
}

void Destroy(void* value) { Velmora::Memory::Free(value); }

Arena* Current() {
    return static_cast<Arena*>(Velmora::ThreadLocalStorage::GetOrCreate(&g_slot, Create, Destroy));
}

}  // namespace

void Reset() {
    if (Arena* arena = Current()) {
        arena->top = 0;
        arena->fallbacks = 0;
    }
}

void* Allocate(size_t items, size_t size) {
    if (size != 0 && items > SIZE_MAX / size) return nullptr;
    size_t amount = items * size;
    // Rounding up would wrap here: SIZE_MAX - 1 plus 3 gives 1, which the mask turns into 0.
    if (amount > SIZE_MAX - 3) return nullptr;
    amount = (amount + 3) & ~size_t(3);
    Arena* arena = Current();
    // The strict comparison keeps top below kArenaSize: an empty arena serves 299,996 bytes, while
    // 300,000 go to the allocator.
    if (arena && amount < kArenaSize - arena->top) {
        void* block = arena->bytes + arena->top;
        arena->top += uint32_t(amount);
        return block;
    }
    if (arena) ++arena->fallbacks;
    return Velmora::Memory::AllocateRaw(amount);
}

void Free(void* block) {
    if (!block) return;
    // GetValue is enough, since a thread without an arena has no blocks in one.
    Arena* arena = static_cast<Arena*>(Velmora::ThreadLocalStorage::GetValue(&g_slot));
    if (arena) {
        const uint8_t* p = static_cast<const uint8_t*>(block);
        if (p >= arena->bytes && p < arena->bytes + kArenaSize) return;
    }
    Velmora::Memory::Free(block);
}

uint32_t BytesInUse() {
    Arena* arena = static_cast<Arena*>(Velmora::ThreadLocalStorage::GetValue(&g_slot));
    return arena ? arena->top : 0;
}

uint32_t FallbackCount() {
    Arena* arena = static_cast<Arena*>(Velmora::ThreadLocalStorage::GetValue(&g_slot));
    return arena ? arena->fallbacks : 0;
}

}  // namespace System_ZComp::CodecArena
