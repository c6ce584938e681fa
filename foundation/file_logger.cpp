/*
 * Writes formatted messages to named log files through a fixed set of slots, each buffering one
 * open file. A caller takes Lock, which starts the logger on first use and makes sure the channel
 * table exists; WriteV then finds or opens the slot and adds the optional time prefix and the
 * text, and Unlock follows. Write does all of this in one call. A background thread closes files
 * that have been open or idle too long, which also flushes their buffers. One critical section
 * guards slots, channel table and string pool, and the atomic state never leaves "shut down".
 */
#include "foundation/file_logger.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/file.h"
#include "foundation/module_registry.h"
#include "foundation/path.h"
#include "foundation/process_info.h"
#include "foundation/sync.h"
#include "foundation/thread.h"
#include "foundation/time.h"
#include "foundation/utf.h"
#include "foundation/utf16_string.h"

namespace Velmora::Log {

namespace {

constexpr int32_t STATE_NOT_STARTED = 0;
constexpr int32_t STATE_RUNNING = 1;
constexpr int32_t STATE_SHUT_DOWN = -1;

constexpr uint32_t kDroppedChannel = 4;
constexpr size_t kInitialPoolSize = 4096;
constexpr size_t kComputerNameSize = 256;
constexpr size_t kHeaderSize = 512;
constexpr size_t kLineBufferSize = 1024;
constexpr size_t kFileBufferSize = 4096;  // the C runtime's stream buffer

#define VELMORA_LOG_DASHES "#-----------------------------------------------------------\n"
static_assert(sizeof(VELMORA_LOG_DASHES) == 1 + 59 + 1 + 1, "a dash line is '#', 59 dashes and a line feed");

// A file opened for the log with the C runtime's buffering: what is written stays in the buffer
// until it fills or the file is closed.
struct LogFile {
    HANDLE handle;
    bool append;
    size_t used;
    char buffer[kFileBufferSize];
};

// Modes beginning with 'a' append (creating the file), 'w' truncate (creating it); any other mode
// writes an existing file. Every open lets other readers and writers in, as fopen does.
LogFile* OpenLogFile(const char* path, const char* mode) {
    DWORD disposition = OPEN_EXISTING;
    if (mode[0] == 'a') disposition = OPEN_ALWAYS;
    if (mode[0] == 'w') disposition = CREATE_ALWAYS;
    String::Utf16String widePath(path);
    HANDLE handle = CreateFileW(widePath, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return nullptr;
    LogFile* file = static_cast<LogFile*>(std::malloc(sizeof(LogFile)));
    if (!file) {
        CloseHandle(handle);
        return nullptr;
    }
    file->handle = handle;
    file->append = mode[0] == 'a';
    file->used = 0;
    return file;
}

void DrainLogFile(LogFile* file) {
    if (file->used == 0) return;
    // Other processes may have extended the file since the last drain, so an appending file looks
    // for the end each time; the other modes go on from the handle's position.
    if (file->append) {
        LARGE_INTEGER zero{};
        SetFilePointerEx(file->handle, zero, nullptr, FILE_END);
    }
    DWORD written = 0;
    WriteFile(file->handle, file->buffer, static_cast<DWORD>(file->used), &written, nullptr);
    file->used = 0;  // what a full disk refused is lost, as with the C runtime
}

// Drains only when more text arrives at a full buffer. With 4000 bytes used, 200 new ones are
// split: 96 fill the buffer to 4096, it is drained, and the other 104 start it afresh.
void PutLogFile(LogFile* file, const char* text, size_t count) {
    while (count > 0) {
        if (file->used == kFileBufferSize) DrainLogFile(file);
        size_t step = kFileBufferSize - file->used;
        if (step > count) step = count;
        std::memcpy(file->buffer + file->used, text, step);
        file->used += step;
        text += step;
        count -= step;
    }
}

void CloseLogFile(LogFile* file) {
    DrainLogFile(file);
    CloseHandle(file->handle);
    std::free(file);
}

// Tested by opening the file for reading, so a file that exists but cannot be opened counts as
// missing.
bool FileExists(const char* path) {
    String::Utf16String widePath(path);
    HANDLE handle = CreateFileW(widePath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    CloseHandle(handle);
    return true;
}

// One log file's place in the table. A closed file keeps its slot and name, so the next write
// under that name reopens it here; a null name marks a free slot.
struct FileSlot {
    const char* name;  // in the string pool
    const char* path;  // in the string pool
    LogFile* file;
    uint32_t channel;
    // Low 32 bits of the millisecond clock; ages are taken by unsigned subtraction, which stays
    // right when the counter wraps: 5 - 0xFFFFFFFB = 10.
    uint32_t openedAt;
    uint32_t lastWriteAt;
    uint8_t headerWritten;
    uint8_t closeRequested;
    // Orders writes within one millisecond, so "written longest ago" has one answer.
    uint64_t writeSequence;
};

typedef void (*HeaderFunction)(char* out, size_t size);

// A zero field falls back to channel 0's.
struct ChannelEntry {
    const char* openMode;
    HeaderFunction startHeader;
    HeaderFunction dayHeader;
    uint8_t disabled;
    uint8_t noTimePrefix;
    uint32_t maxOpenMs;
    uint32_t maxIdleMs;
    char* folder;
};

struct LogState {
    std::atomic<int32_t> state;
    Time::Timestamp startTime;
    FileSlot slots[kSlotCount];
    char* pool;
    size_t poolUsed;
    size_t poolCapacity;
    uint32_t channelCount;
    ChannelEntry* channels;
    uint64_t writeCount;
    CRITICAL_SECTION lock;
    Thread::ThreadRecord* thread;
    std::atomic<uint8_t> threadRunning;
    HANDLE wake;  // set by the shutdown, so that the thread's 100 ms rest ends at once
};

// Zero-filled static storage: a zero CRITICAL_SECTION is a usable one, and the state outlives
// every caller, so a write racing the shutdown finds "shut down" rather than freed memory.
LogState g_log;
Thread::OnceFlag g_startOnce;

uint32_t NowMs() { return static_cast<uint32_t>(Time::GetMilliseconds()); }

void ComputerName(char* out, size_t size) {
    WCHAR wide[kComputerNameSize];
    DWORD length = kComputerNameSize;
    // The name comes back terminated; the count alone would make the converter report a missing
    // terminator.
    if (!GetComputerNameW(wide, &length) || String::Utf16ToUtf8Simple(out, size, wide) != 0) {
        std::snprintf(out, size, "%s", "<unknown>");
    }
}

void StartHeader(char* out, size_t size) {
    Time::TimeRecord start;
    Time::ToTimeRecord(&start, g_log.startTime);
    char computer[kComputerNameSize];
    ComputerName(computer, sizeof computer);
    // Nanoseconds divided by 100000 leave four digits, tenths of a millisecond: 123456789 becomes
    // 1234.
    std::snprintf(out, size,
                  "\n" VELMORA_LOG_DASHES "# System started at %04d-%02d-%02d %02d:%02d:%02d.%04d\n# system: %s\n" VELMORA_LOG_DASHES,
                  start.year, start.month, start.day, start.hour, start.minute, start.second, start.nanosecond / 100000,
                  computer);
}

void DayHeader(char* out, size_t size) {
    Time::TimeRecord today;
    Time::ToTimeRecord(&today, Time::Now());
    char computer[kComputerNameSize];
    ComputerName(computer, sizeof computer);
    std::snprintf(out, size, "\n" VELMORA_LOG_DASHES "# %04d-%02d-%02d\n# system: %s\n" VELMORA_LOG_DASHES, today.year,
                  today.month, today.day, computer);
}

// ---- the channel table (under the lock) ---------------------------------------------------------

bool EnsureChannels(uint32_t channel) {
    // The table only grows, with new entries zeroed so that they fall back to channel 0. The first
    // allocation also fills in channel 0's defaults, and kMinChannelCount must cover the entries 1
    // to 3 set below.
    const uint32_t wanted = channel + 1 > kMinChannelCount ? channel + 1 : kMinChannelCount;
    if (g_log.channels && wanted <= g_log.channelCount) return true;
    ChannelEntry* grown = static_cast<ChannelEntry*>(std::realloc(g_log.channels, wanted * sizeof(ChannelEntry)));
    if (!grown) return false;
    std::memset(grown + g_log.channelCount, 0, (wanted - g_log.channelCount) * sizeof(ChannelEntry));
    const bool fresh = g_log.channels == nullptr;
    g_log.channels = grown;
    g_log.channelCount = wanted;
    if (fresh) {
        ChannelEntry& zero = g_log.channels[0];
        zero.openMode = "a";
        zero.startHeader = StartHeader;
        zero.dayHeader = DayHeader;
        zero.maxOpenMs = kDefaultMaxOpenMs;
        zero.maxIdleMs = kDefaultMaxIdleMs;
        char directory[MAX_PATH];
        // If the directory is unknown or memory runs out, the folder stays null and relative names
        // get no base folder from channel 0.
        if (Process::GetExecutableDirectory(directory, sizeof directory)) {
            const size_t length = std::strlen(directory) + 1;
            zero.folder = static_cast<char*>(std::malloc(length));
            if (zero.folder) Path::CopyWithForwardSlashes(directory, zero.folder, length);
        }
        g_log.channels[1].maxOpenMs = kShortMaxOpenMs;
        g_log.channels[2].maxOpenMs = kShortMaxOpenMs;
        g_log.channels[3].disabled = 1;
    }
    return true;
}

// Null only before the table exists. The lookups below then read channels[0] directly, so they
// need a successful Lock, or an open file, which implies one.
const ChannelEntry* Channel(uint32_t channel) {
    if (!g_log.channels) return nullptr;
    return channel < g_log.channelCount ? &g_log.channels[channel] : &g_log.channels[0];
}

const char* OpenModeOf(uint32_t channel) {
    const ChannelEntry* entry = Channel(channel);
    return entry && entry->openMode ? entry->openMode : g_log.channels[0].openMode;
}
uint32_t MaxOpenOf(uint32_t channel) {
    const ChannelEntry* entry = Channel(channel);
    return entry && entry->maxOpenMs ? entry->maxOpenMs : g_log.channels[0].maxOpenMs;
}
uint32_t MaxIdleOf(uint32_t channel) {
    const ChannelEntry* entry = Channel(channel);
    return entry && entry->maxIdleMs ? entry->maxIdleMs : g_log.channels[0].maxIdleMs;
}
HeaderFunction StartHeaderOf(uint32_t channel) {
    const ChannelEntry* entry = Channel(channel);
    return entry && entry->startHeader ? entry->startHeader : g_log.channels[0].startHeader;
}
HeaderFunction DayHeaderOf(uint32_t channel) {
    const ChannelEntry* entry = Channel(channel);
    return entry && entry->dayHeader ? entry->dayHeader : g_log.channels[0].dayHeader;
}
// Unlike the other lookups this is no fallback: the flag on channel 0 turns the prefix off for
// every channel.
bool TimePrefixOf(uint32_t channel) {
    const ChannelEntry* entry = Channel(channel);
    return !(entry && entry->noTimePrefix) && !g_log.channels[0].noTimePrefix;
}

// ---- the string pool (under the lock) -----------------------------------------------------------

size_t PoolLength(const char* text) { return text ? std::strlen(text) + 1 : 0; }

// A copy of text in the pool; when it does not fit, every slot's strings move to a new pool of
// doubled capacity (as often as needed). Null when memory runs out.
const char* PoolAdd(const char* text) {
    const size_t length = std::strlen(text) + 1;
    // `text` must not point into the pool, since a move frees the old pool before the copy. With
    // 4090 of 4096 bytes used, a 9-character text needs 10, so the live strings move to a block of
    // 8192.
    if (!g_log.pool || g_log.poolUsed + length > g_log.poolCapacity) {
        size_t needed = length;
        for (const FileSlot& slot : g_log.slots) needed += PoolLength(slot.name) + PoolLength(slot.path);
        size_t capacity = g_log.pool ? g_log.poolCapacity * 2 : kInitialPoolSize;
        while (capacity < needed) capacity *= 2;
        char* pool = static_cast<char*>(std::malloc(capacity));
        if (!pool) return nullptr;
        size_t used = 0;
        // Only strings that slots still refer to are copied; what reopened or reused slots left
        // behind goes with the old pool. Updating the fields here keeps the slots valid, while any
        // other pointer into the old pool dies.
        for (FileSlot& slot : g_log.slots) {
            for (const char** field : {&slot.name, &slot.path}) {
                if (!*field) continue;
                const size_t fieldLength = std::strlen(*field) + 1;
                std::memcpy(pool + used, *field, fieldLength);
                *field = pool + used;
                used += fieldLength;
            }
        }
        std::free(g_log.pool);
        g_log.pool = pool;
        g_log.poolUsed = used;
        g_log.poolCapacity = capacity;
    }
    char* copy = g_log.pool + g_log.poolUsed;
    std::memcpy(copy, text, length);
    g_log.poolUsed += length;
    return copy;
}

// ---- paths --------------------------------------------------------------------------------------

void AppendBounded(char* out, size_t& used, size_t size, const char* text, size_t count) {
    while (count-- > 0 && used + 1 < size) out[used++] = *text++;
    // The loop stops one short of `size`, so the terminator has room; a text that does not fit is
    // cut without notice. `used` must be below `size` on entry.
    out[used] = '\0';
}

// Ends a folder with one '/': "logs" becomes "logs/" and "logs/" stays. Nothing is added to an
// empty result, so a missing folder does not turn into the root.
void AppendFolder(char* out, size_t& used, size_t size, const char* folder, size_t count) {
    AppendBounded(out, used, size, folder, count);
    if (used > 0 && out[used - 1] != '/') AppendBounded(out, used, size, "/", 1);
}

// The file's path (backslashes), its folder created on the way. A folder that cannot be made
// shows when the file does not open.
void ResolvePath(uint32_t channel, const char* name, char* out, size_t size) {
    // With channel 0's folder "C:/app" and the channel's folder "logs", the name "net/a_%Y.txt"
    // gives "C:\app\logs\net\a_240305.txt" in a run started in year 2024, month 3, day 5. A name
    // with an absolute folder ignores both base folders.
    char forward[kMaxPathLength + 1];
    Path::CopyWithForwardSlashes(name, forward, sizeof forward);
    const char* slash = std::strrchr(forward, '/');
    const size_t folderLength = slash ? static_cast<size_t>(slash - forward) : 0;
    const char* filePart = slash ? slash + 1 : forward;

    char folder[kMaxPathLength + 1];
    size_t used = 0;
    folder[0] = '\0';
    char nameFolder[kMaxPathLength + 1];
    std::memcpy(nameFolder, forward, folderLength);
    nameFolder[folderLength] = '\0';
    if (folderLength == 0 || !File::IsAbsolutePath(nameFolder)) {
        // The base: the channel's folder (channel 0's when it has none), after channel 0's
        // folder when it is relative and that one absolute.
        const char* zeroFolder = g_log.channels[0].folder;
        const ChannelEntry* entry = Channel(channel);
        const char* own = entry && entry->folder ? entry->folder : zeroFolder;
        if (own && own != zeroFolder && zeroFolder && !File::IsAbsolutePath(own) && File::IsAbsolutePath(zeroFolder)) {
            AppendFolder(folder, used, sizeof folder, zeroFolder, std::strlen(zeroFolder));
        }
        if (own) AppendFolder(folder, used, sizeof folder, own, std::strlen(own));
    }
    AppendFolder(folder, used, sizeof folder, nameFolder, folderLength);
    if (used > 0) File::CreateDirectory(folder, false);

    // The file part's placeholders.
    Time::TimeRecord start;
    Time::ToTimeRecord(&start, g_log.startTime);
    char expanded[kMaxPathLength + 1];
    size_t length = 0;
    expanded[0] = '\0';
    for (const char* p = filePart; *p; ++p) {
        if (*p != '%') {
            AppendBounded(expanded, length, sizeof expanded, p, 1);
            continue;
        }
        // Placeholders use the start time, so a name keeps its file for the whole run: at
        // 07:08:09, %T adds "-070809" to what %Y gives. %% gives one percent sign, and an unknown
        // letter vanishes together with its percent sign.
        const char next = p[1];
        if (next == '\0') break;  // a '%' at the very end goes, and nothing past it is read
        ++p;
        char piece[32];
        if (next == '%') {
            AppendBounded(expanded, length, sizeof expanded, "%", 1);
        } else if (next == 'T') {
            const int n = std::snprintf(piece, sizeof piece, "%02d%02d%02d-%02d%02d%02d", start.year % 100, start.month,
                                        start.day, start.hour, start.minute, start.second);
            AppendBounded(expanded, length, sizeof expanded, piece, static_cast<size_t>(n));
        } else if (next == 'Y') {
            const int n = std::snprintf(piece, sizeof piece, "%02d%02d%02d", start.year % 100, start.month, start.day);
            AppendBounded(expanded, length, sizeof expanded, piece, static_cast<size_t>(n));
        }
    }

    char full[kMaxPathLength + 1];
    size_t fullLength = 0;
    full[0] = '\0';
    AppendBounded(full, fullLength, sizeof full, folder, used);
    AppendBounded(full, fullLength, sizeof full, expanded, length);
    Path::CopyWithBackslashes(full, out, size);
}

// ---- slots (under the lock) ---------------------------------------------------------------------

void CloseSlot(FileSlot& slot) {
    if (slot.file) {
        CloseLogFile(slot.file);
        slot.file = nullptr;
    }
}

// The slot holding the name's open file, choosing a slot and opening the file as needed; null
// when the file cannot be opened.
FileSlot* FindSlot(uint32_t channel, const char* name) {
    // Slots are matched by the name as the caller wrote it, before folder and placeholders are
    // resolved. The caller must hold the lock, and the result is good only until it is released.
    const uint32_t now = NowMs();
    FileSlot* chosen = nullptr;
    for (FileSlot& slot : g_log.slots) {
        if (slot.name && std::strcmp(slot.name, name) == 0) {
            chosen = &slot;
            break;
        }
    }
    if (chosen) {
        if (chosen->closeRequested) {
            CloseSlot(*chosen);
            chosen->closeRequested = 0;
        }
        if (chosen->file) return chosen;
    } else {
        for (FileSlot& slot : g_log.slots) {
            if (!slot.name) {
                chosen = &slot;
                break;
            }
        }
        // All slots are named by now, and each is either closed or open, so the two passes
        // together always find one. Taking closed slots first avoids closing a file that is in
        // use.
        for (int pass = 0; !chosen && pass < 2; ++pass) {
            // First the closed slots, then the open ones: the one written longest ago.
            uint32_t oldest = 0;
            for (FileSlot& slot : g_log.slots) {
                if ((slot.file != nullptr) != (pass == 1)) continue;
                const uint32_t age = now - slot.lastWriteAt;
                if (!chosen || age > oldest || (age == oldest && slot.writeSequence < chosen->writeSequence)) {
                    chosen = &slot;
                    oldest = age;
                }
            }
        }
        CloseSlot(*chosen);
    }

    char path[kMaxPathLength + 1];
    ResolvePath(channel, name, path, sizeof path);
    // The name may be about to move with the pool: keep the caller's text, not the slot's.
    chosen->name = nullptr;
    chosen->path = nullptr;
    // Stored in the slot before the path is added: if that second PoolAdd moves the pool, it
    // corrects this pointer too. The fields were cleared first so that a move does not carry the
    // old strings along.
    chosen->name = PoolAdd(name);
    chosen->path = chosen->name ? PoolAdd(path) : nullptr;
    if (!chosen->name || !chosen->path) {
        chosen->name = nullptr;
        chosen->path = nullptr;
        return nullptr;
    }
    chosen->channel = channel;
    chosen->openedAt = chosen->lastWriteAt = now;
    chosen->writeSequence = ++g_log.writeCount;

    const char* mode = OpenModeOf(channel);
    // Asked before the open, which creates a missing file. Modes other than append count as
    // existing, so they get no day header.
    const bool existed = mode[0] == 'a' ? FileExists(chosen->path) : true;
    chosen->file = OpenLogFile(chosen->path, mode);
    // The slot keeps its name without a file, so a later write tries the open again.
    if (!chosen->file) return nullptr;
    char header[kHeaderSize];
    // Closing leaves the flag set, so a reopened file gets no second start header, only a day
    // header if it was missing by then.
    if (!chosen->headerWritten) {
        StartHeaderOf(channel)(header, sizeof header);
        PutLogFile(chosen->file, header, std::strlen(header));
        chosen->headerWritten = 1;
    } else if (!existed) {
        DayHeaderOf(channel)(header, sizeof header);
        PutLogFile(chosen->file, header, std::strlen(header));
    }
    return chosen;
}

// One pass of the log thread (all: the shutdown's, closing every file).
void ClosePass(bool all) {
    const uint32_t now = NowMs();
    for (FileSlot& slot : g_log.slots) {
        if (!slot.file) continue;
        if (all || now - slot.openedAt > MaxOpenOf(slot.channel) || now - slot.lastWriteAt > MaxIdleOf(slot.channel)) {
            CloseSlot(slot);
        }
    }
}

uint32_t LogThread(void*) {
    uint32_t lastPass = NowMs();
    while (g_log.state.load(std::memory_order_acquire) > 0) {
        // The rest between checks is 100 ms; a shutdown cuts it short instead of waiting it out.
        if (g_log.wake) {
            WaitForSingleObject(g_log.wake, kThreadSleepMs);
        } else {
            Sleep(kThreadSleepMs);
        }
        if (NowMs() - lastPass > kPassIntervalMs) {
            EnterCriticalSection(&g_log.lock);
            // Checked again under the lock, because a shutdown may have begun while this thread
            // waited for it.
            if (g_log.state.load(std::memory_order_acquire) > 0) ClosePass(false);
            LeaveCriticalSection(&g_log.lock);
            lastPass = NowMs();
        }
    }
    g_log.threadRunning.store(0, std::memory_order_release);
    return 0;
}

void Start(void*) {
    InitializeCriticalSection(&g_log.lock);
    EnterCriticalSection(&g_log.lock);
    int32_t expected = STATE_NOT_STARTED;
    // Set before the state turns to running, as headers and placeholders read it.
    g_log.startTime = Time::Now();
    // A shutdown that came first keeps the logger shut.
    if (g_log.state.compare_exchange_strong(expected, STATE_RUNNING, std::memory_order_acq_rel)) {
        // Set before the thread exists, so that the 0 it stores at its end cannot be overwritten.
        // Without a thread the logger still works, but files are no longer closed by age.
        g_log.threadRunning.store(1, std::memory_order_release);
        g_log.wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!Thread::CreateNamedThread(LogThread, nullptr, &g_log.thread, "Velmora Log Thread", kThreadStackSize)) {
            g_log.threadRunning.store(0, std::memory_order_release);
        }
    }
    LeaveCriticalSection(&g_log.lock);
}

Using::StaticModule g_logModule("Velmora::Log", Shutdown,
                                {"Velmora::Time", "Velmora::Thread", "Velmora::File", "Velmora::Memory"});

}  // namespace

// On true the caller holds the lock and must call Unlock; on false it holds nothing. The state is
// tested twice: first so that a logger already shut down is not started, then under the lock,
// where a shutdown can have come in between.
bool Lock(uint32_t channel) {
    if (g_log.state.load(std::memory_order_acquire) == STATE_SHUT_DOWN) return false;
    Thread::CallOnce(&g_startOnce, Start, nullptr);
    EnterCriticalSection(&g_log.lock);
    if (g_log.state.load(std::memory_order_acquire) != STATE_RUNNING || !EnsureChannels(channel)) {
        LeaveCriticalSection(&g_log.lock);
        return false;
    }
    return true;
}

void Unlock() { LeaveCriticalSection(&g_log.lock); }

// Channel 0's disabled flag switches off every channel. Lock is taken again here even when Write
// already holds it, which works because a critical section can be re-entered by its owner.
bool IsChannelEnabled(uint32_t channel) {
    if (!Lock(channel)) return false;
    const ChannelEntry* entry = Channel(channel);
    const bool enabled = !(entry && entry->disabled) && !g_log.channels[0].disabled;
    Unlock();
    return enabled;
}

// The caller must hold the lock, as slots and the channel table are used here without taking it.
// Text goes out as formatted, with no line feed added.
void WriteV(uint32_t channel, const char* name, const char* format, va_list args) {
    if (channel == kDroppedChannel || !name || !format) return;
    if (g_log.state.load(std::memory_order_acquire) != STATE_RUNNING) return;
    FileSlot* slot = FindSlot(channel, name);
    if (!slot) return;
    LogFile* file = slot->file;
    char line[kLineBufferSize];
    if (TimePrefixOf(channel)) {
        Time::TimeRecord now;
        Time::ToTimeRecord(&now, Time::Now());
        const int n = std::snprintf(line, sizeof line, "%02d:%02d:%02d.%04d ", now.hour, now.minute, now.second,
                                    now.nanosecond / 100000);
        if (n > 0) PutLogFile(file, line, static_cast<size_t>(n));
    }
    va_list copy;
    // vsnprintf uses up the list it is given, so each formatting works on a copy and the caller's
    // args stay fresh.
    va_copy(copy, args);
    const int n = std::vsnprintf(line, sizeof line, format, copy);
    va_end(copy);
    // The count excludes the terminator: 1023 characters fit the 1024-byte buffer, while 1024 do
    // not and take the second path.
    if (n >= 0 && static_cast<size_t>(n) < sizeof line) {
        PutLogFile(file, line, static_cast<size_t>(n));
    } else if (n > 0) {
        // Longer than the line buffer: formatted once more into a buffer of its size.
        char* longLine = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
        if (longLine) {
            va_copy(copy, args);
            std::vsnprintf(longLine, static_cast<size_t>(n) + 1, format, copy);
            va_end(copy);
            PutLogFile(file, longLine, static_cast<size_t>(n));
            std::free(longLine);
        }
    }
    slot->lastWriteAt = NowMs();
    slot->writeSequence = ++g_log.writeCount;
}

void Write(uint32_t channel, const char* name, const char* format, ...) {
    if (!Lock(channel)) return;
    if (IsChannelEnabled(channel)) {
        va_list args;
        va_start(args, format);
        WriteV(channel, name, format, args);
        va_end(args);
    }
    Unlock();
}

void Shutdown() {
    int32_t expected = g_log.state.load(std::memory_order_acquire);
    // One caller makes the change and goes on; a failed exchange reloads `expected`, and after
    // success it still holds the former state.
    do {
        if (expected == STATE_SHUT_DOWN) return;
    } while (!g_log.state.compare_exchange_weak(expected, STATE_SHUT_DOWN, std::memory_order_acq_rel));
    if (expected == STATE_NOT_STARTED) return;  // nothing was made
    if (g_log.wake) SetEvent(g_log.wake);
    // The wait comes before the lock is taken, because the thread may itself be waiting for the
    // lock and would never finish otherwise.
    if (g_log.thread) {
        Thread::WaitForThread(g_log.thread);
        Thread::ReleaseThreadRecord(g_log.thread);
        g_log.thread = nullptr;
    }
    EnterCriticalSection(&g_log.lock);
    ClosePass(true);
    // The slots' names and paths point into the pool freed below, so they are cleared first; the
    // pass just before has drained and closed the files.
    for (FileSlot& slot : g_log.slots) slot = FileSlot{};
    if (g_log.wake) {
        CloseHandle(g_log.wake);
        g_log.wake = nullptr;
    }
    for (uint32_t i = 0; i < g_log.channelCount; ++i) std::free(g_log.channels[i].folder);
    std::free(g_log.channels);
    g_log.channels = nullptr;
    g_log.channelCount = 0;
    std::free(g_log.pool);
    g_log.pool = nullptr;
    g_log.poolUsed = g_log.poolCapacity = 0;
    // The critical section is not deleted, so a caller that was waiting in Lock can still enter,
    // see the final state and leave.
    LeaveCriticalSection(&g_log.lock);
}

}  // namespace Velmora::Log
