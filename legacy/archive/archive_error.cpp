#include "legacy/archive/archive_error.h"

#include "foundation/file.h"
#include "legacy/tarvex_api.h"

namespace System_ZFile {

void SetArchiveError(uint32_t code, const char* message) {
    if (Velmora::File::ErrorRecord* record = Velmora::File::GetErrorRecord()) record->code = code;
    Velmora::File::SetError(code, message, kZFileErrorCategory);
}

}  // namespace System_ZFile
