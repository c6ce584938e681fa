// Heap blocks of the network library, sized in multiples of 8 bytes. They come from the global
// operator new (nothrow), so allocation counts see them.
#pragma once

#include <cstddef>

namespace qdl {

// The size rounded up to a multiple of 8 in *rounded; false when that overflows.
bool RoundBlockSize(size_t size, size_t* rounded);
// A block of RoundBlockSize(size) bytes, or null when the size overflows or memory is short.
void* AllocateBlock(size_t size);
// Frees a block of AllocateBlock; null is ignored.
void FreeBlock(void* block);

}  // namespace qdl
