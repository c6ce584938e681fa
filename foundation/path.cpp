/*
 * Edits and searches path text in caller-supplied buffers without touching the file system. Both
 * slashes count as separators when a path is taken apart, and the first one found sets the style
 * when a path is built or normalized. Join shows how the pieces combine: it copies the base,
 * closes it with a separator, appends the relative part and normalizes the result in place. The
 * search functions return pointers into the caller's text, so these live only as long as that
 * text.
 */
#include "foundation/path.h"

#include <cstring>

#include "foundation/string.h"

namespace Velmora::Path {

namespace {

const char* FirstSeparator(const char* p) {
    for (; p && *p; ++p) {
        if (IsSeparator(*p)) return p;
    }
    return nullptr;
}

// Each character is read before its position is written, so src may equal dst. `n + 1 < size`
// keeps the last byte for the terminator.
size_t CopyTurning(const char* src, char* dst, size_t size, char from, char to) {
    if (dst == nullptr || size == 0) return 0;
    size_t n = 0;
    if (src != nullptr) {
        for (; n + 1 < size && src[n] != 0; ++n) dst[n] = src[n] == from ? to : src[n];
    }
    dst[n] = 0;
    return n;
}

}  // namespace

const char* FindLastBackslash(const char* s) { return s ? std::strrchr(s, '\\') : nullptr; }

const char* FindLastSeparator(const char* s, size_t n) {
    if (s == nullptr) return nullptr;
    const char* last = nullptr;
    for (size_t i = 0; i < n && s[i] != 0; ++i) {
        if (IsSeparator(s[i])) last = s + i;
    }
    return last;
}

const char* GetFileName(const char* p) {
    if (p == nullptr) return "";
    // size_t(-1) lifts the length limit, so the search runs to the terminator.
    const char* last = FindLastSeparator(p, size_t(-1));
    return last ? last + 1 : p;
}

const char* GetExtension(const char* p, int skip) {
    if (p == nullptr) return "";
    const char* name = GetFileName(p);
    const char* dot = std::strrchr(name, '.');
    // Only the file name is searched, so the dot in "a.b/c" does not count. For "a.txt" a skip of
    // 1 gives "txt"; without a dot, skip is not applied, as it would step past the terminator.
    return dot ? dot + skip : name + std::strlen(name);
}

char* AddTrailingSeparator(char* p, size_t size, char sep) {
    if (p == nullptr) return p;
    if (sep == 0) {
        const char* first = FirstSeparator(p);
        sep = first ? *first : '\\';
    }
    if (size < 2) return p;
    const size_t length = String::BoundedLength(p, size);
    if (length > 0 && length < size && p[length - 1] == sep) return p;
    if (length > 0 && length < size && IsSeparator(p[length - 1])) {
        p[length - 1] = sep;
        return p;
    }
    // With size 5 and "abcd", length 4 is not below 3, so the separator goes to index 3 and the
    // result is "abc\".
    const size_t at = length < size - 2 ? length : size - 2;
    p[at] = sep;
    p[at + 1] = 0;
    return p;
}

// Only one separator goes: "a//" becomes "a/" and the return value is 3, the old length.
size_t RemoveTrailingSeparator(char* p) {
    if (p == nullptr) return 0;
    const size_t length = std::strlen(p);
    if (length > 0 && IsSeparator(p[length - 1])) p[length - 1] = 0;
    return length;
}

size_t CopyWithForwardSlashes(const char* src, char* dst, size_t size) { return CopyTurning(src, dst, size, '\\', '/'); }

size_t CopyWithBackslashes(const char* src, char* dst, size_t size) { return CopyTurning(src, dst, size, '/', '\\'); }

char* NormalizeSeparators(const char* src, char* dst, size_t size) {
    if (dst == nullptr || size < 1) return nullptr;
    if (src == nullptr || size == 1) {
        dst[0] = 0;
        return dst;
    }
    size_t n = 0;
    while (n + 1 < size && src[n] != 0 && !IsSeparator(src[n])) {
        dst[n] = src[n];
        ++n;
    }
    if (n + 1 >= size || src[n] == 0) {
        dst[n] = 0;
        return dst;
    }
    const char sep = src[n];
    dst[n] = sep;
    ++n;
    // "a/b\c" stops at the '/', and the rest is copied with '\' turned, giving "a/b/c". n is still
    // below size here, so there is room for the terminator.
    CopyTurning(src + n, dst + n, size - n, sep == '/' ? '\\' : '/', sep);
    return dst;
}

// "C:\Games" and "/data/x" give "C:\Games\data\x". relative must not point into out, which is
// overwritten before relative is read.
char* Join(char* out, size_t size, const char* base, const char* relative) {
    if (out == nullptr || size == 0) return out;
    String::Copy(out, base, size);
    // An empty base gets no separator; otherwise a relative path would turn into a rooted one.
    if (out[0] != 0) AddTrailingSeparator(out, size, 0);
    if (relative != nullptr) {
        while (IsSeparator(*relative)) ++relative;
        String::Append(out, relative, size);
    }
    NormalizeSeparators(out, out, size);
    return out;
}

void Split(const char* p, char* dir, size_t dirSize, char* name, size_t nameSize) {
    const char* fileName = GetFileName(p);
    // For "C:\a\b.txt" this is 5, the length of "C:\a\". A null path must not enter the
    // subtraction, because GetFileName then returns a separate empty string.
    const size_t dirLength = p ? size_t(fileName - p) : 0;
    if (dir != nullptr && dirSize > 0) {
        const size_t n = dirLength < dirSize - 1 ? dirLength : dirSize - 1;
        if (n) std::memcpy(dir, p, n);
        dir[n] = 0;
    }
    if (name != nullptr) String::Copy(name, fileName, nameSize);
}

const char* FindAppsQuendraPrefix(const char* p) {
    // The closing slash is part of the pattern, so "/Apps/Quendra2/" does not match here, while
    // FindLastAppsQuendra accepts it.
    static const char kPattern[] = "/Apps/Quendra/";
    if (p == nullptr) return nullptr;
    const size_t n = sizeof kPattern - 1;
    for (const char* at = p; *at; ++at) {
        if (String::EqualNI(at, kPattern, n)) return at;
    }
    return nullptr;
}

const char* FindLastAppsQuendra(const char* p) {
    static const char kPattern[] = "/Apps/Quendra";
    if (p == nullptr) return nullptr;
    const size_t n = sizeof kPattern - 1;
    const size_t length = std::strlen(p);
    // Without this check the unsigned subtraction below would wrap for short paths.
    if (length < n) return nullptr;
    // The decrement happens in the test, so the positions run from length - n down to 0 without
    // the index wrapping inside the body.
    for (size_t i = length - n + 1; i-- > 0;) {
        if (String::EqualNI(p + i, kPattern, n)) return p + i;
    }
    return nullptr;
}

}  // namespace Velmora::Path
