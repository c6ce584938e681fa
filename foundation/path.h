// Velmora::Path: path text that accepts both '/' and '\'. Buffers are sized in bytes including the
// terminator (MAX_PATH, 260, unless the caller says otherwise); results are always terminated
// when there is room.
#pragma once

#include <cstddef>

namespace Velmora::Path {

// Last '\'; null when none or for null s.
const char* FindLastBackslash(const char* s);
// Last '/' or '\' within the first n bytes (stopping at the terminator); null when none.
const char* FindLastSeparator(const char* s, size_t n);

// The part after the last separator (the whole path when there is none); "" for null.
const char* GetFileName(const char* p);
// Position of the file-name part's last '.' plus skip (0: the dot, 1: after it); the terminator's
// position when the file name has no dot; "" for null.
const char* GetExtension(const char* p, int skip);

// Makes p end in one separator. sep 0 takes the path's first separator, else '\'. A trailing
// separator of the other style is replaced; a full buffer loses its last character to the
// separator; size below 2 does nothing. Returns p.
char* AddTrailingSeparator(char* p, size_t size, char sep);
// Removes one trailing '/' or '\'; returns the length before; 0 for null.
size_t RemoveTrailingSeparator(char* p);
// Bounded copies turning every '\' into '/' (every '/' into '\'); a null src gives an empty dst.
// Return the copied length.
size_t CopyWithForwardSlashes(const char* src, char* dst, size_t size);
size_t CopyWithBackslashes(const char* src, char* dst, size_t size);
// Bounded copy in which the path's first separator decides the style of all later ones; src may
// be dst. Null for a null dst or size below 1; a null src or size 1 gives an empty dst.
char* NormalizeSeparators(const char* src, char* dst, size_t size);
// base, one separator, relative without its leading separators, all in the style of the result's
// first separator. Returns out.
char* Join(char* out, size_t size, const char* base, const char* relative);
// Directory part with its trailing separator into dir, file-name part into name, each cut to its
// buffer; either output may be null; a null path gives two empty outputs.
void Split(const char* p, char* dir, size_t dirSize, char* name, size_t nameSize);
// First case-insensitive "/Apps/Quendra/"; null when none.
const char* FindAppsQuendraPrefix(const char* p);
// Last case-insensitive "/Apps/Quendra"; null when none.
const char* FindLastAppsQuendra(const char* p);

inline bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace Velmora::Path
