/*
 * Puts failures of the archive code into the error record of Velmora::File and reads that record's
 * chain back. The formatting variants build the message in a stack buffer and end in the plain
 * SetArchiveError, which sets the record's code and then calls SetError. To judge a call, take
 * ErrorChainDepth before it and pass the result to ErrorChainHasCategorySince afterwards.
 */
#include "legacy/archive/archive_error.h"

#include <cstdarg>
#include <exception>
#include <new>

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

int32_t ErrorChainDepth() {
    const Velmora::File::ErrorRecord* record = Velmora::File::GetErrorRecord();
    return record && record->chain ? record->chain->depth : -1;
}

// Walks from the newest error to older ones and stops at the given depth: with 2 noted before and
// errors 3 and 4 added since, it looks at 4 and 3 only.
bool ErrorChainHasCategorySince(int32_t depth, uint32_t category) {
    const Velmora::File::ErrorRecord* record = Velmora::File::GetErrorRecord();
    for (const Velmora::Debug::ErrorInfo* e = record ? record->chain : nullptr; e && e->depth > depth; e = e->older) {
        if (e->category == category) return true;
    }
    return false;
}

void SetErrorFromException(const char* function, uint32_t category) {
    // The library's callers see results and error records, never an exception: one that reached
    // the interface is reported like any other failure of the call.
    uint32_t code = kExceptionErrorCode;
    const char* what = "internal error";
    try {
        // Rethrows the exception being handled to sort it by type; with none being handled this
        // would end the program.
        throw;
    } catch (const std::bad_alloc&) {
        code = kOutOfMemoryErrorCode;
        what = "out of memory";
    } catch (...) {
    }
    char message[1024];
    Velmora::String::Format(message, sizeof message, "%s - %s", function, what);
    if (Velmora::File::ErrorRecord* record = Velmora::File::GetErrorRecord()) record->code = code;
    Velmora::File::SetError(code, message, category);
}

}  // namespace System_ZFile
