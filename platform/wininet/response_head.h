// Inside the layer: a response's head as the transfer hands it over, one line at a time, and the
// answers HttpQueryInfoA gives from it. Pure text work, apart from the transfer, so that a
// server's head (outside input) can be checked on its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/win32_types.h"

namespace platform::wininet {

struct ResponseHead {
    int status = 0;  // 0 when the status line holds no number
    std::string statusLine;
    std::vector<std::string> headers;  // of the block being read, then of the final response
    std::size_t headerBytes = 0;       // of the block being read, line breaks included
    std::string location;
    std::string currentHost;  // the host of the latest hop (an absolute Location changes it)
};

enum class HeadLine {
    kStatusLine,  // a new block starts (an interim response, a redirect's, or the final one)
    kEnd,         // the empty line that ends a block
    kField
};

// Takes one line of a head, with its line break, into `head`.
HeadLine AddHeadLine(ResponseHead& head, std::string_view line);

// The value of an info level (HTTP_QUERY_* without its flags; for HTTP_QUERY_CUSTOM the field
// named `customName`), false when the head does not hold it.
bool QueryHead(const ResponseHead& head, DWORD level, const char* customName, std::string& value);

// The text without trailing line breaks and spaces and without leading spaces.
std::string TrimHeadText(std::string text);
// True when the field line is "<name>:..." (the name without regard to case).
bool FieldNameIs(const std::string& line, const char* name);

}  // namespace platform::wininet
