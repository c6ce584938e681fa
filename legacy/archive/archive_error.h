// Failures of the archive library: the code goes into the thread's error record (its plain code
// word too) with the message, in the archive category.
#pragma once

#include <cstddef>
#include <cstdint>

namespace System_ZFile {

void SetArchiveError(uint32_t code, const char* message);
// The same with a message made from a format holding one %s and its argument (null: empty),
// formatted into 1024 bytes.
void SetArchiveError(uint32_t code, const char* format, const char* argument);
// The same with a message formatted printf style into 2048 bytes.
void SetArchiveErrorF(uint32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Called from a catch handler at the library's interface: sets the error for the exception being
// handled, "<function> - out of memory" (code 8) for a failed allocation, else "<function> -
// internal error" (code 1359), in the category given (the archive category unless told).
constexpr uint32_t kOutOfMemoryErrorCode = 8;
constexpr uint32_t kExceptionErrorCode = 1359;
void SetErrorFromException(const char* function, uint32_t category = 4);

// The depth of the calling thread's newest error (-1 when none), and whether an error of the
// category was added since that depth: a failure is told by what the failing call itself
// reported, never by an older error still in the chain. (The chain's head node keeps its address
// as errors are added, so only the depth tells newer errors from older ones.)
int32_t ErrorChainDepth();
bool ErrorChainHasCategorySince(int32_t depth, uint32_t category);

// True when two byte ranges share a byte (empty ranges share none).
inline bool RangesOverlap(const void* a, size_t aSize, const void* b, size_t bSize) {
    const uint8_t* pa = static_cast<const uint8_t*>(a);
    const uint8_t* pb = static_cast<const uint8_t*>(b);
    return aSize && bSize && pa < pb + bSize && pb < pa + aSize;
}

}  // namespace System_ZFile
