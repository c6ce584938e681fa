// Byte arrays that keep small contents inline and larger ones on the heap: the scratch buffers of
// the table reader and of the compression dispatcher, sized so that common sectors and tables
// need no heap allocation.
#pragma once

#include <cstdint>
#include <cstring>

#include "foundation/memory.h"

namespace Velmora {

template <uint32_t N>
class InlineBufferN {
public:
    static constexpr uint32_t kInlineSize = N;

    InlineBufferN() = default;
    explicit InlineBufferN(uint32_t size) { Resize(size); }
    ~InlineBufferN() { Velmora::Memory::Free(heap_); }
    InlineBufferN(const InlineBufferN&) = delete;
    InlineBufferN& operator=(const InlineBufferN&) = delete;

    // Makes the buffer n bytes long, keeping the first min(old, new) bytes; back inline when n
    // fits. False (and unchanged) when the heap refuses.
    bool Resize(uint32_t n) {
        if (n <= N) {
            if (heap_) {
                std::memcpy(inline_, heap_, n < size_ ? n : size_);
                Velmora::Memory::Free(heap_);
                heap_ = nullptr;
            }
            size_ = n;
            return true;
        }
        void* grown = Velmora::Memory::AllocateRaw(n);
        if (!grown) return false;
        std::memcpy(grown, Data(), size_ < n ? size_ : n);
        Velmora::Memory::Free(heap_);
        heap_ = static_cast<uint8_t*>(grown);
        size_ = n;
        return true;
    }
    uint8_t* Data() { return heap_ ? heap_ : inline_; }
    const uint8_t* Data() const { return heap_ ? heap_ : inline_; }
    uint32_t Size() const { return size_; }
    bool OnHeap() const { return heap_ != nullptr; }

private:
    uint32_t size_ = 0;
    uint8_t* heap_ = nullptr;
    uint8_t inline_[N];
};

// A new InlineBuffer4096 reports a size of 4096; a new InlineBuffer16384 is empty.
class InlineBuffer4096 : public InlineBufferN<4096> {
public:
    InlineBuffer4096() : InlineBufferN<4096>(4096) {}
    explicit InlineBuffer4096(uint32_t size) : InlineBufferN<4096>(size) {}
};
using InlineBuffer16384 = InlineBufferN<16384>;

}  // namespace Velmora
