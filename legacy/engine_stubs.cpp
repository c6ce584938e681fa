// Stand-ins for the parts of the archive engine that are not built yet, so the parts that are
// can call them: streaming is never enabled (every range is local, nothing can be invalidated),
// there is never a write-cache backup to replay, no archive is writable (no file can be removed
// from one), and no name-to-MD5 map exists (nothing in the system builds one).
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

bool RestoreWriteCacheBackup(const System_Tarvex::IOStreamRef&) { return false; }

bool FindFileMD5(const void*, const char*, uint8_t*) { return false; }

}  // namespace System_ZFile

// No archive is opened for writing yet, so no file can be removed from one.
int ZFileDeleteFile(const char*, ZFileArchiveHandle) { return 0; }
