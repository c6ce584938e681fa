// The run's log file and the removal of old ones. Folders are Windows paths (the worker passes
// its "Logs" folder); file names are stamped with the UTC time of the run's start, so
// "quendra-setup.log" becomes "quendra-setup-20160307T140509.log". A run that finds that name
// taken (its parent or child started in the same second) writes "...T140509-2.log" instead.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qdra::log {

// Sets the initialised flag, creates directory\fileName with the start time stamped into the name
// (numbered when taken) and registers its file sink, which first receives the lines logged before
// any log file existed. Never fails: a file that cannot be created gives a sink that discards
// every line.
void InitLogging(const std::string& directory, const std::string& fileName);

// The current UTC time as "%Y%m%dT%H%M%S".
std::string MakeFileNameStamp();
// Inserts "-" and the stamp before the last '.' of the path's file name, or appends them when
// the file name has none (a dot in a folder name is never taken).
std::string StampFileName(const std::string& path);

// How long a log file is kept, and how many newest files of each prefix stay.
constexpr int64_t kLogMaxAge100ns = 12096000000000;  // 14 days
constexpr size_t kLogsKeptPerPrefix = 15;

// Removes, in the folder (not below it), every "*.log" file (case-insensitive) that begins with
// one of the prefixes (case-insensitive, the first match counts) and was last written more than
// 14 days ago, then all but the newest 15 of each prefix (older first; equal times by name).
// Each removal is preceded by the debug line "Removing old/extra log file: <name>" of the source
// "Main". Reports nothing: a folder that cannot be listed, or a file that cannot be removed, is
// passed over.
void CleanupOldLogs(const std::string& directory, const std::vector<std::string>& prefixes);
// The same against a given "now", in 100 ns units since 1970-01-01 UTC.
void CleanupOldLogs(const std::string& directory, const std::vector<std::string>& prefixes, int64_t now100ns);

}  // namespace qdra::log
