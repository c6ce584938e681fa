// Reserving a file's space before it is filled.
#pragma once

#include <cstdint>

#include "foundation/file.h"

namespace Velmora::File {

enum : int32_t {
    PREALLOCATE_PENDING = 1,
    PREALLOCATE_FAST_FAILED = 2,
    PREALLOCATE_ZEROS_DONE = 3,
    PREALLOCATE_FAST_DONE = 4,
    PREALLOCATE_CANCELED = 5,
};

// (bytes done so far, user pointer) -> false cancels.
typedef bool (*PreallocateProgress)(uint64_t done, void* user);

struct PreallocateRequest {
    PreallocateRequest();

    uint64_t size;  // the size to reach
    int32_t state;
    PreallocateProgress progress;
    void* user;
    uint32_t chunkSize;  // for writing zeros
    uint8_t flag;        // not read by these paths
};

// The zero-writing chunk: the request's, held to 1,000,000 .. 100,000,000 bytes.
uint32_t PreallocateChunkSize(uint32_t requested);

// With MODE_PREALLOCATE_FAST in the stream's mode: extends the file to the size at once, its
// space reserved and reading back as zeros (state 4; on failure state 2, and the zero path may
// still run). With MODE_PREALLOCATE_ZEROS: writes zeros up to the size in chunks, calling the
// progress after each (state 3; 5 when canceled); a larger file is cut to the size. Neither
// mode: false, state unchanged.
bool Preallocate(StreamRecord* stream, PreallocateRequest* request);

}  // namespace Velmora::File
