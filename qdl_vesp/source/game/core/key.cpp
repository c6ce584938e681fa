/*
 * Holds binary keys of up to MAX_SIZE bytes, parses them from hex and writes them as hex text or
 * folder paths. The bytes sit in a fixed array beside a separate length, and comparisons and
 * conversions go by that length. Code that fills a key checks or clamps the count before copying.
 * The stream operators pass keys, result codes and spans to the diagnostic formatter, reusing
 * ToHex and ResultCodeName.
 */
#include "qdl_vesp/include/game/vesp/key.h"

#include <algorithm>
#include <cstring>

#include "qdl_base/source/base/assertion.h"
#include "qdl_base/source/base/diag.h"
#include "qdl_base/source/base/text_utils.h"

namespace vesp {

namespace {

const char* const kResultNames[] = {
    "E_CANCEL",
    "E_SUCCESS",
    "E_FAILURE",
    "E_INVALID_ARGUMENT",
    "E_UNSUPPORTED_QUERY_TYPE",
    "E_INVALID_KEY_FORMAT",
    "E_NOT_FOUND",
    "E_NOT_AVAILABLE",
    "E_EXISTS",
    "E_DELETED",
    "E_IS_DIRECTORY",
    "E_NOT_DIRECTORY",
    "E_END",
    "E_ACCESS_DENIED",
    "E_INSUFFICIENT_CAPACITY",
    "E_DISK_FULL",
    "E_IO_ERROR",
    "E_DATA_ERROR",
    "E_INTERNAL_DATA_ERROR",
    "E_MISSING_CRYPTKEY",
    "E_INVALID_PANGOLETKEY",
    "E_NOT_VERIFIED",
    "E_NOT_ALIGNED",
    "E_ASYNC",
    "E_INVALID_PATH",
    "E_ROLLBACK",
    "E_STORAGE_INIT",
    "E_INVALID_SEGMENT",
    "E_BUSY",
};

}  // namespace

const char* ResultCodeName(int code) {
    if (code < E_CANCEL || code > E_BUSY) return "<invalid>";
    // E_CANCEL comes first in the table, so codes are shifted by one: code 0 reads entry 1,
    // "E_SUCCESS". A new code needs its name at the matching place.
    return kResultNames[code + 1];
}

Key::Key(const uint8_t* bytes, uint32_t count) {
    if (!QDL_CHECK(count <= MAX_SIZE)) return;
    std::memcpy(data, bytes, count);
    size = static_cast<uint8_t>(count);
}

Key::Key(KeyRef ref) {
    const uint32_t count = std::min(ref.size, MAX_SIZE);
    if (count) std::memcpy(data, ref.data, count);
    size = static_cast<uint8_t>(count);
}

void Key::Assign(const uint8_t* bytes, uint32_t count) {
    if (!QDL_CHECK(count <= MAX_SIZE)) return;
    // memmove allows the source to overlap this key's own bytes.
    if (count) std::memmove(data, bytes, count);
    size = static_cast<uint8_t>(count);
}

uint32_t Key::ParseHex(const char* text, uint32_t length) {
    uint32_t run = 0;
    while (run < length && qdl::IsHexDigit(text[run])) ++run;
    // An empty, odd or overlong run of digits returns 0 and leaves the key as it was: "abc" fails,
    // while "0a1b zz" stores two bytes and returns 4.
    if (run == 0 || (run & 1) || run > 2 * MAX_SIZE) return 0;
    uint8_t bytes[MAX_SIZE];
    qdl::HexToBytes(text, bytes, text + run);
    std::memset(data, 0, sizeof data);
    std::memcpy(data, bytes, run / 2);
    size = static_cast<uint8_t>(run / 2);
    return run;
}

char* Key::ToHex(char* buffer) const {
    buffer[qdl::BytesToHex(data, size, buffer)] = '\0';
    return buffer;
}

std::string Key::ToHexString() const {
    char text[2 * MAX_SIZE + 1];
    return ToHex(text);
}

// Writes the first two bytes as folders, then the whole key: bytes ab cd ef give "ab/cd/abcdef".
// The result is the full length without the terminator, here 12, whatever the capacity, so a
// caller can detect truncation.
uint32_t Key::ToCdnPath(char* buffer, uint32_t capacity) const {
    const uint32_t full = 2u * size + 6;
    if (capacity == 0) return full;
    if (capacity < 6) {
        buffer[0] = '\0';
        return full;
    }
    const uint8_t folders[2] = {size > 0 ? data[0] : uint8_t{0}, size > 1 ? data[1] : uint8_t{0}};
    char head[7];
    qdl::BytesToHex(&folders[0], 1, head);
    head[2] = '/';
    qdl::BytesToHex(&folders[1], 1, head + 3);
    head[5] = '/';
    head[6] = '\0';
    // The text always ends within the buffer: a buffer of exactly 6 keeps five folder
    // characters, a larger one the folders and the whole bytes that fit before the terminator.
    if (capacity < 7) {
        std::memcpy(buffer, head, capacity - 1);
        buffer[capacity - 1] = '\0';
        return full;
    }
    std::memcpy(buffer, head, 6);
    // Seven characters go to the folders and the terminator; a capacity of 10 leaves room for (10
    // - 7) / 2 = 1 byte.
    const uint32_t fit = std::min<uint32_t>(size, (capacity - 7) / 2);
    const size_t written = qdl::BytesToHex(data, fit, buffer + 6);
    buffer[6 + written] = '\0';
    return full;
}

bool Key::operator==(const Key& other) const {
    return size == other.size && std::memcmp(data, other.data, size) == 0;
}

bool Key::operator<(const Key& other) const {
    const int order = std::memcmp(data, other.data, std::min(size, other.size));
    if (order != 0) return order < 0;
    // When one key is a prefix of the other, the shorter sorts first.
    return size < other.size;
}

Span Span::Clamp(uint64_t total) const {
    // This test keeps total - offset from wrapping. Offset 10 and size 20 in a total of 15 become
    // size 5.
    if (offset >= total) return Span{offset, 0};
    return Span{offset, std::min(size, total - offset)};
}

qdl::Diag::Formatter& operator<<(qdl::Diag::Formatter& formatter, const Key& key) {
    char text[2 * Key::MAX_SIZE + 1];
    formatter.AppendString(key.ToHex(text));
    return formatter;
}

qdl::Diag::Formatter& operator<<(qdl::Diag::Formatter& formatter, KeyRef key) {
    QDL_CHECK(key.size <= Key::MAX_SIZE);
    return formatter << Key(key);
}

qdl::Diag::Formatter& operator<<(qdl::Diag::Formatter& formatter, ResultCode code) {
    formatter.AppendString(ResultCodeName(code));
    return formatter;
}

qdl::Diag::Formatter& operator<<(qdl::Diag::Formatter& formatter, const Span& span) {
    qdl::Diag::Formatter child(formatter, "{offset=%d,size=%d}");
    child.AppendUInt64(span.offset);
    child.AppendUInt64(span.size);
    child.Finish();
    return formatter;
}

}  // namespace vesp
