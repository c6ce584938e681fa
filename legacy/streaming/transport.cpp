#include "legacy/streaming/transport.h"

namespace Velmora::Streaming::Transport {

bool Fetch(const DownloadRequest&, void*, uint64_t, uint64_t, int32_t) { return false; }
bool DownloadURL(const DownloadRequest&, void*, uint64_t, uint64_t, int32_t) { return false; }

}  // namespace Velmora::Streaming::Transport
