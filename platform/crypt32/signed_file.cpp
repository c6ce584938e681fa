// POSIX note: this file may use the host's headers; nothing outside platform/ does.
#include "platform/crypt32/signed_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "platform/core/errno_map.h"
#include "platform/core/path_map.h"
#include "platform/core/unicode.h"
#include "platform/core/win32_errors.h"
#include "platform/crypt32/certificate_container.h"
#include "platform/kernel32/file_internal.h"

namespace platform::signing {

namespace cc = platform::certificates;

namespace {

// The state of a file-range BIO: where it reads and what of its buffer is still unread.
struct Range {
    // Borrowed: destroying the BIO does not close it, so it must stay open as long as the BIO is
    // read.
    int descriptor;
    // The offset one past the last byte to deliver, not a length from `next`.
    std::uint64_t end;
    std::uint64_t next = 0;  // file offset of the next buffer fill
    std::vector<char> buffer = std::vector<char>(kStreamBuffer);
    // The unread bytes are those from `at` up to `filled`; when the two are equal the buffer is
    // empty.
    std::size_t at = 0, filled = 0;
};

// Serves bytes from the buffer and refills it only when it is empty, so one call may return fewer
// than asked. With an 8-byte buffer and an end of 10, the fills take 8 and then 2 bytes, and the
// next read returns 0 for the end. A read error returns -1.
int RangeRead(BIO* bio, char* out, int length) {
    auto* range = static_cast<Range*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (length <= 0) return 0;
    if (range->at == range->filled) {
        if (range->next >= range->end) return 0;
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(range->buffer.size(), range->end - range->next));
        // The positions move only after a full read, so after a failure another call tries the
        // same offset again.
        if (!ReadFileAt(range->descriptor, range->next, range->buffer.data(), want)) return -1;
        range->next += want;
        range->at = 0;
        range->filled = want;
    }
    const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(length), range->filled - range->at);
    std::copy_n(range->buffer.data() + range->at, count, out);
    range->at += count;
    return static_cast<int>(count);
}

// Answers the few queries that make sense for a forward-only source. Reset and seek fall to the
// default 0, so a second pass over the bytes needs a new BIO.
long RangeControl(BIO* bio, int command, long, void*) {
    const auto* range = static_cast<const Range*>(BIO_get_data(bio));
    switch (command) {
        case BIO_CTRL_EOF:
            // The end of the range alone is not enough: bytes may still wait in the buffer.
            return range->at == range->filled && range->next >= range->end ? 1 : 0;
        case BIO_CTRL_PENDING:
            return static_cast<long>(range->filled - range->at);
        case BIO_CTRL_FLUSH:
            return 1;
        default:
            return 0;
    }
}

int RangeDestroy(BIO* bio) {
    delete static_cast<Range*>(BIO_get_data(bio));
    BIO_set_data(bio, nullptr);
    return 1;
}

const BIO_METHOD* RangeMethod() {
    // Built once, on first use, and kept for the life of the process, because BIOs point at their
    // method table and a new type index is taken at each build.
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "file range");
        BIO_meth_set_read(m, RangeRead);
        BIO_meth_set_ctrl(m, RangeControl);
        BIO_meth_set_destroy(m, RangeDestroy);
        return m;
    }();
    return method;
}

}  // namespace

// Reads exactly `length` bytes or fails, looping over short reads. On failure `out` may be partly
// written.
bool ReadFileAt(int descriptor, std::uint64_t offset, char* out, std::size_t length) {
    while (length > 0) {
        // pread leaves the descriptor's own position alone, so readers that share the open file do
        // not disturb each other.
        const ssize_t got = ::pread(descriptor, out, length, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        // Zero means the file ended before the range did, for example because it shrank after its
        // size was taken.
        if (got <= 0) return false;
        out += got;
        offset += static_cast<std::uint64_t>(got);
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

ReadOnlyFile::~ReadOnlyFile() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
    // Without this check a self-assignment would close the descriptor and lose it.
    if (this != &other) {
        if (descriptor_ >= 0) ::close(descriptor_);
        descriptor_ = other.descriptor_;
        // Leaves the source empty so that its destructor does not close the descriptor a second
        // time.
        other.descriptor_ = -1;
    }
    return *this;
}

BIO* NewFileRangeBio(int descriptor, std::uint64_t size) {
    if (descriptor < 0) return nullptr;
    BIO* bio = BIO_new(RangeMethod());
    if (bio == nullptr) return nullptr;
    // The range runs from offset 0 up to `size`; passing a file's signedSize therefore covers
    // exactly the bytes before its certificate table.
    BIO_set_data(bio, new Range{descriptor, size});
    // OpenSSL refuses to read from a BIO that is not marked as initialized.
    BIO_set_init(bio, 1);
    return bio;
}

SignedFile ReadSignedFileNative(const std::string& nativePath) {
    const int descriptor = ::open(nativePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        SignedFile file;
        file.error = Win32ErrorFromErrno(errno == 0 ? ENOENT : errno);
        return file;
    }
    return ReadSignedFileDescriptor(descriptor);
}

SignedFile ReadSignedFileHandle(HANDLE handle) {
    const std::shared_ptr<file::FileObject> object = file::LookupFile(handle);
    // Duplicated because ReadSignedFileDescriptor takes over the descriptor it is given and closes
    // it in the end; the caller's handle stays open.
    const int descriptor = object && object->fd >= 0 && object->canRead && !object->isDirectory
                               ? ::fcntl(object->fd, F_DUPFD_CLOEXEC, 0)
                               : -1;
    if (descriptor < 0) {
        SignedFile file;
        file.error = ERROR_INVALID_HANDLE;
        return file;
    }
    return ReadSignedFileDescriptor(descriptor);
}

// Copies the bytes into an anonymous memory file so that they take the same path as a file on
// disk. The result refers to that copy, not to the caller's memory.
SignedFile ReadSignedFileBytes(const void* bytes, std::uint64_t size) {
    SignedFile file;
    const int descriptor = static_cast<int>(::memfd_create("signed bytes", MFD_CLOEXEC));
    if (descriptor < 0) {
        file.error = Win32ErrorFromErrno(errno);
        return file;
    }
    const char* at = static_cast<const char*>(bytes);
    for (std::uint64_t left = size; left > 0;) {
        const ssize_t put = ::write(descriptor, at, static_cast<std::size_t>(std::min<std::uint64_t>(left, kStreamBuffer)));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            // A write that returns 0 sets no errno, so it is reported as a full device. The
            // descriptor is closed by hand on this path because nothing owns it yet.
            file.error = Win32ErrorFromErrno(put < 0 ? errno : ENOSPC);
            ::close(descriptor);
            return file;
        }
        at += put;
        left -= static_cast<std::uint64_t>(put);
    }
    return ReadSignedFileDescriptor(descriptor);
}

SignedFile ReadSignedFileDescriptor(int descriptor) {
    SignedFile file;
    // Ownership is taken before anything can fail, so the early returns below do not leak the
    // descriptor. On success the file stays open inside the result.
    file.file = ReadOnlyFile(descriptor);
    struct stat info {};
    if (::fstat(descriptor, &info) != 0) {
        file.error = ERROR_READ_FAULT;
        return file;
    }
    file.fileSize = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    // Until a table is located, the whole file counts as signed bytes.
    file.signedSize = file.fileSize;
    if (file.fileSize < cc::kTrailerSize) {
        // Too short for a trailer, but still read: a file that cannot be read says so.
        char byte;
        if (file.fileSize > 0 && !ReadFileAt(descriptor, 0, &byte, 1)) {
            file.error = ERROR_READ_FAULT;
            return file;
        }
        file.state = SignedFileState::kNoTable;
        return file;
    }
    unsigned char trailer[cc::kTrailerSize];
    if (!ReadFileAt(descriptor, file.fileSize - cc::kTrailerSize, reinterpret_cast<char*>(trailer), sizeof trailer)) {
        file.error = ERROR_READ_FAULT;
        return file;
    }
    cc::TableLocation location;
    const cc::LocateResult found = cc::LocateTable(trailer, file.fileSize, location);
    if (found == cc::LocateResult::kAbsent) {
        file.state = SignedFileState::kNoTable;
        return file;
    }
    // The size is checked against the limit before the resize below, so a huge size claimed by the
    // trailer does not become an allocation.
    if (found == cc::LocateResult::kMalformed || location.size > kLargestTable) {
        file.state = SignedFileState::kMalformed;
        return file;
    }
    file.signedSize = location.offset;
    file.table.resize(location.size);
    if (!ReadFileAt(descriptor, location.offset, file.table.data(), file.table.size())) {
        file.error = ERROR_READ_FAULT;
        file.state = SignedFileState::kUnreadable;
        return file;
    }
    std::vector<cc::Entry> entries;
    if (!cc::ParseEntries(file.table, location.offset, entries)) {
        file.state = SignedFileState::kMalformed;
        return file;
    }
    for (const cc::Entry& entry : entries) {
        if (entry.type != cc::kTypeSignature) continue;
        // Entry offsets count from the start of the file, the table string from the start of the
        // table. With the table at 1000, an entry at 1008 of length 200 is substr(8, 200). The
        // first signature entry wins.
        file.signature = file.table.substr(entry.offset - location.offset, entry.length);
        file.state = SignedFileState::kSigned;
        return file;
    }
    file.state = SignedFileState::kNoSignature;
    return file;
}

SignedFile ReadSignedFile(const char16_t* windowsPath) {
    std::string native;
    if (windowsPath == nullptr || !WindowsToNative(std::u16string_view(windowsPath), native)) {
        SignedFile file;
        // For a path that cannot be mapped, the reason is the last error at that point; a null
        // path has its own code.
        file.error = windowsPath == nullptr ? ERROR_INVALID_PARAMETER : GetLastError();
        return file;
    }
    return ReadSignedFileNative(native);
}

}  // namespace platform::signing
