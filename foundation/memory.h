// Velmora::Memory: the base runtime's allocator ("Velmora::Memory"). Every allocation of the base
// runtime and of the legacy archive library goes through a stack of allocator layers: a lock,
// optional fill patterns and a size header over the C runtime heap. It works from the first static
// initialiser on, and gives null (never a crash) once the module has shut down.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/layer_chain.h"

namespace Velmora::Memory {

// Operation codes: the position of the operation's slot in a layer record, counted in the 4-byte
// words of the original layout (identity and next count one word each).
enum : uint32_t {
    OP_ALLOCATE = 8,
    OP_SIZE = 12,
    OP_FREE = 16,
    OP_REALLOCATE = 20,
    OP_SHUTDOWN = 24,
};

enum : uint32_t {
    FLAG_ZERO = 0x1,        // new memory is zeroed
    FLAG_DEBUG_FILL = 0x4,  // new memory reads 0xDD, freed memory is overwritten with 0xBB
};

constexpr uint64_t kSizeUnknown = ~uint64_t(0);

// Largest block the size header can describe: its size and the header must fit 32 bits.
constexpr uint64_t kMaxBlockSize = 0xFFFFFFFFull - 16;

struct Request {
    uint32_t op = OP_ALLOCATE;
    uint64_t size = 0;           // in: allocate, reallocate; out: size query (kSizeUnknown if none can tell)
    void* pointer = nullptr;     // out: allocate, reallocate; in: free, size query, reallocate
    uint32_t flags = 0;
    const char* file = "";
    uint32_t line = 0;
    const char* tag = nullptr;
    int64_t previousSize = -1;   // set on free and reallocate; -1 when no layer can tell
    void* previousPointer = nullptr;
};

struct AllocatorLayer;
using LayerFunction = bool (*)(AllocatorLayer* layer, Request* request);

enum : int { SLOT_ALLOCATE, SLOT_SIZE, SLOT_FREE, SLOT_REALLOCATE, SLOT_SHUTDOWN, SLOT_COUNT };

// A layer record on the stack: identity (the table it was made from) and the layer below, then
// the five operation slots. Empty slots are completed from the layer below when it is put on.
struct AllocatorLayer {
    Layer::LayerHead head;
    LayerFunction slots[SLOT_COUNT];

    AllocatorLayer* Below() const { return reinterpret_cast<AllocatorLayer*>(head.next); }
};

// Slot index of an op code; -1 for a code that names no slot.
int SlotOfOp(uint32_t op);

// Allocates size bytes (flags 0) into *out and returns it; null when the heap refuses, the size
// exceeds kMaxBlockSize or the module has shut down. Allocate(out, 0) gives a distinct block.
void* Allocate(void** out, size_t size);
template <class T>
T* Allocate(T** out, size_t size) {
    void* p = nullptr;
    Allocate(&p, size);
    *out = static_cast<T*>(p);
    return *out;
}
// The same, returning the block; the allocation function of the archive library's containers.
void* AllocateRaw(size_t size);
// Allocation with fill flags, a tag and the caller's source position (file may be null).
void* AllocateEx(size_t size, uint32_t flags, const char* tag, const char* file, uint32_t line);
// Grows or shrinks a block (null p allocates). On failure gives null and p stays valid.
void* Reallocate(void* p, size_t size, uint32_t flags);
// The requested size of a live block; kSizeUnknown for null or after shutdown.
uint64_t SizeOf(const void* p);
// Frees a block; null is ignored, and so is every call after shutdown.
void Free(void* p);
void FreeEx(void* p, uint32_t flags, const char* tag);
// memmove when the ranges overlap, memcpy otherwise.
void Copy(void* destination, const void* source, size_t count);

// Hands a request to the top layer's slot for its op; false when the stack is gone or no layer
// handles the op. This is how callers that build their own Request reach the stack.
bool Dispatch(Request* request);

// The module's shutdown: sends OP_SHUTDOWN down the stack, frees every layer record and leaves no
// stack; later allocations give null.
void ShutdownModule();

}  // namespace Velmora::Memory
