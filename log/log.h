// qdra::log, the setup's application log: named sources, the line builder, the record it makes,
// the sinks that receive every record and the process-wide sink list.
//
// A log statement tests its source's threshold first and only then builds the line, so a
// suppressed statement takes no time stamp, no lock and no allocation:
//
//     QDRA_LOG(g_main, qdra::log::LEVEL_INFO) << "Starting " << name;
//     QDRA_LOG_FATAL(g_main) << "Cannot continue";   // then the breakpoint trap, always
//
// Every record reaches every sink inside the list's one lock, so lines from different threads
// never interleave and all sinks see one global order. The library has no thread of its own.
#pragma once

#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace qdra::log {

enum Level : int {
    LEVEL_NOISE = 0,
    LEVEL_DEBUG = 1,
    LEVEL_INFO = 2,
    LEVEL_WARNING = 3,
    LEVEL_ERROR = 4,
    LEVEL_FATAL = 5,
};

// The letter of a level in a written line is kLevelLetters[level].
constexpr char kLevelLetters[] = "NDIWEF";
constexpr int kLevelCount = 6;

// A named source: one static object per translation unit, never destroyed before exit. The name
// is stored, not copied.
class LogSource {
public:
    explicit constexpr LogSource(const char* name) : name_(name), context_(0) {}

    // The threshold: 1 for every source, not configurable; level 0 lines are never written.
    int GetLevel() const { return LEVEL_DEBUG; }
    const char* GetName() const { return name_; }
    int32_t GetContext() const { return context_; }

private:
    const char* name_;
    int32_t context_;
};

// The process-wide source "Main", which receives the setup's own lines whichever library writes
// them (the bootstrapper, the window, the log's clean-up).
const LogSource& MainLogSource();

// Text from outside the program (arguments, metadata, server replies, file names) made fit for a
// log line: every control character becomes "\n", "\r" or "\xNN" (two upper-case hex digits),
// so such text can neither end its line nor forge another. Other bytes, backslashes included,
// stay as they are. The program's own multi-line messages are not passed through here.
std::string EscapeOutsideText(const std::string& text);

// One record. A fresh one has every string empty except threadId (the calling thread's id text);
// level, line and context are 0.
struct Entry {
    Entry();

    std::string source;
    std::string time;  // time text of the moment the line was started
    int32_t level = 0;
    std::string file;  // empty unless the caller sets it
    int32_t line = 0;
    std::string message;
    int32_t context = 0;
    std::string threadId;
};

// The calling thread's state, created with context 0 on first use.
struct ThreadState {
    int32_t context;
};
ThreadState* GetThreadState();

// Time text of a foundation timestamp: "YYYY-MM-DD hh:mm:ss.uuuuuu" in UTC, microseconds
// truncated, always 26 characters. out holds at least kTimeTextSize bytes; returns out.
constexpr size_t kTimeTextSize = 27;
char* FormatTimeText(int64_t timestamp, char* out);
// The current time's text, in the calling thread's buffer (valid until its next call).
const char* CurrentTimeText();

// Thread-id text: lower-case hex without prefix or leading zeros; "{Not-any-thread}" for 0. out
// holds at least kThreadIdTextSize bytes; returns out.
constexpr size_t kThreadIdTextSize = 65;
char* FormatThreadId(uint32_t threadId, char* out);
// The calling thread's id text, in the calling thread's buffer.
const char* CurrentThreadIdText();

// What a line is built in: a record and a text stream, kept per thread and reused line after
// line, so a line allocates nothing once its thread has written one as long.
struct LineScratch {
    Entry entry;
    std::ostringstream text;
    bool busy = false;  // a line of this thread uses it (a line built while another one is)
    bool ownedByLine = false;  // made for one line: the thread's was busy or already gone
};

// One line under construction, a stack object of the call site. Its destructor hands the
// finished record to the sink list.
class LogLine {
public:
    LogLine(const LogSource& source, int level);
    ~LogLine();
    LogLine(const LogLine&) = delete;
    LogLine& operator=(const LogLine&) = delete;

    // A null text appends "(null)".
    LogLine& operator<<(const char* text);
    LogLine& operator<<(char* text) { return *this << static_cast<const char*>(text); }
    // Everything else through the line's text stream, with its default formatting.
    template <class T>
    LogLine& operator<<(const T& value) {
        scratch_->text << value;
        return *this;
    }

    // The record being built, for callers that set its file and line.
    Entry& GetEntry() { return scratch_->entry; }

private:
    ThreadState* state_;
    LineScratch* scratch_;  // the thread's, or one of the line's own (ownedByLine)
};

// A breakpoint trap that the crash reporter turns into a report and the end of the process.
// Follows every fatal statement, written or not. Does not return.
[[noreturn]] void FatalBreak();

// Receives records. Owned by the sink list once registered, which calls Write under its lock.
class Sink {
public:
    virtual ~Sink();
    // Writes one record.
    virtual void WriteLine(const Entry& entry) = 0;
    virtual void Start() {}
    virtual void Stop() {}
    virtual void Flush() {}
    // The sink list's entry point: WriteLine unless a sink does otherwise.
    virtual void Write(const Entry& entry) { WriteLine(entry); }
};

class Mutex {
public:
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
    virtual ~Mutex();
};

// A standard, non-recursive mutex.
class LogMutex : public Mutex {
public:
    void Lock() override { mutex_.lock(); }
    void Unlock() override { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

// The registered sinks, in registration order, and their lock.
class SinkList {
public:
    SinkList();
    // Stops and deletes every sink.
    ~SinkList();
    SinkList(const SinkList&) = delete;
    SinkList& operator=(const SinkList&) = delete;

    // The process-wide list, made once on first use from any thread, and never freed: a thread
    // still logging at exit always finds it (empty after ShutdownLogging).
    static SinkList* Get();

    // Dispatches one record to every sink under the lock.
    void Write(const Entry& entry);
    // Takes ownership and appends, under the lock; false (nothing changes) when that pointer is
    // already registered.
    bool Add(Sink* sink);
    // As Add, for the sink of the run's log file: under the same lock it first receives the
    // early lines (below), in order and with their own time stamps, and no line is held after.
    bool AddKeepingEarlyLines(Sink* sink);
    // Under the lock: stops and deletes every sink and empties the list. The early lines are
    // dropped, and lines are held again until the next log file.
    void Clear();
    size_t Count();

    // Lines written before the run's log file exists (command-line warnings, a thread that failed
    // to start) are held, the first kEarlyLinesKept of them, for the log file's start.
    static constexpr size_t kEarlyLinesKept = 256;

private:
    std::vector<Sink*> sinks_;
    Mutex* lock_;
    bool holdingEarlyLines_ = true;
    std::vector<Entry> earlyLines_;
    size_t earlyLinesDropped_ = 0;
};

// Sets the initialised flag: lines now consult their thread's state. InitLogging calls it.
void MarkLoggingInitialized();
bool IsLoggingInitialized();

// Ends logging: clears the initialised flag and, under the list's lock, stops and deletes every
// sink, so a thread logging at that moment either finishes its line first or writes nowhere.
// Then frees the calling thread's time and thread-id texts and state. Lines logged later reach
// no sink.
void ShutdownLogging();

}  // namespace qdra::log

namespace qdra::log {
// Turns a finished statement into a void expression, so QDRA_LOG is one expression (no if/else
// for a caller's own if to trip over).
struct LogStatement {
    void operator&(const LogLine&) const {}
};
}  // namespace qdra::log

// One log statement: nothing is built when the source's threshold is above the level.
#define QDRA_LOG(source, level) \
    ((source).GetLevel() > (level)) ? (void)0 : ::qdra::log::LogStatement() & ::qdra::log::LogLine((source), (level))

// A fatal statement: the line (when written), then the breakpoint trap in every case.
#define QDRA_LOG_FATAL(source) for (;; ::qdra::log::FatalBreak()) QDRA_LOG(source, ::qdra::log::LEVEL_FATAL)
