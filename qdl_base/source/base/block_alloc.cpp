#include "qdl_base/source/base/block_alloc.h"

#include <cstdint>
#include <cstdlib>

namespace qdl {

bool RoundBlockSize(size_t size, size_t* rounded) {
    if (size > SIZE_MAX - 7) return false;
    *rounded = (size + 7) & ~static_cast<size_t>(7);
    return true;
}

void* AllocateBlock(size_t size) {
    size_t rounded = 0;
    if (!RoundBlockSize(size, &rounded)) return nullptr;
    return std::malloc(rounded == 0 ? 8 : rounded);
}

void FreeBlock(void* block) { std::free(block); }

}  // namespace qdl
