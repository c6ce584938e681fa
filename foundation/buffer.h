// Two small growable byte buffers of the base runtime: InlineBuffer keeps up to 1024 bytes in
// itself, Buffer always uses the heap (none at size 0). Heap stores come from the allocator stack.
#pragma once

#include <cstdint>

namespace Velmora {

class InlineBuffer {
public:
    static constexpr uint32_t kInlineSize = 1024;

    InlineBuffer() = default;
    ~InlineBuffer();
    InlineBuffer(const InlineBuffer&) = delete;
    InlineBuffer& operator=(const InlineBuffer&) = delete;

    // Makes the buffer n bytes long, keeping the first min(size, n) bytes. False (and unchanged)
    // when a heap store cannot be had.
    bool Resize(uint32_t n);
    uint8_t* Data() { return data_; }
    const uint8_t* Data() const { return data_; }
    uint32_t Size() const { return size_; }

private:
    uint32_t size_ = 0;
    uint8_t* data_ = inline_;
    uint8_t inline_[kInlineSize];
};

class Buffer {
public:
    Buffer() = default;
    ~Buffer();
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    // As InlineBuffer::Resize; size 0 frees the store and leaves a null pointer.
    bool Resize(uint32_t n);
    uint8_t* Data() { return data_; }
    const uint8_t* Data() const { return data_; }
    uint32_t Size() const { return size_; }

private:
    uint32_t size_ = 0;
    uint8_t* data_ = nullptr;
};

}  // namespace Velmora
