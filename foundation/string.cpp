/*
 * Null arguments are dealt with first, since the C library functions used underneath require real
 * strings. The case-insensitive comparisons share one loop, CompareLowered, and Append is built
 * from BoundedLength and Copy.
 */
#include "foundation/string.h"

#include <cstring>

#include "foundation/memory.h"

namespace Velmora::String {

namespace {

// Compares as unsigned bytes, so UTF-8 bytes from 0x80 up order after ASCII. Reaching a shared
// terminator ends the loop early, which is why callers can pass size_t(-1) for no limit.
int CompareLowered(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const int ca = static_cast<unsigned char>(AsciiLower(a[i]));
        const int cb = static_cast<unsigned char>(AsciiLower(b[i]));
        if (ca != cb) return ca - cb;
        if (ca == 0) return 0;
    }
    return 0;
}

}  // namespace

size_t Length(const char* s) { return s ? std::strlen(s) : 0; }

size_t BoundedLength(const char* s, size_t size) {
    if (s == nullptr) return 0;
    // memchr stays within size, so a buffer without a terminator can be measured.
    const void* end = std::memchr(s, 0, size);
    return end ? size_t(static_cast<const char*>(end) - s) : size;
}

size_t Copy(char* dst, const char* src, size_t size) {
    if (dst == nullptr || size == 0) return 0;
    if (src == nullptr) {
        dst[0] = 0;
        return 0;
    }
    size_t n = 0;
    // Keeps one byte for the terminator: size 4 and "abcdef" store "abc" and return 3.
    while (n + 1 < size && src[n] != 0) {
        dst[n] = src[n];
        ++n;
    }
    dst[n] = 0;
    return n;
}

size_t Append(char* dst, const char* src, size_t size) {
    if (dst == nullptr) return 0;
    const size_t length = BoundedLength(dst, size);
    if (length == size) return size;
    if (src == nullptr) return length;
    // Copy gets the room from the old terminator onward, so it overwrites that terminator and
    // writes a new one.
    return length + Copy(dst + length, src, size - length);
}

char* Duplicate(const char* s) {
    if (s == nullptr) return nullptr;
    const size_t n = std::strlen(s) + 1;
    char* copy = static_cast<char*>(Memory::AllocateEx(n, 0, "String::Duplicate", __FILE__, __LINE__));
    if (copy != nullptr) std::memcpy(copy, s, n);
    return copy;
}

bool Equal(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

bool EqualN(const char* a, const char* b, size_t n) { return a && b && std::strncmp(a, b, n) == 0; }

bool EqualI(const char* a, const char* b) { return a && b && CompareLowered(a, b, size_t(-1)) == 0; }

bool EqualNI(const char* a, const char* b, size_t n) { return a && b && CompareLowered(a, b, n) == 0; }

int CompareI(const char* a, const char* b) {
    if (a == b) return 0;
    if (a == nullptr) return -1;
    if (b == nullptr) return 1;
    return CompareLowered(a, b, size_t(-1));
}

void ToLower(char* s) {
    if (s == nullptr) return;
    for (; *s != 0; ++s) *s = AsciiLower(*s);
}

const char* Find(const char* s, const char* sub, size_t n) {
    if (s == nullptr || sub == nullptr) return nullptr;
    const size_t subLength = std::strlen(sub);
    if (subLength == 0) return s;
    // Must come before the subtraction below, which would wrap for a shorter n.
    if (n < subLength) return nullptr;
    // With n 11 and a 5-byte sub there are 7 starting positions, 0 to 6.
    const size_t starts = n - subLength + 1;
    for (size_t i = 0; i < starts; ++i) {
        if (s[i] == 0) return nullptr;  // the rest of s is shorter than sub
        if (s[i] == sub[0] && std::strncmp(s + i, sub, subLength) == 0) return s + i;
    }
    return nullptr;
}

const char* FindChar(const char* s, char c) { return s ? std::strchr(s, c) : nullptr; }

const char* FindFirstOf(const char* s, const char* set, size_t n) {
    if (s == nullptr || set == nullptr || *set == 0 || *s == 0 || n < 1) return nullptr;
    // The terminator test also matters for strchr, which would find a zero byte in any set.
    for (size_t i = 0; i < n && s[i] != 0; ++i) {
        if (std::strchr(set, s[i]) != nullptr) return s + i;
    }
    return nullptr;
}

}  // namespace Velmora::String
