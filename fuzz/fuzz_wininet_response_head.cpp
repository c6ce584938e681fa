// A server's response head reaches WinINet line by line from the transfer. Whatever the lines,
// the head keeps its byte count, a status that is a plain number, and answers every query from
// what it holds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <wininet.h>

#include "platform/wininet/response_head.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace wi = platform::wininet;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    wi::ResponseHead head;
    size_t blockBytes = 0;
    static const DWORD kLevels[] = {HTTP_QUERY_STATUS_CODE,  HTTP_QUERY_STATUS_TEXT,   HTTP_QUERY_RAW_HEADERS_CRLF,
                                    HTTP_QUERY_CONTENT_TYPE, HTTP_QUERY_CONTENT_LENGTH, HTTP_QUERY_LAST_MODIFIED,
                                    HTTP_QUERY_LOCATION,     HTTP_QUERY_CUSTOM,         7};
    for (size_t at = 0; at < size;) {
        // The transfer hands over each line with its line feed.
        const size_t end = input.find('\n', at);
        const size_t length = end == std::string_view::npos ? size - at : end + 1 - at;
        const wi::HeadLine kind = wi::AddHeadLine(head, input.substr(at, length));
        blockBytes = kind == wi::HeadLine::kStatusLine ? length : blockBytes + length;
        if (head.headerBytes != blockBytes || head.status < 0) std::abort();
        if (kind == wi::HeadLine::kEnd) {
            for (DWORD level : kLevels) {
                std::string value;
                const bool found = wi::QueryHead(head, level, "X-Custom", value);
                if (level == HTTP_QUERY_STATUS_CODE && found != (head.status != 0)) std::abort();
                if (level == HTTP_QUERY_STATUS_CODE && found && value != std::to_string(head.status)) std::abort();
            }
        }
        at += length;
    }
    return 0;
}
