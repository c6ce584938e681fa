// The locality entry points of the archive engine and the locality helper. The stream side
// (units, the manifest, the enabled switch) belongs to the streaming layer
// (file_stack_streaming.cpp); this file turns archive files and their ranges into ranges of the
// OS files that hold them.
#include "legacy/streaming/locality.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "legacy/archive/archive_error.h"
#include "legacy/archive/archive_record.h"
#include "legacy/archive/archive_tables.h"
#include "legacy/file_record.h"
#include "legacy/iostack/delta_layer.h"
#include "legacy/streaming/file_stack_streaming.h"
#include "legacy/tarvex_api.h"

namespace Velmora::Streaming {

namespace {

using System_Tarvex::IOStream;

// Block flags of a stored file: its compression bits, and the patch file bits.
constexpr uint32_t kCompressionBits = 0xff00;
constexpr uint32_t kPatchBits = 0xf00000;

bool IsPatch(const IOStream* stream) { return stream && (stream->entry.flags & kPatchBits) != 0; }

// Where the file's stored bytes start in its archive and how many there are. A patch stream
// already moved onto the delta layer describes its patch data; the stored bytes begin at its
// patch file header.
void StoredRange(const IOStream* stream, uint64_t* position, uint64_t* storedSize) {
    *position = stream->entry.position;
    *storedSize = stream->entry.storedSize;
    if (const System_Tarvex::DeltaData* delta = System_Tarvex::GetDeltaData(stream)) {
        if (delta->patchPosition != 0 && delta->patchPosition + System_Tarvex::kPatchFileHeaderSize == *position) {
            *position = delta->patchPosition;
            *storedSize += System_Tarvex::kPatchFileHeaderSize;
        }
    }
}

File::StreamRecord* ArchiveOsFile(const IOStream* stream) {
    return stream && stream->archive ? System_Tarvex::StreamOsFile(stream->archive->container) : nullptr;
}

// Whether the stored bytes of one file (and its MD5 piece table) are local: through the
// archive's stream when that is streamed, else through the file's own stream, else 1.
int32_t StoredBytesLocal(const IOStream* stream) {
    uint64_t position = 0, storedSize = 0;
    StoredRange(stream, &position, &storedSize);
    if (File::StreamRecord* archive = ArchiveOsFile(stream); archive && IsStreamed(archive)) {
        const uint64_t md5Table = System_ZFile::MD5PieceTableSize(stream->archive, int64_t(storedSize));
        return IsRangeLocal(archive, stream->archive->archiveOffset + position, storedSize + md5Table);
    }
    if (stream->file && IsStreamed(stream->file)) return IsRangeLocal(stream->file, position, storedSize);
    return 1;
}

// The source a patch member patches, opened by name below the member's archive with the
// source's MD5; null when the member names none it can be told apart from (equal digests), or
// the open fails. The member's delta state keeps the handle; it is not the caller's.
HZFILERecord* PatchSource(IOStream* member) {
    if (!System_Tarvex::ReadAndInitializeMetadata(member)) return nullptr;
    const System_Tarvex::DeltaData* delta = System_Tarvex::GetDeltaData(member);
    if (!delta || delta->raw) return nullptr;
    if (std::memcmp(delta->sourceMd5, delta->targetMd5, 16) == 0) return nullptr;
    return delta->source;
}

}  // namespace

bool IsStreamed(const File::StreamRecord* record) { return RecordHasUnit(record); }

bool IsStreamedPath(const char* path) { return StreamingEnabled() && ManifestHasPresentFile(path); }

int32_t IsRangeLocal(const File::StreamRecord* record, uint64_t offset, uint64_t length) try {
    if (!StreamingEnabled() || length == 0) return 1;
    bool hasUnit = false;
    const bool local = RecordRangeLocal(record, offset, length, &hasUnit);
    return !hasUnit || local ? 1 : 0;
} catch (...) {
    System_ZFile::SetErrorFromException("IsRangeLocal", Velmora::Streaming::kStreamingOpenErrorCategory);
    return 0;
}

bool InvalidateStreamRange(const File::StreamRecord* record, uint64_t offset, uint64_t length) try {
    return RecordInvalidateRange(record, offset, length);
} catch (...) {
    System_ZFile::SetErrorFromException("InvalidateStreamRange", Velmora::Streaming::kStreamingOpenErrorCategory);
    return false;
}

int32_t CheckPatchChain(const char* name, uint64_t size) try {
    (void)size;  // the members tell their own sizes
    HZFILE first = nullptr;
    if (!name || ZFileOpenFile(name, 0, 0, &first) == 0 || !first) return -1;
    int32_t result = 1;
    for (HZFILERecord* member = first; member;) {
        IOStream* stream = member->stream.Get();
        const int32_t local = stream ? StoredBytesLocal(stream) : -1;
        if (local != 1) {
            result = local;
            break;
        }
        if (!IsPatch(stream)) break;
        member = PatchSource(stream);
        if (!member) result = -1;
    }
    ZFileCloseFile(first);  // the sources opened along the chain go with it
    return result;
} catch (...) {
    System_ZFile::SetErrorFromException("CheckPatchChain", Velmora::Streaming::kStreamingOpenErrorCategory);
    return 0;
}

int32_t IsArchiveFileLocal(HZFILERecord* file) try {
    if (!file || !file->stream) return 1;
    IOStream* stream = file->stream.Get();
    if (IsPatch(stream)) return CheckPatchChain(System_Tarvex::StreamName(file->stream), ZFileGetFileSize(file));
    return StoredBytesLocal(stream);
} catch (...) {
    System_ZFile::SetErrorFromException("IsArchiveFileLocal", Velmora::Streaming::kStreamingOpenErrorCategory);
    return 0;
}

int32_t IsArchiveRangeLocal(HZFILERecord* file, uint64_t offset, uint64_t length) try {
    if (!file) return 1;
    IsLogicalLocalHelper helper(new LocalityHelper::HZFileSource(file), offset, length);
    return helper.Check() == 1 ? 1 : 0;
} catch (...) {
    System_ZFile::SetErrorFromException("IsArchiveRangeLocal", Velmora::Streaming::kStreamingOpenErrorCategory);
    return 0;
}

// ---- LocalityHelper ----

LocalityHelper::HZFileSource::HZFileSource(HZFILERecord* file) : file_(file), info_{} {
    info_.stream = file;
    if (file && file->stream) {
        info_.entry = file->stream->entry;
        info_.size = GetSize();
    }
}

bool LocalityHelper::HZFileSource::TranslateRange(uint64_t* offset, uint64_t* length) {
    if (!file_ || !file_->stream) return false;
    uint64_t at = *offset;
    uint32_t count = uint32_t(std::min<uint64_t>(*length, 0xffffffffu));
    if (!System_Tarvex::StreamGetPhysicalSpan(file_->stream, &at, &count, true)) return false;
    *offset = at;
    *length = count;
    return true;
}

const char* LocalityHelper::HZFileSource::GetName() {
    return file_ ? System_Tarvex::StreamName(file_->stream) : "";
}

uint64_t LocalityHelper::HZFileSource::GetSize() {
    if (!file_ || !file_->stream) return 0;
    if (file_->stream->entry.fileSize != 0) return file_->stream->entry.fileSize;
    const uint64_t size = ZFileGetFileSize(file_);
    return size == ~uint64_t(0) ? 0 : size;
}

File::StreamRecord* LocalityHelper::HZFileSource::GetArchiveStream() {
    return file_ && file_->stream ? ArchiveOsFile(file_->stream.Get()) : nullptr;
}

File::StreamRecord* LocalityHelper::HZFileSource::GetOwnStream() {
    return file_ && file_->stream ? file_->stream->file : nullptr;
}

LocalityHelper::LocalityHelper(Source* source, uint64_t offset, uint64_t length)
    : source_(source), offset_(offset), length_(length) {}

LocalityHelper::~LocalityHelper() { delete source_; }

int32_t LocalityHelper::Check() {
    if (!source_ || !source_->GetRecord()) return 1;
    const Info* info = source_->GetInfo();
    const uint64_t size = source_->GetSize();
    const bool patch = (info->entry.flags & kPatchBits) != 0;
    if (patch || (offset_ == 0 && length_ >= size)) {
        if (CheckPatchChain() != 1) return 0;
        // Every member of a patch's chain was tested whole; its logical ranges have no stored
        // counterpart of their own.
        if (patch) return 1;
    }
    uint64_t offset = offset_;
    uint64_t length = length_;
    if ((info->entry.flags & kCompressionBits) == 0) {
        if (offset >= size) return 1;
        length = std::min(length, size - offset);
    } else if (!source_->TranslateRange(&offset, &length)) {
        return 0;
    }
    File::StreamRecord* archive = source_->GetArchiveStream();
    if (!archive) {
        File::StreamRecord* own = source_->GetOwnStream();
        return own ? IsRangeLocal(own, offset, length) : 1;
    }
    return CheckArchiveRange(offset, length);
}

int32_t IsLogicalLocalHelper::CheckPatchChain() {
    // The chain of a file that is not a patch is the file alone: its own stored bytes decide.
    // Looking it up again by name could miss it (a file opened from disk by a rooted path, or
    // through one archive's handle) or find another copy.
    HZFILERecord* file = source_->GetRecord();
    IOStream* stream = file ? file->stream.Get() : nullptr;
    if (stream && !IsPatch(stream)) return StoredBytesLocal(stream);
    return Streaming::CheckPatchChain(source_->GetName(), source_->GetSize());
}

int32_t IsLogicalLocalHelper::CheckArchiveRange(uint64_t offset, uint64_t length) {
    HZFILERecord* file = source_->GetRecord();
    IOStream* stream = file ? file->stream.Get() : nullptr;
    System_ZFile::ArchiveRecord* archive = stream ? stream->archive : nullptr;
    File::StreamRecord* os = source_->GetArchiveStream();
    if (!archive || !os) return 1;
    EnterCriticalSection(&archive->lock);
    uint64_t position = 0, storedSize = 0;
    StoredRange(stream, &position, &storedSize);
    const uint64_t base = archive->archiveOffset + position;
    const uint32_t piece = archive->header.md5PieceSize;
    int32_t result;
    if (offset + length == storedSize) {
        const uint64_t md5Table = System_ZFile::MD5PieceTableSize(archive, int64_t(storedSize));
        result = IsRangeLocal(os, base + offset, length + md5Table);
    } else {
        result = 1;
        if (piece != 0 && length != 0) {
            // The slice of the MD5 piece table (it follows the stored data) that covers the range.
            const uint64_t first = offset / piece;
            const uint64_t last = (offset + length - 1) / piece;
            result = IsRangeLocal(os, base + storedSize + first * 16, (last - first + 1) * 16);
        }
        if (result == 1) result = IsRangeLocal(os, base + offset, length);
    }
    LeaveCriticalSection(&archive->lock);
    return result;
}

}  // namespace Velmora::Streaming
