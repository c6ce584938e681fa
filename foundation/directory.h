// Directory utilities of the file module: tree removal and the files-then-folders walk.
#pragma once

#include "foundation/file.h"

namespace Velmora::File {

// True when the path names a folder (a link never does).
bool IsDirectory(const char* path);

// Removes the folder and everything below it. Links are removed themselves, never followed.
// Every entry it can remove goes, read-only files included only when made writable; false when
// anything stayed (the folder itself then stays too) or the path is not a folder. An entry whose
// full path would not fit 1024 bytes is left alone rather than acted on under a cut name.
bool RemoveDirectoryRecursive(const char* path);

// Visits the folder's files first (as the listing gives them), then its folders in listing
// order (is-directory 1). A visitor returning false ends the walk; the result is true only when
// the listing and every visit succeeded.
typedef bool (*DirectoryVisitor)(const DirectoryEntry& entry);
bool ForEachDirectoryEntry(const char* path, DirectoryVisitor visitor, void* data);

}  // namespace Velmora::File

namespace Velmora::String {

// '*' any run, '?' one character, '\' makes the next pattern character literal (a final '\' is
// itself literal); other bytes match when equal or equal after ASCII tolower. The time is bounded
// by the lengths of text and pattern multiplied, whatever either holds.
bool WildcardMatch(const char* text, const char* pattern);

}  // namespace Velmora::String
