// FileStack_Streaming: the streaming layer of the file-system stack, its open-file table, the
// streaming open and shutdown.
#include "legacy/streaming/file_stack_streaming.h"

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "foundation/format.h"
#include "foundation/inode_registry.h"
#include "foundation/layer_chain.h"
#include "foundation/memory.h"
#include "foundation/path.h"
#include "foundation/relative_name.h"
#include "foundation/string.h"
#include "legacy/archive/archive_error.h"
#include "legacy/streaming/http_source.h"
#include "legacy/streaming/locality.h"
#include "legacy/streaming/manifest.h"
#include "legacy/streaming/partial_file.h"
#include "legacy/streaming/storage_unit.h"

namespace Velmora::Streaming {

namespace {

using File::FileInfo;
using File::Request;
using File::StackNode;
using File::StackRef;
using File::StreamRecord;

// StreamingShutdown tears down the host, the storage and the manifest only while this is set, and
// clears it before it removes the layer, because that removal calls StreamingShutdown again.
std::atomic<uint8_t> g_streamingEnabled{0};
// Off at the start, so OpWriteAt refuses streamed records until SetStreamedWritesAllowed turns it
// on.
std::atomic<uint8_t> g_streamedWritesAllowed{0};
// Has an effect only while streamed writes are allowed: OpWriteAt then marks the range present and
// stores no bytes.
std::atomic<uint8_t> g_streamedWritesRecordOnly{0};
std::atomic<StreamingHost*> g_host{nullptr};

// ---- the manifest, as this layer reads it ----

const Manifests::FileItem* FindPresentFile(uint32_t fileId) {
    // Id 0 stands for no file and is not looked up.
    return fileId ? FindFile(fileId) : nullptr;
}

// The path is turned into its inode number, which is the manifest's file id; a null path finds
// nothing.
const Manifests::FileItem* FindPresentFile(const char* path) {
    return path ? FindPresentFile(Inode::GetInodeNumber(path)) : nullptr;
}

// ---- streamed records ----

// The open-file table: file id to the one record every open of that id shares. Made on first
// use, deleted by the layer's shutdown; the guard itself lives for the whole process.
std::mutex& TableGuard() {
    static std::mutex* guard = new std::mutex;
    return *guard;
}
// Guarded by TableGuard. It is null before the first streamed open and again after OpShutdown, so
// code other than OpOpen has to test it before use.
std::map<uint32_t, StreamRecord*>* g_openFiles = nullptr;

// The caller must hold TableGuard, as both the creation and the returned map are unprotected.
std::map<uint32_t, StreamRecord*>& OpenFiles() {
    if (!g_openFiles) g_openFiles = new std::map<uint32_t, StreamRecord*>;
    return *g_openFiles;
}

// The offset of the streaming part: behind the path and its terminator, rounded up to the part's
// alignment. With an alignment of 8, an end at 45 gives (45 + 7) / 8 * 8 = 48, and an end at 48
// stays 48.
size_t PartOffset(size_t pathLength) {
    const size_t end = offsetof(StreamRecord, path) + pathLength + 1;
    return (end + alignof(StreamingPart) - 1) / alignof(StreamingPart) * alignof(StreamingPart);
}

// A null attachment marks a record without a streaming part; OpRead, OpReadAt and OpWriteAt send
// such a record to the layers below.
StreamingPart* PartOf(const StreamRecord* record) {
    return record ? reinterpret_cast<StreamingPart*>(const_cast<uintptr_t*>(record->attachment)) : nullptr;
}

// A zero-filled record with room for the path and the streaming part behind it; null when memory
// is out.
StreamRecord* NewStreamedRecord(const char* path) {
    const size_t length = std::strlen(path);
    const size_t at = PartOffset(length);
    // Record, path and part share one block, so a single Memory::Free releases them together.
    void* memory = Memory::AllocateEx(at + sizeof(StreamingPart), Memory::FLAG_ZERO, "FileStack_Streaming::Open",
                                      __FILE__, __LINE__);
    if (!memory) return nullptr;
    StreamRecord* record = static_cast<StreamRecord*>(memory);
    // The zero fill would leave a null handle; this value says plainly that the record has no
    // system handle of its own.
    record->handle = INVALID_HANDLE_VALUE;
    std::memcpy(record->path, path, length + 1);
    // Constructed in place because the part holds a unit reference. Memory::Free runs no
    // destructor, so FreeStreamedRecord has to call it.
    StreamingPart* part = new (static_cast<char*>(memory) + at) StreamingPart();
    record->attachment = reinterpret_cast<const uintptr_t*>(part);
    return record;
}

// Gives back the record's unit and frees it.
void FreeStreamedRecord(StreamRecord* record) {
    if (!record) return;
    // Must come before the free: the part lies inside the same block, and its destructor drops the
    // unit reference.
    if (StreamingPart* part = PartOf(record)) part->~StreamingPart();
    Memory::Free(record);
}

static_assert(offsetof(StreamingPart, unit) == 0, "the unit reference leads the streaming part");
static_assert(sizeof(Storage::StorageUnitRef) == 2 * sizeof(uintptr_t), "the unit is the part's second word");

// ---- the streaming open ----

bool StreamingOpen(const Manifests::FileItem& entry, const StackRef& below, Request& request, uint32_t fileId,
                   Storage::StorageUnit* unit, StreamRecord* record) {
    // The unit may still have a store from an earlier open. It is used again only if path, size
    // and stamp match; a changed manifest entry gets a newly opened store and new sources.
    Storage::PartialFileBase* store = unit->GetBackingStore();
    if (!store || !store->Matches(request.path, entry.size, entry.stamp)) {
        Storage::PartialFileBase* opened =
            (request.mode & kSplitPartialFileMode)
                ? static_cast<Storage::PartialFileBase*>(
                      Storage::SplitPartialFile::Open(below, request.path, entry.size, entry.stamp))
                : static_cast<Storage::PartialFileBase*>(
                      Storage::PartialFile::Open(below, request.path, entry.size, entry.stamp));
        if (!opened) {
            // Old codes are wiped first so that none left over from the attempt is taken for part
            // of the error set next.
            if (File::ErrorRecord* error = File::GetErrorRecord()) {
                error->code = 0;
                error->osError = 0;
            }
            File::SetError(0, "FileStack_Streaming::StreamingOpen - Unable to open the storage file",
                           kStreamingOpenErrorCategory);
            // The unit and the record are still unchanged here, and OpOpen frees the record.
            return false;
        }
        unit->SetSize(entry.size);
        unit->SetBackingStore(opened);
        // With nothrow, running out of memory hands the unit a null source instead of leaving this
        // function halfway by an exception. The same holds for the HTTP source.
        unit->SetCacheSource(new (std::nothrow) Storage::CacheSource());
        unit->SetHttpSource(new (std::nothrow) Storage::HttpSource(fileId, entry.size));
    }
    StreamingPart* part = PartOf(record);
    // The record's part takes a reference of its own, which lasts until FreeStreamedRecord; the
    // one in OpOpen ends with that call.
    part->unit.Assign(fileId, true);
    part->fileId = fileId;
    // Starts at 0 because OpOpen adds 1 for the first open just as for later ones.
    part->openCount = 0;
    // Keeps the description as it was before the manifest's values replace it.
    part->savedInfo = record->info;
    FileInfo& info = record->info;
    info = FileInfo{};
    info.size = entry.size;
    info.allocatedSize = 0;
    // Points at the record's own copy of the path, since the request's string belongs to the
    // caller and may be gone after the open.
    info.path = record->path;
    info.attributes = File::ATTRIBUTE_PLAIN_FILE;
    info.kind = File::KIND_FILE;
    info.plainFile = 1;
    record->mode = request.mode;
    record->descriptionValid = 1;
    return true;
}

bool Down(const StackRef& self, Request& request) {
    StackNode* node = self.Get();
    return node && File::DispatchRequest(node->next, request);
}

// ---- the layer's operations ----

bool OpOpen(const StackRef& self, Request& request) try {
    // A null path becomes id 0, which finds no entry and goes down the stack.
    const uint32_t fileId = request.path ? Inode::GetInodeNumber(request.path) : 0;
    const Manifests::FileItem* entry = FindPresentFile(fileId);
    if (!entry) return Down(self, request);
    // A file whose unit the host has not made is not streamed.
    Storage::StorageUnitRef unit(fileId, false);
    if (!unit) return Down(self, request);
    // Held from the lookup to the insertion, so two threads opening the same id cannot both make a
    // record.
    std::lock_guard<std::mutex> lock(TableGuard());
    auto& table = OpenFiles();
    StreamRecord* record = nullptr;
    if (auto it = table.find(fileId); it != table.end()) {
        // A later open shares the first one's record, including its mode; the mode of this request
        // is not looked at.
        record = it->second;
    } else {
        record = NewStreamedRecord(request.path);
        if (!record) return false;
        // The partial file is opened through the layer below. Starting at this layer again could
        // come back to OpOpen while the non-recursive guard is held.
        if (!StreamingOpen(*entry, self.Get()->next, request, fileId, unit.Get(), record)) {
            // The record is not in the table yet, so nobody else can hold it and it is freed
            // directly.
            FreeStreamedRecord(record);
            return false;
        }
        table.emplace(fileId, record);
    }
    ++PartOf(record)->openCount;
    request.stream = record;
    return true;
} catch (...) {
    // Exceptions from containers, strings or storage end here as an error record and a false
    // result, so they do not cross the dispatch. The other operations end in the same way.
    System_ZFile::SetErrorFromException("OpOpen", Velmora::Streaming::kStreamingOpenErrorCategory);
    return false;
}

bool OpClose(const StackRef& self, Request& request) try {
    StreamRecord* record = request.stream;
    StreamingPart* part = PartOf(record);
    if (!part) return Down(self, request);
    // Flushed before the guard is taken, so that the mutex is not held while another operation
    // runs.
    File::Flush(record);
    std::lock_guard<std::mutex> lock(TableGuard());
    // Closing a shared record only counts down: after two opens, the first close goes from 2 to 1
    // and keeps the record, the second reaches 0 and frees it. A part without a unit skips the
    // count and goes straight to the removal.
    if (part->unit && --part->openCount > 0) return true;
    if (g_openFiles) {
        auto it = g_openFiles->find(part->fileId);
        // Erased only if the id still leads to this very record. The erasure comes before the
        // free, so the table does not keep a dangling pointer.
        if (it != g_openFiles->end() && it->second == record) g_openFiles->erase(it);
    }
    FreeStreamedRecord(record);
    return true;
} catch (...) {
    System_ZFile::SetErrorFromException("OpClose", Velmora::Streaming::kStreamingOpenErrorCategory);
    return false;
}

bool OpRead(const StackRef& self, Request& request) try {
    StreamingPart* part = PartOf(request.stream);
    // Passing it down would not help, as the record's handle is INVALID_HANDLE_VALUE.
    if (part && part->unit) return false;  // streamed records are read by position only
    return Down(self, request);
} catch (...) {
    System_ZFile::SetErrorFromException("OpRead", Velmora::Streaming::kStreamingOpenErrorCategory);
    return false;
}

bool OpReadAt(const StackRef& self, Request& request) try {
    StreamingPart* part = PartOf(request.stream);
    if (!part) return Down(self, request);
    // A separate reference keeps the unit alive for the length of the fetch, whatever happens to
    // the record's own.
    Storage::StorageUnitRef unit(part->fileId, true);
    if (!unit) return Down(self, request);
    // Cast to uint64_t, a negative offset would become a huge position.
    if (request.offset < 0) return false;
    // Goes in as the number of bytes wanted and comes back as the number delivered; request.count
    // takes it over only on success.
    uint64_t amount = request.count;
    const bool ok = unit->FetchData(uint64_t(request.offset), &amount, request.buffer);
    if (ok) request.count = uint32_t(amount);
    return ok;
} catch (...) {
    System_ZFile::SetErrorFromException("OpReadAt", Velmora::Streaming::kStreamingOpenErrorCategory);
    return false;
}

bool OpWriteAt(const StackRef& self, Request& request) try {
    StreamingPart* part = PartOf(request.stream);
    if (!part) return Down(self, request);
    // The store takes the length as int32_t, so a count above 0x7fffffff would turn negative, and
    // a negative offset would turn into a huge one.
    if (!g_streamedWritesAllowed.load() || request.offset < 0 || request.count > 0x7fffffffu) return false;
    Storage::StorageUnit* unit = part->unit.Get();
    Storage::PartialFileBase* store = unit ? unit->GetBackingStore() : nullptr;
    if (!store) return false;
    // Record-only mode reports success without looking at request.buffer.
    if (g_streamedWritesRecordOnly.load()) {
        store->MarkRangePresent(uint64_t(request.offset), int32_t(request.count));
        return true;
    }
    return store->Write(request.buffer, uint64_t(request.offset), int32_t(request.count));
} catch (...) {
    System_ZFile::SetErrorFromException("OpWriteAt", Velmora::Streaming::kStreamingOpenErrorCategory);
    return false;
}

bool OpDelete(const StackRef& self, Request& request) try {
    if (IsStreamedPath(request.path)) return true;  // the manifest's file stays
    return Down(self, request);
} catch (...) {
    System_ZFile::SetErrorFromException("OpDelete", Velmora::Streaming::kStreamingOpenErrorCategory);
    return false;
}

bool OpGetPathKind(const StackRef& self, Request& request) try {
    // No path is a valid question with the answer "nothing", not a failure.
    if (!request.path) {
        request.info->kind = File::KIND_NOTHING;
        return true;
    }
    if (const Manifests::FileItem* entry = FindPresentFile(request.path)) {
        // The manifest has no separate folder mark: an entry of size 0 counts as a directory, here
        // and in OpGetFileInfo.
        request.info->kind = entry->size == 0 ? File::KIND_DIRECTORY : File::KIND_FILE;
        return true;
    }
    return Down(self, request);
} catch (...) {
    System_ZFile::SetErrorFromException("OpGetPathKind", Velmora::Streaming::kStreamingOpenErrorCategory);
    return false;
}

bool OpGetFileInfo(const StackRef& self, Request& request) try {
    // There are two forms of the request: by open stream, answered from the record, and by path,
    // answered from the manifest and the layers below.
    if (request.stream) {
        StreamingPart* part = PartOf(request.stream);
        if (!part) return Down(self, request);
        // The record's own description (it lives as long as the record does).
        if (const Manifests::FileItem* entry = FindPresentFile(part->fileId)) request.stream->info.size = entry->size;
        // Replaces the caller's info pointer, whereas the path form below fills the struct it
        // points to. The pointer is good until the last close frees the record.
        request.info = &request.stream->info;
        return true;
    }
    const Manifests::FileItem* entry = FindPresentFile(request.path);
    if (!entry) return Down(self, request);
    // The answer is completed from the manifest before the layers below are asked, so it stands
    // even if they do not know the file; their result is ignored for that reason.
    FileInfo info{};
    info.size = entry->size;
    info.allocatedSize = 0;
    info.path = request.path;
    info.plainFile = 1;
    info.kind = entry->size > 0 ? File::KIND_FILE : File::KIND_DIRECTORY;
    info.attributes = File::ATTRIBUTE_PLAIN_FILE;
    *request.info = info;
    // A local copy fills in what it knows; the size stays the manifest's (the copy on disk is
    // the partial file, longer by its bitfield and trailer).
    Down(self, request);
    // Size and kind are put back because a layer below may have overwritten them with those of the
    // partial file.
    request.info->size = info.size;
    request.info->kind = info.kind;
    // A layer below may also have cleared the path.
    if (!request.info->path) request.info->path = request.path;
    return true;
} catch (...) {
    System_ZFile::SetErrorFromException("OpGetFileInfo", Velmora::Streaming::kStreamingOpenErrorCategory);
    return false;
}

bool OpFlush(const StackRef&, Request& request) try {
    if (StreamingPart* part = PartOf(request.stream)) Storage::StorageUnitRef unit(part->fileId, true);
    return true;
} catch (...) {
    System_ZFile::SetErrorFromException("OpFlush", Velmora::Streaming::kStreamingOpenErrorCategory);
    return false;
}

// ---- EnumerateDirectory ----

// A listed name: whether it is a folder, and its attributes as the layer below gave them.
struct Listed {
    uint8_t isDirectory;
    uint32_t attributes;
};
struct Collected {
    std::map<std::string, Listed> names;  // plain byte order; a later equal name replaces the earlier
};

bool CollectName(const File::DirectoryEntry& entry) {
    Collected* collected = static_cast<Collected*>(entry.context);
    // The name is copied into the map's key, so the entry's text need not outlive this call.
    // Returning true in each case lets the listing below run to its end.
    if (entry.name) collected->names[entry.name] = Listed{entry.isDirectory, entry.attributes};
    return true;
}

// The requested folder as a full path with '\' separators and a trailing separator.
std::string FullFolder(const StackRef& below, const char* path) {
    char full[MAX_PATH] = {};
    Request request(File::OP_GET_FULL_PATH);
    request.path = path;
    request.textBuffer = full;
    request.textSize = MAX_PATH;
    // If the layers below cannot resolve the path, it is used as given.
    std::string folder = File::DispatchRequest(below, request) ? full : path;
    for (char& c : folder) {
        if (c == '/') c = '\\';
    }
    if (folder.empty() || folder.back() != '\\') folder += '\\';
    return folder;
}

// Gives manifest paths the separators that FullFolder uses, so the two can be compared character
// by character; null becomes empty.
std::string Backslashed(const char* text) {
    std::string out = text ? text : "";
    for (char& c : out) {
        if (c == '/') c = '\\';
    }
    return out;
}

bool OpEnumerateDirectory(const StackRef& self, Request& request) try {
    Collected collected;
    void* const context = request.enumContext;
    const File::EnumerateCallback callback = request.enumCallback;
    // The caller's callback is swapped for CollectName while the layers below list their names, so
    // those can be merged with the manifest's before the caller sees one. Both fields are put back
    // right afterwards, because the request belongs to the caller.
    request.enumContext = &collected;
    request.enumCallback = CollectName;
    Down(self, request);  // a folder only the manifest knows is listed all the same
    request.enumContext = context;
    request.enumCallback = callback;

    const std::string folder = FullFolder(self.Get()->next, request.path ? request.path : "");
    // A set, since many files below the same subfolder would otherwise name it repeatedly.
    std::set<std::string> subfolders;
    for (const auto& [id, item] : GetStreamingManifest().files) {
        // Entries of size 0 stand for directories and are not listed as files.
        if (!item.present || item.size == 0) continue;
        const std::string local = Backslashed(item.LocalPath().c_str());
        char dir[MAX_PATH] = {}, name[MAX_PATH] = {};
        Path::Split(local.c_str(), dir, sizeof dir, name, sizeof name);
        // A manifest name is listed only when it names a file of this folder as Windows resolves it.
        if (name[0] && String::EqualNI(dir, folder.c_str(), folder.size()) && std::strlen(dir) == folder.size() &&
            Velmora::RelativeName::IsSafeComponent(name)) {
            // emplace leaves an existing entry alone, so a name also found below keeps the
            // attributes it has on disk.
            collected.names.emplace(name, Listed{0, File::ATTRIBUTE_PLAIN_FILE});
        }
        if (local.size() > folder.size() && String::EqualNI(local.c_str(), folder.c_str(), folder.size())) {
            // The search starts behind the folder's own separator. A hit right there would mean an
            // empty component and is skipped.
            const size_t separator = local.find('\\', folder.size());
            if (separator != std::string::npos && separator > folder.size()) {
                const std::string sub = local.substr(folder.size(), separator - folder.size());
                if (Velmora::RelativeName::IsSafeComponent(sub)) subfolders.insert(sub);
            }
        }
    }
    // Added last and again with emplace, so a name already collected wins over the subfolder.
    for (const std::string& sub : subfolders) collected.names.emplace(sub, Listed{1, File::ATTRIBUTE_DIRECTORY});

    if (!callback) return true;
    // The caller gets each name once, in the map's byte order.
    for (const auto& [name, listed] : collected.names) {
        File::DirectoryEntry entry{};
        // The directory is handed over as the caller wrote it, not in the resolved form used for
        // comparing.
        entry.directory = request.path;
        entry.name = name.c_str();
        entry.context = context;
        entry.isDirectory = listed.isDirectory;
        entry.attributes = listed.attributes;
        // A callback that returns false stops the listing, and the operation then returns false
        // too.
        if (!callback(entry)) return false;
    }
    return true;
} catch (...) {
    System_ZFile::SetErrorFromException("OpEnumerateDirectory", Velmora::Streaming::kStreamingOpenErrorCategory);
    return false;
}

bool OpShutdown(const StackRef& self, Request& request) try {
    // Frees the open records and has let go of TableGuard when it returns, so the guard can be
    // taken again below.
    StreamingShutdown();
    {
        std::lock_guard<std::mutex> lock(TableGuard());
        delete g_openFiles;
        g_openFiles = nullptr;
    }
    // Reached after the block has released the guard, so the layers below shut down without it.
    return Down(self, request);
} catch (...) {
    System_ZFile::SetErrorFromException("OpShutdown", Velmora::Streaming::kStreamingOpenErrorCategory);
    return false;
}

struct StreamingTable {
    File::FileSystemOps ops{};
    StreamingTable() {
        // The slot index is the operation code divided by 4: a code of 8 would fill slot 2.
        ops.slots[File::OP_CLOSE / 4] = OpClose;
        ops.slots[File::OP_ENUMERATE_DIRECTORY / 4] = OpEnumerateDirectory;
        ops.slots[File::OP_GET_PATH_KIND / 4] = OpGetPathKind;
        ops.slots[File::OP_FLUSH / 4] = OpFlush;
        ops.slots[File::OP_GET_FILE_INFO / 4] = OpGetFileInfo;
        ops.slots[File::OP_OPEN / 4] = OpOpen;
        ops.slots[File::OP_READ / 4] = OpRead;
        ops.slots[File::OP_READ_AT / 4] = OpReadAt;
        ops.slots[File::OP_DELETE / 4] = OpDelete;
        ops.slots[File::OP_WRITE_AT / 4] = OpWriteAt;
        ops.slots[File::OP_SHUTDOWN / 4] = OpShutdown;
        // Every other slot stays empty: the dispatch hands those requests to the layers below.
    }
};

// A node of the layer, carrying the layer's identity.
StackNode* NewStreamingNode() {
    StackNode* node = File::CreateStackNode(GetStreamingLayerTable());
    // RemoveStreamingLayer recognises the layer by this pointer, so a node without it would not be
    // removed.
    if (node) node->table = static_cast<const File::FileSystemOps*>(StreamingLayerIdentity());
    return node;
}

}  // namespace

bool StreamingEnabled() { return g_streamingEnabled.load() != 0; }
void SetStreamingEnabled(bool enabled) { g_streamingEnabled.store(enabled ? 1 : 0); }
void SetStreamedWritesAllowed(bool allowed) { g_streamedWritesAllowed.store(allowed ? 1 : 0); }
void SetStreamedWritesRecordOnly(bool recordOnly) { g_streamedWritesRecordOnly.store(recordOnly ? 1 : 0); }
// The host is not owned: StreamingShutdown stops it but does not delete it.
void SetStreamingHost(StreamingHost* host) { g_host.store(host); }

const File::FileSystemOps* GetStreamingLayerTable() {
    // Built on the first call and kept to the end of the process, so stack nodes may hold on to
    // the pointer.
    static const StreamingTable table;
    return &table.ops;
}

bool PushStreamingLayer() try {
    StackNode* node = NewStreamingNode();
    if (!node) return false;
    // The first file call builds the default stack; the layer goes on top of it.
    File::GetPathType("");
    StackRef& global = File::GetGlobalStack();
    // The node must refer to the old top before the global reference moves, or the layers below
    // would lose the reference that keeps them in the stack.
    node->next.Assign(global.Get());
    global.Assign(node);
    return true;
} catch (...) {
    System_ZFile::SetErrorFromException("PushStreamingLayer", Velmora::Streaming::kStreamingOpenErrorCategory);
    return false;
}

void RemoveStreamingLayer() try {
    StackRef& global = File::GetGlobalStack();
    // Keeps the top node alive while the global reference moves to the node behind it.
    StackRef top(global.Get());
    // The layer is removed only from the top; with another layer above it, the stack stays as it
    // is.
    if (!top.Get() || top.Get()->table != StreamingLayerIdentity()) return;
    global.Assign(top.Get()->next.Get());
    // A fresh node with nothing linked behind it receives the shutdown, so this layer cleans up
    // while the layers that remain in the stack are not shut down.
    StackRef alone(NewStreamingNode());
    if (!alone.Get()) return;
    Request request(File::OP_SHUTDOWN);
    File::DispatchRequest(alone, request);
} catch (...) {
    System_ZFile::SetErrorFromException("RemoveStreamingLayer", Velmora::Streaming::kStreamingOpenErrorCategory);
    return;
}

void StreamingShutdown() try {
    if (StreamingEnabled()) {
        // The host stops first, before the storage and the manifest are torn down. The exchange
        // takes the pointer out, so a second shutdown does not stop it again.
        if (StreamingHost* host = g_host.exchange(nullptr)) host->Stop();
        // Has to be cleared before RemoveStreamingLayer: its shutdown request comes back here
        // through OpShutdown and must skip this block.
        SetStreamingEnabled(false);
        Storage::StorageShutdown();
        DeleteStreamingManifest();
        RemoveStreamingLayer();
        Inode::Clear();
    }
    // Taken only now, since the nested OpShutdown locks the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(TableGuard());
    if (!g_openFiles) return;
    // Records are freed whatever their openCount, so streams of this layer must not be used after
    // the shutdown.
    for (auto& [id, record] : *g_openFiles) FreeStreamedRecord(record);
    g_openFiles->clear();
} catch (...) {
    System_ZFile::SetErrorFromException("StreamingShutdown", Velmora::Streaming::kStreamingOpenErrorCategory);
    return;
}

// False for a null record and for one without a streaming part.
bool RecordHasUnit(const StreamRecord* record) try {
    const StreamingPart* part = PartOf(record);
    return part && part->unit;
} catch (...) {
    System_ZFile::SetErrorFromException("RecordHasUnit", Velmora::Streaming::kStreamingOpenErrorCategory);
    return false;
}

// The result is false both for a record without a unit and for a range not yet local; hasUnit
// tells the two apart.
bool RecordRangeLocal(const StreamRecord* record, uint64_t offset, uint64_t length, bool* hasUnit) try {
    const StreamingPart* part = PartOf(record);
    *hasUnit = part && part->unit;
    return *hasUnit && Storage::IsRangeLocal(part->unit.Get(), offset, length);
} catch (...) {
    System_ZFile::SetErrorFromException("RecordRangeLocal", Velmora::Streaming::kStreamingOpenErrorCategory);
    return false;
}

bool RecordInvalidateRange(const StreamRecord* record, uint64_t offset, uint64_t length) try {
    const StreamingPart* part = PartOf(record);
    // A missing record, unit or store ends as null here, and the call returns false.
    Storage::PartialFileBase* store = part && part->unit ? part->unit->GetBackingStore() : nullptr;
    return store && store->InvalidateRange(offset, length);
} catch (...) {
    System_ZFile::SetErrorFromException("RecordInvalidateRange", Velmora::Streaming::kStreamingOpenErrorCategory);
    return false;
}

bool ManifestHasPresentFile(const char* path) { return FindPresentFile(path) != nullptr; }

// Counts records, not opens: a file opened twice counts once.
size_t OpenStreamedRecordCount() {
    std::lock_guard<std::mutex> lock(TableGuard());
    return g_openFiles ? g_openFiles->size() : 0;
}

}  // namespace Velmora::Streaming
