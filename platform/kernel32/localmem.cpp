#include "platform/kernel32/localmem.h"

#include <cstdlib>
#include <cstring>

#include "platform/core/win32_errors.h"

namespace {

// Each block carries its size and a tag in front of it, so LocalSize works and a pointer that
// did not come from here is refused instead of being handed to free().
struct alignas(16) BlockHeader {
    SIZE_T size;
    uint64_t tag;
};
constexpr uint64_t kLiveTag = 0x4C4F43414C4D454Dull;  // "LOCALMEM"
constexpr uint64_t kFreedTag = 0x46524545444D454Dull;

BlockHeader* HeaderOf(HANDLE mem) { return static_cast<BlockHeader*>(mem) - 1; }

HANDLE Allocate(UINT flags, SIZE_T bytes) {
    if (bytes > (SIZE_MAX >> 1)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    void* raw = (flags & LMEM_ZEROINIT) ? std::calloc(1, sizeof(BlockHeader) + bytes)
                                        : std::malloc(sizeof(BlockHeader) + bytes);
    if (!raw) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto* header = static_cast<BlockHeader*>(raw);
    header->size = bytes;
    header->tag = kLiveTag;
    return header + 1;
}

bool Live(HANDLE mem) {
    if (mem && HeaderOf(mem)->tag == kLiveTag) return true;
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
}

HANDLE Free(HANDLE mem) {
    if (!mem) return nullptr;
    if (!Live(mem)) return mem;
    BlockHeader* header = HeaderOf(mem);
    header->tag = kFreedTag;
    std::free(header);
    return nullptr;
}

}  // namespace

HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes) { return Allocate(uFlags, uBytes); }
HLOCAL LocalFree(HLOCAL hMem) { return Free(hMem); }
LPVOID LocalLock(HLOCAL hMem) { return Live(hMem) ? hMem : nullptr; }
// Memory never moves, so every unlock leaves the block unlocked: FALSE with NO_ERROR, as Win32
// reports the last unlock.
static BOOL Unlock(HANDLE mem) {
    if (Live(mem)) SetLastError(NO_ERROR);
    return FALSE;
}
BOOL LocalUnlock(HLOCAL hMem) { return Unlock(hMem); }
SIZE_T LocalSize(HLOCAL hMem) { return hMem && Live(hMem) ? HeaderOf(hMem)->size : 0; }

HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes) { return Allocate(uFlags, dwBytes); }
HGLOBAL GlobalFree(HGLOBAL hMem) { return Free(hMem); }
LPVOID GlobalLock(HGLOBAL hMem) { return Live(hMem) ? hMem : nullptr; }
BOOL GlobalUnlock(HGLOBAL hMem) { return Unlock(hMem); }
SIZE_T GlobalSize(HGLOBAL hMem) { return hMem && Live(hMem) ? HeaderOf(hMem)->size : 0; }
