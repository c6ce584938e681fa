// Whether files and byte ranges are present on disk. The archive engine asks before it reads
// and fails instead of waiting when the open requires local data. While streaming is not
// enabled every range is local and nothing can be invalidated.
#pragma once

#include <cstdint>

#include "foundation/file.h"

struct HZFILERecord;

namespace Velmora::Streaming {

// The record has a streaming part with a unit.
bool IsStreamed(const Velmora::File::StreamRecord* record);
// Streaming is enabled and the manifest has a present entry for the path.
bool IsStreamedPath(const char* path);
// 1 when the range is present locally, else 0.
int32_t IsRangeLocal(const Velmora::File::StreamRecord* record, uint64_t offset, uint64_t length);
// Asks the storage to fetch the range again; false without a unit or backing store.
bool InvalidateStreamRange(const Velmora::File::StreamRecord* record, uint64_t offset, uint64_t length);
// 1 local, 0 not local, -1 when a patch chain cannot be followed.
int32_t IsArchiveFileLocal(HZFILERecord* file);
// 1 for local (also for a null handle), else 0.
int32_t IsArchiveRangeLocal(HZFILERecord* file, uint64_t offset, uint64_t length);

}  // namespace Velmora::Streaming
