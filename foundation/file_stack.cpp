// The file-system stack, its dispatch and bootstrap, and the public file operations.
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/file.h"
#include "foundation/layer_chain.h"
#include "foundation/module_registry.h"
#include "foundation/path.h"
#include "foundation/string.h"
#include "foundation/sync.h"

namespace Velmora::File {
namespace {

// Declared ahead because BootstrapTable stores its address, while the body needs BootstrapNode,
// which in turn needs the finished table.
bool BootstrapOperation(const StackRef& self, Request& request);
// Refuses without touching the error record, so a request that falls to the bottom leaves the last
// recorded error as it was.
bool TerminalRefuse(const StackRef&, Request&) { return false; }
// Lets a shutdown request succeed even when the layers above leave that slot empty.
bool TerminalShutdown(const StackRef&, Request&) { return true; }

// All slots lead to one function, so whichever operation is called first starts the build of the
// real stack.
struct BootstrapTable {
    FileSystemOps ops;
    BootstrapTable() {
        for (Operation& slot : ops.slots) slot = BootstrapOperation;
    }
};
struct TerminalTable {
    FileSystemOps ops;
    TerminalTable() {
        for (Operation& slot : ops.slots) slot = TerminalRefuse;
        // Set after the loop, which would otherwise overwrite it. The index is the code divided by
        // 4, as in DispatchRequest.
        ops.slots[OP_SHUTDOWN / 4] = TerminalShutdown;
    }
};

const FileSystemOps& Bootstrap() {
    static const BootstrapTable table;
    return table.ops;
}

// The bootstrap node lives for the whole process: a thread that read the global stack just before
// the first dispatch replaced it may still take a reference to it.
StackNode& BootstrapNode() {
    // The count starts at 2^30, so paired takes and releases do not bring it to zero and
    // ReleaseStackNode does not pass this node, which came from new, to free. BootstrapOperation
    // compares against this one address to see that no real stack exists yet.
    static StackNode* node = [] {
        StackNode* made = new StackNode;
        made->table = &Bootstrap();
        std::memcpy(made->slots, Bootstrap().slots, sizeof made->slots);
        made->refCount.store(1u << 30);
        return made;
    }();
    return *node;
}

// Built once: two threads making their first file call at once both wait for one stack.
Thread::OnceFlag g_buildOnce;

// Nodes are created with a count of zero; the Assign calls at the end give each its first
// reference. The global stack then owns win32, and win32 owns terminal through next.
void BuildDefaultStack(void*) {
    StackNode* terminal = CreateStackNode(GetTerminalTable());
    StackNode* win32 = CreateStackNode(GetWin32Table());
    if (!terminal || !win32) {
        if (terminal) ReleaseStackNode(terminal);
        if (win32) ReleaseStackNode(win32);
        return;
    }
    win32->next.Assign(terminal);
    // Published last, with terminal already linked, so a thread that picks up win32 finds the
    // whole chain below it.
    GetGlobalStack().Assign(win32);
}

// Passes the very request that triggered the build on to the new stack, so the first caller gets
// the real answer.
bool BootstrapOperation(const StackRef& self, Request& request) {
    (void)self;
    Thread::CallOnce(&g_buildOnce, BuildDefaultStack, nullptr);
    StackRef current;
    GetCurrentStack(current);
    // Without the comparison with the bootstrap node, a failed build would dispatch straight back
    // into this function and recurse without end.
    if (current.Get() == nullptr || current.Get() == &BootstrapNode()) return false;  // no memory for a stack
    return DispatchRequest(current, request);
}

// Acquire pairs with the release half of the exchanges below: whoever reads a node pointer also
// sees the slots and next written before it was stored.
StackNode* LoadNode(StackNode* const* where) { return __atomic_load_n(where, __ATOMIC_ACQUIRE); }

}  // namespace

// ---- StackRef ----

StackRef::StackRef(StackNode* node) : node_(nullptr) { Assign(node); }
StackRef::StackRef(const StackRef& other) : node_(nullptr) { Assign(other.Get()); }
StackRef& StackRef::operator=(const StackRef& other) {
    Assign(other.Get());
    return *this;
}
StackRef::~StackRef() { Assign(nullptr); }

// The new node is counted before it is stored, and the old one is released last. PopLayer depends
// on this order: the node it installs may be kept alive only by the node being replaced, and
// releasing that one first could free both.
void StackRef::Assign(StackNode* node) {
    StackNode* held = LoadNode(&node_);
    if (node == held) return;
    if (node) node->refCount.fetch_add(1);
    StackNode* old = __atomic_exchange_n(&node_, node, __ATOMIC_ACQ_REL);
    if (old) ReleaseStackNode(old);
}

// Takes its reference before the exchange, since the node may be used by others as soon as it is
// stored. If another thread filled the slot first, the reference is given back and that thread's
// node stays.
bool StackRef::AssignIfEmpty(StackNode* node) {
    if (!node) return false;
    node->refCount.fetch_add(1);
    StackNode* expected = nullptr;
    if (__atomic_compare_exchange_n(&node_, &expected, node, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) return true;
    ReleaseStackNode(node);
    return false;
}

StackNode* StackRef::Get() const { return LoadNode(&node_); }

// ---- the stack ----

StackRef& GetGlobalStack() {
    static StackRef* global = new StackRef(&BootstrapNode());  // used by exit-time code too
    if (global->Get() == nullptr) global->AssignIfEmpty(&BootstrapNode());  // after the module's shutdown
    return *global;
}

// The caller gets its own reference, so its view of the stack stays the same when a layer is
// pushed or popped later.
void GetCurrentStack(StackRef& out) { out.Assign(GetGlobalStack().Get()); }

// Finds the streaming layer by its table address and returns the node under it: streaming over
// win32 over terminal gives win32. With no streaming layer, or nothing below it, the result is the
// whole current stack.
void GetStackBelowStreaming(StackRef& out) {
    StackRef current;
    GetCurrentStack(current);
    const void* streaming = Streaming::StreamingLayerIdentity();
    for (StackNode* node = current.Get(); node; node = node->next.Get()) {
        if (static_cast<const void*>(node->table) == streaming) {
            if (node->next.Get()) {
                out.Assign(node->next.Get());
                return;
            }
            break;
        }
    }
    out.Assign(current.Get());
}

// Returns a node with a count of zero, which the caller must hand to a StackRef to own it.
// Requests run from the copied slots; the table pointer is kept as the layer's identity, which
// GetStackBelowStreaming compares. A null table or failed allocation gives null.
StackNode* CreateStackNode(const FileSystemOps* table) {
    if (!table) return nullptr;
    void* memory = std::malloc(sizeof(StackNode));  // no exception can leave the file API
    if (!memory) return nullptr;
    StackNode* node = new (memory) StackNode;
    std::memcpy(node->slots, table->slots, sizeof node->slots);
    node->table = table;
    node->refCount.store(0);
    return node;
}

// Returns the references left. At zero the destructor drops next, which may free the node below in
// the same way, and so on until a node that someone else still holds. Explicit destructor and free
// match the malloc and placement new of CreateStackNode.
uint32_t ReleaseStackNode(StackNode* node) {
    if (!node) return 0;
    const uint32_t left = node->refCount.fetch_sub(1) - 1;
    if (left == 0) {
        node->~StackNode();  // its next reference goes with it
        std::free(node);
    }
    return left;
}

// Walks down from the top and runs the first filled slot. That layer's answer is final: a false
// from it is not retried lower down. Codes are multiples of 4, so 12 selects slot 3 and 13 is
// refused before any lookup.
bool DispatchRequest(const StackRef& stack, Request& request) {
    if (request.op % 4 != 0 || request.op / 4 >= kSlotCount) return false;
    const StackRef held(stack);  // a node taken off meanwhile lives until this returns
    for (StackNode* node = held.Get(); node; node = node->next.Get()) {
        if (Operation slot = node->slots[request.op / 4]) {
            // The handler receives the node that answered, not the top of the stack, so it can
            // reach the layers below through next.
            const StackRef self(node);
            return slot(self, request);
        }
    }
    return false;
}

// The old top is linked under the new node before the node is published, so the lower layers stay
// reachable throughout. On failure the stack is unchanged.
bool PushLayer(const FileSystemOps* table) {
    StackNode* node = CreateStackNode(table);
    if (!node) return false;
    StackRef& global = GetGlobalStack();
    node->next.Assign(global.Get());
    global.Assign(node);
    return true;
}

// The bottom node is left in place, since it has no next to install. The local reference keeps the
// removed node alive while its next is read.
void PopLayer() {
    StackRef& global = GetGlobalStack();
    StackRef top(global.Get());
    if (top.Get() && top.Get()->next.Get()) global.Assign(top.Get()->next.Get());
}

const FileSystemOps* GetTerminalTable() {
    static const TerminalTable table;
    return &table.ops;
}

// info starts at the request's own store. A layer may point it elsewhere, and GetFileInfoPtr
// detects that by comparing addresses.
Request::Request(uint32_t operation) : op(operation), info(&infoStore) {}

// Stands in for a missing description, so callers of GetFileInfoPtr need no null test; the
// all-ones value marks it as unknown.
const FileInfo kUnknownFileInfo = {nullptr, ~uint64_t(0), 0, 0, 0, 0, 0, 0, 0};

// ---- public operations ----

namespace {

bool OnCurrent(Request& request) {
    StackRef current;
    GetCurrentStack(current);
    return DispatchRequest(current, request);
}

}  // namespace

// Both tests are needed: a failed query and a volume without sparse support give the same false.
bool SupportsSparseFiles(const char* path) {
    Request request(OP_GET_VOLUME_INFO);
    request.path = path;
    return OnCurrent(request) && request.supportsSparse != 0;
}

// The Win32 layer frees the record, so the pointer is dead afterwards. It accepts a null stream as
// already closed.
bool Close(StreamRecord* stream) {
    Request request(OP_CLOSE);
    request.stream = stream;
    return OnCurrent(request);
}

// The buffer must hold MAX_PATH bytes, since no size is passed in. It is emptied first, so a
// refused request leaves an empty string.
bool GetCurrentDirectory(char* buffer) {
    if (buffer) buffer[0] = '\0';
    Request request(OP_GET_WORKING_DIRECTORY);
    request.textBuffer = buffer;
    request.textSize = MAX_PATH;
    return OnCurrent(request);
}

// layerFlag travels in the mode field, which the Win32 enumeration does not read; it matters only
// to a layer above that looks at it.
bool EnumerateDirectory(const char* path, void* context, EnumerateCallback callback, uint32_t layerFlag) {
    Request request(OP_ENUMERATE_DIRECTORY);
    request.path = path;
    request.enumContext = context;
    request.enumCallback = callback;
    request.mode = layerFlag;
    return OnCurrent(request);
}

// A failed request and a missing path both come back as KIND_NOTHING.
uint32_t GetPathTypeOnStack(const StackRef& stack, const char* path) {
    if (!path) return KIND_NOTHING;
    Request request(OP_GET_PATH_KIND);
    request.path = path;
    if (!DispatchRequest(stack, request)) return KIND_NOTHING;
    return request.info->kind;
}

uint32_t GetPathType(const char* path) {
    if (!path) return KIND_NOTHING;
    StackRef current;
    GetCurrentStack(current);
    return GetPathTypeOnStack(current, path);
}

bool Flush(StreamRecord* stream) {
    Request request(OP_FLUSH);
    request.stream = stream;
    return OnCurrent(request);
}

bool GetFileInfo(const char* path, FileInfo* out) {
    Request request(OP_GET_FILE_INFO);
    request.path = path;
    request.infoMarker = ~0u;
    if (!OnCurrent(request)) return false;
    if (out) *out = *request.info;
    return true;
}

// The copy's path pointer comes from the Win32 layer and points into the stream record, so it must
// not be used after Close.
bool GetOpenFileInfo(StreamRecord* stream, FileInfo* out) {
    Request request(OP_GET_FILE_INFO);
    request.stream = stream;
    if (!OnCurrent(request)) return false;
    if (out) *out = *request.info;
    return true;
}

// The result points into the open stream's record: it lasts until Close, and a later query may
// change its values. infoStore dies with the request, so its address is replaced by the constant.
const FileInfo* GetFileInfoPtr(StreamRecord* stream) {
    Request request(OP_GET_FILE_INFO);
    request.stream = stream;
    request.infoMarker = ~0u;
    if (!OnCurrent(request) || request.info == &request.infoStore) return &kUnknownFileInfo;
    return request.info;
}

// Zero means either a full volume or a failed query; the error record tells them apart.
uint64_t GetFreeSpace(const char* path) {
    Request request(OP_GET_FREE_SPACE);
    request.path = path;
    if (!OnCurrent(request)) return 0;
    return static_cast<uint64_t>(request.offset);
}

uint32_t GetRootLength(const char* path) {
    Request request(OP_GET_ROOT_LENGTH);
    request.path = path;
    if (!OnCurrent(request)) return 0;
    return static_cast<uint32_t>(request.offset);
}

bool IsAbsolutePath(const char* path) {
    Request request(OP_IS_ABSOLUTE_PATH);
    request.path = path;
    return OnCurrent(request);
}

bool GetFullPath(const char* path, char* buffer) {
    Request request(OP_GET_FULL_PATH);
    request.path = path;
    request.textBuffer = buffer;
    request.textSize = MAX_PATH;
    return OnCurrent(request);
}

bool CreateDirectory(const char* path, bool secure) {
    Request request(OP_CREATE_DIRECTORY);
    request.path = path;
    request.recursive = 1;
    request.secure = secure ? 1 : 0;
    return OnCurrent(request);
}

bool Move(const char* source, const char* destination) {
    Request request(OP_MOVE);
    request.path = source;
    request.secondPath = destination;
    return OnCurrent(request);
}

bool OpenOnStack(const StackRef& stack, const char* path, StreamRecord** out, uint32_t mode) {
    Request request(OP_OPEN);
    request.path = path;
    request.mode = mode;
    if (!DispatchRequest(stack, request)) return false;
    if (out) *out = request.stream;
    return true;
}

bool Open(const char* path, StreamRecord** out, uint32_t mode) {
    StackRef current;
    GetCurrentStack(current);
    return OpenOnStack(current, path, out, mode);
}

// All or nothing: asking for 100 bytes and getting 60 returns false, though the buffer has been
// filled that far and the file pointer has moved.
bool Read(StreamRecord* stream, void* buffer, uint32_t count) {
    if (count == 0) return true;
    Request request(OP_READ);
    request.stream = stream;
    request.buffer = buffer;
    request.count = count;
    return OnCurrent(request) && request.count == count;
}

// count goes in as the size wanted and comes back as the size read. A short read still succeeds:
// 100 wanted with 40 left gives true and 40. Failure sets it to 0; a null count asks for nothing.
bool ReadAtEx(StreamRecord* stream, int64_t offset, void* buffer, uint32_t* count) {
    Request request(OP_READ_AT);
    request.stream = stream;
    request.offset = offset;
    request.buffer = buffer;
    request.count = count ? *count : 0;
    const bool ok = OnCurrent(request);
    if (count) *count = ok ? request.count : 0;
    return ok;
}

bool ReadAt(StreamRecord* stream, int64_t offset, void* buffer, uint32_t count) {
    uint32_t done = count;
    return ReadAtEx(stream, offset, buffer, &done) && done == count;
}

bool RemoveDirectory(const char* path) {
    Request request(OP_REMOVE_DIRECTORY);
    request.path = path;
    request.recursive = 1;
    return OnCurrent(request);
}

bool SetSize(StreamRecord* stream, int64_t size) {
    Request request(OP_SET_END_OF_FILE);
    request.stream = stream;
    request.offset = size;
    request.origin = 0;
    return OnCurrent(request);
}

// The attributes are replaced as a set, not merged, so hidden and system are cleared along with
// read-only.
bool MakeWritable(const char* path) {
    Request request(OP_SET_FILE_INFO);
    request.path = path;
    request.info->attributes = ATTRIBUTE_PLAIN_FILE;
    request.setMask = SET_ATTRIBUTES;
    return OnCurrent(request);
}

bool SetModificationTime(StreamRecord* stream, Time::Timestamp time) {
    Request request(OP_SET_FILE_INFO);
    request.stream = stream;
    request.info->modified = time;
    request.setMask = SET_MODIFIED;
    return OnCurrent(request);
}

bool Seek(StreamRecord* stream, int64_t offset, uint32_t origin) {
    Request request(OP_SET_POSITION);
    request.stream = stream;
    request.offset = offset;
    request.origin = origin;
    return OnCurrent(request);
}

bool SetSparse(StreamRecord* stream, bool zeroAll) {
    Request request(OP_SET_SPARSE);
    request.stream = stream;
    request.zeroAll = zeroAll ? 1 : 0;
    return OnCurrent(request);
}

bool Delete(const char* path) {
    Request request(OP_DELETE);
    request.path = path;
    return OnCurrent(request);
}

// The request has one non-const buffer field for reads and writes; the Win32 write path only reads
// from it.
bool Write(StreamRecord* stream, const void* buffer, uint32_t count) {
    Request request(OP_WRITE);
    request.stream = stream;
    request.buffer = const_cast<void*>(buffer);
    request.count = count;
    request.offset = -1;
    return OnCurrent(request);
}

// count is stored on failure too, so a caller can see how much WriteFile put out before it failed.
bool WriteAtEx(StreamRecord* stream, int64_t offset, const void* buffer, uint32_t* count) {
    Request request(OP_WRITE_AT);
    request.stream = stream;
    request.offset = offset;
    request.buffer = const_cast<void*>(buffer);
    request.count = count ? *count : 0;
    const bool ok = OnCurrent(request);
    if (count) *count = request.count;
    return ok;
}

bool WriteAt(StreamRecord* stream, int64_t offset, const void* buffer, uint32_t count) {
    uint32_t done = count;
    return WriteAtEx(stream, offset, buffer, &done);
}

// For "C:\a\b\c.txt" it makes "C:\a" and "C:\a\b" but not the file. The kind is asked below the
// streaming layer, while the creation goes through the full stack. A bare file name has no
// directory part and needs nothing.
bool EnsureParentDirectory(const char* path) {
    char directory[MAX_PATH];
    Path::Split(path, directory, sizeof directory, nullptr, 0);
    if (directory[0] == '\0') return true;
    StackRef below;
    GetStackBelowStreaming(below);
    if (GetPathTypeOnStack(below, directory) == KIND_DIRECTORY) return true;
    if (CreateDirectory(directory, false)) return true;
    return GetPathTypeOnStack(below, directory) != KIND_NOTHING;
}

// The layers get the request while the stack is still whole; only then is the global reference
// dropped.
void ShutdownModule() {
    Request request(OP_SHUTDOWN);
    OnCurrent(request);
    GetGlobalStack().Assign(nullptr);
    // Forgotten: a later file call starts again from the bootstrap node.
    __atomic_store_n(&g_buildOnce.counter, 0u, __ATOMIC_RELEASE);
    __atomic_store_n(&g_buildOnce.done, 0, __ATOMIC_RELEASE);
}

namespace {
Using::StaticModule g_fileModule("Velmora::File", ShutdownModule,
                                 {"Velmora::Memory", "Velmora::ThreadLocalStorage", "Velmora::Inode"});
}  // namespace

}  // namespace Velmora::File
