#include "legacy/streaming/http_source.h"

namespace Velmora::Streaming {

bool HttpSourceRead(uint32_t, uint64_t, void*, uint64_t, int32_t) { return false; }

}  // namespace Velmora::Streaming

namespace Velmora::Storage {

bool HttpSource::Read(void* buffer, uint64_t offset, uint64_t length) {
    if (length > 0x7fffffffu || offset > size_ || length > size_ - offset) return false;
    return Streaming::HttpSourceRead(fileId_, size_, buffer, offset, static_cast<int32_t>(length));
}

}  // namespace Velmora::Storage
