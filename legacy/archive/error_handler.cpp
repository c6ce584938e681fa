/*
 * Default answers to data failures, used wherever a derived handler does not override an
 * operation. The operations that receive a stream pass their own qualified name and that stream to
 * one helper, which builds the message, records it as the archive error and supplies the false
 * they return. Buffers, offsets and digests are ignored, so nothing is reread or changed here. The
 * code keeps no state of its own.
 */
#include "legacy/archive/error_handler.h"

#include "legacy/archive/archive_error.h"
#include "foundation/format.h"
#include "legacy/archive/archive_record.h"
#include "legacy/iostack/io_stream.h"

namespace Velmora::Tarvex {

// Checks run from least to most context, since the archive can only be looked at once the stream
// is known to exist.
void DescribeStream(const System_Tarvex::IOStream* stream, char* out, uint32_t size) {
    if (!stream) {
        Velmora::String::Format(out, size, "%s", "<invalid handle>");
    } else if (stream->archive) {
        // Only the stream's name may be null here: an unnamed stream in archive "a" gives "a # ".
        Velmora::String::Format(out, size, "%s # %s", stream->archive->name, stream->name ? stream->name : "");
    } else {
        Velmora::String::Format(out, size, "%s", stream->name ? stream->name : "");
    }
}

namespace {

bool ReportDisabled(const char* operation, const System_Tarvex::IOStream* stream) {
    // A long name is cut here, to 599 characters; with the longest operation name the message
    // stays under 700, so its closing text fits in 1024.
    char description[600];
    DescribeStream(stream, description, sizeof description);
    char message[1024];
    Velmora::String::Format(message, sizeof message, "'%s' error handler disabled for '%s'.", operation, description);
    System_ZFile::SetArchiveError(kErrorHandlerDisabled, message);
    return false;
}

}  // namespace

bool TvxErrorHandler::HandleInitSectorTableError(System_Tarvex::IOStream* stream, void*, uint64_t, uint32_t) {
    return ReportDisabled("Velmora::Tarvex::TvxErrorHandler::HandleInitSectorTableError", stream);
}
bool TvxErrorHandler::HandleReadChecksumError(System_Tarvex::IOStream* stream) {
    return ReportDisabled("Velmora::Tarvex::TvxErrorHandler::HandleReadChecksumError", stream);
}
// Has only an index and no stream to describe, so it refuses without recording an error.
bool TvxErrorHandler::HandleSectorError(uint32_t) { return false; }
bool TvxErrorHandler::HandleReadTVXFileError(System_Tarvex::IOStream* stream, void*, uint64_t, uint32_t) {
    return ReportDisabled("Velmora::Tarvex::TvxErrorHandler::HandleReadTVXFileError", stream);
}
bool TvxErrorHandler::HandleWriteFileError(System_Tarvex::IOStream* stream, const void*, uint64_t) {
    return ReportDisabled("Velmora::Tarvex::TvxErrorHandler::HandleWriteFileError", stream);
}
bool TvxErrorHandler::HandleMD5BlockError(System_Tarvex::IOStream* stream, const void*, uint64_t, uint32_t, uint32_t,
                                          uint32_t, const uint8_t*) {
    return ReportDisabled("Velmora::Tarvex::TvxErrorHandler::HandleMD5BlockError", stream);
}
bool TvxErrorHandler::HandleNonStreamableFileError(System_Tarvex::IOStream* stream, void*, uint64_t, uint32_t) {
    return ReportDisabled("Velmora::Tarvex::TvxErrorHandler::HandleNonStreamableFileError", stream);
}
// False means no list is kept; the caller's vector is left untouched.
bool TvxErrorHandler::GetRecordedSectors(std::vector<uint32_t>*) { return false; }

}  // namespace Velmora::Tarvex
