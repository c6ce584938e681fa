/*
 * Resizes two byte buffers that own their storage. Both get the new store before giving up the old
 * one, so a failed allocation leaves data and size as they were.
 */
#include "foundation/buffer.h"

#include <cstring>

#include "foundation/memory.h"

namespace Velmora {

InlineBuffer::~InlineBuffer() {
    if (data_ != inline_) Memory::Free(data_);
}

bool InlineBuffer::Resize(uint32_t n) {
    if (n == size_) return true;
    const uint32_t keep = n < size_ ? n : size_;
    if (n > kInlineSize) {
        auto* store = static_cast<uint8_t*>(Memory::AllocateEx(n, 0, "InlineBuffer", __FILE__, __LINE__));
        if (store == nullptr) return false;
        std::memcpy(store, data_, keep);
        if (data_ != inline_) Memory::Free(data_);
        data_ = store;
    } else if (data_ != inline_) {
        // Shrinking from 2000 to 100 bytes lands here: 100 bytes move back inside the object
        // before the heap store is freed.
        std::memcpy(inline_, data_, keep);
        Memory::Free(data_);
        data_ = inline_;
    }
    size_ = n;
    return true;
}

Buffer::~Buffer() { Memory::Free(data_); }

bool Buffer::Resize(uint32_t n) {
    if (n == size_) return true;
    if (n == 0) {
        Memory::Free(data_);
        data_ = nullptr;
        size_ = 0;
        return true;
    }
    auto* store = static_cast<uint8_t*>(Memory::AllocateEx(n, 0, "Buffer", __FILE__, __LINE__));
    if (store == nullptr) return false;
    // A buffer that was empty has no store to copy from.
    if (data_ != nullptr) std::memcpy(store, data_, n < size_ ? n : size_);
    Memory::Free(data_);
    data_ = store;
    size_ = n;
    return true;
}

}  // namespace Velmora
