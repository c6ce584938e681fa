// Stand-ins for the parts of the archive engine that are not built yet, so the parts that are
// can call them: streaming is never enabled (every range is local, nothing can be invalidated),
// and no name-to-MD5 map exists (nothing in the system builds one).
#include "legacy/archive/archive_record.h"
#include "legacy/file_api_internal.h"
#include "legacy/streaming/locality.h"

namespace Velmora::Streaming {

bool IsStreamed(const Velmora::File::StreamRecord*) { return false; }
bool IsStreamedPath(const char*) { return false; }
int32_t IsRangeLocal(const Velmora::File::StreamRecord*, uint64_t, uint64_t) { return 1; }
bool InvalidateStreamRange(const Velmora::File::StreamRecord*, uint64_t, uint64_t) { return false; }
int32_t IsArchiveFileLocal(HZFILERecord*) { return 1; }
int32_t IsArchiveRangeLocal(HZFILERecord*, uint64_t, uint64_t) { return 1; }

}  // namespace Velmora::Streaming

namespace System_ZFile {

bool FindFileMD5(const void*, const char*, uint8_t*) { return false; }

}  // namespace System_ZFile
