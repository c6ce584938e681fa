#include "qdl_base/source/base/diag.h"

#include <windows.h>

#include <atomic>
#include <cassert>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "qdl_base/source/base/exit_registry.h"
#include "qdl_base/source/base/static_mutex.h"
#include "qdl_base/source/base/text_utils.h"

namespace qdl::Diag {

const char* const kGlobalChannel = "global";
const char* const kAnalyticChannel = "analytic";

namespace {

constexpr int kLevelCount = 6;
const char* const kTextTags[kLevelCount] = {" noise", " debug", " INF", " WRN", " ERR", " FATAL"};
const char* const kStructuredLevels[kLevelCount] = {"level=noise",   "level=debug", "level=info",
                                                   "level=WARNING", "level=ERROR", "level=FATAL"};

// Added through AddSink: the setup's worker wants info and up.
constexpr int32_t kSinkMinimumLevel = LEVEL_INFO;
// Every channel without a minimum of its own keeps everything.
constexpr int kGlobalMinimumLevel = LEVEL_NOISE;

// Prefix buffers: time text, thread id, source part; the structured source part.
constexpr size_t kTimeTextSize = 255;
constexpr size_t kThreadIdSize = 32;
constexpr size_t kSourceTextSize = 256;
constexpr size_t kStructuredSourceSize = 128;
constexpr size_t kDoubleTextSize = 64;

// The core's lock, its lists and its rings. All zero until first use; the lock constructs itself.
StaticMutex g_lock;
Sink* g_sinks = nullptr;
// Read without the lock by IsEnabled while it is empty, which it always is in this program.
std::atomic<ChannelMinimum*> g_channelMinimums{nullptr};
bool g_teardownRegistered = false;
Ring g_rings[3] = {{0, LEVEL_NOISE, {}, 0, 0}, {1, LEVEL_INFO, {}, 0, 0}, {2, LEVEL_WARNING, {}, 0, 0}};

StaticMutex& GetLock() {
    StaticMutex::Construct(g_lock);
    return g_lock;
}

bool IsConversionLetter(char c) {
    switch (c) {
        case 'd': case 'i': case 'o': case 'u': case 'x': case 'X': case 'e': case 'E': case 'f':
        case 'F': case 'g': case 'G': case 'a': case 'A': case 'c': case 's': case 'p': case 'n':
            return true;
        default:
            return false;
    }
}

bool SinkTakesChannel(const Sink* sink, const char* channel) {
    return sink->channel == nullptr || std::strcmp(sink->channel, channel) == 0;
}

void TeardownAtExit(void*) { Teardown(); }

char* CopyText(const char* text) {
    const size_t length = std::strlen(text);
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy) std::memcpy(copy, text, length + 1);
    return copy;
}

}  // namespace

// ---- rings --------------------------------------------------------------------------------------

namespace {

// Copies count bytes into the ring's storage from `position` on, in at most two pieces (the
// second from the start when the first reaches the end).
void CopyIntoRing(char* data, size_t position, const char* from, size_t count) {
    const size_t first = count < Ring::kSize - position ? count : Ring::kSize - position;
    std::memcpy(data + position, from, first);
    std::memcpy(data, from + first, count - first);
}

// Inner whitespace is stored as spaces: a stored line never holds a line feed of its own.
void FlattenSpaces(char* begin, size_t count) {
    for (char* p = begin; p < begin + count; ++p) {
        if (*p >= '\t' && *p <= '\r') *p = ' ';
    }
}

// Whether the bytes hold a tab, line feed, vertical tab, form feed or carriage return (9 .. 13),
// eight bytes at a time: most messages hold none, and need no flattening.
bool HasControlSpace(const char* text, size_t count) {
    constexpr uint64_t kOnes = ~uint64_t{0} / 255;
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        uint64_t x;
        std::memcpy(&x, text + i, sizeof x);
        // Non-zero when a byte b has 8 < b < 14 (exact for every byte value).
        const uint64_t low = x & (kOnes * 127);
        if (((kOnes * (127 + 14) - low) & ~x & (low + kOnes * (127 - 8)) & (kOnes * 128)) != 0) return true;
    }
    for (; i < count; ++i) {
        if (text[i] >= '\t' && text[i] <= '\r') return true;
    }
    return false;
}

}  // namespace

void Ring::Append(const char* text) {
    if (!text) return;
    Append(text, strnlen(text, kSize - 1));
}

void Ring::Append(const char* text, size_t length) {
    if (!text) return;
    const char* begin = text;
    const char* end = text + (length < kSize - 1 ? length : kSize - 1);
    while (begin < end && IsSpace(*begin)) ++begin;
    while (end > begin && IsSpace(end[-1])) --end;
    length = static_cast<size_t>(end - begin);
    if (length == 0) return;
    while (static_cast<size_t>(m_size) + length + 1 > kSize) DropOldestLine();
    const size_t position = (static_cast<size_t>(m_offset) + static_cast<size_t>(m_size)) % kSize;
    CopyIntoRing(m_data, position, begin, length);
    if (HasControlSpace(begin, length)) {
        const size_t first = length < kSize - position ? length : kSize - position;
        FlattenSpaces(m_data + position, first);
        FlattenSpaces(m_data, length - first);
    }
    m_data[(position + length) % kSize] = '\n';
    m_size += static_cast<int32_t>(length + 1);
}

void Ring::DropOldestLine() {
    const size_t start = static_cast<size_t>(m_offset);
    const size_t size = static_cast<size_t>(m_size);
    // A stored line is never empty, so its line feed lies at least one past its start. The bytes
    // in use run from start to the end of the storage, then on from its beginning.
    size_t length = size;  // bytes up to and with the line feed; all of them when none is found
    const size_t tail = size < kSize - start ? size : kSize - start;
    if (const void* at = tail > 1 ? std::memchr(m_data + start + 1, '\n', tail - 1) : nullptr) {
        length = static_cast<size_t>(static_cast<const char*>(at) - (m_data + start)) + 1;
    } else if (size > tail) {
        if (const void* wrapped = std::memchr(m_data, '\n', size - tail)) {
            length = tail + static_cast<size_t>(static_cast<const char*>(wrapped) - m_data) + 1;
        }
    }
    assert(length <= size);
    m_size -= static_cast<int32_t>(length);
    m_offset = static_cast<int32_t>((start + length) % kSize);
}

size_t Ring::CopyTo(char* out, size_t size) const {
    if (!out || size == 0) return 0;
    size_t count = static_cast<size_t>(m_size);
    if (count > size - 1) count = size - 1;
    const size_t start = static_cast<size_t>(m_offset);
    const size_t first = count < kSize - start ? count : kSize - start;
    std::memcpy(out, m_data + start, first);
    std::memcpy(out + first, m_data, count - first);
    out[count] = '\0';
    return count;
}

// ---- formatter ----------------------------------------------------------------------------------

Formatter::Formatter(Formatter* parent, const char* format, char* buffer, size_t capacity, int level,
                     const char* channel)
    : m_parent(parent),
      m_cursor(format),
      m_buffer(buffer),
      m_capacity(buffer ? capacity : 0),
      m_used(0),
      m_level(level),
      m_channel(channel) {}

Formatter::Formatter(Formatter& parent, const char* format)
    : m_parent(&parent), m_cursor(format), m_buffer(nullptr), m_capacity(0), m_used(0),
      m_level(parent.m_level), m_channel(parent.m_channel) {
    // The child writes into the parent's text, which must exist by then.
    parent.Materialize();
    parent.NextConversion();
    m_buffer = parent.m_buffer + parent.m_used;
    m_capacity = parent.m_capacity - parent.m_used;
}

void Formatter::Put(const char* text, size_t count) {
    const size_t room = m_capacity - m_used;
    if (count > room) count = room;
    if (count == 0) return;
    std::memcpy(m_buffer + m_used, text, count);
    m_used += count;
}

void Formatter::Put(const char* text) { Put(text, std::strlen(text)); }

char Formatter::NextConversion() {
    const char* p = m_cursor;
    if (p) {
        const char* literal = p;
        while (*p) {
            if (*p != '%') {
                const char* percent = std::strchr(p, '%');
                p = percent ? percent : p + std::strlen(p);
                continue;
            }
            Put(literal, static_cast<size_t>(p - literal));
            if (p[1] == '%') {
                Put("%", 1);
                p += 2;
                literal = p;
                continue;
            }
            const char* letter = p + 1;
            while (*letter && !IsConversionLetter(*letter)) ++letter;
            if (*letter) {
                m_cursor = letter + 1;
                return *letter;
            }
            // A '%' that no conversion letter ends is plain text.
            literal = p;
            p = letter;
        }
        Put(literal, static_cast<size_t>(p - literal));
        m_cursor = nullptr;
    }
    Put("; ", 2);
    return 0;
}

void Formatter::PutUnsigned(char conversion, uint64_t value) {
    char digits[24];
    size_t count;
    if (conversion == 'x' || conversion == 'X') {
        count = FormatU64Hex(digits, value);
        if (conversion == 'X') {
            for (size_t i = 0; i < count; ++i) {
                if (digits[i] >= 'a' && digits[i] <= 'f') digits[i] = static_cast<char>(digits[i] - 'a' + 'A');
            }
        }
    } else {
        count = FormatU64(digits, value);
    }
    Put(digits, count);
}

void Formatter::PutSigned(char conversion, int64_t value) {
    if (value < 0) {
        Put("-", 1);
        PutUnsigned(conversion, 0 - static_cast<uint64_t>(value));
    } else {
        PutUnsigned(conversion, static_cast<uint64_t>(value));
    }
}

// ---- captured arguments ---------------------------------------------------------------------------

namespace {

// The kinds of captured arguments, each stored as its tag and its bytes; strings and texts as the
// tag, a 16-bit length and the characters.
enum : char {
    kArgString = 's',
    kArgNull = 'n',
    kArgText = 't',
    kArgInt = 'i',
    kArgUInt = 'u',
    kArgULong = 'l',
    kArgUInt64 = 'q',
    kArgDouble = 'f',
    kArgBool = 'b',
};

// No more of one string can ever show in a message.
constexpr size_t kMaxKeptText = LogMessage::kCapacity;

}  // namespace

bool Formatter::Keep(char tag, const void* value, size_t size) {
    Capture& capture = *m_capture;
    if (capture.used + 1 + size > Capture::kCapacity) {
        Materialize();
        return false;
    }
    capture.args[capture.used++] = tag;
    if (size > 0) std::memcpy(capture.args + capture.used, value, size);
    capture.used += size;
    return true;
}

bool Formatter::KeepText(char tag, const char* text, size_t length) {
    Capture& capture = *m_capture;
    if (capture.used + 3 + length > Capture::kCapacity) {
        Materialize();
        return false;
    }
    capture.args[capture.used++] = tag;
    const uint16_t count = static_cast<uint16_t>(length);
    std::memcpy(capture.args + capture.used, &count, sizeof count);
    capture.used += sizeof count;
    std::memcpy(capture.args + capture.used, text, length);
    capture.used += length;
    return true;
}

void Formatter::Materialize() {
    Capture* capture = m_capture;
    if (!capture) return;
    m_capture = nullptr;
    AppendTextPrefixAt(capture->second, capture->threadId, capture->file, capture->line);
    Replay(capture->args, capture->used);
}

void Formatter::Replay(const char* args, size_t size) {
    size_t at = 0;
    auto take = [&](void* value, size_t count) {
        if (at + count > size) {
            at = size;
            return false;
        }
        std::memcpy(value, args + at, count);
        at += count;
        return true;
    };
    while (at < size) {
        const char tag = args[at++];
        switch (tag) {
            case kArgString:
            case kArgText: {
                uint16_t count = 0;
                if (!take(&count, sizeof count) || at + count > size) return;
                if (tag == kArgString) NextConversion();
                Put(args + at, count);
                at += count;
                break;
            }
            case kArgNull:
                NextConversion();
                Put("(null)");
                break;
            case kArgInt: {
                int value = 0;
                if (take(&value, sizeof value)) AppendInt(value);
                break;
            }
            case kArgUInt: {
                unsigned int value = 0;
                if (take(&value, sizeof value)) AppendUInt(value);
                break;
            }
            case kArgULong: {
                unsigned long value = 0;
                if (take(&value, sizeof value)) AppendULong(value);
                break;
            }
            case kArgUInt64: {
                uint64_t value = 0;
                if (take(&value, sizeof value)) AppendUInt64(value);
                break;
            }
            case kArgDouble: {
                double value = 0.0;
                if (take(&value, sizeof value)) AppendDouble(value);
                break;
            }
            case kArgBool: {
                bool value = false;
                if (take(&value, sizeof value)) AppendBool(value);
                break;
            }
            default:
                return;
        }
    }
}

void Formatter::AppendString(const char* text) {
    if (m_capture && (text ? KeepText(kArgString, text, strnlen(text, kMaxKeptText)) : Keep(kArgNull, nullptr, 0))) return;
    NextConversion();
    Put(text ? text : "(null)");
}

void Formatter::AppendInt(int value) {
    if (m_capture && Keep(kArgInt, &value, sizeof value)) return;
    const char conversion = NextConversion();
    if (conversion == 's' && value == INT_MIN) return Put("INT_MIN");
    if (conversion == 's' && value == INT_MAX) return Put("INT_MAX");
    PutSigned(conversion, value);
}

void Formatter::AppendUInt(unsigned int value) {
    if (m_capture && Keep(kArgUInt, &value, sizeof value)) return;
    const char conversion = NextConversion();
    if (conversion == 's' && value == UINT_MAX) return Put("UINT_MAX");
    PutUnsigned(conversion, value);
}

void Formatter::AppendULong(unsigned long value) {
    if (m_capture && Keep(kArgULong, &value, sizeof value)) return;
    const char conversion = NextConversion();
    if (conversion == 's' && value == ULONG_MAX) return Put("ULONG_MAX");
    PutUnsigned(conversion, value);
}

void Formatter::AppendUInt64(uint64_t value) {
    if (m_capture && Keep(kArgUInt64, &value, sizeof value)) return;
    const char conversion = NextConversion();
    if (conversion == 's' && value == UINT64_MAX) return Put("ULONGLONG_MAX");
    PutUnsigned(conversion, value);
}

void Formatter::AppendDouble(double value) {
    if (m_capture && Keep(kArgDouble, &value, sizeof value)) return;
    NextConversion();
    char text[kDoubleTextSize];
    const int count = std::snprintf(text, sizeof text, "%lg", value);
    if (count > 0) Put(text, static_cast<size_t>(count) < sizeof text ? static_cast<size_t>(count) : sizeof text - 1);
}

void Formatter::AppendBool(bool value) {
    if (m_capture && Keep(kArgBool, &value, sizeof value)) return;
    NextConversion();
    Put(value ? "true" : "false");
}

void Formatter::AppendText(const char* text, size_t maxCount) {
    if (!text) return;
    if (m_capture && KeepText(kArgText, text, strnlen(text, maxCount < kMaxKeptText ? maxCount : kMaxKeptText))) return;
    Put(text, strnlen(text, maxCount));
}

namespace {

// The calling thread's message prefix up to its level tag, "[YYYYMMDDThh:mm:ss] {tid}", made
// again only when the second or the thread id changes.
struct PrefixCache {
    std::time_t second = -1;
    bool hasThreadId = false;  // the id text stands after the time text
    uint32_t threadId = 0;
    size_t timeLength = 0;
    size_t length = 0;
    char text[kTimeTextSize + kThreadIdSize];
};
thread_local PrefixCache t_prefix;

// The prefix of a message made at that second on that thread.
const PrefixCache& PrefixAt(PrefixCache& cache, std::time_t now, uint32_t threadId) {
    if (now != cache.second) {
        std::tm local{};
        cache.timeLength = 0;
        if (localtime_r(&now, &local)) cache.timeLength = std::strftime(cache.text, kTimeTextSize, "[%Y%m%dT%H:%M:%S]", &local);
        cache.second = now;
        cache.hasThreadId = false;
    }
    if (!cache.hasThreadId || threadId != cache.threadId) {
        const int threadLength = std::snprintf(cache.text + cache.timeLength, kThreadIdSize, " {%x}", static_cast<unsigned>(threadId));
        cache.length = cache.timeLength + (threadLength > 0 ? static_cast<size_t>(threadLength) : 0);
        cache.threadId = threadId;
        cache.hasThreadId = true;
    }
    return cache;
}

const PrefixCache& CurrentPrefix() {
    return PrefixAt(t_prefix, std::time(nullptr), static_cast<uint32_t>(GetCurrentThreadId()));
}

// The prefixes of captured messages, made when their text is: mostly of one second and thread.
thread_local PrefixCache t_capturedPrefix;

}  // namespace

void Formatter::AppendTextPrefix(const char* file, int line) {
    Materialize();
    const PrefixCache& prefix = CurrentPrefix();
    PutTextPrefix(prefix.text, prefix.length, file, line);
}

void Formatter::AppendTextPrefixAt(int64_t second, uint32_t threadId, const char* file, int line) {
    const PrefixCache& prefix = PrefixAt(t_capturedPrefix, static_cast<std::time_t>(second), threadId);
    PutTextPrefix(prefix.text, prefix.length, file, line);
}

void Formatter::PutTextPrefix(const char* timeAndThread, size_t length, const char* file, int line) {
    Put(timeAndThread, length);

    if (m_level >= 0 && m_level < kLevelCount) Put(kTextTags[m_level]);

    if (m_level >= LEVEL_WARNING) {
        char sourceText[kSourceTextSize];
        const int count = std::snprintf(sourceText, sizeof sourceText, " (%s, line %d)", file ? file : "(null)", line);
        if (count > 0) Put(sourceText, static_cast<size_t>(count) < sizeof sourceText ? static_cast<size_t>(count) : sizeof sourceText - 1);
    }
    Put(": ", 2);
}

void Formatter::AppendStructuredHeader(const char* subsystem, const char* file, int line) {
    Materialize();
    if (m_level >= 0 && m_level < kLevelCount) Put(kStructuredLevels[m_level]);
    if (subsystem) {
        Put("|subsystem=");
        Put(subsystem);
    }
    if (m_level >= LEVEL_WARNING) {
        char sourceText[kStructuredSourceSize];
        const int count = std::snprintf(sourceText, sizeof sourceText, "|source=%s|line=%d", file ? file : "(null)", line);
        if (count > 0) Put(sourceText, static_cast<size_t>(count) < sizeof sourceText ? static_cast<size_t>(count) : sizeof sourceText - 1);
    }
}

void Formatter::Finish() {
    Materialize();
    if (m_cursor) {
        Put(m_cursor);
        m_cursor = nullptr;
    }
    if (m_capacity > 0) m_buffer[m_used < m_capacity ? m_used : m_capacity - 1] = '\0';
    if (m_parent) {
        m_parent->m_used += m_used - m_countedByParent;
        m_countedByParent = m_used;
    }
}

// ---- messages -----------------------------------------------------------------------------------

namespace {

void LogText(int level, const char* channel, const char* text, size_t length);

// Whether ring 0 is the only taker of the level: no other ring, and no sink (every sink added
// through AddSink starts at info).
bool OnlyRingZeroTakes(int level) {
    return level >= g_rings[0].m_minLevel && level < g_rings[1].m_minLevel && level < g_rings[2].m_minLevel &&
           level < kSinkMinimumLevel;
}

// ---- records ring 0 keeps unformatted --------------------------------------------------------------

// The format and the captured arguments of one message below info, in the order messages came.
// Records go to ring 0 as lines only when another message goes there or the ring is read, and
// only those of the newest whose lines fit into the ring then: the older ones' lines would have
// been dropped from it by then anyway.
constexpr size_t kKeptRecordData = 240;
constexpr size_t kKeptRecords = 512;

struct KeptRecord {
    int32_t level;
    uint32_t threadId;
    int64_t second;
    int32_t formatLength;  // -1: no format
    uint32_t argsLength;
    char data[kKeptRecordData];  // the format's characters, then the arguments
};

// Under the lock.
KeptRecord g_kept[kKeptRecords];
size_t g_keptStart = 0;
size_t g_keptCount = 0;

// The message text the record gives, as the message would have had it; its length.
size_t FormatKept(const KeptRecord& record, char* out) {
    char format[kKeptRecordData + 1];
    const char* cursor = nullptr;
    size_t argsAt = 0;
    if (record.formatLength >= 0) {
        argsAt = static_cast<size_t>(record.formatLength);
        std::memcpy(format, record.data, argsAt);
        format[argsAt] = '\0';
        cursor = format;
    }
    out[0] = '\0';
    Formatter text(nullptr, cursor, out, LogMessage::kCapacity, record.level, nullptr);
    text.AppendTextPrefixAt(record.second, record.threadId, nullptr, 0);
    text.Replay(record.data + argsAt, record.argsLength);
    text.Finish();
    return text.Used() < LogMessage::kCapacity ? text.Used() : LogMessage::kCapacity - 1;
}

// Turns the kept records into ring 0's lines. Newest first, the lines that still fit are made;
// then they are appended in their order, which drops from the ring what it would have dropped
// (the ring holds the newest lines that fit, whatever came before them).
void FlushKeptLocked() {
    if (g_keptCount == 0) return;
    static char lines[Ring::kSize];
    static uint16_t lengths[kKeptRecords];
    size_t total = 0;
    size_t count = 0;
    size_t at = sizeof lines;
    bool full = false;
    for (size_t i = g_keptCount; i-- > 0;) {
        char text[LogMessage::kCapacity];
        const size_t length = FormatKept(g_kept[(g_keptStart + i) % kKeptRecords], text);
        const char* begin = text;
        const char* end = text + length;
        while (begin < end && IsSpace(*begin)) ++begin;
        while (end > begin && IsSpace(end[-1])) --end;
        const size_t n = static_cast<size_t>(end - begin);
        if (n == 0) continue;
        if (total + n + 1 > Ring::kSize) {
            full = true;
            break;
        }
        total += n + 1;
        at -= n;
        std::memcpy(lines + at, begin, n);
        lengths[count++] = static_cast<uint16_t>(n);
    }
    g_keptStart = 0;
    g_keptCount = 0;
    // A line that no longer fits pushed every older one out, also those the ring holds now.
    if (full) {
        g_rings[0].m_offset = 0;
        g_rings[0].m_size = 0;
    }
    for (size_t j = count; j-- > 0;) {
        g_rings[0].Append(lines + at, lengths[j]);
        at += lengths[j];
    }
}

// Keeps a captured message for ring 0; false when its format and arguments do not fit a record.
bool KeepCaptured(int level, const char* channel, const char* format, const Formatter::Capture& capture) {
    if (!channel) channel = kGlobalChannel;
    // Dropped here as the dispatch would drop it.
    if (!IsEnabled(level, channel)) return true;
    const size_t formatLength = format ? strnlen(format, kKeptRecordData + 1) : 0;
    if (formatLength + capture.used > kKeptRecordData) return false;
    StaticMutex::Guard guard(GetLock());
    if (g_keptCount == kKeptRecords) FlushKeptLocked();
    KeptRecord& record = g_kept[(g_keptStart + g_keptCount++) % kKeptRecords];
    record.level = level;
    record.threadId = capture.threadId;
    record.second = capture.second;
    record.formatLength = format ? static_cast<int32_t>(formatLength) : -1;
    record.argsLength = static_cast<uint32_t>(capture.used);
    if (formatLength > 0) std::memcpy(record.data, format, formatLength);
    if (capture.used > 0) std::memcpy(record.data + formatLength, capture.args, capture.used);
    return true;
}

}  // namespace

LogMessage::LogMessage(int level, const char* channel, const char* file, int line, const char* format)
    : Formatter(nullptr, format, m_text, kCapacity, level, channel) {
    m_text[0] = '\0';
    if (OnlyRingZeroTakes(level)) {
        m_captured.second = static_cast<int64_t>(std::time(nullptr));
        m_captured.threadId = static_cast<uint32_t>(GetCurrentThreadId());
        m_captured.file = file;
        m_captured.line = line;
        m_captured.used = 0;
        m_capture = &m_captured;
        return;
    }
    AppendTextPrefix(file, line);
}

LogMessage::~LogMessage() {
    if (m_capture) {
        if (KeepCaptured(m_level, m_channel, m_cursor, *m_capture)) return;
        Materialize();
    }
    Finish();
    LogText(m_level, m_channel, m_text, m_used < kCapacity ? m_used : kCapacity - 1);
    Finish();
}

// ---- dispatch -----------------------------------------------------------------------------------

bool IsEnabled(int level, const char* channel) {
    if (!channel) channel = kGlobalChannel;
    int minimum = kGlobalMinimumLevel;
    if (g_channelMinimums.load(std::memory_order_acquire) != nullptr) {
        StaticMutex::Guard guard(GetLock());
        for (ChannelMinimum* entry = g_channelMinimums.load(std::memory_order_relaxed); entry; entry = entry->next) {
            if (std::strcmp(entry->channel, channel) == 0) {
                minimum = entry->minimumLevel;
                break;
            }
        }
    }
    return level >= minimum;
}

namespace {

// Log for a text whose length is known: the rings need not measure it again.
void LogText(int level, const char* channel, const char* text, size_t length) {
    if (!channel) channel = kGlobalChannel;
    if (!IsEnabled(level, channel)) return;
    StaticMutex::Guard guard(GetLock());
    // The kept records came first.
    if (level >= g_rings[0].m_minLevel) FlushKeptLocked();
    for (Ring& ring : g_rings) {
        if (level >= ring.m_minLevel) ring.Append(text, length);
    }
    for (Sink* sink = g_sinks; sink; sink = sink->next) {
        if (level >= sink->minimumLevel && SinkTakesChannel(sink, channel)) sink->callback(sink->context, level, channel, text);
    }
}

}  // namespace

void Log(int level, const char* channel, const char* text) {
    if (!text) text = "";
    LogText(level, channel, text, strnlen(text, Ring::kSize - 1));
}

void LogAnalytic(int level, const char* text) {
    if (!text) text = "";
    StaticMutex::Guard guard(GetLock());
    for (Sink* sink = g_sinks; sink; sink = sink->next) {
        if (SinkTakesChannel(sink, kAnalyticChannel) && level >= sink->minimumLevel) {
            sink->callback(sink->context, level, kAnalyticChannel, text);
        }
    }
}

// ---- sinks --------------------------------------------------------------------------------------

bool AddSink(void* context, const char* channel, SinkCallback callback) {
    Sink* sink = static_cast<Sink*>(std::malloc(sizeof(Sink)));
    if (!sink) return false;
    sink->context = context;
    sink->minimumLevel = kSinkMinimumLevel;
    sink->channel = nullptr;
    sink->callback = callback;
    sink->next = nullptr;
    if (channel) {
        sink->channel = CopyText(channel);
        if (!sink->channel) {
            std::free(sink);
            return false;
        }
    }
    StaticMutex::Guard guard(GetLock());
    if (!g_teardownRegistered) {
        g_teardownRegistered = true;
        ExitRegistry::Register(TeardownAtExit, nullptr);
    }
    sink->next = g_sinks;
    g_sinks = sink;
    return true;
}

void RemoveSink(void* context, SinkCallback callback) {
    Sink* removed = nullptr;
    {
        StaticMutex::Guard guard(GetLock());
        Sink** link = &g_sinks;
        while (*link) {
            Sink* sink = *link;
            if (sink->context == context && (callback == nullptr || sink->callback == callback)) {
                *link = sink->next;
                sink->next = removed;
                removed = sink;
            } else {
                link = &sink->next;
            }
        }
    }
    while (removed) {
        Sink* next = removed->next;
        std::free(removed->channel);
        std::free(removed);
        removed = next;
    }
}

size_t ReadRing(int index, char* out, size_t size) {
    if (index < 0 || index >= 3) return 0;
    StaticMutex::Guard guard(GetLock());
    if (index == 0) FlushKeptLocked();
    return g_rings[index].CopyTo(out, size);
}

void Teardown() {
    Sink* sinks = nullptr;
    {
        StaticMutex::Guard guard(GetLock());
        sinks = g_sinks;
        g_sinks = nullptr;
    }
    while (sinks) {
        Sink* next = sinks->next;
        std::free(sinks->channel);
        std::free(sinks);
        sinks = next;
    }
    {
        StaticMutex::Guard guard(GetLock());
        g_keptStart = 0;
        g_keptCount = 0;
        for (Ring& ring : g_rings) {
            ring.m_offset = 0;
            ring.m_size = 0;
            std::memset(ring.m_data, 0, sizeof ring.m_data);
        }
    }
    ChannelMinimum* minimums = nullptr;
    {
        StaticMutex::Guard guard(GetLock());
        minimums = g_channelMinimums.exchange(nullptr, std::memory_order_acq_rel);
    }
    while (minimums) {
        ChannelMinimum* next = minimums->next;
        std::free(minimums->channel);
        std::free(minimums);
        minimums = next;
    }
}

}  // namespace qdl::Diag
