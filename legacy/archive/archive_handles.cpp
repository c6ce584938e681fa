// Archive handles, open and close. Every open archive sits in one of 256 handle slots of the
// process-wide state; a slot's reference count and close state change only by atomic
// operations, so turning a handle back into its record takes no lock.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "foundation/file.h"
#include "foundation/format.h"
#include "foundation/memory.h"
#include "foundation/path.h"
#include "foundation/process_info.h"
#include "foundation/stack_capture.h"
#include "foundation/string.h"
#include "foundation/system_info.h"
#include "legacy/archive/archive_error.h"
#include "legacy/archive/archive_record.h"
#include "legacy/archive/archive_tables.h"
#include "legacy/archive/archive_write.h"
#include "legacy/file_record.h"
#include "legacy/tarvex_api.h"

namespace System_ZFile {

namespace {

// A claimed slot, or one being destroyed: negative, so a reference taken meanwhile shows it.
constexpr int32_t kSlotBusy = int32_t(0xDEAD8000u);
// Marks the close state, not the reference count. ZFileCloseArchive only tests for a negative
// value, so a second close of the same handle can tell that the first one ran.
constexpr int32_t kSlotClosing = int32_t(0x80000000u);

// The reference count says who owns the slot: 0 is free, a positive number counts references, a
// negative one means it is being filled or destroyed. The handle is 0 while no archive is
// published, and comparing it with a caller's handle tells a stale handle from the current one.
struct HandleSlot {
    std::atomic<uint64_t> handle{0};
    std::atomic<ArchiveRecord*> record{nullptr};
    std::atomic<int32_t> referenceCount{0};
    std::atomic<int32_t> closeState{0};
};

// The slots and the two counters are atomic and need no lock. The options are read under
// optionsLock, and deleteLogLock keeps the reports of different threads from mixing in the log.
struct GlobalState {
    HandleSlot slots[kArchiveHandleSlots];
    // The search for a free slot goes on from the last one tried, so a slot just freed is not the
    // first to be reused.
    std::atomic<uint32_t> rotatingSlot{0};
    std::atomic<uint32_t> openSequence{0};
    ZFileGlobalOptions options;
    CRITICAL_SECTION optionsLock;
    CRITICAL_SECTION deleteLogLock;
    uint32_t processorCores = 1;

    GlobalState() {
        std::memset(&options, 0, sizeof options);
        if (!Velmora::Process::GetExecutableDirectory(options.baseFolder, sizeof options.baseFolder)) {
            // An empty string keeps later path joins working on terminated text when the directory
            // can't be found.
            options.baseFolder[0] = '\0';
        }
        InitializeCriticalSection(&optionsLock);
        InitializeCriticalSection(&deleteLogLock);
        if (Velmora::System::QueryProcessorTopology()) {
            // The count stays at 1 when the topology query fails, and the maximum keeps a reported
            // 0 from getting through.
            processorCores = std::max<uint32_t>(1, Velmora::System::GetProcessorCount());
        }
    }
};

// Built on first use and kept for the rest of the process.
GlobalState& State() {
    // C++ runs this initialisation once even if several threads arrive together. The object is not
    // deleted, so its critical sections still exist for code that runs during process exit.
    static GlobalState* state = new GlobalState();
    return *state;
}

void Fail(uint32_t code, const char* format, const char* argument) { SetArchiveError(code, format, argument); }

void FailInvalidHandle() {
    SetArchiveError(ZFILE_ERROR_INVALID_HANDLE, "GetArchivePtr - ZFILE_ERROR_INVALID_HANDLE");
}

// Packs the slot into bits 0-7, the sequence number into bits 8-39 and the priority into bits
// 48-63. Slot 3, sequence 5 and priority 2 give 0x0002000000000503. With the priority on top,
// comparing handles as numbers orders archives by priority first and by open sequence next.
uint64_t ComposeHandle(uint32_t slot, uint32_t sequence, uint32_t priority) {
    uint64_t handle = uint64_t(slot & 0xFF) | uint64_t(sequence) << 8;
    // A sequence number with its top bit set is sign-extended into bits 40-47, which are otherwise
    // 0.
    if (int32_t(sequence) < 0) handle |= uint64_t(0xFF) << 40;
    return handle | uint64_t(priority & 0xFFFF) << 48;
}

// The low byte alone picks the slot, so a stale handle also lands on one; a caller must compare
// the stored handle before it relies on the record.
HandleSlot& SlotOf(uint64_t handle) { return State().slots[handle & 0xFF]; }

// The memory is zeroed before the constructor runs in it. FreeRecord deletes both critical
// sections, so they must be initialised before the record can reach it.
ArchiveRecord* NewRecord() {
    void* memory = Velmora::Memory::AllocateEx(sizeof(ArchiveRecord), Velmora::Memory::FLAG_ZERO, "ArchiveRecord",
                                               __FILE__, __LINE__);
    if (!memory) return nullptr;
    ArchiveRecord* record = new (memory) ArchiveRecord();
    InitializeCriticalSection(&record->lock);
    InitializeCriticalSection(&record->spaceLock);
    return record;
}

void FreeRecord(ArchiveRecord* record) {
    // The backup of an archive opened for writing goes once the container is released.
    char path[260] = {};
    // The path is copied out now, since the stream record may be gone once the container is
    // released, and the backup can only be handled after that.
    const Velmora::File::StreamRecord* file = System_Tarvex::StreamOsFile(record->container);
    const bool hadBackup = record->closeHook != nullptr && file;
    const bool writeFailed = record->writeFailed != 0;
    if (hadBackup) Velmora::String::Copy(path, file->path, sizeof path);
    FreeTableObjects(record);
    DeleteCriticalSection(&record->spaceLock);
    DeleteCriticalSection(&record->lock);
    // The record was built by placement new, so its destructor is called by hand before the memory
    // goes back to the allocator. This is also what drops the record's reference to the container.
    record->~ArchiveRecord();
    Velmora::Memory::Free(record);
    // A write that failed halfway would leave the container without a valid header: the backup
    // puts the archive back as it was before it was opened for writing.
    if (hadBackup && writeFailed) {
        RestoreWriteCacheBackupFile(path);
    } else if (hadBackup) {
        DeleteWriteCacheBackup(path);
    }
}

// Tries each slot at most once, starting behind the last one tried, and returns false when none is
// free. The record's openSequence and priority must already be set, since the handle is composed
// from them.
bool AllocateArchiveHandle(ArchiveRecord* record) {
    GlobalState& state = State();
    for (uint32_t tries = 0; tries < kArchiveHandleSlots; ++tries) {
        const uint32_t index = state.rotatingSlot.fetch_add(1, std::memory_order_relaxed) + 1;
        HandleSlot& slot = state.slots[index & 0xFF];
        int32_t expected = 0;
        // The plain load skips slots in use cheaply; the exchange from 0 to kSlotBusy then makes
        // sure that only one thread gets a free slot.
        if (slot.referenceCount.load(std::memory_order_relaxed) != 0 ||
            !slot.referenceCount.compare_exchange_strong(expected, kSlotBusy, std::memory_order_acq_rel)) {
            continue;
        }
        slot.record.store(record, std::memory_order_release);
        record->handle = ComposeHandle(index & 0xFF, record->openSequence, record->priority);
        slot.handle.store(record->handle, std::memory_order_release);
        slot.closeState.store(0, std::memory_order_relaxed);
        // The count becomes 1 last. Until then it is negative, so a thread that meets the new
        // handle early is refused, and this store wipes out the increment it left behind.
        slot.referenceCount.store(1, std::memory_order_release);
        return true;
    }
    return false;
}

// The report the last release of an archive appends to the delete log: its name, the calling
// thread's stack and a separator line.
void WriteDeleteLog(const ArchiveRecord* record) {
    GlobalState& state = State();
    char path[260];
    EnterCriticalSection(&state.optionsLock);
    // The path is copied so that the options lock is not held during file access. The terminator
    // set afterwards bounds the string whatever the options contain.
    std::memcpy(path, state.options.deleteLogPath, sizeof path);
    LeaveCriticalSection(&state.optionsLock);
    path[sizeof path - 1] = '\0';
    // An empty path turns the log off.
    if (path[0] == '\0') return;
    Velmora::File::StreamRecord* file = nullptr;
    EnterCriticalSection(&state.deleteLogLock);
    if (Velmora::File::Open(path, &file, Velmora::File::MODE_WRITE | Velmora::File::MODE_APPEND |
                                             Velmora::File::MODE_SHARE_READ)) {
        char line[1024];
        const int n = Velmora::String::Format(line, sizeof line, "Deleting archive '%s'\n", record->name);
        // The length is capped at 1023, the most text the 1024-byte buffer can hold beside its
        // terminator.
        if (n > 0) Velmora::File::Write(file, line, uint32_t(std::min<size_t>(n, sizeof line - 1)));
        uintptr_t frames[16];
        size_t count = 16;
        Velmora::Debug::CaptureCallStack(frames, &count, 1);
        for (size_t i = 0; i < count; ++i) {
            // The names are cleared for each frame, so an address that can't be resolved does not
            // repeat the text of the frame before.
            char module[260] = {}, symbol[512] = {}, source[260] = {};
            uint32_t sourceLine = 0;
            Velmora::Debug::SymbolizeAddress(frames[i], module, sizeof module, symbol, sizeof symbol, source,
                                             sizeof source, &sourceLine);
            const int m = Velmora::String::Format(line, sizeof line, "%s %s\n", module, symbol);
            if (m > 0) Velmora::File::Write(file, line, uint32_t(std::min<size_t>(m, sizeof line - 1)));
        }
        static const char kSeparator[] = "--------------------------\n";
        Velmora::File::Write(file, kSeparator, sizeof kSeparator - 1);
        Velmora::File::Close(file);
    }
    LeaveCriticalSection(&state.deleteLogLock);
}

// Runs once the count has gone from 1 to kSlotBusy, so no other thread can gain a reference. It
// calls the close hook, gives back the parent's reference, logs, frees the record and then opens
// the slot for reuse.
bool DestroyArchive(ArchiveRecord* record, HandleSlot& slot) {
    uint32_t& closeFlag = GetThreadCloseFlag();
    const uint32_t outerFlag = closeFlag;
    // The flag lets the close hook look up this archive by its handle although the count is
    // negative. The old value is saved because releasing the parent can destroy that archive too,
    // inside this call.
    closeFlag = 1;
    bool result = true;
    if (record->closeHook) result = record->closeHook(record) && result;
    if (record->parentHandle) {
        // The lookup adds no reference, so the release below gives up the one held on behalf of
        // this archive.
        if (ArchiveRecord* parent = GetArchivePtr(false, record->parentHandle)) {
            result = ReleaseArchive(parent);
        } else {
            result = false;
        }
    }
    closeFlag = outerFlag;
    WriteDeleteLog(record);
    // The log needs the record's name and so comes before this. The pointer is cleared before the
    // memory is freed, so a later lookup finds null.
    slot.record.store(nullptr, std::memory_order_release);
    FreeRecord(record);
    slot.closeState.store(0, std::memory_order_relaxed);
    slot.handle.store(0, std::memory_order_release);
    // A count of 0 is what AllocateArchiveHandle takes for a free slot, so it is stored after
    // everything else is reset. It also discards increments left by threads that were refused
    // meanwhile.
    slot.referenceCount.store(0, std::memory_order_release);
    return result;
}

}  // namespace

// Returns a reference to the thread's own flag, so DestroyArchive can set and restore it and other
// threads are unaffected.
uint32_t& GetThreadCloseFlag() {
    thread_local uint32_t flag = 0;
    return flag;
}

// Turns a handle into its record, or into null. Handle 0 gives null without setting an error. With
// addReference each non-null result must be matched by a ReleaseArchive; without it the pointer is
// borrowed and holds only while something else keeps a reference.
ArchiveRecord* GetArchivePtr(bool addReference, uint64_t handle) {
    if (handle == 0) return nullptr;
    HandleSlot& slot = SlotOf(handle);
    // Slots are reused, so an old handle can point at a slot with a new archive; the differing
    // sequence number makes the comparison fail.
    if (slot.handle.load(std::memory_order_acquire) != handle) {
        FailInvalidHandle();
        return nullptr;
    }
    if (!addReference) {
        ArchiveRecord* record = slot.record.load(std::memory_order_acquire);
        if (!record) FailInvalidHandle();
        return record;
    }
    const int32_t count = slot.referenceCount.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (count < 0) {
        // Being destroyed. Only the destroying thread may still reach it; for every other thread
        // the destruction resets the count, so the increment needs no undo.
        if (GetThreadCloseFlag()) return slot.record.load(std::memory_order_acquire);
        FailInvalidHandle();
        return nullptr;
    }
    if (slot.handle.load(std::memory_order_acquire) != handle) {
        // The slot was freed or reused meanwhile: the reference is given back without ever
        // destroying anything, since the slot is no longer this caller's archive.
        slot.referenceCount.fetch_sub(1, std::memory_order_acq_rel);
        FailInvalidHandle();
        return nullptr;
    }
    return slot.record.load(std::memory_order_acquire);
}

// Checks neither handle nor count, so the caller must already hold a reference to the record.
void AddArchiveRef(ArchiveRecord* record) {
    if (record) SlotOf(record->handle).referenceCount.fetch_add(1, std::memory_order_acq_rel);
}

// Gives back one reference and destroys the archive with the last. It returns false for null, for
// a count already at 0 and when the destruction reports failure.
bool ReleaseArchive(ArchiveRecord* record) {
    if (!record) return false;
    HandleSlot& slot = SlotOf(record->handle);
    int32_t count = slot.referenceCount.load(std::memory_order_acquire);
    for (;;) {
        if (count < 0) {
            // A reference taken on the destroying thread: only counted down.
            slot.referenceCount.fetch_sub(1, std::memory_order_acq_rel);
            return true;
        }
        if (count > 1) {
            // A failed exchange loads the current count, so the loop decides again from the new
            // value.
            if (slot.referenceCount.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) return true;
            continue;
        }
        if (count == 0) return false;  // no reference is left to give back
        // The last reference goes from 1 straight to kSlotBusy. Passing through 0 would let
        // another thread claim the slot while the record still exists.
        if (slot.referenceCount.compare_exchange_weak(count, kSlotBusy, std::memory_order_acq_rel)) break;
    }
    return DestroyArchive(record, slot);
}

ArchiveLock::ArchiveLock(uint64_t handle, bool lock) : lock_(lock) { Acquire(handle); }

ArchiveLock::~ArchiveLock() { Drop(); }

// The reference is taken before the lock, because it keeps the record and its critical section
// alive while this thread waits. For an invalid handle the record stays null and neither step
// leaves anything to undo.
void ArchiveLock::Acquire(uint64_t handle) {
    record_ = GetArchivePtr(true, handle);
    if (record_ && lock_) EnterCriticalSection(&record_->lock);
}

void ArchiveLock::Drop() {
    if (!record_) return;
    // The lock is left before the release, which may free the record together with its critical
    // section. Setting the pointer to null makes a second Drop harmless.
    if (lock_) LeaveCriticalSection(&record_->lock);
    ReleaseArchive(record_);
    record_ = nullptr;
}

void ArchiveLock::MoveTo(uint64_t handle) {
    // The old archive is dropped first, so one guard does not hold two locks at once. If that was
    // its last reference, even moving to the same handle finds nothing.
    Drop();
    Acquire(handle);
}

namespace {

// A new record in a claimed slot, with its priority, sequence number and flags; null with the
// error set when the priority does not fit the handle or no slot is free.
ArchiveRecord* ClaimRecord(uint32_t priority, uint32_t flags, const char* name) {
    if (priority > 0xFFFF) {
        // The priority has 16 bits of the handle; a larger one would compose handle 0.
        Fail(ZFILE_ERROR_INVALID_PARAMETER, "ZFileOpenArchive - ZFILE_ERROR_INVALID_PARAMETER - %s", name);
        return nullptr;
    }
    ArchiveRecord* record = NewRecord();
    if (record) {
        record->priority = priority;
        // Numbers start at 1 and are set before the slot is claimed, because they become part of
        // the handle. They also keep slot 0 with priority 0 from composing handle 0.
        record->openSequence = State().openSequence.fetch_add(1, std::memory_order_relaxed) + 1;
        if (!AllocateArchiveHandle(record)) {
            FreeRecord(record);
            record = nullptr;
        }
    }
    if (!record) {
        // A failed allocation and a full slot table end in the same error.
        Fail(ZFILE_ERROR_OUT_OF_HANDLES, "ZFileOpenArchive - Out of Archive Handles - %s", name);
        return nullptr;
    }
    record->openFlags = flags;
    return record;
}

}  // namespace

// Claims a slot, attaches the container and lets s_OpenArchive read the archive. ClaimRecord
// leaves one reference: on failure it is released, which destroys the record, and on success it
// stays until ZFileCloseArchive gives it back.
bool OpenArchiveFromStream(const System_Tarvex::IOStreamRef& container, const char* name, uint32_t priority,
                           uint32_t flags, uint64_t* outHandle) {
    if (outHandle) *outHandle = 0;
    if (!name) name = "";
    ArchiveRecord* record = ClaimRecord(priority, flags, name);
    if (!record) return false;
    Velmora::String::Format(record->name, sizeof record->name, "%s", name);
    record->container = container;
    uint64_t handle = 0;
    bool opened = false;
    try {
        opened = s_OpenArchive(record, flags, &handle);
    } catch (...) {
        // The interface reports the exception; the half-opened record goes either way.
        ReleaseArchive(record);
        throw;
    }
    if (!opened) {
        ReleaseArchive(record);
        return false;
    }
    // Counted only after a full success; ZFileCloseArchive takes it down again.
    ++record->openCount;
    if (outHandle) *outHandle = handle;
    return true;
}

// A folder archive has no container: its record holds just the folder's full path, ending in a
// backslash so that file names can be appended directly.
bool OpenFolderArchive(const char* path, uint32_t priority, uint32_t flags, uint64_t* outHandle) {
    if (outHandle) *outHandle = 0;
    char full[260] = {};
    if (!Velmora::File::GetFullPath(path, full)) {
        Fail(ZFILE_ERROR_FILE_NOT_FOUND, "ZFileOpenArchive - ZFILE_ERROR_FILE_NOT_FOUND - %s", path);
        return false;
    }
    char prefix[262];
    Velmora::Path::CopyWithBackslashes(full, prefix, 261);
    const size_t length = std::strlen(prefix);
    if (length == 0 || prefix[length - 1] != '\\') std::memcpy(prefix + length, "\\", 2);
    ArchiveRecord* record = ClaimRecord(priority, flags, path);
    if (!record) return false;
    record->folderPrefix = prefix;
    ++record->openCount;
    if (outHandle) *outHandle = record->handle;
    return true;
}

}  // namespace System_ZFile

using System_ZFile::ArchiveRecord;
using System_ZFile::State;

ZFileGlobalOptions* ZFileGetGlobalOptions() { return &State().options; }

// Whoever reads or changes the options through the pointer must hold this lock, as
// ZFileOpenArchive and WriteDeleteLog do for their own reads.
CRITICAL_SECTION* ZFileGetGlobalOptionsLock() { return &State().optionsLock; }

// Tries the path as given, then below the base folder, and opens a file as a container or a
// directory as a folder archive. The handler turns exceptions into an error code and false, so
// none leaves the function.
bool ZFileOpenArchive(const char* path, uint32_t priority, uint32_t flags, ZFileArchiveHandle* outHandle) try {
    if (outHandle) *outHandle = 0;
    if (!path) path = "";
    uint32_t kind = Velmora::File::GetPathType(path);
    char resolved[260] = {};
    const char* shown = path;
    if (kind == Velmora::File::KIND_NOTHING && path[0] != '\0' && Velmora::File::GetRootLength(path) == 0) {
        // A relative path that names nothing here is looked for below the base folder.
        char joined[260];
        System_ZFile::GlobalState& state = State();
        EnterCriticalSection(&state.optionsLock);
        Velmora::Path::Join(joined, sizeof joined, state.options.baseFolder, path);
        LeaveCriticalSection(&state.optionsLock);
        char full[260];
        // If the joined path can't be resolved, kind still says nothing was found and the error at
        // the end names the path as the caller gave it.
        if (Velmora::File::GetFullPath(joined, full)) {
            Velmora::Path::CopyWithBackslashes(full, resolved, sizeof resolved);
            kind = Velmora::File::GetPathType(resolved);
            shown = resolved;
        }
    }
    if (kind == Velmora::File::KIND_FILE) {
        uint32_t openFlags = 0x9;
        if (flags & System_ZFile::OPEN_WRITABLE) openFlags |= System_Tarvex::IO_OPEN_WRITE;
        if (flags & System_ZFile::OPEN_SHARE) openFlags |= System_Tarvex::IO_OPEN_SHARE_WRITE;
        // Comes before the open, so that the container is read with the restored contents if a
        // backup is put back.
        System_ZFile::RestoreWriteCacheBackupFile(shown);
        System_Tarvex::IOStreamRef container;
        if (!System_Tarvex::OpenDiskFile(shown, openFlags, nullptr, &container)) {
            // An open refused by the Win32 file layer is told apart from a file that is not there.
            bool openFailed = false;
            if (const Velmora::File::ErrorRecord* record = Velmora::File::GetErrorRecord()) {
                // The whole chain is searched, since the refusal may lie beneath later errors.
                for (const Velmora::Debug::ErrorInfo* e = record->chain; e; e = e->older) {
                    if (e->category == 1 && e->code == 4) openFailed = true;
                }
            }
            System_ZFile::Fail(openFailed ? ZFILE_ERROR_OPEN_FAILED : ZFILE_ERROR_FILE_NOT_FOUND,
                               openFailed ? "ZFileOpenArchive - Open Failed - %s"
                                          : "ZFileOpenArchive - ZFILE_ERROR_FILE_NOT_FOUND - %s",
                               shown);
            return false;
        }
        return System_ZFile::OpenArchiveFromStream(container, shown, priority, flags, outHandle);
    }
    if (kind == Velmora::File::KIND_DIRECTORY) return System_ZFile::OpenFolderArchive(shown, priority, flags, outHandle);
    System_ZFile::Fail(ZFILE_ERROR_FILE_NOT_FOUND, "ZFileOpenArchive - ZFILE_ERROR_FILE_NOT_FOUND - %s", shown);
    return false;
} catch (...) {
    System_ZFile::SetErrorFromException("ZFileOpenArchive");
    return false;
}

bool ZFileOpenArchiveFromFile(HZFILE container, const char* name, uint32_t priority, uint32_t flags,
                              ZFileArchiveHandle* outHandle) try {
    if (outHandle) *outHandle = 0;
    if (!container) {
        System_ZFile::Fail(ZFILE_ERROR_NOT_ARCHIVE, "OpenArchive - ZFILE_ERROR_NOT_ARCHIVE - %s", name);
        return false;
    }
    // The archive reads through the stream the file record already uses; no file is opened by name
    // here.
    return System_ZFile::OpenArchiveFromStream(container->stream, name, priority, flags, outHandle);
} catch (...) {
    System_ZFile::SetErrorFromException("ZFileOpenArchiveFromFile");
    return false;
}

bool ZFileCloseArchive(ZFileArchiveHandle handle) try {
    // This extra reference keeps the record alive while the close state is checked, even if
    // another thread closes the archive at the same moment.
    ArchiveRecord* record = System_ZFile::GetArchivePtr(true, handle);
    if (!record) return false;
    System_ZFile::HandleSlot& slot = System_ZFile::SlotOf(handle);
    int32_t state = slot.closeState.load(std::memory_order_acquire);
    for (;;) {
        if (state < 0) {
            // Another close ran: this one fails, whatever giving back its reference returns.
            System_ZFile::Fail(ZFILE_ERROR_INVALID_HANDLE, "ZFileCloseArchive - Stale Archive Handle - %s",
                               record->name);
            System_ZFile::ReleaseArchive(record);
            return false;
        }
        // Only one caller can move the state from 0 to closing; the weak form may fail without
        // cause, and then the loop tests the state again.
        if (slot.closeState.compare_exchange_weak(state, System_ZFile::kSlotClosing, std::memory_order_acq_rel)) {
            break;
        }
    }
    --record->openCount;
    // One release returns the reference taken above, the other the one from opening. With no other
    // user the count goes 2, 1, destroyed; if another thread still holds a reference, the archive
    // goes when that thread releases it.
    const bool first = System_ZFile::ReleaseArchive(record);
    const bool second = System_ZFile::ReleaseArchive(record);
    // Both results are stored before they are combined, because && on the calls themselves would
    // skip the second release after a failed first.
    return first && second;
} catch (...) {
    System_ZFile::SetErrorFromException("ZFileCloseArchive");
    return false;
}

uint32_t ZFileGetOpenArchives(ZFileArchiveHandle* out) try {
    // Without a buffer the call returns the number of slots, the size at which a buffer fits every
    // possible handle.
    if (!out) return System_ZFile::kArchiveHandleSlots;
    uint32_t count = 0;
    for (auto& slot : State().slots) {
        const uint64_t handle = slot.handle.load(std::memory_order_acquire);
        if (handle != 0) out[count++] = handle;
    }
    // Slot order says nothing about the archives. Sorted handles run from the lowest priority to
    // the highest, and by open sequence within one priority. No references are taken, so a listed
    // archive may be closed before the caller uses it.
    std::sort(out, out + count);
    return count;
} catch (...) {
    System_ZFile::SetErrorFromException("ZFileGetOpenArchives");
    return 0;
}

bool ZFileGetArchiveName(char* out, ZFileArchiveHandle handle) try {
    // The guard only holds a reference; passing false leaves the record's critical section alone,
    // so the call does not wait for other work on the archive.
    System_ZFile::ArchiveLock guard(handle, false);
    if (!guard.Get() || !out) return false;
    // The caller's buffer must hold 260 bytes, as no size is passed in.
    Velmora::String::Format(out, 260, "%s", guard.Get()->name);
    return true;
} catch (...) {
    System_ZFile::SetErrorFromException("ZFileGetArchiveName");
    return false;
}

bool ZFileGetArchiveDisplayName(char* out, ZFileArchiveHandle handle) try {
    System_ZFile::ArchiveLock guard(handle, false);
    if (!guard.Get() || !out) return false;
    const ArchiveRecord* record = guard.Get();
    if (record->folderPrefix.empty()) {
        Velmora::String::Format(out, 260, "%s", record->name);
    } else if (record->name[0] == '\0') {
        // OpenFolderArchive sets a prefix but no name, so such an archive shows its folder path
        // alone.
        Velmora::String::Format(out, 260, "%s", record->folderPrefix.c_str());
    } else {
        Velmora::String::Format(out, 260, "%s#%s", record->name, record->folderPrefix.c_str());
    }
    return true;
} catch (...) {
    System_ZFile::SetErrorFromException("ZFileGetArchiveDisplayName");
    return false;
}
