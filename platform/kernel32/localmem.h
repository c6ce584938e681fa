// KERNEL32 local and global memory: the allocator behind buffers that Win32 calls hand out for
// the caller to free with LocalFree (CommandLineToArgvW, FormatMessageW with
// FORMAT_MESSAGE_ALLOCATE_BUFFER, ...).
#pragma once

#include "platform/core/win32_types.h"

typedef HANDLE HLOCAL;
typedef HANDLE HGLOBAL;

#define LMEM_FIXED 0x0000
#define LMEM_MOVEABLE 0x0002
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
#define LHND (LMEM_MOVEABLE | LMEM_ZEROINIT)
#define GMEM_FIXED 0x0000
#define GMEM_MOVEABLE 0x0002
#define GMEM_ZEROINIT 0x0040
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)

// A block of uBytes (zeroed with LMEM_ZEROINIT), or null with ERROR_NOT_ENOUGH_MEMORY. Memory
// never moves here, so a moveable block's handle is its address and LocalLock returns it.
HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes);
// Frees the block; null on success (also for null), else hMem with GetLastError set.
HLOCAL LocalFree(HLOCAL hMem);
LPVOID LocalLock(HLOCAL hMem);
// FALSE with NO_ERROR: the block is unlocked (it never moves).
BOOL LocalUnlock(HLOCAL hMem);
// Size the block was allocated with; 0 for null.
SIZE_T LocalSize(HLOCAL hMem);

HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
HGLOBAL GlobalFree(HGLOBAL hMem);
LPVOID GlobalLock(HGLOBAL hMem);
BOOL GlobalUnlock(HGLOBAL hMem);
SIZE_T GlobalSize(HGLOBAL hMem);
