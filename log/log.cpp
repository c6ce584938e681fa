#include "log/log.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>

#include "foundation/time.h"

namespace qdra::log {

namespace {

// The library's initialised flag; read by every line on any thread.
std::atomic<bool> g_initialized{false};

// The per-thread state and text buffers. Plain thread-local storage: nothing to allocate, and
// it goes with its thread.
struct PerThread {
    ThreadState state;
    bool hasState;
    bool hasThreadId;
    uint32_t threadId;  // the id the text below was made for
    char timeText[kTimeTextSize];
    char threadIdText[kThreadIdTextSize];
    // The second whose "YYYY-MM-DD hh:mm:ss." starts timeText: lines of the same second only
    // write their microseconds.
    bool hasSecond;
    int64_t second;
};
thread_local PerThread t_perThread;

// The thread's line scratch. Its end is noted in a flag without a destructor of its own, so a
// line logged later in the thread's (or the process's) end, by another object's destructor,
// still finds out and builds in one of its own instead.
thread_local bool t_scratchGone;
struct ScratchHolder {
    LineScratch scratch;
    ~ScratchHolder() { t_scratchGone = true; }
};
thread_local ScratchHolder t_scratch;

LineScratch* FreeScratch() {
    if (!t_scratchGone && !t_scratch.scratch.busy) return &t_scratch.scratch;
    LineScratch* own = new LineScratch;
    own->ownedByLine = true;
    return own;
}

constexpr int64_t kNanosecondsPerSecond = 1000000000;
constexpr size_t kSecondPrefixLength = 20;  // "YYYY-MM-DD hh:mm:ss."

void PutDigits(char* out, int value, int count) {
    for (int i = count - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

}  // namespace

// ---- per-thread texts ---------------------------------------------------------------------------

ThreadState* GetThreadState() {
    PerThread& self = t_perThread;
    if (!self.hasState) {
        self.state.context = 0;
        self.hasState = true;
    }
    return &self.state;
}

char* FormatTimeText(int64_t timestamp, char* out) {
    Velmora::Time::TimeRecord record;
    Velmora::Time::ToTimeRecord(&record, timestamp);
    // YYYY-MM-DD hh:mm:ss.uuuuuu
    PutDigits(out, record.year, 4);
    out[4] = '-';
    PutDigits(out + 5, record.month, 2);
    out[7] = '-';
    PutDigits(out + 8, record.day, 2);
    out[10] = ' ';
    PutDigits(out + 11, record.hour, 2);
    out[13] = ':';
    PutDigits(out + 14, record.minute, 2);
    out[16] = ':';
    PutDigits(out + 17, record.second, 2);
    out[19] = '.';
    PutDigits(out + 20, record.nanosecond / 1000, 6);
    out[26] = '\0';
    return out;
}

const char* CurrentTimeText() {
    PerThread& self = t_perThread;
    const int64_t now = Velmora::Time::Now();
    int64_t second = now / kNanosecondsPerSecond;
    int64_t nanoseconds = now % kNanosecondsPerSecond;
    if (nanoseconds < 0) {  // before 2000: the second is the one below
        nanoseconds += kNanosecondsPerSecond;
        --second;
    }
    if (!self.hasSecond || self.second != second) {
        FormatTimeText(now, self.timeText);
        self.second = second;
        self.hasSecond = true;
        return self.timeText;
    }
    PutDigits(self.timeText + kSecondPrefixLength, static_cast<int>(nanoseconds / 1000), 6);
    return self.timeText;
}

char* FormatThreadId(uint32_t threadId, char* out) {
    static const char kNotAnyThread[] = "{Not-any-thread}";
    if (threadId == 0) {
        for (size_t i = 0; i < sizeof kNotAnyThread; ++i) out[i] = kNotAnyThread[i];
        return out;
    }
    static const char kHex[] = "0123456789abcdef";
    char digits[16];
    int count = 0;
    for (uint32_t rest = threadId; rest != 0; rest >>= 4) digits[count++] = kHex[rest & 0xF];
    for (int i = 0; i < count; ++i) out[i] = digits[count - 1 - i];
    out[count] = '\0';
    return out;
}

const char* CurrentThreadIdText() {
    PerThread& self = t_perThread;
    // Compared on every call rather than cached once: a forked child's thread has a new id.
    const uint32_t id = GetCurrentThreadId();
    if (!self.hasThreadId || self.threadId != id) {
        FormatThreadId(id, self.threadIdText);
        self.threadId = id;
        self.hasThreadId = true;
    }
    return self.threadIdText;
}

const LogSource& MainLogSource() {
    static constexpr LogSource source("Main");
    return source;
}

std::string EscapeOutsideText(const std::string& text) {
    size_t controls = 0;
    for (unsigned char c : text) controls += c < 0x20 || c == 0x7F;
    if (controls == 0) return text;
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() + controls * 3);
    for (unsigned char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// ---- records and lines --------------------------------------------------------------------------

Entry::Entry() : threadId(CurrentThreadIdText()) {}

LogLine::LogLine(const LogSource& source, int level)
    : state_(g_initialized.load(std::memory_order_acquire) ? GetThreadState() : nullptr), scratch_(FreeScratch()) {
    scratch_->busy = true;
    // Every field is set again: the record is the one the thread's previous line used. Assigning
    // into the strings keeps their storage.
    Entry& entry = scratch_->entry;
    entry.source.assign(source.GetName() ? source.GetName() : "");
    entry.time.assign(CurrentTimeText());
    entry.level = level;
    entry.file.clear();
    entry.line = 0;
    entry.message.clear();
    entry.context = state_ ? state_->context : source.GetContext();
    entry.threadId.assign(CurrentThreadIdText());
    // The stream starts each line empty, with the default formatting, whatever the last one set.
    std::ostringstream& text = scratch_->text;
    text.str(std::string());
    text.clear();
    text.flags(std::ios_base::dec | std::ios_base::skipws);
    text.precision(6);
    text.width(0);
    text.fill(' ');
}

LogLine::~LogLine() {
    Entry& entry = scratch_->entry;
    entry.message.assign(scratch_->text.view());
    SinkList::Get()->Write(entry);
    if (state_) state_->context = entry.context;
    if (scratch_->ownedByLine) {
        delete scratch_;
    } else {
        scratch_->busy = false;
    }
}

LogLine& LogLine::operator<<(const char* text) {
    scratch_->text << (text ? text : "(null)");
    return *this;
}

void FatalBreak() {
#if defined(__x86_64__) || defined(__i386__)
    __asm__ volatile("int3");
#else
    __builtin_trap();
#endif
    // Should anything resume past the trap, the process still ends here.
    std::abort();
}

// ---- sinks and the list -------------------------------------------------------------------------

Sink::~Sink() = default;
Mutex::~Mutex() = default;

SinkList::SinkList() : lock_(new LogMutex) {}

SinkList::~SinkList() {
    Clear();
    delete lock_;
}

SinkList* SinkList::Get() {
    // Made once, whichever thread logs first; deliberately never freed (see the header).
    static SinkList* const list = new SinkList;
    return list;
}

namespace {
class Locked {
public:
    explicit Locked(Mutex* mutex) : mutex_(mutex) { mutex_->Lock(); }
    ~Locked() { mutex_->Unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    Mutex* mutex_;
};
}  // namespace

void SinkList::Write(const Entry& entry) {
    Locked guard(lock_);
    if (holdingEarlyLines_) {
        if (earlyLines_.size() < kEarlyLinesKept) {
            earlyLines_.push_back(entry);
        } else {
            ++earlyLinesDropped_;
        }
    }
    for (Sink* sink : sinks_) sink->Write(entry);
}

bool SinkList::AddKeepingEarlyLines(Sink* sink) {
    if (!sink) return false;
    Locked guard(lock_);
    for (Sink* known : sinks_) {
        if (known == sink) return false;
    }
    for (const Entry& early : earlyLines_) sink->Write(early);
    if (earlyLinesDropped_ != 0) {
        Entry note;
        note.source = MainLogSource().GetName();
        note.time = earlyLines_.empty() ? CurrentTimeText() : earlyLines_.back().time;
        note.level = LEVEL_WARNING;
        note.message = std::to_string(earlyLinesDropped_) + " more lines logged before the log file opened were not kept";
        sink->Write(note);
    }
    holdingEarlyLines_ = false;
    earlyLines_.clear();
    earlyLines_.shrink_to_fit();
    earlyLinesDropped_ = 0;
    sinks_.push_back(sink);
    return true;
}

bool SinkList::Add(Sink* sink) {
    if (!sink) return false;
    Locked guard(lock_);
    for (Sink* known : sinks_) {
        if (known == sink) return false;
    }
    sinks_.push_back(sink);
    return true;
}

void SinkList::Clear() {
    Locked guard(lock_);
    for (Sink* sink : sinks_) {
        sink->Stop();
        delete sink;
    }
    sinks_.clear();
    holdingEarlyLines_ = true;
    earlyLines_.clear();
    earlyLinesDropped_ = 0;
}

size_t SinkList::Count() {
    Locked guard(lock_);
    return sinks_.size();
}

// ---- lifecycle ----------------------------------------------------------------------------------

void MarkLoggingInitialized() { g_initialized.store(true, std::memory_order_release); }

bool IsLoggingInitialized() { return g_initialized.load(std::memory_order_acquire); }

void ShutdownLogging() {
    if (g_initialized.exchange(false, std::memory_order_acq_rel)) {
        // The list and its lock stay: another thread may be inside Write right now, and it
        // finishes its line before the sinks go.
        SinkList::Get()->Clear();
    }
    PerThread& self = t_perThread;
    self.hasState = false;
    self.hasThreadId = false;
    self.hasSecond = false;
    self.timeText[0] = '\0';
    self.threadIdText[0] = '\0';
}

}  // namespace qdra::log
