// How the telemetry parsers read a record's value texts. Numbers are read like the C library's
// atoi and atof (leading blanks, a sign, the digits up to the first other character; 0 when the
// text does not begin with a number), but a value beyond its field's range saturates at the
// range's end instead of being undefined.
#pragma once

#include <cstdint>
#include <string>

namespace vesp {

int32_t ToInt32(const std::string& text);
int64_t ToInt64(const std::string& text);
// Read in double precision, stored as a float; beyond the float range gives an infinity.
float ToFloat(const std::string& text);
// Exactly "true".
bool ToBool(const std::string& text);

}  // namespace vesp
