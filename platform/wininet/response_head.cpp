// POSIX note: this file may use the host's headers; nothing outside platform/ does.
#include "platform/wininet/response_head.h"

#include <strings.h>

#include <charconv>
#include <cstring>

#include "platform/wininet/wininet.h"

namespace platform::wininet {

// Only carriage returns, line feeds and spaces are cut at the end, and only spaces at the start,
// so tabs stay. " a b \r\n" gives "a b", and a text of nothing but spaces gives an empty one.
std::string TrimHeadText(std::string text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
    const std::size_t start = text.find_first_not_of(' ');
    return start == std::string::npos ? std::string() : text.substr(start);
}

bool FieldNameIs(const std::string& line, const char* name) {
    const std::size_t n = std::strlen(name);
    // The length test comes first so that line[n] lies inside the text. The colon must follow the
    // name directly: "Content-Type: x" does not match "Content", because position 7 holds a dash.
    return line.size() > n && line[n] == ':' && strncasecmp(line.c_str(), name, n) == 0;
}

HeadLine AddHeadLine(ResponseHead& head, std::string_view text) {
    const std::string line(text);
    HeadLine kind = HeadLine::kField;
    if (line.rfind("HTTP/", 0) == 0) {
        // A new block drops the fields of the one before, so after redirects only the last
        // response's head is left. currentHost is not cleared, because the next hop still needs
        // the host that the previous Location named.
        head.headers.clear();
        head.location.clear();
        head.statusLine = TrimHeadText(line);
        head.headerBytes = 0;
        // The number after the first space; a status line without one, or with a number out of
        // range, has status 0.
        const std::size_t space = line.find(' ');
        int status = 0;
        if (space != std::string::npos) {
            const char* first = line.c_str() + space + 1;
            while (*first == ' ') ++first;
            const auto parsed = std::from_chars(first, line.c_str() + line.size(), status);
            if (parsed.ec != std::errc() || status < 0) status = 0;
        }
        head.status = status;
        kind = HeadLine::kStatusLine;
    } else if (line == "\r\n" || line == "\n") {
        kind = HeadLine::kEnd;
    } else {
        std::string field = TrimHeadText(line);
        if (FieldNameIs(field, "Location")) {
            head.location = TrimHeadText(field.substr(9));
            // An absolute Location names the next hop's host; a relative one keeps it.
            const std::size_t start = head.location.find("//");
            if (start != std::string::npos && head.location.find_first_of("/?#") >= start) {
                std::string rest = head.location.substr(start + 2);
                rest = rest.substr(0, rest.find_first_of("/?#"));
                rest = rest.substr(rest.rfind('@') == std::string::npos ? 0 : rest.rfind('@') + 1);
                const std::size_t bracket = rest.find(']');
                // "u@[::1]:80" has lost its "u@" by now, and the search for the port's colon
                // begins at the bracket, so the host is "[::1]" and is not cut inside the address.
                const std::size_t colon = rest.find(':', bracket == std::string::npos ? 0 : bracket);
                head.currentHost = rest.substr(0, colon);
            }
        }
        head.headers.push_back(field);
    }
    // Added after the reset above, so the count takes in the status line and the closing empty
    // line.
    head.headerBytes += line.size();
    return kind;
}

bool QueryHead(const ResponseHead& head, DWORD level, const char* customName, std::string& value) {
    bool found = false;
    auto header = [&](const std::string& name) {
        // The first field of that name wins; later duplicates are not looked at.
        for (const std::string& line : head.headers) {
            if (FieldNameIs(line, name.c_str())) {
                value = TrimHeadText(line.substr(name.size() + 1));
                found = true;
                return;
            }
        }
    };
    switch (level) {
        case HTTP_QUERY_STATUS_CODE:
            value = std::to_string(head.status);
            found = head.status != 0;
            break;
        case HTTP_QUERY_STATUS_TEXT: {
            const std::size_t first = head.statusLine.find(' ');
            // "HTTP/1.1 404 Not Found" has spaces at 8 and 12, so the text is "Not Found"; without
            // a second space it is empty but still counts as found.
            const std::size_t second = first == std::string::npos ? first : head.statusLine.find(' ', first + 1);
            value = second == std::string::npos ? std::string() : head.statusLine.substr(second + 1);
            found = true;
            break;
        }
        case HTTP_QUERY_RAW_HEADERS_CRLF:
            value = head.statusLine + "\r\n";
            for (const std::string& line : head.headers) value += line + "\r\n";
            value += "\r\n";
            found = true;
            break;
        case HTTP_QUERY_CONTENT_TYPE: header("Content-Type"); break;
        case HTTP_QUERY_CONTENT_LENGTH: header("Content-Length"); break;
        case HTTP_QUERY_LAST_MODIFIED: header("Last-Modified"); break;
        case HTTP_QUERY_LOCATION: header("Location"); break;
        case HTTP_QUERY_CUSTOM:
            if (customName != nullptr) header(customName);
            break;
        default:
            break;
    }
    return found;
}

}  // namespace platform::wininet
