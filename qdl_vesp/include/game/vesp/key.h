// The content library's vocabulary: keys that name blobs of content (MD5 digests, configuration
// and archive keys), byte spans inside a blob, and the result codes every operation returns.
#pragma once

#include <cstdint>
#include <string>

namespace qdl::Diag {
class Formatter;
}

namespace vesp {

// 0 is the only success; -1 is a cancellation by the caller, not an error.
enum ResultCode : int {
    E_CANCEL = -1,
    E_SUCCESS = 0,
    E_FAILURE = 1,
    E_INVALID_ARGUMENT = 2,
    E_UNSUPPORTED_QUERY_TYPE = 3,
    E_INVALID_KEY_FORMAT = 4,
    E_NOT_FOUND = 5,
    E_NOT_AVAILABLE = 6,
    E_EXISTS = 7,
    E_DELETED = 8,
    E_IS_DIRECTORY = 9,
    E_NOT_DIRECTORY = 10,
    E_END = 11,
    E_ACCESS_DENIED = 12,
    E_INSUFFICIENT_CAPACITY = 13,
    E_DISK_FULL = 14,
    E_IO_ERROR = 15,
    E_DATA_ERROR = 16,
    E_INTERNAL_DATA_ERROR = 17,
    E_MISSING_CRYPTKEY = 18,
    E_INVALID_PANGOLETKEY = 19,
    E_NOT_VERIFIED = 20,
    E_NOT_ALIGNED = 21,
    E_ASYNC = 22,
    E_INVALID_PATH = 23,
    E_ROLLBACK = 24,
    E_STORAGE_INIT = 25,
    E_INVALID_SEGMENT = 26,
    E_BUSY = 27,
};

// The code's constant name ("E_NOT_FOUND"); "<invalid>" for any value outside -1..27.
const char* ResultCodeName(int code);

// A non-owning view of key bytes.
struct KeyRef {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
};

// Up to 23 bytes by value; bytes past size are zero when a constructor built the key.
struct Key {
    static constexpr uint32_t MAX_SIZE = 23;

    uint8_t size = 0;
    uint8_t data[MAX_SIZE] = {};

    Key() = default;
    // Copies size bytes (at most MAX_SIZE: a larger size is a programming error, reported, and
    // the key stays empty).
    Key(const uint8_t* bytes, uint32_t count);
    // The view's producer guarantees its size; a larger one is cut to MAX_SIZE.
    explicit Key(KeyRef ref);

    // As the constructor, but bytes past the new size keep their values.
    void Assign(const uint8_t* bytes, uint32_t count);
    // Reads the leading run of hex digits of text (at most length characters) as the key and
    // returns the run's length; 0, with the key unchanged, when the run is empty, odd or longer
    // than 46 digits. Characters after the run are not looked at.
    uint32_t ParseHex(const char* text, uint32_t length);
    // 2 * size lower-case digits and a terminator into buffer (room for 2 * size + 1).
    char* ToHex(char* buffer) const;
    std::string ToHexString() const;
    // "ab/cd/abcd..." (missing first or second byte written "00"); writes what fits with a
    // terminator (the folders and whole bytes; nothing below 6 characters) and always returns
    // 2 * size + 6, so a result at or above capacity means the text was cut.
    uint32_t ToCdnPath(char* buffer, uint32_t capacity) const;

    KeyRef Ref() const { return KeyRef{data, size}; }
    bool IsEmpty() const { return size == 0; }

    bool operator==(const Key& other) const;
    bool operator!=(const Key& other) const { return !(*this == other); }
    // Bytes as unsigned over the common length; on a tie the shorter key comes first.
    bool operator<(const Key& other) const;
};

// A byte range inside a blob or buffer.
struct Span {
    uint64_t offset = 0;
    uint64_t size = 0;

    // The span limited to a blob of total bytes: the offset stays, the size shrinks (0 at or
    // past the end).
    Span Clamp(uint64_t total) const;
};

// Record arguments: a key or view as lower-case hex, a code by name, a span as
// "{offset=N,size=N}".
qdl::Diag::Formatter& operator<<(qdl::Diag::Formatter& formatter, const Key& key);
qdl::Diag::Formatter& operator<<(qdl::Diag::Formatter& formatter, KeyRef key);
qdl::Diag::Formatter& operator<<(qdl::Diag::Formatter& formatter, ResultCode code);
qdl::Diag::Formatter& operator<<(qdl::Diag::Formatter& formatter, const Span& span);

}  // namespace vesp
