// The per-file stream of the archive I/O stack and the layer interface: every file the archive
// library touches is an IOStream whose operations run through a stack of layers chosen by a
// layer mask. All per-file state lives in the stream, never in a layer.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/file.h"
#include "foundation/layer_chain.h"
#include "legacy/archive/block_entry.h"

namespace System_ZFile {
struct ArchiveRecord;
}
namespace Velmora::Tarvex {
class TvxErrorHandler;
}

namespace System_Tarvex {

struct IOLayer;
struct IORequest;
struct IOStream;
class IOHandler;

// A layer operation: the record it was found in and the request; true on success.
typedef bool (*IOOperation)(IOLayer* layer, IORequest* request);

// Operation values: the byte position of the slot in a layer record (8 + 4 x slot).
enum : uint32_t {
    IO_OPEN = 8,
    IO_CLOSE = 12,
    IO_READ = 16,
    IO_WRITE = 20,
    IO_FLUSH = 24,
    IO_GET_SIZE = 28,
    IO_SET_SIZE = 32,
    IO_SEEK = 36,
    IO_REOPEN = 40,
    IO_RELEASE_BUFFERS = 44,
    IO_GET_PHYSICAL_SPAN = 48,
};
constexpr uint32_t kIOSlotCount = 11;
// The slot index of an operation value; kIOSlotCount for a value that names none.
inline uint32_t IOSlotOf(uint32_t op) {
    return (op >= IO_OPEN && op <= IO_GET_PHYSICAL_SPAN && op % 4 == 0) ? (op - IO_OPEN) / 4 : kIOSlotCount;
}

// Layer bits of the stack mask.
enum : uint32_t {
    LAYER_DIRECT = 0x1,
    LAYER_TARVEX_READ = 0x2,
    LAYER_MEMORY = 0x4,
    LAYER_CHECKSUM = 0x8,
    LAYER_LOCKING = 0x10,
    LAYER_UNBUFFERED = 0x40,
    LAYER_ALIGN_UNIT = 0x80,
    LAYER_BLOCKMAP = 0x100,
    LAYER_METADATA = 0x200,
    LAYER_DELTA = 0x400,
    LAYER_MD5VERIFY = 0x4000,
    LAYER_NO_BASEOFFSET = 0x8000,  // the baseoffset layer is present unless this bit is set
};

// Open flags of the stream openers. They share one word with the file lookup flags (0x1, 0x2,
// 0x8, 0x10, 0x1000), which the openers pass on untouched.
enum : uint32_t {
    IO_OPEN_CREATE_EXISTING = 0x1,      // CreateDiskFile: an existing file is opened, not refused
    IO_OPEN_WRITE = 0x4,
    IO_OPEN_LOCKING = 0x20,             // the locking layer serialises the stream's operations
    IO_OPEN_UNBUFFERED = 0x40,          // disk files: unbuffered sector-aligned transfers
    IO_OPEN_BLOCKMAP = 0x80,            // disk files: 1 MiB write-back units, read back after writing
    IO_OPEN_IN_PLACE = 0x200,           // also: verify the checksum of an archived file
    IO_OPEN_RAW = 0x400,                // no sector decoding, no checksum
    IO_OPEN_OWN_ERROR_HANDLER = 0x800,  // a standalone error handler
    IO_OPEN_SHARE_WRITE = 0x8000,
    IO_OPEN_ENTRY_LOADED = 0x10000,
    IO_OPEN_OWN_SECTOR_TABLE = 0x20000, // also: require local data
};

// One layer record of a built stack. The head's identity is the descriptor the record was made
// from (null for the terminal record) and its next is the record below.
struct IOLayer {
    Velmora::Layer::LayerHead head;
    uint32_t mask;      // this layer's bit OR those of every layer below
    IOOperation slots[kIOSlotCount];

    IOLayer* Next() const { return reinterpret_cast<IOLayer*>(head.next); }
};

// Runs the request's operation on the topmost layer at or below `from` that implements it;
// false when none does.
bool CallDown(IOLayer* from, IORequest* request);
// Passes the request on to the layers below `layer`: false at the bottom.
bool Forward(IOLayer* layer, IORequest* request);

// The shared layer stacks, one per mask, built on first use and kept until the module shuts down.
class IOStackManager {
public:
    // The top record of the stack for the mask; never fails.
    static IOLayer* GetStack(uint32_t mask);
    // How many stacks have been built (each mask once).
    static size_t StackCount();
};

// Builds a stack for the mask from a copy of the terminal record (the caller owns the records).
IOLayer* BuildLayerStack(uint32_t mask);
// Frees every record of a stack built by BuildLayerStack.
void FreeLayerStack(IOLayer* top);

// One operation on a stream, zero-filled before use.
struct IORequest {
    uint32_t operation;
    IOStream* stream;
    const char* name;
    const char* alternativeName;  // used instead of the name when set
    uint32_t openFlags;           // for other operations a boolean argument (the streaming flag)
    uint32_t word1;
    uint32_t word2;
    const System_ZFile::BlockEntry* blockEntry;  // or, for the MD5-verify open, the wrapped stream
    uint32_t extraWord;           // the block index of an archived file
    void* buffer;
    uint64_t offset;              // GetSize and SetSize: the size
    uint32_t count;               // in: wanted, out: done; MD5-verify open: the piece size
};

// Callbacks through which layers reach a stream's handler.
typedef bool (*IOStreamCallback)(IOStream* stream, void* buffer, uint64_t offset, uint32_t* count);

// One open file. The layer states of the later layers hang off the opaque pointers.
struct IOStream {
    System_ZFile::BlockEntry entry;         // a copy of the file's block entry
    uint32_t blockIndex;
    uint64_t position;
    Velmora::File::StreamRecord* file;      // the direct layer's open file
    const char* name;
    void* checksumState;
    CRITICAL_SECTION* lock;                 // the locking layer's
    IOHandler* handler;
    Velmora::Tarvex::TvxErrorHandler* errorHandler;
    IOStreamCallback readCallback;
    IOStreamCallback writeCallback;
    IOLayer* top;
    System_ZFile::ArchiveRecord* archive;
    uint64_t openedThroughHandle;          // when not the owning archive, else 0
    std::atomic<uint32_t> referenceCount;
    void* memoryState;
    void* unbufferedState;
    void* alignUnitState;
    void* blockmapState;
    void* deltaState;
    void* md5VerifyState;
    uint64_t baseOffset;                   // where the archive starts in the container file
    uint8_t repaired;
    uint8_t patchChainComplete;            // 1 until the delta layer finds a broken chain
    // Set when a failed open closed the stack but kept the stream: the stream itself then owns
    // its name and one reference to its archive, given back when it is freed, so that the
    // failures it reports still name the file.
    uint8_t keptAfterFailedOpen;
};

// A counted reference to a stream. Copies add a reference; the last release runs the stack's
// Close and frees the stream (through ReleaseStream).
class IOStreamRef {
public:
    IOStreamRef() = default;
    // Adopts a reference the caller already holds (a freshly opened stream starts at 1).
    static IOStreamRef Adopt(IOStream* stream) {
        IOStreamRef ref;
        ref.stream_ = stream;
        return ref;
    }
    IOStreamRef(const IOStreamRef& other) : stream_(other.stream_) { AddRef(stream_); }
    IOStreamRef(IOStreamRef&& other) noexcept : stream_(other.stream_) { other.stream_ = nullptr; }
    IOStreamRef& operator=(const IOStreamRef& other) {
        AddRef(other.stream_);  // the new target first, so self-assignment is safe
        IOStream* old = stream_;
        stream_ = other.stream_;
        ReleaseStream(old);
        return *this;
    }
    IOStreamRef& operator=(IOStreamRef&& other) noexcept {
        if (this != &other) {
            ReleaseStream(stream_);
            stream_ = other.stream_;
            other.stream_ = nullptr;
        }
        return *this;
    }
    ~IOStreamRef() { ReleaseStream(stream_); }
    void Reset() {
        ReleaseStream(stream_);
        stream_ = nullptr;
    }
    // Reset with the outcome: false when this was the last reference and closing the stack
    // failed (a write that could not be flushed).
    bool Release() {
        IOStream* stream = stream_;
        stream_ = nullptr;
        return ReleaseStream(stream);
    }
    IOStream* Get() const { return stream_; }
    IOStream* operator->() const { return stream_; }
    explicit operator bool() const { return stream_ != nullptr; }

    static void AddRef(IOStream* stream) {
        if (stream) stream->referenceCount.fetch_add(1, std::memory_order_relaxed);
    }
    // Drops one reference (null is ignored); at zero runs Close down the stack and frees it.
    // False only when that close failed.
    static bool ReleaseStream(IOStream* stream);

private:
    IOStream* stream_ = nullptr;
};

// ---- openers: true with a new reference in *out; on failure *out is empty ----

// A disk file. Flags: IO_OPEN_WRITE, IO_OPEN_LOCKING, IO_OPEN_UNBUFFERED, IO_OPEN_BLOCKMAP,
// IO_OPEN_SHARE_WRITE. alternativePath (may be null) is opened instead of path when set.
bool OpenDiskFile(const char* path, uint32_t flags, const char* alternativePath, IOStreamRef* out);
// A new disk file, refused when it exists unless IO_OPEN_CREATE_EXISTING; IO_OPEN_LOCKING as above.
bool CreateDiskFile(const char* path, uint32_t flags, IOStreamRef* out);
// Any stack: the request's fields are the caller's; the stream is made, given the archive it
// belongs to (may be null) and stored in the request.
bool OpenStream(uint32_t mask, IORequest* request, IOStreamRef* out, System_ZFile::ArchiveRecord* archive = nullptr);

// ---- operations on a stream (the values in brackets are those of an empty reference) ----

bool StreamRead(const IOStreamRef& stream, void* buffer, uint64_t offset, uint32_t count, uint32_t* outCount);  // [false]
bool StreamWrite(const IOStreamRef& stream, const void* buffer, uint64_t offset, uint32_t count);  // [false]
bool StreamFlush(const IOStreamRef& stream);                    // [true]
bool StreamSetSize(const IOStreamRef& stream, uint64_t size);   // [true]
uint64_t StreamGetSize(const IOStreamRef& stream);              // all ones on failure [all ones]
bool StreamSeek(const IOStreamRef& stream, uint64_t position);  // [false]
bool StreamReopen(const IOStreamRef& stream);                   // [false]
bool StreamReleaseBuffers(const IOStreamRef& stream);           // [false]
bool StreamGetPhysicalSpan(const IOStreamRef& stream, uint64_t* offset, uint32_t* count, bool streaming);  // [false]

// Accessors.
Velmora::File::StreamRecord* StreamOsFile(const IOStreamRef& stream);   // [null]
uint64_t StreamCurrentPosition(const IOStreamRef& stream);              // [all ones]
uint64_t StreamStoredSize(const IOStreamRef& stream);                   // [all ones]
uint64_t StreamFilePosition(const IOStreamRef& stream);                 // [0]
const char* StreamName(const IOStreamRef& stream);                      // [""]
// The OS file of the owning archive's container (none for a folder archive or a nested one).
Velmora::File::StreamRecord* StreamContainerOsFile(const IOStreamRef& stream);  // [null]
uint64_t StreamArchiveHandle(const IOStreamRef& stream);                // the owning archive's [0]
// The handle of the archive the file was found through, else the owning archive's.
uint64_t StreamOwnerHandle(const IOStreamRef& stream);                  // [0]

// The sector alignment of unbuffered transfers for a path's volume: bytes per sector minus one
// when that is a power of two, else 0xFFFF (also when the volume cannot be asked).
uint32_t UnbufferedAlignmentMask(const char* path);

// Layer states' sizes the tests and the write-back cache share.
constexpr uint32_t kAlignUnitSize = 0x100000;
constexpr uint32_t kAlignUnitSlots = 4;
constexpr uint32_t kMemoryLayerDefaultSize = 32768;
constexpr uint32_t kBounceBufferSize = 0x100000;

}  // namespace System_Tarvex
