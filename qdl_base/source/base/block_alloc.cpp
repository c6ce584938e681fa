/*
 * Rounds the size first and allocates only if that did not overflow.
 */
#include "qdl_base/source/base/block_alloc.h"

#include <cstdint>
#include <new>

namespace qdl {

bool RoundBlockSize(size_t size, size_t* rounded) {
    // Beyond this, adding 7 would wrap. 13 gives 20, masked to 16.
    if (size > SIZE_MAX - 7) return false;
    *rounded = (size + 7) & ~static_cast<size_t>(7);
    return true;
}

void* AllocateBlock(size_t size) {
    size_t rounded = 0;
    if (!RoundBlockSize(size, &rounded)) return nullptr;
    return ::operator new(rounded == 0 ? 8 : rounded, std::nothrow);
}

void FreeBlock(void* block) { ::operator delete(block); }

}  // namespace qdl
