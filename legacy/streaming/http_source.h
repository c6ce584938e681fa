// The HTTP source of a storage unit: the bytes of one streamed file, fetched from the servers of
// the streaming manifest through the transport (transport.h: Fetch, DownloadURL). It holds
// nothing itself, so its range operations find nothing present.
#pragma once

#include <cstdint>

#include "legacy/streaming/manifest.h"
#include "legacy/streaming/partial_file.h"
#include "legacy/streaming/transport.h"

namespace Velmora::Streaming {

// Fetches `count` bytes at `offset` of the manifest file `fileId` (of `fileSize` bytes): builds
// the download request from the manifest (block layout, URL of a chosen server, relative path,
// server list, the retry limit of the first server whose location begins the URL, else 10) and
// fetches; a failed fetch deactivates the servers of that URL that allow it.
bool HttpSourceRead(uint32_t fileId, uint64_t fileSize, void* buffer, uint64_t offset, int32_t count);

}  // namespace Velmora::Streaming

namespace Velmora::Storage {

constexpr uint8_t kSourceKindHttp = 0;

class HttpSource : public StorageSource {
public:
    HttpSource(uint32_t fileId, uint64_t size) : StorageSource(kSourceKindHttp), fileId_(fileId), size_(size) {}

    // False for a length above 2^31 - 1 or beyond the file's end; true for nothing to read;
    // else HttpSourceRead.
    bool Read(void* buffer, uint64_t offset, uint64_t length) override;
    bool TrimPresentFront(ChunkRange&) override { return false; }
    bool MeasureMissingRun(ChunkRange&) override { return false; }
    bool AlignRange(ChunkRange&) override { return false; }

    uint32_t FileId() const { return fileId_; }
    uint64_t Size() const { return size_; }

private:
    uint32_t fileId_;
    uint64_t size_;
};

}  // namespace Velmora::Storage
