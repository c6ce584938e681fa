// A request's header block is made of texts that may come from outside (a content type, a date,
// a token, extra headers); a response's Content-Length comes from the server. Whatever the
// texts, a block that is formed has exactly one line per header, each ended by CR LF, with no
// other line break; and a length that is accepted is the number the text spells.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "foundation/url_transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using Velmora::URL::RequestHeaderFields;
    const std::string input(reinterpret_cast<const char*>(data), size);

    // The Content-Length as the whole input (cut at its first NUL, as the header query gives it).
    const std::string lengthText = input.substr(0, input.find('\0'));
    uint64_t length = 0;
    if (Velmora::URL::ParseContentLength(lengthText.c_str(), length)) {
        const size_t digits = lengthText.find_first_not_of('0');
        const std::string significant = digits == std::string::npos ? "0" : lengthText.substr(digits);
        if (std::to_string(length) != significant) std::abort();
    }

    // The header fields: NUL-separated texts; the first two bytes choose what is present.
    std::vector<std::string> parts;
    for (size_t at = 2; at <= size;) {
        const size_t end = input.find('\0', at);
        parts.push_back(input.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    const uint8_t choice = size > 0 ? data[0] : 0;
    const int8_t range = size > 1 ? static_cast<int8_t>(data[1]) : -1;
    auto part = [&](size_t i) { return i < parts.size() ? parts[i].c_str() : nullptr; };
    RequestHeaderFields fields;
    size_t expectedLines = 0;
    if (choice & 1) {
        fields.postLength = static_cast<int64_t>(choice);
        fields.contentType = part(0);
        expectedLines += 2;
    }
    if ((choice & 2) && part(1)) {
        fields.ifModifiedSince = part(1);
        ++expectedLines;
    }
    if (choice & 4) {
        fields.first = range < 0 ? -1 : range / 2;
        fields.last = range < 0 ? -1 : range;
        if (range >= 0) ++expectedLines;
    }
    if ((choice & 8) && part(2)) {
        fields.authorization = part(2);
        if (*part(2) != 0) ++expectedLines;
    }
    std::map<std::string, std::string> extra;
    for (size_t i = 3; i + 1 < parts.size(); i += 2) extra[parts[i]] = parts[i + 1];
    if (choice & 16) {
        fields.extra = &extra;
        expectedLines += extra.size();
    }
    std::string headers;
    if (!Velmora::URL::FormRequestHeaders(fields, headers)) return 0;
    size_t lines = 0;
    for (size_t i = 0; i < headers.size(); ++i) {
        if (headers[i] == '\r') {
            if (i + 1 >= headers.size() || headers[i + 1] != '\n') std::abort();  // a lone CR
            ++lines;
            ++i;
        } else if (headers[i] == '\n') {
            std::abort();  // a lone LF
        }
    }
    if (lines != expectedLines) std::abort();
    if (!headers.empty() && (headers.size() < 2 || headers.compare(headers.size() - 2, 2, "\r\n") != 0)) std::abort();
    if (headers.find("\r\n\r\n") != std::string::npos || headers.rfind("\r\n", 0) == 0) std::abort();  // an empty line
    return 0;
}
