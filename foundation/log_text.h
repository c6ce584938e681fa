// Text that came from outside the program (a file's content, a peer's reply, a path read from
// an override file) made safe for one log line: control characters are written as escapes, so
// such text can neither end the line nor start another one. Paths keep their backslashes.
#pragma once

#include <string>
#include <string_view>

namespace Velmora::String {

// Bytes below 0x20 and 0x7F become "\xHH"; every other byte (UTF-8 included) stays as it is.
std::string EscapeForLog(std::string_view text);

}  // namespace Velmora::String
