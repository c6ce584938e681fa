/*
 * Converts value texts with the C library and bounds the results to their target types, without
 * reporting bad input.
 */
#include "vesp-telemetry/src/ValueConversions.h"

#include <cfloat>
#include <cstdlib>
#include <limits>

namespace vesp {

int64_t ToInt64(const std::string& text) {
    // strtoll reads like atoll and already saturates at the ends of the 64-bit range.
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    return static_cast<int64_t>(value);
}

int32_t ToInt32(const std::string& text) {
    // Reading in 64 bits first lets the checks see the excess: "99999999999" becomes 2147483647
    // instead of wrapping.
    const int64_t value = ToInt64(text);
    if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

float ToFloat(const std::string& text) {
    const double value = std::strtod(text.c_str(), nullptr);
    // Checked before the cast, because converting a double beyond the float range is undefined.
    if (value > FLT_MAX) return std::numeric_limits<float>::infinity();
    if (value < -FLT_MAX) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

bool ToBool(const std::string& text) { return text == "true"; }

}  // namespace vesp
