// What the allocator stack and the file-system stack share with the legacy archive and streaming
// library: completing a layer record's empty operation slots from the layer below, and the
// identity of the streaming layer's file-system table.
#pragma once

#include <cstddef>

namespace Velmora::Layer {

// The head every layer record starts with: the table the record was made from, then the layer
// directly below (null at the bottom). Operation slots, one function pointer each, follow.
struct LayerHead {
    const void* identity;
    LayerHead* next;
};

// When the slot at slotOffset bytes into layer is null, copies the slot at the same offset of
// layer->next into it. A slot already set, a null layer and a missing layer below leave
// everything as it is; the layers below are never changed.
void FillLayerCallbackFromChain(LayerHead* layer, size_t slotOffset);

}  // namespace Velmora::Layer

namespace Velmora::Streaming {

// The identity of the streaming layer's file-system table. A file-system node whose identity is
// this address is the streaming layer; the streaming library makes its node with it, and the file
// API uses it to find the stack below that layer. Nothing in this program puts the layer on the
// stack, so no node carries it unless the streaming library is active.
const void* StreamingLayerIdentity();

}  // namespace Velmora::Streaming
