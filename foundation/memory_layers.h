// The allocator stack's building blocks: the four standard layers' tables and the operations that
// put layers on a stack. The process's stack is built from these on first use; tests build their
// own stacks from them to watch a layer at work.
#pragma once

#include "foundation/memory.h"

namespace Velmora::Memory {

// A layer's table: its slots (null ones are inherited from the layer below).
struct AllocatorLayerTable {
    const char* name;
    LayerFunction slots[SLOT_COUNT];
};

const AllocatorLayerTable& LockingLayerTable();
const AllocatorLayerTable& DebugFillLayerTable();
const AllocatorLayerTable& SizeHeaderLayerTable();
const AllocatorLayerTable& HeapLayerTable();

// Bytes the size-header layer puts before each block; keeps blocks aligned like malloc's.
constexpr size_t kHeaderSize = alignof(std::max_align_t);

// Puts a record made from table on top of *top (allocated from the C runtime heap), completes
// its empty slots from the layer below and makes it the top. Null when the heap refuses.
AllocatorLayer* PushLayer(AllocatorLayer** top, const AllocatorLayerTable& table);
// Frees the layer records from top down (no requests are sent).
void FreeLayers(AllocatorLayer* top);
// Passes a request to the layer below's slot for its op; false when there is none.
bool Forward(AllocatorLayer* layer, Request* request);
// Replaces the process's stack top and returns the previous one (the stack is built first).
AllocatorLayer* ExchangeTop(AllocatorLayer* top);

}  // namespace Velmora::Memory
