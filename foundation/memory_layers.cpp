/*
 * Runs each allocation request through a stack of layers: locking, debug fill, size header, then
 * the C runtime heap. Dispatch hands a Request to the top layer; a layer does its part and calls
 * Forward for the one below, so one Request carries both arguments and results, and layers that
 * alter a field for the layers below put it back afterwards. The first request reaches a bootstrap
 * layer that builds the real stack and dispatches again. ShutdownModule replaces the top with
 * null, after which Dispatch returns false.
 */
#include "foundation/memory_layers.h"

#include "foundation/module_registry.h"
#include "foundation/sync.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace Velmora::Memory {

namespace {

// ---- the process's stack -------------------------------------------------------------------

bool StartUp(AllocatorLayer* layer, Request* request);

// Before the first request the top is this layer, whose every slot builds the real stack. It is
// constant-initialised, so allocations from static initialisers of any unit find it.
AllocatorLayer g_bootstrapLayer = {{nullptr, nullptr}, {StartUp, StartUp, StartUp, StartUp, StartUp}};
// Holds the bootstrap layer at first, then the built stack, and null after shutdown.
std::atomic<AllocatorLayer*> g_top{&g_bootstrapLayer};
// Shutdown does not reset it, so BuildStack runs at most once in a process.
std::once_flag g_buildOnce;

// ---- locking layer -------------------------------------------------------------------------

// The lock is set up on first use and torn down at shutdown, which clears the once flag again so a
// later stack could set it up anew.
Thread::OnceFlag g_lockOnce;
CRITICAL_SECTION g_lock;

void InitLock(void*) { InitializeCriticalSection(&g_lock); }

// The lock is held while all the layers below work, so they need no locking of their own.
bool LockedForward(AllocatorLayer* layer, Request* request) {
    Thread::CallOnce(&g_lockOnce, InitLock, nullptr);
    EnterCriticalSection(&g_lock);  // recursive: the debug-fill layer re-enters on free
    const bool ok = Forward(layer, request);
    LeaveCriticalSection(&g_lock);
    return ok;
}

bool LockingShutdown(AllocatorLayer* layer, Request* request) {
    // The lock exists only if some request has passed through LockedForward; deleting a section
    // that was never initialised must be avoided.
    if (g_lockOnce.done) {
        DeleteCriticalSection(&g_lock);
        // Both must go back to zero, or the next user of the flag waits for ever.
        g_lockOnce.done = 0;
        g_lockOnce.counter = 0;
    }
    return Forward(layer, request);
}

// ---- debug-fill layer ----------------------------------------------------------------------

void FillNew(void* p, size_t count, uint32_t flags) {
    // Zeroing wins when both flags are set; with neither, the memory is left as it came.
    if (flags & FLAG_ZERO) {
        std::memset(p, 0, count);
    } else if (flags & FLAG_DEBUG_FILL) {
        std::memset(p, 0xDD, count);
    }
}

bool FillAllocate(AllocatorLayer* layer, Request* request) {
    if (!Forward(layer, request)) return false;
    // The size header layer has put the caller's size back by now, so the fill covers exactly the
    // caller's bytes and not the header.
    FillNew(request->pointer, size_t(request->size), request->flags);
    return true;
}

bool FillFree(AllocatorLayer* layer, Request* request) {
    if (request->pointer != nullptr && (request->flags & FLAG_DEBUG_FILL)) {
        Request query;
        query.op = OP_SIZE;
        query.pointer = request->pointer;
        // The overwrite has to come before Forward, which gives the memory back to the heap. The
        // size query starts again at the top layer and is answered by the size header.
        if (Dispatch(&query) && query.size != kSizeUnknown) std::memset(request->pointer, 0xBB, size_t(query.size));
    }
    return Forward(layer, request);
}

bool FillReallocate(AllocatorLayer* layer, Request* request) {
    if (!Forward(layer, request)) return false;
    const int64_t previous = request->previousSize;
    // Only the added bytes are filled: growing from 10 to 25 fills 15 bytes from offset 10. A
    // shrink fills nothing.
    if (previous >= 0 && request->size > uint64_t(previous)) {
        FillNew(static_cast<char*>(request->pointer) + previous, size_t(request->size - uint64_t(previous)), request->flags);
    }
    return true;
}

// ---- size-header layer ---------------------------------------------------------------------
// The header is kHeaderSize bytes whose first four hold the requested size, so the block the
// caller sees keeps the heap's alignment.

uint32_t ReadHeader(const void* block) {
    // The block must be one that WriteHeader returned; the bytes before any other pointer are not
    // a size.
    uint32_t size;
    std::memcpy(&size, static_cast<const char*>(block) - kHeaderSize, sizeof size);
    return size;
}

void* WriteHeader(void* base, uint64_t size) {
    // Fits because the callers refuse sizes above kMaxBlockSize first.
    const uint32_t stored = uint32_t(size);
    std::memcpy(base, &stored, sizeof stored);
    return static_cast<char*>(base) + kHeaderSize;
}

// Asks the layer below for kHeaderSize extra bytes and returns the address just past them. The
// caller's size is restored whether or not that succeeds, since the fill layer reads it next.
bool HeaderAllocate(AllocatorLayer* layer, Request* request) {
    const uint64_t size = request->size;
    if (size > kMaxBlockSize) return false;
    request->size = size + kHeaderSize;
    const bool ok = Forward(layer, request);
    request->size = size;
    if (!ok) return false;
    request->pointer = WriteHeader(request->pointer, size);
    return true;
}

// Answers from the header without going further down, because the heap layer cannot tell a block's
// size.
bool HeaderSize(AllocatorLayer*, Request* request) {
    if (request->pointer == nullptr) {
        request->size = kSizeUnknown;
        return false;
    }
    request->size = ReadHeader(request->pointer);
    return true;
}

bool HeaderFree(AllocatorLayer* layer, Request* request) {
    if (request->pointer == nullptr) return false;
    void* block = request->pointer;
    // Read before Forward, as the header is freed together with the block.
    const uint32_t size = ReadHeader(block);
    request->pointer = static_cast<char*>(block) - kHeaderSize;
    const bool ok = Forward(layer, request);
    request->pointer = block;
    // Set after Forward, because the heap layer writes -1 into this field.
    request->previousSize = size;
    return ok;
}

// Moves the pointer back to the header for the heap's realloc and forward again afterwards. On
// failure the caller's pointer is restored, and the old block stays live with its header
// unchanged.
bool HeaderReallocate(AllocatorLayer* layer, Request* request) {
    void* block = request->pointer;
    const uint64_t size = request->size;
    if (size > kMaxBlockSize) return false;  // the block stays as it was
    int64_t previous = -1;
    if (block != nullptr) {
        previous = ReadHeader(block);
        request->pointer = static_cast<char*>(block) - kHeaderSize;
    }
    request->size = size + kHeaderSize;
    const bool ok = Forward(layer, request);
    request->size = size;
    // Both fields are set after Forward, since the heap layer fills them with -1 and the address
    // of the header.
    request->previousSize = previous;
    request->previousPointer = block;
    if (!ok) {
        request->pointer = block;
        return false;
    }
    // realloc carried the old header along, so the new size has to be written over it.
    request->pointer = WriteHeader(request->pointer, size);
    return true;
}

// ---- C runtime heap layer ------------------------------------------------------------------

bool HeapAllocate(AllocatorLayer*, Request* request) {
    // Below the size header, a request for 0 bytes arrives here as kHeaderSize bytes, which is why
    // each such caller still gets its own block.
    request->pointer = std::malloc(size_t(request->size));
    return request->pointer != nullptr;
}

bool HeapSize(AllocatorLayer*, Request* request) {
    request->size = kSizeUnknown;
    return false;
}

bool HeapFree(AllocatorLayer*, Request* request) {
    request->previousSize = -1;
    if (request->pointer == nullptr) return false;
    std::free(request->pointer);
    return true;
}

bool HeapReallocate(AllocatorLayer*, Request* request) {
    request->previousSize = -1;
    request->previousPointer = request->pointer;
    void* p = std::realloc(request->pointer, size_t(request->size));
    // A failed realloc leaves the old block allocated, and the request still points to it.
    if (p == nullptr) return false;
    request->pointer = p;
    return true;
}

bool HeapShutdown(AllocatorLayer*, Request*) { return true; }

const AllocatorLayerTable kLockingTable = {
    "locking", {LockedForward, LockedForward, LockedForward, LockedForward, LockingShutdown}};
// Null slots are completed by PushLayer from the layer below. The copied function then receives
// this layer, not the one it came from; HeaderSize and HeapShutdown ignore that argument. A
// function that calls Forward would run twice if it were copied this way.
const AllocatorLayerTable kDebugFillTable = {"debug fill", {FillAllocate, nullptr, FillFree, FillReallocate, nullptr}};
const AllocatorLayerTable kSizeHeaderTable = {
    "size header", {HeaderAllocate, HeaderSize, HeaderFree, HeaderReallocate, nullptr}};
const AllocatorLayerTable kHeapTable = {"C runtime heap", {HeapAllocate, HeapSize, HeapFree, HeapReallocate, HeapShutdown}};

// ---- start-up ------------------------------------------------------------------------------

void BuildStack() {
    // The first use holds the module until exit, so it outlives every allocation of the run.
    static Using::ModuleUse firstUse("Velmora::Memory");
    // Built from the bottom up on a local pointer, because each push copies slots from the layer
    // below; other threads see nothing until the exchange.
    AllocatorLayer* top = nullptr;
    PushLayer(&top, kHeapTable);
    PushLayer(&top, kSizeHeaderTable);
    PushLayer(&top, kDebugFillTable);
    PushLayer(&top, kLockingTable);
    AllocatorLayer* expected = &g_bootstrapLayer;
    // Only the bootstrap layer may be replaced. If shutdown has already stored null, the new stack
    // is freed without OP_SHUTDOWN, as no request has used it.
    if (!g_top.compare_exchange_strong(expected, top)) FreeLayers(top);  // shut down meanwhile
}

void EnsureBuilt() { std::call_once(g_buildOnce, BuildStack); }

// Threads arriving together wait in EnsureBuilt until the stack is ready. By then the bootstrap
// layer is no longer the top, so the second Dispatch does not come back here.
bool StartUp(AllocatorLayer*, Request* request) {
    EnsureBuilt();
    return Dispatch(request);
}

Request MakeRequest(uint32_t op, void* pointer, uint64_t size, uint32_t flags, const char* tag) {
    Request r;
    r.op = op;
    r.pointer = pointer;
    r.size = size;
    r.flags = flags;
    r.tag = tag;
    return r;
}

// Shuts down after every module that needs it; needs the crash reporter's module.
Using::StaticModule g_memoryModule("Velmora::Memory", ShutdownModule, {"Velmora::Debug"});

}  // namespace

// Codes are 4 apart, starting at 8: 8 gives slot 0, 20 gives (20 - 8) / 4 = 3, and 10 is refused
// because it is no multiple of 4.
int SlotOfOp(uint32_t op) {
    if (op < OP_ALLOCATE || op > OP_SHUTDOWN || (op & 3) != 0) return -1;
    return int((op - OP_ALLOCATE) / 4);
}

const AllocatorLayerTable& LockingLayerTable() { return kLockingTable; }
const AllocatorLayerTable& DebugFillLayerTable() { return kDebugFillTable; }
const AllocatorLayerTable& SizeHeaderLayerTable() { return kSizeHeaderTable; }
const AllocatorLayerTable& HeapLayerTable() { return kHeapTable; }

AllocatorLayer* PushLayer(AllocatorLayer** top, const AllocatorLayerTable& table) {
    // Layer records come straight from malloc, as the allocator cannot serve the records it is
    // itself made of.
    auto* layer = static_cast<AllocatorLayer*>(std::malloc(sizeof(AllocatorLayer)));
    if (layer == nullptr) return nullptr;
    layer->head.identity = &table;
    layer->head.next = *top ? &(*top)->head : nullptr;
    for (int i = 0; i < SLOT_COUNT; ++i) layer->slots[i] = table.slots[i];
    for (int i = 0; i < SLOT_COUNT; ++i) {
        // Works downwards by one layer only; that is enough, because the layer below was completed
        // when it was pushed.
        Layer::FillLayerCallbackFromChain(&layer->head, offsetof(AllocatorLayer, slots) + i * sizeof(LayerFunction));
    }
    *top = layer;
    return layer;
}

void FreeLayers(AllocatorLayer* top) {
    while (top != nullptr) {
        // Read before the record that holds it is freed.
        AllocatorLayer* below = top->Below();
        std::free(top);
        top = below;
    }
}

bool Forward(AllocatorLayer* layer, Request* request) {
    const int slot = SlotOfOp(request->op);
    AllocatorLayer* below = layer ? layer->Below() : nullptr;
    // A request that runs off the bottom of the stack fails instead of calling through null.
    if (slot < 0 || below == nullptr || below->slots[slot] == nullptr) return false;
    return below->slots[slot](below, request);
}

bool Dispatch(Request* request) {
    const int slot = SlotOfOp(request->op);
    // Acquire pairs with the exchange that published the stack, so the layer records are seen
    // fully written.
    AllocatorLayer* top = g_top.load(std::memory_order_acquire);
    if (slot < 0 || top == nullptr || top->slots[slot] == nullptr) return false;
    return top->slots[slot](top, request);
}

AllocatorLayer* ExchangeTop(AllocatorLayer* top) {
    // Building first ensures that the caller gets a real stack back, not the bootstrap layer, and
    // that a later first request does not build over the new top.
    EnsureBuilt();
    return g_top.exchange(top, std::memory_order_acq_rel);
}

void* Allocate(void** out, size_t size) {
    *out = AllocateRaw(size);
    return *out;
}

void* AllocateRaw(size_t size) { return AllocateEx(size, 0, nullptr, nullptr, 0); }

void* AllocateEx(size_t size, uint32_t flags, const char* tag, const char* file, uint32_t line) {
    Request r = MakeRequest(OP_ALLOCATE, nullptr, size, flags, tag);
    r.file = file ? file : "";
    r.line = line;
    return Dispatch(&r) ? r.pointer : nullptr;
}

void* Reallocate(void* p, size_t size, uint32_t flags) {
    Request r = MakeRequest(OP_REALLOCATE, p, size, flags, nullptr);
    return Dispatch(&r) ? r.pointer : nullptr;
}

uint64_t SizeOf(const void* p) {
    if (p == nullptr) return kSizeUnknown;
    Request r = MakeRequest(OP_SIZE, const_cast<void*>(p), 0, 0, nullptr);
    return Dispatch(&r) ? r.size : kSizeUnknown;
}

void Free(void* p) { FreeEx(p, 0, nullptr); }

void FreeEx(void* p, uint32_t flags, const char* tag) {
    // Returning here keeps a null free from starting up the stack.
    if (p == nullptr) return;
    Request r = MakeRequest(OP_FREE, p, 0, flags, tag);
    Dispatch(&r);
}

void Copy(void* destination, const void* source, size_t count) {
    const uintptr_t d = reinterpret_cast<uintptr_t>(destination);
    const uintptr_t s = reinterpret_cast<uintptr_t>(source);
    // True only when each range starts before the other ends: source 100, destination 104 and
    // count 8 overlap, since 104 < 108 and 100 < 112. A count of 0 never passes, and the branch
    // below then skips the copy.
    if (d < s + count && s < d + count) {
        std::memmove(destination, source, count);
    } else if (count != 0) {
        std::memcpy(destination, source, count);
    }
}

void ShutdownModule() {
    // Detaching the stack first makes later requests fail in Dispatch while the layers are being
    // taken down, and a second shutdown finds null.
    AllocatorLayer* top = g_top.exchange(nullptr, std::memory_order_acq_rel);
    if (top == nullptr || top == &g_bootstrapLayer) return;  // never built, or already gone
    Request r = MakeRequest(OP_SHUTDOWN, nullptr, 0, 0, nullptr);
    // Called directly, because Dispatch no longer finds a top layer.
    if (top->slots[SLOT_SHUTDOWN] != nullptr) top->slots[SLOT_SHUTDOWN](top, &r);
    FreeLayers(top);
}

}  // namespace Velmora::Memory
