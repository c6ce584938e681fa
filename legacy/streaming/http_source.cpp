/*
 * Turns a bounds-checked read into one blocking transport request, with the manifest supplying the
 * layout, URL and servers.
 */
#include "legacy/streaming/http_source.h"

#include "foundation/ref_counted.h"

namespace Velmora::Streaming {

bool HttpSourceRead(uint32_t fileId, uint64_t fileSize, void* buffer, uint64_t offset, int32_t count) {
    StreamingManifest& manifest = GetStreamingManifest();
    Transport::DownloadRequest request;
    if (const Manifests::FileItem* file = FindFile(fileId)) {
        request.blockLayout = file->blockLayout;
        request.relativePath = file->RelativePath();
    }
    request.url = GetFileURL(fileId);
    // Holds a reference until return, so the list stays alive through the fetch and the
    // deactivation.
    Velmora::Lock::RefPtr<Velmora::URL::ServerList> hold(manifest.serverList);
    request.serverList = manifest.serverList;
    request.retryLimit = RetryLimitFor(request.url.c_str());
    const bool ok = Transport::Fetch(request, buffer, fileSize, offset, count);
    if (!ok) DeactivateServer(request.url.c_str());
    return ok;
}

}  // namespace Velmora::Streaming

namespace Velmora::Storage {

bool HttpSource::Read(void* buffer, uint64_t offset, uint64_t length) {
    // Testing offset first keeps the subtraction from wrapping: with size 100 and offset 90,
    // length 20 exceeds the 10 left and fails. The length cap keeps the int32_t cast below
    // lossless.
    if (length > 0x7fffffffu || offset > size_ || length > size_ - offset) return false;
    if (length == 0) return true;
    return Streaming::HttpSourceRead(fileId_, size_, buffer, offset, static_cast<int32_t>(length));
}

}  // namespace Velmora::Storage
