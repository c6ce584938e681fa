// POSIX note: this file may use the host's headers; nothing outside platform/ does.
//
// The minidump writer. The file is the public minidump format (little-endian, 4-byte packed
// records) as written for a Linux x86-64 process: the system information names AMD64 and Linux,
// the exception code is the signal's number, and the process's own view of itself (/proc maps,
// status, command line, auxiliary vector, processor information) travels in the Linux streams.
//
// It runs on a crash path, from a thread of its own while the faulting thread waits: nothing is
// taken from the heap (the working tables live in one anonymous mapping made for the call), the
// file is written with positioned writes, and memory is read through the layer's fault-free reads.
#include "platform/dbghelp/dbghelp.h"

#include <cpuid.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <atomic>
#include <cstring>

#include "platform/core/win32_errors.h"
#include "platform/dbghelp/loaded_modules.h"
#include "platform/kernel32/file_internal.h"
#include "platform/kernel32/handle.h"
#include "platform/kernel32/module.h"
#include "platform/kernel32/thread.h"

namespace {

// ---- the file's records ----
constexpr uint32_t kSignature = 0x504D444Du;  // "MDMP"
constexpr uint32_t kVersion = 0xA793u;
constexpr uint32_t kThreadListStream = 3;
constexpr uint32_t kModuleListStream = 4;
constexpr uint32_t kMemoryListStream = 5;
constexpr uint32_t kExceptionStream = 6;
constexpr uint32_t kSystemInfoStream = 7;
constexpr uint32_t kLinuxCpuInfo = 0x47670003u;
constexpr uint32_t kLinuxProcStatus = 0x47670004u;
constexpr uint32_t kLinuxCmdLine = 0x47670006u;
constexpr uint32_t kLinuxAuxv = 0x47670008u;
constexpr uint32_t kLinuxMaps = 0x47670009u;
constexpr uint16_t kArchitectureAmd64 = 9;
constexpr uint32_t kPlatformLinux = 0x8201u;
constexpr uint32_t kCodeViewElf = 0x4270454Cu;  // "BpEL": the ELF build id follows
constexpr uint32_t kContextSize = 1232;         // the full x86-64 context record

#pragma pack(push, 4)
// An rva is an offset from the start of the file, not a memory address. It is 32 bits wide, which
// is why the writer gives up once the dump would pass 4 GiB.
struct Location {
    uint32_t dataSize;
    uint32_t rva;
};
struct MemoryDescriptor {
    uint64_t start;
    Location memory;
};
struct Header {
    uint32_t signature;
    uint32_t version;
    uint32_t streamCount;
    uint32_t directoryRva;
    uint32_t checkSum;
    uint32_t timeDateStamp;
    uint64_t flags;
};
struct Directory {
    uint32_t streamType;
    Location location;
};
struct ThreadRecord {
    uint32_t threadId;
    uint32_t suspendCount;
    uint32_t priorityClass;
    uint32_t priority;
    uint64_t teb;
    MemoryDescriptor stack;
    Location context;
};
struct ModuleRecord {
    uint64_t base;
    uint32_t size;
    uint32_t checkSum;
    uint32_t timeDateStamp;
    uint32_t nameRva;
    uint32_t versionInfo[13];
    Location codeView;
    Location misc;
    uint64_t reserved0;
    uint64_t reserved1;
};
struct ExceptionRecordOut {
    uint32_t code;
    uint32_t flags;
    uint64_t record;
    uint64_t address;
    uint32_t parameterCount;
    uint32_t unused;
    uint64_t parameters[15];
};
struct ExceptionStreamOut {
    uint32_t threadId;
    uint32_t alignment;
    ExceptionRecordOut record;
    Location context;
};
struct SystemInfo {
    uint16_t architecture;
    uint16_t level;
    uint16_t revision;
    uint8_t processors;
    uint8_t productType;
    uint32_t major;
    uint32_t minor;
    uint32_t build;
    uint32_t platformId;
    uint32_t csdVersionRva;
    uint16_t suiteMask;
    uint16_t reserved;
    uint32_t vendorId[3];
    uint32_t versionInformation;
    uint32_t featureInformation;
    uint32_t amdExtendedFeatures;
};
#pragma pack(pop)
// The sizes are those of the file format, and array offsets are computed from sizeof. The packing
// matters: with natural alignment ModuleRecord would grow from 108 to 112 bytes and each module
// after the first would be read from the wrong place.
static_assert(sizeof(Header) == 32);
static_assert(sizeof(Directory) == 12);
static_assert(sizeof(ThreadRecord) == 48);
static_assert(sizeof(ModuleRecord) == 108);
static_assert(sizeof(ExceptionStreamOut) == 168);
static_assert(sizeof(SystemInfo) == 56);
static_assert(sizeof(MemoryDescriptor) == 16);
// AppendContext copies at most kContextSize bytes of a CONTEXT, so the instruction pointer has to
// lie within that part.
static_assert(offsetof(CONTEXT, Rip) + sizeof(DWORD64) <= kContextSize);

// ---- limits ----
constexpr size_t kMaxThreads = platform::exceptions::kMaxFrozenThreads + 2;
constexpr size_t kMaxMaps = 16384;
constexpr size_t kMaxRegions = 8192;
// A stack is kept from just below its pointer (the red zone) up to its mapping's end, at most this much.
constexpr uint64_t kRedZone = 128;
constexpr uint64_t kMaxStackBytes = 512 * 1024;
// Around each address a stack holds: this much before and after it.
constexpr uint64_t kReferencedReach = 256;
// Ten is what WriteDump can add itself: system information, threads, modules, memory, the
// exception and five /proc copies. The other 16 are the caller's and must match kMaxUserStreams.
// Room for the full directory is set aside in the file at this size, so a new stream kind needs
// the number raised.
constexpr size_t kMaxStreams = 10 + 16;
constexpr size_t kMaxUserStreams = 16;
constexpr size_t kChunk = 64 * 1024;

// Half-open range [start, end). MapFor's binary search needs the entries in ascending address
// order, which is how the kernel lists them.
struct MapEntry {
    uint64_t start;
    uint64_t end;
    bool readable;
};
// Half-open range of memory to be kept. The rva stays 0 until AppendRegions has placed the bytes
// in the file.
struct Region {
    uint64_t start;
    uint64_t end;
    uint32_t rva;
};
// Equal stackStart and stackEnd mean that no stack is kept for the thread. contextRva is filled in
// only after the threads run again.
struct ThreadEntry {
    DWORD threadId;
    CONTEXT context;
    uint64_t stackStart;
    uint64_t stackEnd;
    uint32_t contextRva;
};

// The call's working tables, in a mapping of their own.
struct Work {
    MapEntry maps[kMaxMaps];
    size_t mapCount;
    Region regions[kMaxRegions];
    size_t regionCount;
    DWORD ids[256];
    platform::exceptions::FrozenThread frozen[platform::exceptions::kMaxFrozenThreads];
    ThreadEntry threads[kMaxThreads];
    size_t threadCount;
    ModuleRecord modules[platform::dbghelp::kMaxModules];
    size_t moduleCount;
    platform::dbghelp::LoadedModule module;
    Directory directory[kMaxStreams];
    size_t streamCount;
    // Scratch space shared by ReadMaps, AddReferenced, AppendRegions and AppendFileStream. Each
    // overwrites it, so nothing may be left in it for a later step.
    unsigned char chunk[kChunk];
    char line[512];
    int fd;
    uint64_t end;  // where the next record goes
    // Once set it stays set for the whole call, and WriteAt then does nothing. Callers can
    // therefore run on without checking each write, and WriteDump tests it at the end.
    bool failed;
};

std::atomic<bool> g_writing{false};

// ---- writing ----
void WriteAt(Work& w, uint64_t offset, const void* data, size_t size) {
    // Writes at the given offset and leaves w.end alone, so a caller that writes past the end must
    // move w.end itself. A short write carries on with the remainder. A result of 0 counts as
    // failure, since retrying it could loop forever.
    const char* bytes = static_cast<const char*>(data);
    while (size > 0 && !w.failed) {
        const ssize_t put = ::pwrite(w.fd, bytes, size, static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            w.failed = true;
            return;
        }
        bytes += put;
        size -= static_cast<size_t>(put);
        offset += static_cast<uint64_t>(put);
    }
}

uint32_t Append(Work& w, const void* data, size_t size) {
    // Each record starts on an 8-byte boundary: with w.end at 345 it goes to 352. Lists made of a
    // count and packed records therefore append only the count and write the records at +4 by
    // hand; a second Append could leave a gap between them.
    w.end = (w.end + 7) & ~uint64_t{7};
    const uint64_t at = w.end;
    if (at + size > 0xFFFFFFFFull) {  // addresses in the file are 32-bit
        w.failed = true;
        return 0;
    }
    WriteAt(w, at, data, size);
    w.end = at + size;
    return static_cast<uint32_t>(at);
}

void AddStream(Work& w, uint32_t type, uint32_t rva, uint64_t size) {
    // A stream beyond the reserved room is dropped, because a further directory entry would run
    // into the first record's bytes.
    if (w.streamCount >= kMaxStreams) return;
    w.directory[w.streamCount++] = {type, {static_cast<uint32_t>(size), rva}};
}

// A minidump string: its length in bytes, then UTF-16 with a terminator. Returns its place.
uint32_t AppendString(Work& w, const char* text) {
    char16_t wide[300];
    size_t count = 0;
    // Paths are written byte for byte below U+0080 and as U+FFFD otherwise: the names of the
    // modules of this tree and the system's libraries are plain.
    for (const char* c = text; *c && count < sizeof(wide) / sizeof(wide[0]) - 1; ++c) {
        const unsigned char byte = static_cast<unsigned char>(*c);
        if (byte >= 0x80 && (byte & 0xC0) == 0x80) continue;  // continuation bytes fold into one mark
        wide[count++] = byte < 0x80 ? static_cast<char16_t>(byte) : u'\uFFFD';
    }
    wide[count] = 0;
    // The length leaves out the terminator, though the terminator is written: "abc" gives a length
    // of 6, followed by 8 bytes of text, 12 bytes in all.
    const uint32_t length = static_cast<uint32_t>(count * 2);
    const uint32_t at = Append(w, &length, sizeof(length));
    WriteAt(w, at + 4, wide, (count + 1) * 2);
    w.end = at + 4 + (count + 1) * 2;
    return at;
}

// Copies a file of the process's own view (/proc/...) into the dump as one stream.
void AppendFileStream(Work& w, uint32_t type, const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    // A file that can't be opened only means that its stream is absent; the dump goes on.
    if (fd < 0) return;
    // The size isn't asked for beforehand, as /proc files commonly report 0. The bytes are copied
    // until read returns nothing, and the stream's size is taken from how far w.end has moved. A
    // read error keeps what was copied so far.
    w.end = (w.end + 7) & ~uint64_t{7};
    const uint64_t start = w.end;
    for (;;) {
        const ssize_t got = ::read(fd, w.chunk, sizeof(w.chunk));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        WriteAt(w, w.end, w.chunk, static_cast<size_t>(got));
        w.end += static_cast<uint64_t>(got);
        if (w.end > 0xFFFFFFFFull) w.failed = true;
        if (w.failed) break;
    }
    ::close(fd);
    AddStream(w, type, static_cast<uint32_t>(start), w.end - start);
}

// ---- the process's mappings ----
uint64_t ParseHex(const char*& c) {
    // Moves the caller's pointer past the digits and stops at the first other character, which the
    // caller then checks. Only lowercase digits count, as the kernel prints them. "7f00-" gives
    // 0x7f00 and leaves the pointer on the dash.
    uint64_t value = 0;
    for (;; ++c) {
        const char d = *c;
        if (d >= '0' && d <= '9') value = value * 16 + static_cast<uint64_t>(d - '0');
        else if (d >= 'a' && d <= 'f') value = value * 16 + static_cast<uint64_t>(d - 'a' + 10);
        else return value;
    }
}

void ReadMaps(Work& w) {
    // When the maps can't be read the table stays empty. MapFor then finds nothing, so the dump is
    // still written but holds no stacks or other memory.
    w.mapCount = 0;
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // Lives across reads, so that a line split between two chunks is put together again.
    size_t used = 0;
    for (;;) {
        const ssize_t got = ::read(fd, w.chunk, sizeof(w.chunk));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (ssize_t i = 0; i < got; ++i) {
            const char c = static_cast<char>(w.chunk[i]);
            if (c != '\n') {
                // Characters past the buffer are dropped. The addresses and permissions stand at
                // the front of the line, so only the tail of a long path is lost.
                if (used < sizeof(w.line) - 1) w.line[used++] = c;
                continue;
            }
            w.line[used] = '\0';
            used = 0;
            // "start-end perms offset device inode path"
            const char* at = w.line;
            const uint64_t start = ParseHex(at);
            if (*at++ != '-') continue;
            const uint64_t end = ParseHex(at);
            if (*at++ != ' ' || end <= start || w.mapCount >= kMaxMaps) continue;
            // The kernel's time page may not be readable as memory: leave the special pages out.
            const bool special = std::strstr(at, "[vvar") != nullptr;
            // Special pages stay in the table but count as unreadable, so a stack word that points
            // into them is not followed.
            w.maps[w.mapCount++] = {start, end, at[0] == 'r' && !special};
        }
    }
    ::close(fd);
}

const MapEntry* MapFor(const Work& w, uint64_t address) {
    // Finds the first mapping that ends above the address, then checks that it also starts at or
    // below it. With [0x1000, 0x2000) and [0x5000, 0x6000), address 0x3000 leads to the second
    // one, whose start is too high, so the answer is null.
    size_t low = 0, high = w.mapCount;
    while (low < high) {
        const size_t mid = (low + high) / 2;
        if (w.maps[mid].end <= address) low = mid + 1;
        else high = mid;
    }
    if (low < w.mapCount && w.maps[low].start <= address && address < w.maps[low].end) return &w.maps[low];
    return nullptr;
}

void AddRegion(Work& w, uint64_t start, uint64_t end) {
    // Empty ranges and ranges beyond the table's room are dropped without an error. Overlaps are
    // allowed here, as MergeRegions joins them later.
    if (end > start && w.regionCount < kMaxRegions) w.regions[w.regionCount++] = {start, end, 0};
}

// The thread's kept stack: from below its stack pointer to its mapping's end, bounded.
void PlaceStack(Work& w, ThreadEntry& thread) {
    thread.stackStart = thread.stackEnd = 0;
    const uint64_t sp = thread.context.Rsp;
    const MapEntry* map = MapFor(w, sp);
    if (!map || !map->readable) return;
    // In a mapping [0x10000, 0x20000) a stack pointer of 0x18000 keeps 0x17F80 to 0x20000. With
    // the pointer at 0x10040 the red zone would reach below the mapping, so the range starts at
    // 0x10000. The second test guards against the subtraction wrapping for a tiny pointer.
    const uint64_t start = sp - kRedZone >= map->start && sp >= kRedZone ? sp - kRedZone : map->start;
    // When the bound applies, the part nearest the stack pointer is kept, which holds the
    // innermost frames.
    const uint64_t end = map->end - start > kMaxStackBytes ? start + kMaxStackBytes : map->end;
    thread.stackStart = start;
    thread.stackEnd = end;
    AddRegion(w, start, end);
}

// The memory around each address the stack holds, within that address's mapping.
void AddReferenced(Work& w, const ThreadEntry& thread) {
    // Goes upward from the stack pointer's end, so the innermost frames' words are the first to
    // claim room in the region table. The chunk size is a multiple of 8, so no word is split
    // between two pieces.
    for (uint64_t at = thread.stackStart; at < thread.stackEnd; at += sizeof(w.chunk)) {
        const size_t size = static_cast<size_t>(std::min<uint64_t>(sizeof(w.chunk), thread.stackEnd - at));
        if (!platform::exceptions::ReadMemory(reinterpret_cast<const void*>(at), w.chunk, size)) continue;
        for (size_t i = 0; i + 8 <= size; i += 8) {
            uint64_t value;
            std::memcpy(&value, w.chunk + i, sizeof(value));
            // Null and small integers are common on a stack; this sorts them out before the
            // costlier search of the mappings.
            if (value < 4096) continue;
            const MapEntry* map = MapFor(w, value);
            if (!map || !map->readable) continue;
            // Both ends are clipped to the mapping by comparing distances, which can't wrap. For
            // the value 0x5010 in [0x5000, 0x6000) the range is 0x5000 to 0x5110.
            const uint64_t start = value - map->start > kReferencedReach ? value - kReferencedReach : map->start;
            const uint64_t end = map->end - value > kReferencedReach ? value + kReferencedReach : map->end;
            AddRegion(w, start, end);
            if (w.regionCount >= kMaxRegions) return;
        }
    }
}

// Sorts the regions and joins those that touch, so that every byte is written once.
void MergeRegions(Work& w) {
    // std::sort works in place; a sort that takes a buffer from the heap would not do on this
    // path.
    std::sort(w.regions, w.regions + w.regionCount,
              [](const Region& a, const Region& b) { return a.start < b.start; });
    size_t kept = 0;
    for (size_t i = 0; i < w.regionCount; ++i) {
        // The comparison includes equality, so neighbours join as well as overlaps: [0x1000,
        // 0x1200), [0x1100, 0x1300) and [0x1300, 0x1400) become one region [0x1000, 0x1400). The
        // kept count never passes i, so the table can be compacted in place.
        if (kept > 0 && w.regions[i].start <= w.regions[kept - 1].end) {
            w.regions[kept - 1].end = std::max(w.regions[kept - 1].end, w.regions[i].end);
        } else {
            w.regions[kept++] = w.regions[i];
        }
    }
    w.regionCount = kept;
}

void AppendRegions(Work& w) {
    for (size_t i = 0; i < w.regionCount && !w.failed; ++i) {
        Region& region = w.regions[i];
        w.end = (w.end + 7) & ~uint64_t{7};
        region.rva = static_cast<uint32_t>(w.end);
        for (uint64_t at = region.start; at < region.end; at += sizeof(w.chunk)) {
            const size_t size = static_cast<size_t>(std::min<uint64_t>(sizeof(w.chunk), region.end - at));
            // A page that went away meanwhile reads as zeros: the places of the rest hold.
            if (!platform::exceptions::ReadMemory(reinterpret_cast<const void*>(at), w.chunk, size)) {
                // The chunk still holds an earlier piece's bytes, which must not appear under this
                // address. The whole piece is cleared, up to 64 KiB.
                std::memset(w.chunk, 0, size);
            }
            WriteAt(w, w.end, w.chunk, size);
            // The end moves on by hand rather than through Append, because a region's pieces must
            // follow each other without padding.
            w.end += size;
        }
        // An rva past 4 GiB was already cut to 32 bits above. That does no harm: with the flag set
        // the header is never written and the call reports failure.
        if (w.end > 0xFFFFFFFFull) w.failed = true;
    }
}

const Region* RegionFor(const Work& w, uint64_t start) {
    for (size_t i = 0; i < w.regionCount; ++i) {
        if (w.regions[i].start <= start && start < w.regions[i].end) return &w.regions[i];
    }
    return nullptr;
}

// ---- records ----
uint32_t AppendContext(Work& w, const CONTEXT& context) {
    // The record has the format's fixed size whatever the size of CONTEXT: a shorter one is padded
    // with zeros, a longer one is cut.
    unsigned char record[kContextSize] = {};
    std::memcpy(record, &context, std::min(sizeof(context), sizeof(record)));
    // Only the control, integer and segment groups are held (no vector state).
    DWORD flags = (context.ContextFlags & (CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_SEGMENTS)) | CONTEXT_AMD64;
    // A context that names none of the groups, such as the zeroed one of a faulting thread whose
    // record couldn't be read, is marked as holding all three.
    if (flags == CONTEXT_AMD64) flags = CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_SEGMENTS;
    std::memcpy(record + offsetof(CONTEXT, ContextFlags), &flags, sizeof(flags));
    return Append(w, record, sizeof(record));
}

// Puts the faulting thread first, then the frozen ones, then the calling thread. WriteDump relies
// on the first place when it ties the exception to threads[0]. The faulting and calling threads
// are not frozen, which is why kMaxThreads is two more than the number that can be.
void CollectThreads(Work& w, const MINIDUMP_EXCEPTION_INFORMATION* exception) {
    w.threadCount = 0;
    const DWORD self = GetCurrentThreadId();
    const DWORD faulting = exception && exception->ExceptionPointers ? exception->ThreadId : 0;
    if (faulting) {
        ThreadEntry& thread = w.threads[w.threadCount++];
        thread.threadId = faulting;
        std::memset(&thread.context, 0, sizeof(thread.context));
        const CONTEXT* record = exception->ExceptionPointers->ContextRecord;
        // The faulting thread's registers come from the exception, not from freezing it, so its
        // stack is taken from the point of the fault. After a failed read the context is zeroed
        // again, so that no half-filled one is used.
        if (!record || !platform::exceptions::ReadMemory(record, &thread.context, sizeof(thread.context))) {
            std::memset(&thread.context, 0, sizeof(thread.context));
        }
    }
    const size_t total = platform::exceptions::ListThreads(w.ids, sizeof(w.ids) / sizeof(w.ids[0]));
    // The total may exceed the array's room; only the ids that fit can be used.
    const size_t listed = std::min(total, sizeof(w.ids) / sizeof(w.ids[0]));
    size_t asked = 0;
    for (size_t i = 0; i < listed; ++i) {
        // The calling thread must be left out, because it has to go on writing while the others
        // stand still. The list is filtered in place.
        if (w.ids[i] != faulting && w.ids[i] != self) w.ids[asked++] = w.ids[i];
    }
    const size_t frozen = platform::exceptions::FreezeThreads(w.ids, asked, w.frozen);
    for (size_t i = 0; i < frozen && w.threadCount < kMaxThreads; ++i) {
        ThreadEntry& thread = w.threads[w.threadCount++];
        thread.threadId = w.frozen[i].threadId;
        thread.context = w.frozen[i].context;
    }
    // When the caller is itself the faulting thread it already has its entry, with the fault's
    // context, and must not be listed twice.
    if (w.threadCount < kMaxThreads && self != faulting) {
        ThreadEntry& thread = w.threads[w.threadCount++];
        thread.threadId = self;
        RtlCaptureContext(&thread.context);
    }
}

void AppendSystemInfo(Work& w) {
    SystemInfo info{};
    info.architecture = kArchitectureAmd64;
    info.platformId = kPlatformLinux;
    const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    // The field is one byte: 300 processors are written as 255, and a failed query (-1) as 1.
    info.processors = static_cast<uint8_t>(processors < 1 ? 1 : processors > 255 ? 255 : processors);
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(0, &a, &b, &c, &d)) {
        // The vendor's text lies in EBX, EDX, ECX, in that order.
        info.vendorId[0] = b;
        info.vendorId[1] = d;
        info.vendorId[2] = c;
    }
    if (__get_cpuid(1, &a, &b, &c, &d)) {
        info.versionInformation = a;
        info.featureInformation = d;
        const unsigned family = (a >> 8) & 0xF, model = (a >> 4) & 0xF;
        info.level = static_cast<uint16_t>(family == 0xF ? family + ((a >> 20) & 0xFF) : family);
        // The extended model counts only for families 6 and 15, and the extended family only for
        // 15. For a signature of 0x906EA the family is 6, the model 0xE | 0x90 = 0x9E and the
        // stepping 0xA, so level is 6 and revision 0x9E0A. For 0x800F12 the level is 15 + 8 = 23
        // and the revision 0x0102.
        const unsigned fullModel = family == 0x6 || family == 0xF ? model | (((a >> 16) & 0xF) << 4) : model;
        info.revision = static_cast<uint16_t>((fullModel << 8) | (a & 0xF));
    }
    if (__get_cpuid(0x80000001u, &a, &b, &c, &d)) info.amdExtendedFeatures = c;
    // The kernel's release as the version ("6.1.0-..." -> 6, 1, 0), the whole uname as the
    // service-pack text, as Linux dumps carry it.
    char text[4 * 65 + 4] = "";
    struct utsname name;
    if (::uname(&name) == 0) {
        const char* at = name.release;
        uint32_t* parts[] = {&info.major, &info.minor, &info.build};
        for (uint32_t* part : parts) {
            while (*at >= '0' && *at <= '9') *part = *part * 10 + static_cast<uint32_t>(*at++ - '0');
            if (*at == '.') ++at;
        }
        size_t used = 0;
        // Each uname field holds at most 64 characters, so the four with three spaces and the
        // terminator take up to 260 bytes. The length is bounded all the same.
        const char* pieces[] = {name.sysname, " ", name.release, " ", name.version, " ", name.machine};
        for (const char* piece : pieces) {
            const size_t length = std::min(std::strlen(piece), sizeof(text) - 1 - used);
            std::memcpy(text + used, piece, length);
            used += length;
        }
        text[used] = '\0';
    }
    const uint32_t at = Append(w, &info, sizeof(info));
    AddStream(w, kSystemInfoStream, at, sizeof(info));
    const uint32_t csd = AppendString(w, text);
    // The string's place is known only once it is appended, after the record, so the field is
    // patched in the file afterwards.
    WriteAt(w, at + offsetof(SystemInfo, csdVersionRva), &csd, sizeof(csd));
}

void AppendModules(Work& w) {
    w.moduleCount = 0;
    platform::dbghelp::RefreshModules();
    // The index i counts loaded modules and moduleCount only those kept, so a skipped object
    // leaves no gap in the list.
    for (size_t i = 0; w.moduleCount < platform::dbghelp::kMaxModules && platform::dbghelp::ModuleAt(i, &w.module); ++i) {
        const platform::dbghelp::LoadedModule& module = w.module;
        if (module.path[0] != '/') continue;  // the vDSO and the like have no file to name
        ModuleRecord& record = w.modules[w.moduleCount++];
        std::memset(&record, 0, sizeof(record));
        record.base = module.base;
        record.size = static_cast<uint32_t>(module.size);
        // Names and build ids are appended while the records gather in w.modules. The list itself
        // must be contiguous, so it is written after them in one piece.
        record.nameRva = AppendString(w, module.path);
        // An object without a build id keeps an empty codeView location. With a 20-byte id the
        // record takes 24 bytes: the signature, then the id as it is.
        if (module.buildIdSize > 0) {
            unsigned char codeView[4 + sizeof(module.buildId)];
            std::memcpy(codeView, &kCodeViewElf, 4);
            std::memcpy(codeView + 4, module.buildId, module.buildIdSize);
            const size_t size = 4 + module.buildIdSize;
            record.codeView = {static_cast<uint32_t>(size), Append(w, codeView, size)};
        }
    }
    const uint32_t count = static_cast<uint32_t>(w.moduleCount);
    const uint32_t at = Append(w, &count, sizeof(count));
    WriteAt(w, at + 4, w.modules, w.moduleCount * sizeof(ModuleRecord));
    w.end = at + 4 + w.moduleCount * sizeof(ModuleRecord);
    AddStream(w, kModuleListStream, at, 4 + w.moduleCount * sizeof(ModuleRecord));
}

// Linux dumps carry the signal's number as the exception code.
uint32_t SignalOf(DWORD code) {
    // Several codes share a signal, so the dump can't tell a stack overflow from another access
    // violation by its code alone. A code not listed here, such as one an application raises
    // itself, is written as SIGABRT.
    switch (code) {
        case EXCEPTION_ACCESS_VIOLATION:
        case EXCEPTION_STACK_OVERFLOW: return SIGSEGV;
        case EXCEPTION_DATATYPE_MISALIGNMENT:
        case EXCEPTION_IN_PAGE_ERROR: return SIGBUS;
        case EXCEPTION_ILLEGAL_INSTRUCTION:
        case EXCEPTION_PRIV_INSTRUCTION: return SIGILL;
        case EXCEPTION_INT_DIVIDE_BY_ZERO:
        case EXCEPTION_INT_OVERFLOW:
        case EXCEPTION_FLT_DIVIDE_BY_ZERO:
        case EXCEPTION_FLT_OVERFLOW:
        case EXCEPTION_FLT_UNDERFLOW:
        case EXCEPTION_FLT_INEXACT_RESULT:
        case EXCEPTION_FLT_INVALID_OPERATION:
        case EXCEPTION_FLT_DENORMAL_OPERAND:
        case EXCEPTION_FLT_STACK_CHECK:
        case EXCEPTION_ARRAY_BOUNDS_EXCEEDED: return SIGFPE;
        case EXCEPTION_BREAKPOINT:
        case EXCEPTION_SINGLE_STEP: return SIGTRAP;
        default: return SIGABRT;
    }
}

void AppendException(Work& w, const MINIDUMP_EXCEPTION_INFORMATION& exception, uint32_t contextRva) {
    ExceptionStreamOut out{};
    out.threadId = exception.ThreadId;
    EXCEPTION_RECORD record{};
    // The record is read without risk of a fault, as it may lie in damaged memory. If that fails,
    // the stream is still written, with SIGABRT and no address, so that the dump still names the
    // faulting thread.
    if (exception.ExceptionPointers->ExceptionRecord &&
        platform::exceptions::ReadMemory(exception.ExceptionPointers->ExceptionRecord, &record, sizeof(record))) {
        out.record.code = SignalOf(record.ExceptionCode);
        out.record.address = reinterpret_cast<uint64_t>(record.ExceptionAddress);
        // The count comes from the process's memory and is bounded before it drives the copy into
        // the fixed array.
        out.record.parameterCount = std::min<DWORD>(record.NumberParameters, EXCEPTION_MAXIMUM_PARAMETERS);
        for (uint32_t i = 0; i < out.record.parameterCount; ++i) out.record.parameters[i] = record.ExceptionInformation[i];
    } else {
        out.record.code = SIGABRT;
    }
    // Points at the context already written for the thread list rather than writing a second copy.
    out.context = {kContextSize, contextRva};
    AddStream(w, kExceptionStream, Append(w, &out, sizeof(out)), sizeof(out));
}

bool WriteDump(Work& w, DWORD dumpType, const MINIDUMP_EXCEPTION_INFORMATION* exception,
               const MINIDUMP_USER_STREAM_INFORMATION* user) {
    // Leaves room for the header and the largest directory, 32 + 26 * 12 = 344 bytes, so that both
    // can be written last at their fixed places.
    w.end = sizeof(Header) + kMaxStreams * sizeof(Directory);
    ReadMaps(w);
    // The threads stand still from here until their stacks are in the file.
    CollectThreads(w, exception);
    // All stacks are placed before any referenced memory is added, so that the latter can't use up
    // the region table first.
    for (size_t i = 0; i < w.threadCount; ++i) PlaceStack(w, w.threads[i]);
    if (dumpType & MiniDumpWithIndirectlyReferencedMemory) {
        for (size_t i = 0; i < w.threadCount; ++i) AddReferenced(w, w.threads[i]);
    }
    MergeRegions(w);
    AppendRegions(w);
    // Nothing between CollectThreads and here returns early. Even after a failed write the steps
    // run through and the threads are released; an early exit added above would leave them frozen.
    platform::exceptions::ThawThreads();

    AppendSystemInfo(w);
    for (size_t i = 0; i < w.threadCount; ++i) w.threads[i].contextRva = AppendContext(w, w.threads[i].context);

    // The thread list: each stack's descriptor points into the memory written above.
    const uint32_t threadCount = static_cast<uint32_t>(w.threadCount);
    const uint32_t threadsAt = Append(w, &threadCount, sizeof(threadCount));
    for (size_t i = 0; i < w.threadCount; ++i) {
        const ThreadEntry& thread = w.threads[i];
        ThreadRecord record{};
        record.threadId = thread.threadId;
        record.context = {kContextSize, thread.contextRva};
        // After merging, the stack may lie inside a larger region, so its place is the region's
        // plus the distance into it: a region at 0x1000 with rva 0x800 puts a stack from 0x1080 at
        // 0x880. A thread without a kept stack gets an empty descriptor.
        if (const Region* region = thread.stackEnd > thread.stackStart ? RegionFor(w, thread.stackStart) : nullptr) {
            record.stack.start = thread.stackStart;
            record.stack.memory = {static_cast<uint32_t>(thread.stackEnd - thread.stackStart),
                                   static_cast<uint32_t>(region->rva + (thread.stackStart - region->start))};
        }
        WriteAt(w, threadsAt + 4 + i * sizeof(record), &record, sizeof(record));
    }
    w.end = threadsAt + 4 + w.threadCount * sizeof(ThreadRecord);
    AddStream(w, kThreadListStream, threadsAt, 4 + w.threadCount * sizeof(ThreadRecord));

    AppendModules(w);

    // Stacks appear in this list too, sharing their bytes with the thread records; only the
    // descriptors are written here.
    const uint32_t regionCount = static_cast<uint32_t>(w.regionCount);
    const uint32_t memoryAt = Append(w, &regionCount, sizeof(regionCount));
    for (size_t i = 0; i < w.regionCount; ++i) {
        const Region& region = w.regions[i];
        const MemoryDescriptor descriptor{region.start, {static_cast<uint32_t>(region.end - region.start), region.rva}};
        WriteAt(w, memoryAt + 4 + i * sizeof(descriptor), &descriptor, sizeof(descriptor));
    }
    w.end = memoryAt + 4 + w.regionCount * sizeof(MemoryDescriptor);
    AddStream(w, kMemoryListStream, memoryAt, 4 + w.regionCount * sizeof(MemoryDescriptor));

    if (exception && exception->ExceptionPointers) AppendException(w, *exception, w.threads[0].contextRva);

    AppendFileStream(w, kLinuxCpuInfo, "/proc/cpuinfo");
    AppendFileStream(w, kLinuxProcStatus, "/proc/self/status");
    AppendFileStream(w, kLinuxCmdLine, "/proc/self/cmdline");
    AppendFileStream(w, kLinuxAuxv, "/proc/self/auxv");
    AppendFileStream(w, kLinuxMaps, "/proc/self/maps");

    if (user && user->UserStreamArray) {
        const ULONG count = std::min<ULONG>(user->UserStreamCount, kMaxUserStreams);
        for (ULONG i = 0; i < count; ++i) {
            const MINIDUMP_USER_STREAM& stream = user->UserStreamArray[i];
            // A stream that claims a size but has no buffer is passed over; an empty one is still
            // listed.
            if (!stream.Buffer && stream.BufferSize) continue;
            AddStream(w, stream.Type, Append(w, stream.Buffer, stream.BufferSize), stream.BufferSize);
        }
    }

    // The header and the directory last: a dump cut short is not taken for a whole one.
    const Header header{kSignature, kVersion, static_cast<uint32_t>(w.streamCount), sizeof(Header), 0,
                        static_cast<uint32_t>(::time(nullptr)), dumpType};
    WriteAt(w, sizeof(Header), w.directory, w.streamCount * sizeof(Directory));
    WriteAt(w, 0, &header, sizeof(header));
    // A file that was longer before the call would keep its old tail; this cuts it to the dump's
    // length.
    if (!w.failed && ::ftruncate(w.fd, static_cast<off_t>(w.end)) != 0) w.failed = true;
    return !w.failed;
}

}  // namespace

BOOL MiniDumpWriteDump(HANDLE hProcess, DWORD ProcessId, HANDLE hFile, MINIDUMP_TYPE DumpType,
                       PMINIDUMP_EXCEPTION_INFORMATION ExceptionParam, PMINIDUMP_USER_STREAM_INFORMATION UserStreamParam,
                       PMINIDUMP_CALLBACK_INFORMATION) {
    // Only the calling process can be dumped, since its memory, threads and /proc/self files are
    // read from within.
    if (hProcess != GetCurrentProcess() || ProcessId != GetCurrentProcessId()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The shared pointer keeps the file object alive until the call returns.
    const std::shared_ptr<platform::file::FileObject> file = platform::file::LookupFile(hFile);
    if (!file || file->fd < 0 || !file->canWrite || file->isDirectory) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // One dump at a time: a second caller is turned away at once rather than made to wait. From
    // here on each way out must clear the flag, or later dumps would be refused for good.
    if (g_writing.exchange(true)) {
        SetLastError(ERROR_BUSY);
        return FALSE;
    }
    // Rounded up to whole 4096-byte pages; the same size is needed again for munmap.
    const size_t size = (sizeof(Work) + 4095) & ~size_t{4095};
    void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        g_writing.store(false);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    Work& work = *static_cast<Work*>(memory);  // zero-filled by the mapping
    // Writing is by offset from 0, so the dump starts at the beginning of the file wherever the
    // handle's position is, and leaves that position unmoved.
    work.fd = file->fd;
    const bool written = WriteDump(work, static_cast<DWORD>(DumpType), ExceptionParam, UserStreamParam);
    ::munmap(memory, size);
    g_writing.store(false);
    // The tables are already released and the flag cleared here, so a failed call can be tried
    // again. The file may hold a partial dump.
    if (!written) {
        SetLastError(ERROR_WRITE_FAULT);
        return FALSE;
    }
    return TRUE;
}

PLATFORM_EXPORT("dbghelp.dll", MiniDumpWriteDump);
