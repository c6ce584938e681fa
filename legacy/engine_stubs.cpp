// Stand-ins for the parts of the archive engine that are not built yet, so the parts that are
// can call them: no name-to-MD5 map exists (nothing in the system builds one).
#include "legacy/archive/archive_record.h"
#include "legacy/file_api_internal.h"

namespace System_ZFile {

bool FindFileMD5(const void*, const char*, uint8_t*) { return false; }

}  // namespace System_ZFile
