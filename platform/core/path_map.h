// The mapping between Windows paths and this machine's paths.
//
// Drive `C:` is the folder <prefix>/drives/c, every other letter likewise (lower-case folder
// name), except `Z:`: it is the catch-all drive and names the host's root folder `/`, so that
// every native path outside the drive folders (the program's own executable, for one) still has
// a Windows form. <prefix>/drives/z is therefore never used.
//
// Names keep their case: Linux folders are case-sensitive and the mapper does no case folding.
//
// Accepted forms: `C:\a\b`, `c:/a/b`, `\\?\C:\a\b`, `\\.\C:\a`, mixed and repeated separators,
// `.` and `..` (never above a drive's root folder; resolved in the \\?\ form too, where Win32
// would hand them to the file system and Linux would climb out), drive-relative `C:a`, rooted `\a`
// and relative `a` against the per-process current directory, kept in Windows form. Named pipes
// `\\.\pipe\NAME` map to Unix sockets in <prefix>/pipes. UNC paths and other device paths fail.
//
// Every function here is lexical: none touches the disk. Failures set GetLastError.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/win32_types.h"

namespace platform {

// The catch-all drive letter: Z:\ names the host's root folder.
constexpr char16_t kHostDriveLetter = u'Z';

// Longest Windows path a call accepts without the \\?\ prefix, terminator excluded (MAX_PATH - 1).
constexpr size_t kMaxShortPath = MAX_PATH - 1;
// Longest Windows path in the \\?\ form, and longest single name.
constexpr size_t kMaxLongPath = 32767;
constexpr size_t kMaxComponent = 255;
// sun_path holds 108 bytes with its terminator.
constexpr size_t kMaxSocketPath = 107;

// Native folder of a drive (letter in either case): "<prefix>/drives/c", "/" for Z:.
// Empty when `letter` is not A-Z.
std::string DriveFolder(char16_t letter);

// True when `path` is of the `\\.\pipe\NAME` form (separators either way, "pipe" in any case).
bool IsPipePath(std::u16string_view path);

// Full Windows form of `path`, as GetFullPathNameW gives it: drive paths become `C:\a\b`
// (upper-case letter, '\' separators, '.', '..' and repeated separators resolved, trailing dots
// and spaces of the last name trimmed, a trailing '\' kept); UNC paths are resolved the same way
// below their share; \\?\ paths and other device paths are returned as given. Names are not
// checked. False with ERROR_PATH_NOT_FOUND for an empty path, ERROR_INVALID_NAME for an
// embedded NUL, ERROR_FILENAME_EXCED_RANGE above kMaxLongPath.
bool FullWindowsPath(std::u16string_view path, std::u16string& full);

// Native path of a Windows drive path (any accepted form; relative forms use the current
// directory); it always lies inside the drive's folder. A trailing separator is kept as '/'.
// `windows`, when given, receives the normalised drive form (`C:\a\b`, without \\?\). Fails with
//   ERROR_PATH_NOT_FOUND      empty path;
//   ERROR_INVALID_NAME        a name with <>:"|?*, a control character or an unpaired surrogate;
//   ERROR_FILENAME_EXCED_RANGE over kMaxShortPath (kMaxLongPath for \\?\), or a name over 255;
//   ERROR_BAD_NETPATH         UNC paths (\\server\share, \\?\UNC\...);
//   ERROR_FILE_NOT_FOUND      device paths other than a drive (pipes have PipeSocketPath).
// Wildcards are refused like any invalid character: FindFirstFileW maps the folder part only.
bool WindowsToNative(std::u16string_view path, std::string& native, std::u16string* windows = nullptr);

// Windows form of a native path (relative ones against the process's real working directory):
// `C:\a\b` inside <prefix>/drives/c, `Z:\...` for anything else. Lexical; bytes that are not
// UTF-8 become U+FFFD, and native names that are not valid Windows names come back as they are.
std::u16string NativeToWindows(std::string_view native);

// Socket path for a pipe path `\\.\pipe\NAME`: <prefix>/pipes/<name>, the name lower-cased
// (pipe names compare without case), '/' read as '\' (as Win32 reads `\\.\` paths) and kept
// whole, backslashes included, as one file name. A name whose socket path would exceed
// kMaxSocketPath bytes, or that begins with '#', is folded to '#' and 32 hex digits of its
// SHA-256. False with ERROR_INVALID_NAME for a path of another form, an empty name, a part "."
// or "..", or a control character; ERROR_FILENAME_EXCED_RANGE when even the folded socket path
// would exceed kMaxSocketPath bytes (a prefix too long for any pipe).
bool PipeSocketPath(std::u16string_view pipePath, std::string& socketPath);

// The process's current directory in Windows form (`C:\a`, `C:\` for a root). Starts as the
// Windows form of the real working directory when that lies inside a drive folder, else `C:\`.
std::u16string CurrentDirectory();

// Sets the current directory to the drive path `path` (resolved against the current one),
// without looking at the disk: SetCurrentDirectoryW checks the folder first. False with the
// errors of WindowsToNative, or ERROR_FILENAME_EXCED_RANGE when the result exceeds MAX_PATH - 2.
bool SetCurrentDirectoryPath(std::u16string_view path);

// Tests: forgets the current directory, so the next use starts again from the default.
void ResetCurrentDirectory();

}  // namespace platform
