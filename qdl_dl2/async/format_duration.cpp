/*
 * Splits a nanosecond count into units, from nanoseconds up to days, and prints the largest unit
 * present with one or two units below it. The stream operator adds the sign and hands the text to
 * the log formatter.
 */
#include "qdl_dl2/async/format_duration.h"

#include <cstdio>

namespace qdl {

const char* FormatDuration(uint64_t nanoseconds, char* buffer) {
    uint64_t rest = nanoseconds;
    // Returns what is left below the next unit and reduces rest to whole counts of that unit.
    const auto take = [&rest](uint64_t unit) {
        const unsigned remainder = static_cast<unsigned>(rest % unit);
        rest /= unit;
        return remainder;
    };
    // The order matters, as each call divides rest for the next: 1500 gives ns = 500, then us = 1,
    // and zeros above, which prints as "1.500us".
    const unsigned ns = take(1000), us = take(1000), ms = take(1000), s = take(60), m = take(60), h = take(24);
    const unsigned d = static_cast<unsigned>(rest);
    if (d > 0) {
        std::snprintf(buffer, kDurationTextSize, "%ud%uh%um", d, h, m);
    } else if (h > 0) {
        std::snprintf(buffer, kDurationTextSize, "%uh%um%us", h, m, s);
    } else if (m > 0) {
        std::snprintf(buffer, kDurationTextSize, "%um%u.%03us", m, s, ms);
    } else if (s > 0) {
        std::snprintf(buffer, kDurationTextSize, "%u.%03us", s, ms);
    } else if (ms > 0) {
        std::snprintf(buffer, kDurationTextSize, "%u.%03ums", ms, us);
    } else if (us > 0) {
        std::snprintf(buffer, kDurationTextSize, "%u.%03uus", us, ns);
    } else if (ns > 0) {
        std::snprintf(buffer, kDurationTextSize, "%uns", ns);
    } else {
        std::snprintf(buffer, kDurationTextSize, "0");
    }
    return buffer;
}

namespace Diag {

Formatter& operator<<(Formatter& formatter, std::chrono::nanoseconds duration) {
    // One byte more than FormatDuration needs, for the sign.
    char text[kDurationTextSize + 1];
    const int64_t count = duration.count();
    if (count < 0) {
        text[0] = '-';
        // Negating in unsigned arithmetic also holds for the lowest int64_t, whose positive value
        // does not fit the signed type.
        FormatDuration(0 - static_cast<uint64_t>(count), text + 1);
    } else {
        FormatDuration(static_cast<uint64_t>(count), text);
    }
    formatter.AppendString(text);
    return formatter;
}

}  // namespace Diag

}  // namespace qdl
