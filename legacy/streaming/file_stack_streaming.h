// The streaming file-system layer. Put on top of the file-system stack, it makes the streaming
// manifest's files appear before they are on disk: it answers path queries and listings from
// the manifest, opens such files as stream records shared per file id, each backed by a storage
// unit with a partial file, and serves positional reads by fetching the missing chunks. Every
// request it does not handle goes down the stack unchanged.
//
// Nothing in the setup enables streaming: a host sets the switches below, fills the manifest,
// starts the storage (creating the unit of a file before its first open) and pushes the layer.
// An open of a manifest file whose unit does not exist is not streamed: it goes down the stack.
#pragma once

#include <cstdint>

#include "foundation/file.h"
#include "legacy/streaming/storage_unit.h"

namespace Velmora::Streaming {

// What a streamed record carries besides the record. The unit reference comes first, so that
// the record's attachment holds the unit in its second word (the file layer then leaves the
// size alone when it refreshes the description).
struct StreamingPart {
    Storage::StorageUnitRef unit;
    uint32_t fileId;
    int32_t openCount;
    File::FileInfo savedInfo;
};

// The OpenMode bit that asks for the split partial-file form (data file and "<path>.meta").
constexpr uint32_t kSplitPartialFileMode = 0x8000;
constexpr uint32_t kStreamingOpenErrorCategory = 20;

// ---- the process-wide switches (all clear; only a host sets them) ----
bool StreamingEnabled();
void SetStreamingEnabled(bool enabled);
// Writes to streamed files: refused unless allowed; record-only marks the range present
// without writing the bytes.
void SetStreamedWritesAllowed(bool allowed);
void SetStreamedWritesRecordOnly(bool recordOnly);

// A host object of the streaming machinery, stopped and forgotten by StreamingShutdown.
class StreamingHost {
public:
    virtual ~StreamingHost() = default;
    virtual void Stop() = 0;
};
// The host is the caller's; it must outlive the shutdown or be set back to null first.
void SetStreamingHost(StreamingHost* host);

// The layer's table. Its node on the stack carries StreamingLayerIdentity() as identity.
const File::FileSystemOps* GetStreamingLayerTable();
// Puts the layer on top of the process-wide stack (start-up only); false without memory.
bool PushStreamingLayer();
// When streaming is enabled: stops the host, clears the switch, shuts the storage down, deletes
// the manifest, takes the layer off and forgets the inode numbers. Then every record still open
// releases its unit and is freed.
void StreamingShutdown();
// When the layer is the top of the process-wide stack: takes it off, and tears its state down
// once through a node of the layer alone (nothing below it receives that shutdown).
void RemoveStreamingLayer();

// ---- the stream side of the locality entry points ----

// The record was made by this layer and has a unit.
bool RecordHasUnit(const File::StreamRecord* record);
// The unit's answer for the range; *hasUnit false (and the result false) without a unit.
bool RecordRangeLocal(const File::StreamRecord* record, uint64_t offset, uint64_t length, bool* hasUnit);
// The unit's backing store's InvalidateRange; false without a unit or backing store.
bool RecordInvalidateRange(const File::StreamRecord* record, uint64_t offset, uint64_t length);
// The manifest has a present entry for the path's file id.
bool ManifestHasPresentFile(const char* path);

// How many file ids have an open streamed record (tests).
size_t OpenStreamedRecordCount();

}  // namespace Velmora::Streaming
