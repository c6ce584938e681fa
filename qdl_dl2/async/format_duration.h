// Durations as short text for the network library's log records ("1.500us", "1m1.000s", "1d1h1m").
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "qdl_base/source/base/diag.h"

namespace qdl {

constexpr size_t kDurationTextSize = 128;

// Writes the duration into buffer (kDurationTextSize bytes) and returns it: days, hours and
// minutes; hours, minutes and seconds; minutes and seconds with milliseconds; and so on down to
// whole nanoseconds, by the largest unit present; "0" for zero.
const char* FormatDuration(uint64_t nanoseconds, char* buffer);

namespace Diag {
// Appends the duration's text as a string argument (a negative one with a leading '-').
Formatter& operator<<(Formatter& formatter, std::chrono::nanoseconds duration);
}  // namespace Diag

}  // namespace qdl
