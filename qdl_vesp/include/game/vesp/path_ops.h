// Normalising and joining path texts in place, in the callers' 260-byte buffers. Join is what
// keeps names read from manifests inside the folder they are installed to: the relative part may
// not be absolute and may not climb above the base. Failures are error records on the channel
// "PathOps" and a null result.
#pragma once

#include <cstddef>

namespace vesp::PathOps {

constexpr size_t MAX_PATH_LENGTH = 260;

// '\' becomes '/', repeated and trailing separators, "." components and "x/.." pairs go. A ".."
// with nothing before it fails (".. is the leading path component: %s"), except at the very
// start with allowLeadingDotDot. Returns path, or null on failure; null or empty is returned as is.
char* Normalize(char* path, bool allowLeadingDotDot);
// base + '/' + relative into out (MAX_PATH_LENGTH bytes), normalised, never above base. Null on
// a result over 260 bytes, an absolute relative part, or a relative part that climbs.
char* Join(char* out, const char* base, const char* relative);

}  // namespace vesp::PathOps
