// Inside the layer: reading an executable's certificate table and its signature for WinVerifyTrust
// and CryptQueryObject, and the signed bytes of a file as a stream for hashing.
//
// Only the trailer, the table and the signature are read into memory; the signed bytes (the whole
// program, gigabytes for a large one) are hashed in one pass through a fixed buffer, from the same
// open file whose table was read.
#pragma once

#include <openssl/bio.h>

#include <cstdint>
#include <string>

#include "platform/core/win32_types.h"

namespace platform::signing {

enum class SignedFileState {
    kUnreadable,   // the path does not map or the file cannot be read: `error` holds the Win32 error
    kNoTable,      // the file carries no certificate table
    kMalformed,    // a trailer or entry that does not fit the file
    kNoSignature,  // a table without a type-2 entry
    kSigned
};

// The largest certificate table a reader takes into memory. The writer's tables hold a signature
// of a few kilobytes and 4104-byte metadata entries; anything near this is a damaged file.
inline constexpr std::uint32_t kLargestTable = 4u << 20;
// The buffer through which signed bytes are read.
inline constexpr std::size_t kStreamBuffer = 1u << 20;

// A file opened for reading, closed with the object.
class ReadOnlyFile {
public:
    ReadOnlyFile() = default;
    explicit ReadOnlyFile(int descriptor) : descriptor_(descriptor) {}
    ~ReadOnlyFile();
    ReadOnlyFile(ReadOnlyFile&& other) noexcept : descriptor_(other.descriptor_) { other.descriptor_ = -1; }
    ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    int descriptor() const { return descriptor_; }

private:
    int descriptor_ = -1;
};

struct SignedFile {
    SignedFileState state = SignedFileState::kUnreadable;
    DWORD error = 0;
    ReadOnlyFile file;             // open while the object lives
    std::uint64_t fileSize = 0;
    std::uint64_t signedSize = 0;  // the bytes before the table (the whole file when it has none)
    std::string table;             // the table's entries, as stored (empty when there is none)
    std::string signature;         // the first type-2 entry's data (DER, zero padded)
};

// Reads the file named by a Windows path, or by a native (host) path.
SignedFile ReadSignedFile(const char16_t* windowsPath);
SignedFile ReadSignedFileNative(const std::string& nativePath);
// Reads the file open as `descriptor` (taken over, closed with the result), from its first byte.
SignedFile ReadSignedFileDescriptor(int descriptor);
// Reads the file open as a file handle of this layer (a program image included), from its first
// byte whatever its file pointer; the handle stays the caller's.
SignedFile ReadSignedFileHandle(HANDLE handle);
// Reads a file's bytes held in memory (a copy of them, made here, is read).
SignedFile ReadSignedFileBytes(const void* bytes, std::uint64_t size);

// Reads exactly `length` bytes at `offset` of an open file; false on an error or an early end.
bool ReadFileAt(int descriptor, std::uint64_t offset, char* out, std::size_t length);

// A read-only BIO yielding bytes [0, size) of an open file through a kStreamBuffer buffer; the
// descriptor stays the caller's and must outlive the BIO. A read error is the BIO's error (-1).
BIO* NewFileRangeBio(int descriptor, std::uint64_t size);
// The signed bytes of a file read by ReadSignedFile.
inline BIO* NewSignedBytesBio(const SignedFile& file) { return NewFileRangeBio(file.file.descriptor(), file.signedSize); }

}  // namespace platform::signing
