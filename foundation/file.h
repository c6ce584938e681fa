// Velmora::File: the base runtime's file module ("Velmora::File"). Every file operation goes
// through a stack of file-system layers: a call fills a Request and the topmost layer whose slot
// for the operation is set handles it. The stack is built on first use: the Win32 layer over a
// terminal layer that refuses everything.
//
// Every operation returns a bool (or 0, or the "unknown" FileInfo) and leaves the reason of a
// failure in the calling thread's ErrorRecord: a code (table below), the OS error of the failing
// call and a chain of at most 16 messages. A success does not clear the record.
//
// Error codes: 2 Copy could not open its source; 4 open or reopen failed; 5 read failed; 6 write
// failed; 7 a read reached the end of the file (the read itself succeeds) or a step of the fast
// preallocation failed; 8 bad argument, invalid handle, a path too long for its buffer (OS error
// ERROR_FILENAME_EXCED_RANGE) or an OS call failed; 9 not supported, the positional fallback
// could not seek, or preallocation failed; 11 the disk is full.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "foundation/time.h"

namespace Velmora::Debug {

// One message of a thread's error chain, newest first.
struct ErrorInfo {
    ErrorInfo* older;
    int32_t depth;     // how many errors came before this one in the chain's history
    char* fullText;    // "[depth] err=code text=message\n" followed by the older node's full text
    char* message;
    uint32_t code;
    uint32_t category;  // 1: the Win32 file layer
};

}  // namespace Velmora::Debug

namespace Velmora::File {

// ---- operation codes: slot index times four ----
enum : uint32_t {
    OP_GET_VOLUME_INFO = 0,
    OP_SET_WORKING_DIRECTORY = 4,
    OP_CLOSE = 8,
    OP_UNSUPPORTED = 12,
    OP_GET_WORKING_DIRECTORY = 16,
    OP_ENUMERATE_DIRECTORY = 20,
    OP_GET_PATH_KIND = 24,
    OP_FLUSH = 28,
    OP_GET_FILE_INFO = 32,
    OP_GET_FREE_SPACE = 36,
    OP_GET_POSITION = 40,
    OP_GET_ROOT_LENGTH = 44,
    OP_IS_ABSOLUTE_PATH = 48,
    OP_IS_READ_ONLY = 52,
    OP_GET_FULL_PATH = 56,
    OP_CREATE_DIRECTORY = 60,
    OP_MOVE = 64,
    OP_COPY = 68,
    OP_OPEN = 72,
    OP_READ = 76,
    OP_READ_AT = 80,
    OP_REMOVE_DIRECTORY = 84,
    OP_REOPEN = 88,
    OP_SET_END_OF_FILE = 92,
    OP_SET_FILE_INFO = 96,
    OP_SET_POSITION = 100,
    OP_SET_SPARSE = 104,
    OP_ZERO_RANGE = 108,
    OP_DELETE = 112,
    OP_WRITE = 116,
    OP_WRITE_AT = 120,
    OP_SHUTDOWN = 124,
};
constexpr uint32_t kSlotCount = 32;

// ---- OpenMode bits ----
enum : uint32_t {
    MODE_READ = 0x0001,
    MODE_WRITE = 0x0002,
    MODE_SHARE_READ = 0x0004,
    MODE_SHARE_WRITE = 0x0008,  // also: the open file's description is read again on every query
    MODE_UNBUFFERED = 0x0040,   // write-through
    MODE_TEMPORARY = 0x0080,
    MODE_CREATE = 0x0100,       // create or truncate (unless MODE_CREATE_NEW)
    MODE_APPEND = 0x0200,       // the position starts at the end of the file
    MODE_TRUNCATE = 0x0400,     // create or truncate (unless MODE_CREATE_NEW)
    MODE_CREATE_NEW = 0x0800,   // fail when the file exists
    MODE_OPEN_EXISTING = 0x1000,
    MODE_PREALLOCATE_FAST = 0x2000,
    MODE_PREALLOCATE_ZEROS = 0x4000,
};

// ---- FileInfo attributes and kinds ----
enum : uint32_t {
    ATTRIBUTE_READ_ONLY = 0x01,
    ATTRIBUTE_HIDDEN = 0x02,
    ATTRIBUTE_SYSTEM = 0x04,
    ATTRIBUTE_ARCHIVE = 0x08,
    ATTRIBUTE_TEMPORARY = 0x10,
    ATTRIBUTE_PLAIN_FILE = 0x20,
    ATTRIBUTE_DIRECTORY = 0x40,
};
enum : uint32_t { KIND_NOTHING = 0, KIND_FILE = 1, KIND_DIRECTORY = 2 };
// SetFileInfo's mask bits.
enum : uint32_t { SET_ATTRIBUTES = 0x04, SET_MODIFIED = 0x10 };

struct FileInfo {
    const char* path;  // the open file's path; null for a query by path
    uint64_t size;
    uint64_t allocatedSize;
    uint32_t attributes;
    Time::Timestamp created;
    Time::Timestamp modified;
    Time::Timestamp accessed;
    uint32_t kind;
    uint8_t plainFile;
};

// Stands in when an open file cannot be described: every field 0 but the size, all ones.
extern const FileInfo kUnknownFileInfo;

// An open file. Made zero-filled through the allocator by the Win32 layer's Open, freed by Close.
struct StreamRecord {
    HANDLE handle;  // INVALID_HANDLE_VALUE when invalid
    uint32_t mode;
    uint8_t descriptionValid;
    FileInfo info;  // info.path points at path below
    // Owned by the layers above (null from the Win32 layer). When set and its second word is not
    // zero, refreshing the description leaves the size alone.
    const uintptr_t* attachment;
    char path[1];  // the path, stored inline: the record is allocated with room for all of it
};

// One entry of EnumerateDirectory, as its callback gets it. "." and ".." are never passed.
struct DirectoryEntry {
    const char* directory;  // exactly as the caller passed it
    const char* name;
    void* context;
    uint8_t isDirectory;
    uint32_t attributes;  // ATTRIBUTE_* as the listing gave them; 0 where a walk does not carry them
};
typedef bool (*EnumerateCallback)(const DirectoryEntry& entry);

struct Request;
class StackRef;
typedef bool (*Operation)(const StackRef& self, Request& request);

// A layer: 32 operation slots, each null or a handler.
struct FileSystemOps {
    Operation slots[kSlotCount];
};

struct Request {
    explicit Request(uint32_t operation);
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    uint32_t op;
    const char* path = nullptr;
    const char* secondPath = nullptr;  // destination of Move and Copy
    StreamRecord* stream = nullptr;     // input of the stream operations, output of Open
    FileInfo* info;                     // where GetFileInfo's result is; &infoStore unless a layer moves it
    FileInfo infoStore{};
    uint32_t setMask = 0;
    uint32_t infoMarker = 0;  // set to all ones by GetFileInfo and GetFileInfoPtr
    uint32_t mode = 0;        // OpenMode; EnumerateDirectory: the caller's layer flag
    void* buffer = nullptr;
    uint32_t count = 0;       // in: bytes to transfer; out: bytes transferred
    int64_t offset = 0;       // offset, new end or position; Write: all ones; out of positions
    int64_t length = 0;       // ZeroRange
    uint32_t origin = 0;      // 0 start, 1 current, else end
    char* textBuffer = nullptr;
    uint32_t textSize = 0;
    uint8_t recursive = 0;
    void* enumContext = nullptr;
    EnumerateCallback enumCallback = nullptr;
    uint8_t overwrite = 0;
    uint8_t secure = 0;
    uint8_t zeroAll = 0;
    uint8_t supportsSparse = 0;
};

// ---- the stack ----

struct StackNode;

// One counted reference to a stack node. Copying adds a reference; the last release of a node
// releases the node below it and frees it.
class StackRef {
public:
    StackRef() = default;
    explicit StackRef(StackNode* node);
    StackRef(const StackRef& other);
    StackRef& operator=(const StackRef& other);
    ~StackRef();

    // Adds a reference to node, then releases the one held; the node already held: nothing.
    void Assign(StackNode* node);
    // Takes node only when nothing is held (one of several racing callers wins); true when it did.
    bool AssignIfEmpty(StackNode* node);
    StackNode* Get() const;

private:
    StackNode* node_ = nullptr;
};

struct StackNode {
    StackRef next;  // the layer below
    Operation slots[kSlotCount];
    const FileSystemOps* table;  // identity: the table the node was made from
    std::atomic<uint32_t> refCount;
};

// The process-wide stack (made on first use, holding the bootstrap node until the first dispatch).
StackRef& GetGlobalStack();
// A counted copy of the global stack's top.
void GetCurrentStack(StackRef& out);
// The current stack, or the node below the streaming layer when that layer is on it.
void GetStackBelowStreaming(StackRef& out);
// A node of the table: slots copied, no node below, reference count 0. Null when memory is out.
StackNode* CreateStackNode(const FileSystemOps* table);
// Drops one reference; frees the node at 0 and returns what remains.
uint32_t ReleaseStackNode(StackNode* node);
// The first node from the top whose slot for request.op is set handles it; false (error record
// untouched) when none does.
bool DispatchRequest(const StackRef& stack, Request& request);
// Puts a layer of `table` on top of the global stack / takes the top layer off (start-up and
// shut-down only: no other thread may dispatch meanwhile).
bool PushLayer(const FileSystemOps* table);
void PopLayer();

// The Win32 layer's table, and the terminal layer's (everything false but Shutdown).
const FileSystemOps* GetWin32Table();
const FileSystemOps* GetTerminalTable();

// ---- public operations (on the current stack unless a StackRef is given) ----

bool SupportsSparseFiles(const char* path);
bool Close(StreamRecord* stream);
// buffer: 260 bytes; emptied first.
bool GetCurrentDirectory(char* buffer);
bool EnumerateDirectory(const char* path, void* context, EnumerateCallback callback, uint32_t layerFlag);
// KIND_NOTHING, KIND_FILE or KIND_DIRECTORY; 0 for a null path (no dispatch) or a failed query.
uint32_t GetPathType(const char* path);
uint32_t GetPathTypeOnStack(const StackRef& stack, const char* path);
bool Flush(StreamRecord* stream);
bool GetFileInfo(const char* path, FileInfo* out);
bool GetOpenFileInfo(StreamRecord* stream, FileInfo* out);
// The stream's own description, or kUnknownFileInfo when it cannot be read.
const FileInfo* GetFileInfoPtr(StreamRecord* stream);
// Free bytes for the caller; 0 on failure.
uint64_t GetFreeSpace(const char* path);
// Length of the root prefix ("C:" 2, "C:/x" 3, "//server/share/" up to its slash); 0 otherwise.
uint32_t GetRootLength(const char* path);
bool IsAbsolutePath(const char* path);
// buffer: 260 bytes; forward slashes. False when the full path does not fit (nothing cut).
bool GetFullPath(const char* path, char* buffer);
// Always recursive. secure: new folders get the shared-folder security descriptor (see
// SetSecureDirectorySddl).
bool CreateDirectory(const char* path, bool secure);
bool Move(const char* source, const char* destination);
// The out stream is written only on success.
bool Open(const char* path, StreamRecord** out, uint32_t mode);
bool OpenOnStack(const StackRef& stack, const char* path, StreamRecord** out, uint32_t mode);
// True only when exactly count bytes were read (0 bytes: true at once).
bool Read(StreamRecord* stream, void* buffer, uint32_t count);
// *count in: wanted; out: read (0 on failure). At the end of the file: true, 0, code 7.
bool ReadAtEx(StreamRecord* stream, int64_t offset, void* buffer, uint32_t* count);
// True only when every byte was read.
bool ReadAt(StreamRecord* stream, int64_t offset, void* buffer, uint32_t count);
// Removes the folder and everything in it.
bool RemoveDirectory(const char* path);
bool SetSize(StreamRecord* stream, int64_t size);
// Leaves the path a plain file with no other attribute (read-only, hidden, system, archive
// cleared).
bool MakeWritable(const char* path);
bool SetModificationTime(StreamRecord* stream, Time::Timestamp time);
bool Seek(StreamRecord* stream, int64_t offset, uint32_t origin);
bool SetSparse(StreamRecord* stream, bool zeroAll);
bool Delete(const char* path);
bool Write(StreamRecord* stream, const void* buffer, uint32_t count);
bool WriteAtEx(StreamRecord* stream, int64_t offset, const void* buffer, uint32_t* count);
bool WriteAt(StreamRecord* stream, int64_t offset, const void* buffer, uint32_t count);

// True when the path's folder exists or could be made (a bare name: true, no disk access).
bool EnsureParentDirectory(const char* path);

// ---- the error record ----

struct ErrorRecord {
    uint32_t code;
    uint32_t osError;
    Debug::ErrorInfo* chain;  // newest first; null before the first error
};

// The calling thread's record, made on first use (null only when no memory is left).
ErrorRecord* GetErrorRecord();
// Adds a message (null counts as empty) to the calling thread's chain; the caller sets the code
// and OS error first.
void SetError(uint32_t code, const char* message, uint32_t category);

// The SDDL text of the shared folders CreateDirectory makes with `secure`: by default
// "D:(A;OICI;GA;;;BU)(A;OICI;GA;;;BA)(A;OICI;GA;;;CO)" (full control, inherited, for every local
// user), which the platform maps to mode 0777. A deployment may narrow it; the text is copied.
void SetSecureDirectorySddl(const char* sddl);
const char* GetSecureDirectorySddl();

// The module's shutdown: dispatches Shutdown (the Win32 layer reports files left open), then
// releases the global stack. A later file call builds a new one.
void ShutdownModule();

}  // namespace Velmora::File
