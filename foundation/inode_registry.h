// Velmora::Inode: a small, stable number per file, so that two spellings of one path (case,
// '/' or '\', a trailing separator, relative or absolute) are known to name the same file; and
// the registry of the file module's open files, which reports the ones left open at shutdown.
#pragma once

#include <cstdint>

namespace Velmora::File {
struct StreamRecord;
}

namespace Velmora::Inode {

// The file's number (1 for the first path ever asked about); 0 when the path has no full form.
uint32_t GetInodeNumber(const char* path);
// Forgets every path; numbers already given are never given again.
void Clear();
// The module's shutdown: destroys both maps.
void ShutdownModule();

}  // namespace Velmora::Inode

namespace Velmora::File {

// The Win32 layer's open files. Track: false when the record is already there.
bool TrackOpenFile(StreamRecord* record);
void UntrackOpenFile(StreamRecord* record);
// Writes "Leaked struct Velmora::File::StreamRecord <address> {"<path>"}" to standard error for
// every record still open, then destroys the registry (made again on the next Track).
void ReportLeakedFiles();

}  // namespace Velmora::File
