#include "legacy/archive/archive_error.h"

#include <cstdarg>

#include "foundation/file.h"
#include "foundation/format.h"
#include "legacy/tarvex_api.h"

namespace System_ZFile {

void SetArchiveError(uint32_t code, const char* message) {
    if (Velmora::File::ErrorRecord* record = Velmora::File::GetErrorRecord()) record->code = code;
    Velmora::File::SetError(code, message, kZFileErrorCategory);
}

void SetArchiveError(uint32_t code, const char* format, const char* argument) {
    char message[1024];
    Velmora::String::Format(message, sizeof message, format, argument ? argument : "");
    SetArchiveError(code, message);
}

void SetArchiveErrorF(uint32_t code, const char* format, ...) {
    char message[2048];
    va_list args;
    va_start(args, format);
    Velmora::String::VFormat(message, sizeof message, format, args);
    va_end(args);
    SetArchiveError(code, message);
}

}  // namespace System_ZFile
