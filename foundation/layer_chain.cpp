/*
 * Completes a layer record's empty operation slot from the layer directly below, and supplies the
 * address that identifies the streaming layer.
 */
#include "foundation/layer_chain.h"

#include <cstring>

namespace Velmora::Layer {

void FillLayerCallbackFromChain(LayerHead* layer, size_t slotOffset) {
    if (layer == nullptr || layer->next == nullptr) return;
    char* own = reinterpret_cast<char*>(layer) + slotOffset;
    const char* below = reinterpret_cast<const char*>(layer->next) + slotOffset;
    void (*slot)() = nullptr;
    // Slots are reached by byte offset and copied as raw bytes, so one function serves records
    // with different slot types.
    std::memcpy(&slot, own, sizeof slot);
    if (slot != nullptr) return;
    std::memcpy(own, below, sizeof slot);
}

}  // namespace Velmora::Layer

namespace Velmora::Streaming {

namespace {
// Only its address matters.
alignas(std::max_align_t) const unsigned char g_streamingLayerIdentity[16] = {};
}  // namespace

const void* StreamingLayerIdentity() { return g_streamingLayerIdentity; }

}  // namespace Velmora::Streaming
