// Stand-ins for the parts of the archive engine that are not built yet, so the parts that are
// can call them: streaming is never enabled (every range is local, nothing can be invalidated),
// no header, table region or open file can be
// repaired, no name-to-MD5 map exists (nothing in the system builds one), and the delta,
// metadata and MD5-verify layers of the I/O stack are absent.
#include "legacy/archive/archive_record.h"
#include "legacy/file_api_internal.h"
#include "legacy/iostack/io_layers.h"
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

bool RepairArchiveHeader(ArchiveRecord*, uint8_t*, uint64_t, uint32_t) { return false; }
bool RepairArchiveRegion(ArchiveRecord*, uint64_t, uint32_t) { return false; }

bool FindFileMD5(const void*, const char*, uint8_t*) { return false; }

bool RepairOpenFile(HZFILE) { return false; }

}  // namespace System_ZFile

namespace System_Tarvex {

const IOLayer* DeltaLayer() { return nullptr; }
const IOLayer* MetadataLayer() { return nullptr; }
const IOLayer* Md5VerifyLayer() { return nullptr; }

}  // namespace System_Tarvex
