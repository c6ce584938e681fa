/*
 * Finds the layer that handles a request, and uses the same dispatch to close a stream when its
 * last reference goes.
 */
#include "legacy/iostack/io_stream.h"

#include <cstring>

#include "foundation/memory.h"
#include "legacy/archive/archive_record.h"

namespace System_Tarvex {

bool CallDown(IOLayer* from, IORequest* request) {
    const uint32_t slot = IOSlotOf(request->operation);
    if (slot >= kIOSlotCount) return false;
    for (IOLayer* layer = from; layer; layer = layer->Next()) {
        // The operation gets the record it was found in, not `from`, so that it can Forward to the
        // layers below itself.
        if (layer->slots[slot]) return layer->slots[slot](layer, request);
    }
    return false;
}

bool Forward(IOLayer* layer, IORequest* request) {
    IOLayer* below = layer ? layer->Next() : nullptr;
    return below ? CallDown(below, request) : false;
}

bool IOStreamRef::ReleaseStream(IOStream* stream) {
    if (!stream) return true;
    // fetch_sub returns the count before the drop, so 1 marks the last holder.
    if (stream->referenceCount.fetch_sub(1, std::memory_order_acq_rel) != 1) return true;
    IORequest request;
    std::memset(&request, 0, sizeof request);
    request.operation = IO_CLOSE;
    request.stream = stream;
    // A stream without a stack counts as closed.
    const bool closed = !stream->top || CallDown(stream->top, &request);
    if (stream->keptAfterFailedOpen) {
        Velmora::Memory::Free(const_cast<char*>(stream->name));
        if (stream->archive) System_ZFile::ReleaseArchive(stream->archive);
    }
    stream->~IOStream();
    Velmora::Memory::Free(stream);
    return closed;
}

}  // namespace System_Tarvex
