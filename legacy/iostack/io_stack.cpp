// The shared layer stacks and the stream openers. A stack is built once per layer mask and kept
// in an append-only list that readers walk without a lock; every stream opened with that mask
// runs its operations through it.
#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>

#include "foundation/memory.h"
#include "foundation/module_registry.h"
#include "foundation/sync.h"
#include "legacy/archive/archive_record.h"
#include "legacy/iostack/io_layers.h"
#include "legacy/iostack/io_stream.h"

namespace System_Tarvex {

namespace {

bool TerminalFails(IOLayer*, IORequest*) { return false; }
bool TerminalSpan(IOLayer*, IORequest*) { return true; }

// Every stack starts from a copy of it: nothing below, every operation refused but the physical
// span, which is the whole request.
const IOLayer kTerminal = {
    {nullptr, nullptr},
    0,
    {TerminalFails, TerminalFails, TerminalFails, TerminalFails, TerminalFails, TerminalFails, TerminalFails,
     TerminalFails, TerminalFails, TerminalFails, TerminalSpan},
};

IOLayer* NewRecord() {
    return new IOLayer();  // stack building has no failure result
}

// Moves every implementation of a slot the new top lacks one record up, so that the
// implementations sit in the topmost records in push order and each one finds the next lower one
// in the same slot of the record below it.
void CompactSlot(IOLayer* top, uint32_t slot) {
    // When the new top has its own implementation, the records below are already compact from the
    // earlier pushes and need no change.
    if (top->slots[slot]) return;
    const size_t offset = offsetof(IOLayer, slots) + slot * sizeof(IOOperation);
    for (IOLayer* record = top; record; record = record->Next()) {
        // The record above has already taken this implementation, so it is cleared and refilled
        // from further down. For a top without flush above direct and terminal, the slots go from
        // (none, D, T) to (D, T, none). An implementation can therefore sit in another record than
        // the one its layer was pushed in.
        if (record != top) record->slots[slot] = nullptr;
        Velmora::Layer::FillLayerCallbackFromChain(&record->head, offset);
    }
}

// Puts a layer on top without changing the address of the top record: the old top moves into a new
// record below, and the descriptor is copied over it. Callers can keep the same pointer through
// all pushes.
void PushLayer(IOLayer* top, const IOLayer* descriptor) {
    IOLayer* copy = NewRecord();
    *copy = *top;
    *top = *descriptor;
    // Identity and link are set after the descriptor was copied in, because that copy overwrites
    // both with the table's nulls.
    top->head.identity = descriptor;
    top->head.next = &copy->head;
    // The top's mask collects the bits of all layers below it.
    top->mask |= copy->mask;
    for (uint32_t slot = 0; slot < kIOSlotCount; ++slot) CompactSlot(top, slot);
}

// Once a node is in the list, only its next link changes, and nodes stay until ShutdownManager.
// That is why readers can walk the list, and streams can keep the top pointer, without a lock or a
// count.
struct StackNode {
    uint32_t mask;
    IOLayer* top;
    std::atomic<StackNode*> next;
};

struct Manager {
    std::atomic<StackNode*> head{nullptr};
    std::atomic<size_t> count{0};
    // Taken only to append a node; lookups go without it.
    CRITICAL_SECTION lock;
};

Manager* g_manager = nullptr;
Velmora::Thread::OnceFlag g_managerOnce = {};

// Frees all stacks, so no stream may run an operation afterwards, as each one holds a pointer into
// them. Opening a stream after this is not possible either, since the once flag does not create a
// second manager.
void ShutdownManager() {
    Manager* manager = g_manager;
    if (!manager) return;
    StackNode* node = manager->head.load(std::memory_order_acquire);
    while (node) {
        StackNode* next = node->next.load(std::memory_order_relaxed);
        FreeLayerStack(node->top);
        delete node;
        node = next;
    }
    DeleteCriticalSection(&manager->lock);
    delete manager;
    g_manager = nullptr;
}

// Registered while the program's statics are built; the stacks themselves are made on first use.
// The layer records come from the foundation's allocator, so the manager outlives none of it.
Velmora::Using::StaticModule g_module("System_Tarvex::IOStackManager", ShutdownManager, {"Velmora::Memory"});

void CreateManager(void*) {
    Manager* manager = new Manager();
    InitializeCriticalSection(&manager->lock);
    // The pointer is set last, when the lock is ready for use.
    g_manager = manager;
}

Manager* TheManager() {
    Velmora::Thread::CallOnce(&g_managerOnce, CreateManager, nullptr);
    return g_manager;
}

// The acquire loads pair with the release store in GetStack, so a node that is found is seen with
// its mask and complete stack.
StackNode* Find(Manager* manager, uint32_t mask) {
    for (StackNode* node = manager->head.load(std::memory_order_acquire); node;
         node = node->next.load(std::memory_order_acquire)) {
        if (node->mask == mask) return node;
    }
    return nullptr;
}

}  // namespace

// Pushes from the bottom up, so the layer pushed last sees a request first. The order matters:
// baseoffset lies under the layers that count in stream positions, and locking goes on last to
// cover all the others.
IOLayer* BuildLayerStack(uint32_t mask) {
    IOLayer* top = NewRecord();
    *top = kTerminal;
    // Only one source layer is used, and LAYER_TARVEX_READ wins over memory and memory over
    // direct. If that bit is set but its layer is null, no other source is tried, and the terminal
    // refuses the open.
    if (mask & LAYER_TARVEX_READ) {
        if (const IOLayer* read = TarvexReadLayer()) PushLayer(top, read);
    } else if (mask & LAYER_MEMORY) {
        PushLayer(top, &kMemoryLayer);
    } else if (mask & LAYER_DIRECT) {
        PushLayer(top, &kDirectLayer);
    }
    if (!(mask & LAYER_NO_BASEOFFSET)) PushLayer(top, &kBaseOffsetLayer);
    if ((mask & LAYER_DELTA) && DeltaLayer()) PushLayer(top, DeltaLayer());
    if ((mask & LAYER_CHECKSUM) && ChecksumLayer()) PushLayer(top, ChecksumLayer());
    if (mask & LAYER_UNBUFFERED) PushLayer(top, &kUnbufferedLayer);
    if (mask & LAYER_BLOCKMAP) {
        PushLayer(top, &kBlockmapLayer);
        // IOAlignUnit sits directly on blockmap because its writes have the form BlockmapWrite
        // accepts: they start on a unit boundary, and only the last unit is short.
        if (mask & LAYER_ALIGN_UNIT) PushLayer(top, &kAlignUnitLayer);
    }
    if ((mask & LAYER_METADATA) && MetadataLayer()) PushLayer(top, MetadataLayer());
    if ((mask & LAYER_MD5VERIFY) && Md5VerifyLayer()) PushLayer(top, Md5VerifyLayer());
    if (mask & LAYER_LOCKING) PushLayer(top, &kLockingLayer);
    return top;
}

void FreeLayerStack(IOLayer* top) {
    while (top) {
        IOLayer* next = top->Next();
        delete top;
        top = next;
    }
}

// Most calls end at the first lookup without the lock. The returned stack is shared by all streams
// with this mask, so it must not be changed or freed by the caller.
IOLayer* IOStackManager::GetStack(uint32_t mask) {
    Manager* manager = TheManager();
    if (StackNode* node = Find(manager, mask)) return node->top;
    // Built before the lock is taken, which keeps the locked part short. Two threads may build the
    // same stack at once; the second to get the lock finds the first one's node and frees its own.
    StackNode* fresh = new StackNode{mask, BuildLayerStack(mask), {nullptr}};
    EnterCriticalSection(&manager->lock);
    if (Find(manager, mask)) {
        FreeLayerStack(fresh->top);
        delete fresh;
    } else {
        std::atomic<StackNode*>* link = &manager->head;
        while (StackNode* node = link->load(std::memory_order_acquire)) link = &node->next;
        // The release store makes the finished node visible to readers. Appending at the tail
        // leaves the links that readers are following intact.
        link->store(fresh, std::memory_order_release);
        manager->count.fetch_add(1, std::memory_order_relaxed);
    }
    LeaveCriticalSection(&manager->lock);
    return Find(manager, mask)->top;
}

size_t IOStackManager::StackCount() { return TheManager()->count.load(std::memory_order_relaxed); }

// ---- openers ----

bool OpenStream(uint32_t mask, IORequest* request, IOStreamRef* out, System_ZFile::ArchiveRecord* archive) {
    // Cleared first, so that a failed open leaves the caller with no stream instead of the former
    // one.
    out->Reset();
    void* memory = Velmora::Memory::AllocateEx(sizeof(IOStream), Velmora::Memory::FLAG_ZERO, "IOStream", __FILE__,
                                               __LINE__);
    if (!memory) return false;
    IOStream* stream = new (memory) IOStream();
    // This first reference is the one handed over to `out` at the end.
    stream->referenceCount.store(1, std::memory_order_relaxed);
    stream->patchChainComplete = 1;
    stream->archive = archive;
    // The entry is filled before the open runs, so the layers find it there; DirectOpen then
    // replaces its sizes with those on disk.
    if (request->blockEntry) stream->entry = *request->blockEntry;
    stream->top = IOStackManager::GetStack(mask);
    request->operation = IO_OPEN;
    request->stream = stream;
    // No close follows a failed open. Each layer that fails after the ones below it opened has
    // closed them through UndoOpen, so only the stream's memory is left to free.
    if (!CallDown(stream->top, request)) {
        stream->~IOStream();
        Velmora::Memory::Free(stream);
        return false;
    }
    *out = IOStreamRef::Adopt(stream);
    return true;
}

bool OpenDiskFile(const char* path, uint32_t flags, const char* alternativePath, IOStreamRef* out) {
    uint32_t mask = LAYER_DIRECT;
    if (flags & IO_OPEN_LOCKING) mask |= LAYER_LOCKING;
    if (flags & IO_OPEN_UNBUFFERED) mask |= LAYER_UNBUFFERED | LAYER_ALIGN_UNIT;
    // The flags add up: unbuffered together with blockmap gives direct, baseoffset, unbuffered,
    // blockmap and IOAlignUnit, from the bottom up.
    if (flags & IO_OPEN_BLOCKMAP) mask |= LAYER_BLOCKMAP | LAYER_ALIGN_UNIT;
    uint32_t mode = Velmora::File::MODE_READ | Velmora::File::MODE_SHARE_READ;
    if (flags & IO_OPEN_SHARE_WRITE) mode |= Velmora::File::MODE_SHARE_WRITE;
    // Without the write flag, the file must already exist.
    mode |= (flags & IO_OPEN_WRITE) ? (Velmora::File::MODE_WRITE | Velmora::File::MODE_APPEND)
                                    : Velmora::File::MODE_OPEN_EXISTING;
    if (flags & IO_OPEN_UNBUFFERED) mode |= Velmora::File::MODE_UNBUFFERED;
    IORequest request;
    std::memset(&request, 0, sizeof request);
    request.name = path;
    // DirectOpen prefers this path when it is not null, so `path` then serves only layers that
    // read the name field.
    request.alternativeName = alternativePath;
    request.openFlags = mode;
    return OpenStream(mask, &request, out);
}

// Opens an empty file for reading and writing. Of the flags, only locking and
// IO_OPEN_CREATE_EXISTING have an effect here; without the latter the mode also asks for a new
// file.
bool CreateDiskFile(const char* path, uint32_t flags, IOStreamRef* out) {
    uint32_t mask = LAYER_DIRECT;
    if (flags & IO_OPEN_LOCKING) mask |= LAYER_LOCKING;
    uint32_t mode = Velmora::File::MODE_READ | Velmora::File::MODE_WRITE | Velmora::File::MODE_SHARE_READ |
                    Velmora::File::MODE_TRUNCATE;
    if (!(flags & IO_OPEN_CREATE_EXISTING)) mode |= Velmora::File::MODE_CREATE_NEW;
    IORequest request;
    std::memset(&request, 0, sizeof request);
    request.name = path;
    request.openFlags = mode;
    return OpenStream(mask, &request, out);
}

// ---- operations ----

namespace {

bool Run(const IOStreamRef& stream, uint32_t op, IORequest* request) {
    request->operation = op;
    request->stream = stream.Get();
    return CallDown(stream->top, request);
}

// Clearing the whole request matters because layers read fields an operation may not set, such as
// the offset and count.
IORequest Blank() {
    IORequest request;
    std::memset(&request, 0, sizeof request);
    return request;
}

}  // namespace

bool StreamRead(const IOStreamRef& stream, void* buffer, uint64_t offset, uint32_t count, uint32_t* outCount) {
    if (!stream) return false;
    IORequest request = Blank();
    request.buffer = buffer;
    request.offset = offset;
    request.count = count;
    // A short read near the end of the file is still a success, so a caller that needs every byte
    // must pass outCount and compare. On failure outCount is not written.
    if (!Run(stream, IO_READ, &request)) return false;
    if (outCount) *outCount = request.count;
    return true;
}

bool StreamWrite(const IOStreamRef& stream, const void* buffer, uint64_t offset, uint32_t count) {
    if (!stream) return false;
    IORequest request = Blank();
    request.buffer = const_cast<void*>(buffer);
    request.offset = offset;
    request.count = count;
    return Run(stream, IO_WRITE, &request);
}

bool StreamFlush(const IOStreamRef& stream) {
    // With no stream there is nothing to flush, and that counts as success; StreamSetSize does the
    // same, while reads, writes and seeks fail.
    if (!stream) return true;
    IORequest request = Blank();
    return Run(stream, IO_FLUSH, &request);
}

bool StreamSetSize(const IOStreamRef& stream, uint64_t size) {
    if (!stream) return true;
    IORequest request = Blank();
    request.offset = size;
    return Run(stream, IO_SET_SIZE, &request);
}

// ~0 stands for no stream, a refused request and a size the disk layer does not know, so it must
// be tested before any arithmetic.
uint64_t StreamGetSize(const IOStreamRef& stream) {
    if (!stream) return ~uint64_t(0);
    IORequest request = Blank();
    return Run(stream, IO_GET_SIZE, &request) ? request.offset : ~uint64_t(0);
}

bool StreamSeek(const IOStreamRef& stream, uint64_t position) {
    if (!stream) return false;
    IORequest request = Blank();
    request.offset = position;
    return Run(stream, IO_SEEK, &request);
}

bool StreamReopen(const IOStreamRef& stream) {
    if (!stream) return false;
    IORequest request = Blank();
    return Run(stream, IO_REOPEN, &request);
}

// Succeeds only when the stack has a layer that implements release, such as IOAlignUnit; otherwise
// the terminal refuses it.
bool StreamReleaseBuffers(const IOStreamRef& stream) {
    if (!stream) return false;
    IORequest request = Blank();
    return Run(stream, IO_RELEASE_BUFFERS, &request);
}

bool StreamGetPhysicalSpan(const IOStreamRef& stream, uint64_t* offset, uint32_t* count, bool streaming) {
    if (!stream || !offset || !count) return false;
    IORequest request = Blank();
    request.offset = *offset;
    request.count = *count;
    request.openFlags = streaming ? 1 : 0;
    // The caller's offset and count change only on success. If no layer maps the span, the
    // terminal accepts the request as it is and both keep their values.
    if (!Run(stream, IO_GET_PHYSICAL_SPAN, &request)) return false;
    *offset = request.offset;
    *count = request.count;
    return true;
}

Velmora::File::StreamRecord* StreamOsFile(const IOStreamRef& stream) { return stream ? stream->file : nullptr; }
uint64_t StreamCurrentPosition(const IOStreamRef& stream) { return stream ? stream->position : ~uint64_t(0); }
uint64_t StreamStoredSize(const IOStreamRef& stream) { return stream ? stream->entry.storedSize : ~uint64_t(0); }
uint64_t StreamFilePosition(const IOStreamRef& stream) { return stream ? stream->entry.position : 0; }
// Gives an empty string rather than null when there is no stream or no name. The pointer belongs
// to the stream and ends with its close.
const char* StreamName(const IOStreamRef& stream) { return stream && stream->name ? stream->name : ""; }

Velmora::File::StreamRecord* StreamContainerOsFile(const IOStreamRef& stream) {
    // The container is itself a stream, so its file is found in the same way and can be null when
    // that stream has no disk file.
    return stream && stream->archive ? StreamOsFile(stream->archive->container) : nullptr;
}

uint64_t StreamArchiveHandle(const IOStreamRef& stream) {
    return stream && stream->archive ? stream->archive->handle : 0;
}

uint64_t StreamOwnerHandle(const IOStreamRef& stream) {
    if (!stream) return 0;
    // The handle the stream was opened through comes first, then the archive's own. Zero means
    // that there is neither.
    return stream->openedThroughHandle ? stream->openedThroughHandle : StreamArchiveHandle(stream);
}

}  // namespace System_Tarvex
