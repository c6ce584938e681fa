// Velmora::String: bounded operations on NUL-terminated UTF-8 strings. Sizes are buffer sizes in
// bytes including the terminator; nothing is written past them, the result is terminated whenever
// there is room, and a null string counts as empty or as not found, as each function says.
#pragma once

#include <cstddef>

namespace Velmora::String {

// Length in bytes; 0 for null.
size_t Length(const char* s);
// Copies at most size - 1 bytes and terminates; returns the copied length. Size 0 or null dst:
// nothing, 0. Null src: dst becomes empty, 0.
size_t Copy(char* dst, const char* src, size_t size);
// Appends src while room remains and terminates; returns the resulting length. Returns size when
// dst holds no terminator within size; a null src leaves dst unchanged.
size_t Append(char* dst, const char* src, size_t size);
// Heap copy through the allocator stack, tagged "String::Duplicate"; null for null or when the
// allocation fails. Free it with Velmora::Memory::Free.
char* Duplicate(const char* s);

// Byte-wise equality; false when either is null.
bool Equal(const char* a, const char* b);
// Equality of the first n bytes (stopping at the terminator); false when either is null.
bool EqualN(const char* a, const char* b, size_t n);
// The same, ignoring ASCII case.
bool EqualI(const char* a, const char* b);
bool EqualNI(const char* a, const char* b, size_t n);
// 0 for the same pointer; a null a orders before, a null b after; else ASCII case-insensitive
// ordering (<0, 0, >0).
int CompareI(const char* a, const char* b);
// Lower-cases ASCII letters in place; null is ignored.
void ToLower(char* s);

// First position among the first n - Length(sub) + 1 starting positions of s where sub occurs,
// never looking past s's terminator; s itself for an empty sub; null when none, when n is shorter
// than sub, or for null arguments.
const char* Find(const char* s, const char* sub, size_t n);
// First occurrence of the byte c (the terminator for c == 0); null when none or for null s.
const char* FindChar(const char* s, char c);
// First position within the first n bytes holding any byte of set; null when none, for an empty
// or null set or s, or for n below 1.
const char* FindFirstOf(const char* s, const char* set, size_t n);

inline char* Find(char* s, const char* sub, size_t n) { return const_cast<char*>(Find(static_cast<const char*>(s), sub, n)); }
inline char* FindChar(char* s, char c) { return const_cast<char*>(FindChar(static_cast<const char*>(s), c)); }

// Length of s within its first size bytes (size when no terminator lies there).
size_t BoundedLength(const char* s, size_t size);
// ASCII tolower of the C locale.
inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

}  // namespace Velmora::String
