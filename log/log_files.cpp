/*
 * Opens the run's log file and thins out those of earlier runs. InitLogging stamps the file name,
 * starts a file sink on it and hands the sink to the process-wide list, which from then on owns
 * it. CleanupOldLogs works in two stages: it lists the folder and sorts matching files into too
 * old or one group per prefix, then deletes the old ones and each group's surplus. Its debug lines
 * go through the same sink list, and its errors are swallowed, so a failed clean-up does not
 * disturb the caller.
 */
#include "log/log_files.h"

#include <windows.h>

#include <algorithm>
#include <ctime>

#include "foundation/string.h"
#include "foundation/utf.h"
#include "foundation/utf16_string.h"
#include "log/log.h"
#include "log/sinks.h"

namespace qdra::log {

namespace {


// FILETIME of 1970-01-01 00:00:00 UTC.
constexpr int64_t kFileTimeOf1970 = 116444736000000000;
// FILETIME counts in 100 ns units, so ten million make a second.
constexpr int64_t kUnitsPerSecond = 10000000;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The folder and the name joined with the Windows separator.
std::string JoinPath(const std::string& directory, const std::string& name) {
    // Without this case an empty folder would give "\name", the root of the current drive, instead
    // of a relative path.
    if (directory.empty()) return name;
    if (IsSeparator(directory.back())) return directory + name;
    return directory + '\\' + name;
}

bool EndsWithI(const std::string& text, const char* suffix) {
    const size_t length = Velmora::String::Length(suffix);
    // The size test must come first: with a name shorter than the suffix the pointer would land
    // before the text's start.
    return text.size() >= length && Velmora::String::EqualI(text.c_str() + text.size() - length, suffix);
}

bool StartsWithI(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && Velmora::String::EqualNI(text.c_str(), prefix.c_str(), prefix.size());
}

// Closes a find handle however the listing ends.
class FindHandle {
public:
    explicit FindHandle(HANDLE handle) : handle_(handle) {}
    ~FindHandle() {
        // FindFirstFileW reports failure with INVALID_HANDLE_VALUE, not null, so that is the value
        // that must not be closed.
        if (handle_ != INVALID_HANDLE_VALUE) FindClose(handle_);
    }
    // A copy would close the same handle a second time.
    FindHandle(const FindHandle&) = delete;
    FindHandle& operator=(const FindHandle&) = delete;
    bool Valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE Get() const { return handle_; }

private:
    HANDLE handle_;
};

struct LogFileRecord {
    int64_t time;  // whole seconds since 1970, in 100 ns units
    std::string name;
};

// Last-write time in whole seconds since 1970 (rounded down), in 100 ns units.
int64_t WholeSecondsSince1970(const FILETIME& time) {
    // The two halves are joined unsigned, then made signed, so that a date before 1970 comes out
    // negative.
    const int64_t units = static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime) -
                          kFileTimeOf1970;
    int64_t seconds = units / kUnitsPerSecond;
    // Division truncates towards zero, so negative times need a step down: -15000000 units give -1
    // with a negative remainder, hence -2 seconds.
    if (units % kUnitsPerSecond < 0) --seconds;
    return seconds * kUnitsPerSecond;
}

int64_t Now100nsSince1970() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime) - kFileTimeOf1970;
}

}  // namespace

std::string MakeFileNameStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    char text[32];
    // The stamp takes 15 characters and a terminator. A failed conversion gives an empty string.
    if (!gmtime_r(&now, &utc) || std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &utc) == 0) return std::string();
    return text;
}

std::string StampFileName(const std::string& path) { return InsertBeforeExtension(path, "-" + MakeFileNameStamp()); }

void InitLogging(const std::string& directory, const std::string& fileName) {
    MarkLoggingInitialized();
    FileSink* sink = new FileSink(StampFileName(JoinPath(directory, fileName)));
    SinkList* list = SinkList::Get();
    // Started before it is registered, because registering already writes the held early lines to
    // it.
    sink->Start();
    list->AddKeepingEarlyLines(sink);
}

void CleanupOldLogs(const std::string& directory, const std::vector<std::string>& prefixes) {
    CleanupOldLogs(directory, prefixes, Now100nsSince1970());
}

void CleanupOldLogs(const std::string& directory, const std::vector<std::string>& prefixes, int64_t now100ns) {
    try {
        std::vector<LogFileRecord> removals;
        std::vector<std::vector<LogFileRecord>> groups(prefixes.size());

        WIN32_FIND_DATAW found;
        // Lists everything and tests the ending in code; on Windows a "*.log" pattern can also
        // match longer extensions through short 8.3 names.
        FindHandle listing(FindFirstFileW(Velmora::String::Utf16String(JoinPath(directory, "*").c_str()), &found));
        if (!listing.Valid()) return;
        do {
            // Also passes over "." and "..".
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
            std::string name = Velmora::String::Utf16ToUtf8String(found.cFileName, -1);
            if (!EndsWithI(name, ".log")) continue;
            size_t prefix = 0;
            while (prefix < prefixes.size() && !StartsWithI(name, prefixes[prefix])) ++prefix;
            if (prefix == prefixes.size()) continue;
            LogFileRecord record{WholeSecondsSince1970(found.ftLastWriteTime), std::move(name)};
            // Strictly older: a file exactly 14 days old stays. Files removed for age do not count
            // towards their prefix's 15.
            if (record.time < now100ns - kLogMaxAge100ns) {
                removals.push_back(std::move(record));
            } else {
                groups[prefix].push_back(std::move(record));
            }
        } while (FindNextFileW(listing.Get(), &found));

        for (std::vector<LogFileRecord>& group : groups) {
            // Also keeps the unsigned subtraction below from wrapping round.
            if (group.size() <= kLogsKeptPerPrefix) continue;
            // Names are unique within a folder, so the tie-break leaves no two files in an
            // undecided order.
            std::sort(group.begin(), group.end(), [](const LogFileRecord& a, const LogFileRecord& b) {
                return a.time != b.time ? a.time < b.time : a.name < b.name;
            });
            // With 20 files, indexes 0 to 4 go, which are the oldest after the sort.
            for (size_t i = 0; i < group.size() - kLogsKeptPerPrefix; ++i) removals.push_back(std::move(group[i]));
        }

        for (const LogFileRecord& record : removals) {
            // Caught per file, so an exception over one file does not keep the rest from being
            // removed.
            try {
                QDRA_LOG(MainLogSource(), LEVEL_DEBUG) << "Removing old/extra log file: " << EscapeOutsideText(record.name);
                DeleteFileW(Velmora::String::Utf16String(JoinPath(directory, record.name).c_str()));
            } catch (...) {
            }
        }
    } catch (...) {
    }
}

}  // namespace qdra::log
