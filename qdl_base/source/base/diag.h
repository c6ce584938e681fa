// The network library's diagnostics core: leveled messages formatted into fixed buffers, three
// in-memory rings of recent lines, and the sinks (callbacks, each for one channel or for all) that
// receive every message. Structured "analytic" records go only to the sinks of that channel and
// to the sinks of all channels.
//
// Nothing on the logging path touches the heap: a message lives in its own 512-byte buffer, the
// prefix in fixed local buffers, the rings are static. Only sink registration allocates.
//
// Sinks are called on the logging thread while the core's lock is held. The lock is not
// recursive: a sink must not log through this core, nor add or remove sinks, and must return
// quickly.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qdl::Diag {

enum Level : int {
    LEVEL_NOISE = 0,
    LEVEL_DEBUG = 1,
    LEVEL_INFO = 2,
    LEVEL_WARNING = 3,
    LEVEL_ERROR = 4,
    LEVEL_FATAL = 5,
};

// Channel of a message logged without one, and of structured records.
extern const char* const kGlobalChannel;    // "global"
extern const char* const kAnalyticChannel;  // "analytic"

// (context, level, channel name, message text). The texts live only for the call.
typedef void (*SinkCallback)(void* context, int level, const char* channel, const char* text);

struct Sink {
    void* context;
    int32_t minimumLevel;  // info for every sink added through AddSink
    char* channel;         // the core's own copy; null: every channel
    SinkCallback callback;
    Sink* next;
};

struct ChannelMinimum {
    char* channel;
    int32_t minimumLevel;
    ChannelMinimum* next;
};

// A ring of whole recent lines, each ended by a line feed, used circularly.
struct Ring {
    static constexpr size_t kSize = 4096;

    int32_t m_index;
    int32_t m_minLevel;
    char m_data[kSize];
    int32_t m_offset;  // position of the oldest byte
    int32_t m_size;    // bytes in use

    // Stores the text (up to its NUL, at most 4095 characters) as one line: whitespace trimmed
    // from both ends, inner whitespace turned into spaces. An empty rest stores nothing. Old
    // lines are dropped whole until the new one fits.
    void Append(const char* text);
    // The same for a text whose length the caller knows already (no NUL within it; at most
    // 4095 characters are taken).
    void Append(const char* text, size_t length);
    // Drops the oldest line with its line feed.
    void DropOldestLine();
    // Copies the lines, oldest first, into out (at most size - 1 bytes, NUL-terminated when size
    // is not 0); returns the bytes copied. Not locked: use ReadRing for the core's rings.
    size_t CopyTo(char* out, size_t size) const;
};

// A bounded printf-like builder. Each Append* call consumes the next conversion of the format:
// the literal text before it is copied ("%%" gives one '%'), then the argument. A conversion is a
// '%', then flags, widths and sizes (skipped, no effect), then a conversion letter. Letters s, d,
// x and f are the ones the libraries use; x prints hexadecimal, s prints the names of extreme
// integer values; every other letter prints as d does. When the format holds no further
// conversion, its rest is copied and the argument follows "; ". Writes stop silently at the
// capacity.
class Formatter {
public:
    // Over a caller's buffer (capacity in bytes, the terminator included).
    Formatter(Formatter* parent, const char* format, char* buffer, size_t capacity, int level, const char* channel);
    // A child: the parent first copies its literal text up to its next conversion (which the
    // child fills), then the child writes into the parent's free space. The child's Finish makes
    // the parent count its text.
    Formatter(Formatter& parent, const char* format);
    Formatter(const Formatter&) = delete;
    Formatter& operator=(const Formatter&) = delete;

    // Null prints "(null)".
    void AppendString(const char* text);
    void AppendInt(int value);
    void AppendUInt(unsigned int value);
    void AppendULong(unsigned long value);
    void AppendUInt64(uint64_t value);
    // "%lg", at most 63 characters.
    void AppendDouble(double value);
    // "true" or "false".
    void AppendBool(bool value);
    // At most maxCount characters of text, stopping at its NUL; no conversion is consumed.
    void AppendText(const char* text, size_t maxCount);

    // "[%Y%m%dT%H:%M:%S]" in local time, " {%x}" with the thread id, the level's tag, for warning
    // and above " (%s, line %d)" with file ("(null)" when missing) and line, then ": ".
    void AppendTextPrefix(const char* file, int line);
    // "level=..." (none outside 0..5), "|subsystem=" and the name when given, for warning and
    // above "|source=%s|line=%d" (at most 127 characters).
    void AppendStructuredHeader(const char* subsystem, const char* file, int line);

    // Copies the rest of the format verbatim ("%%" stays two characters), terminates the text (in
    // the last byte when the buffer is full) and makes a parent count this formatter's text. A
    // second call adds nothing.
    void Finish();

    const char* Text() const { return m_buffer; }
    size_t Used() const { return m_used; }
    int GetLevel() const { return m_level; }
    const char* GetChannel() const { return m_channel; }

    // The arguments of a message whose text only ring 0 would keep (a LogMessage below info):
    // they are kept as they came, and the text is made only if the ring's line is ever needed.
    struct Capture {
        static constexpr size_t kCapacity = 512;
        int64_t second;     // the prefix's time
        uint32_t threadId;  // the prefix's thread
        const char* file;
        int line;
        size_t used;
        char args[kCapacity];
    };

    // Makes the text of the arguments captured so far (prefix included) and formats every further
    // argument at once, as a formatter without capture does. Nothing when none is captured.
    void Materialize();
    // Appends every argument of a capture's argument bytes, in order.
    void Replay(const char* args, size_t size);
    // The text prefix for the given second and thread (AppendTextPrefix takes the current ones).
    void AppendTextPrefixAt(int64_t second, uint32_t threadId, const char* file, int line);

protected:
    Formatter* m_parent;
    const char* m_cursor;  // null once the format is used up
    char* m_buffer;
    size_t m_capacity;
    size_t m_used;
    int m_level;
    const char* m_channel;
    // Set while arguments are captured instead of formatted.
    Capture* m_capture = nullptr;

private:
    // Copies literal text up to the next conversion and returns its letter; 0 (after "; ") when
    // the format has none left.
    char NextConversion();
    void Put(const char* text, size_t count);
    void Put(const char* text);
    void PutSigned(char conversion, int64_t value);
    void PutUnsigned(char conversion, uint64_t value);
    void PutTextPrefix(const char* timeAndThread, size_t length, const char* file, int line);
    // Captures one argument; false (after materializing) when the capture is full.
    bool Keep(char tag, const void* value, size_t size);
    bool KeepText(char tag, const char* text, size_t length);

    size_t m_countedByParent = 0;
};

// Stream forms of the Append* calls, each consuming the next conversion of the format. u64 values
// print as AppendUInt64 does (all ones is "ULONGLONG_MAX" for "%s"). The rvalue form lets a record
// made in place take its arguments: LogMessage(...) << a << b; it is dispatched after the last.
inline Formatter& operator<<(Formatter& f, const char* text) { f.AppendString(text); return f; }
inline Formatter& operator<<(Formatter& f, int value) { f.AppendInt(value); return f; }
inline Formatter& operator<<(Formatter& f, unsigned int value) { f.AppendUInt(value); return f; }
inline Formatter& operator<<(Formatter& f, unsigned long value) { f.AppendUInt64(value); return f; }
inline Formatter& operator<<(Formatter& f, unsigned long long value) { f.AppendUInt64(value); return f; }
inline Formatter& operator<<(Formatter& f, double value) { f.AppendDouble(value); return f; }
inline Formatter& operator<<(Formatter& f, bool value) { f.AppendBool(value); return f; }
template <class T>
Formatter& operator<<(Formatter&& f, const T& value) {
    Formatter& self = f;
    return self << value;
}

// One diagnostics message over its own 512-byte buffer, started with the text prefix and
// dispatched through Log when it goes out of scope.
//
// A message of a level that reaches ring 0 only (noise and debug: no sink and no other ring takes
// them) captures its arguments instead, and ring 0 keeps the captured record; the rings make the
// text of their newest records only when their lines are needed (a message of another level, a
// read), and only of those whose lines the ring still holds then. Ring 0 thus holds the very lines
// it would hold had every message been formatted at once. Such a message's format and string
// arguments are copied, so they need not outlive it. Text() is the formatted text only once the
// message is finished.
class LogMessage : public Formatter {
public:
    static constexpr size_t kCapacity = 512;

    LogMessage(int level, const char* channel, const char* file, int line, const char* format);
    ~LogMessage();

private:
    char m_text[kCapacity];
    Capture m_captured;
};

// True when the level reaches the channel's minimum (the global minimum, 0, when the channel has
// none of its own).
bool IsEnabled(int level, const char* channel);

// Dispatches one message: a null channel is "global"; when enabled, under the lock, to each ring
// whose minimum it reaches and to each matching sink, newest first.
void Log(int level, const char* channel, const char* text);
// Dispatches one structured record to the sinks of "analytic" and of all channels, under the
// lock; no enablement check, no rings.
void LogAnalytic(int level, const char* text);

// Adds a sink (minimum level info) at the head of the list; a null channel means all channels.
// The same context may be added more than once. False only when no memory is left.
bool AddSink(void* context, const char* channel, SinkCallback callback);
// Removes every sink of the context whose callback equals the given one (any callback when
// null).
void RemoveSink(void* context, SinkCallback callback);

// Copies ring 0, 1 or 2 (as Ring::CopyTo) under the lock; 0 for another index.
size_t ReadRing(int index, char* out, size_t size);

// Frees every sink and the channel minimums and clears the rings. Run by the exit registry,
// which AddSink arranges on its first call.
void Teardown();

}  // namespace qdl::Diag
