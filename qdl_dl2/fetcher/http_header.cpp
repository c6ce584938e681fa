/*
 * Writes HTTP/1.1 request heads and turns received response bytes into a status, codings and body
 * sizes. A request is built by Start, then AddField or AddRange, then Close, with the text
 * collected through Append, which moves from the inline buffer to a heap buffer when space runs
 * out. On the response side, FindHeaderEnd tells how many bytes make up the head, and an
 * HTTPResponseHeader built from bytes copies and parses them. That parse reads the status line,
 * rewrites the copy as NUL-terminated lines and looks fields up in it, so the lookups depend on
 * that rewriting having been done first.
 */
#include "qdl_dl2/fetcher/http_header.h"

#include <cstdio>
#include <cstring>

#include "qdl_base/source/base/assertion.h"
#include "qdl_base/source/base/text_utils.h"
#include "qdl_dl2/fetcher/url.h"

namespace qdl {

namespace {

constexpr uint32_t kStatusNames = 600;
constexpr uint32_t kMinStatus = 100;
constexpr uint32_t kMaxStatus = 599;
// A status line is never shorter than "HTTP/1.1 200" and its line end.
constexpr size_t kMinStatusLine = 14;
// A coding item of this length or more is not a coding this table knows.
constexpr size_t kMaxCodingItem = 16;
// Fits the longest range text: "bytes=" (6), two 64-bit numbers of up to 20 digits, the dash and
// the NUL make 48 characters.
constexpr size_t kRangeTextSize = 64;

// Names for every code below kStatusNames, indexed by the code itself. Entries of names may point
// into plain of the same object, so a copied table would still refer to the buffers of its source.
struct StatusNames {
    // Nine bytes per entry: "HTTP_", up to three digits and the NUL. Raising kStatusNames past
    // 1000 would need wider entries.
    char plain[kStatusNames][sizeof "HTTP_599"];
    const char* names[kStatusNames];

    StatusNames() {
        static const struct {
            uint32_t code;
            const char* name;
        } kReasons[] = {
            {100, "HTTP_100_Continue"},
            {200, "HTTP_200_OK"},
            {204, "HTTP_204_No_Content"},
            {206, "HTTP_206_Partial_Content"},
            {300, "HTTP_300_Multiple_Choices"},
            {301, "HTTP_301_Moved_Permanently"},
            {302, "HTTP_302_Found"},
            {303, "HTTP_303_See_Other"},
            {304, "HTTP_304_Not_Modified"},
            {305, "HTTP_305_Use_Proxy"},
            {307, "HTTP_307_Temporary_Redirect"},
            {400, "HTTP_400_Bad_Request"},
            {401, "HTTP_401_Unauthorized"},
            {403, "HTTP_403_Forbidden"},
            {404, "HTTP_404_Not_Found"},
            {416, "HTTP_416_Request_Range_Not_Satisfiable"},
            {500, "HTTP_500_Internal_Server_Error"},
            {502, "HTTP_502_Bad_Gateway"},
            {503, "HTTP_503_Service_Unavailable"},
            {504, "HTTP_504_Gateway_Timeout"},
            {505, "HTTP_505_HTTP_Version_Not_Supported"},
        };
        for (uint32_t code = 0; code < kStatusNames; ++code) {
            std::snprintf(plain[code], sizeof plain[code], "HTTP_%u", code);
            names[code] = plain[code];
        }
        // Must follow the loop, which has just set this entry to "HTTP_0". The reason names then
        // replace the numeric ones in the same way, so 404 ends as "HTTP_404_Not_Found" while 418
        // stays "HTTP_418".
        names[0] = "HTTP_NONE";
        for (const auto& reason : kReasons) names[reason.code] = reason.name;
    }
};

// The first entry has no word because HTTP_TRANSFER_NONE stands for whatever is not recognised;
// code that reads word must allow for null.
const struct {
    HTTPTransferCoding coding;
    const char* word;
    const char* name;
} kCodings[] = {
    {HTTP_TRANSFER_NONE, nullptr, "HTTP_TRANSFER_NONE"},
    {HTTP_TRANSFER_CHUNKED, "chunked", "HTTP_TRANSFER_CHUNKED"},
    {HTTP_TRANSFER_IDENTITY, "identity", "HTTP_TRANSFER_IDENTITY"},
    {HTTP_TRANSFER_GZIP, "gzip", "HTTP_TRANSFER_GZIP"},
    {HTTP_TRANSFER_COMPRESS, "compress", "HTTP_TRANSFER_COMPRESS"},
    {HTTP_TRANSFER_DEFLATE, "deflate", "HTTP_TRANSFER_DEFLATE"},
};

// White space inside a line (the line ends are not).
bool IsBlank(char c) { return IsSpace(c) && c != '\r' && c != '\n'; }

// Has no length limit, so p must point into NUL-terminated text.
const char* SkipSpace(const char* p) {
    while (IsSpace(*p)) ++p;
    return p;
}

// Decimal digits at p: the value and the characters used, 0 when none or too large.
size_t ReadNumber(const char* p, uint64_t* value) { return ParseU64(value, p); }

}  // namespace

const char* HTTPStatusName(uint32_t code) {
    if (code >= kStatusNames) return nullptr;
    // Built on the first call and kept until the program ends, so returned names can be held
    // without copying.
    static const StatusNames table;
    return table.names[code];
}

const char* HTTPTransferCodingName(uint32_t coding) {
    for (const auto& entry : kCodings) {
        if (entry.coding == coding) return entry.name;
    }
    return nullptr;
}

// The name need not be NUL-terminated, so each comparison checks the length first. That also stops
// prefixes from matching: "gz" with length 2 is not "gzip". Length 0 matches nothing and gives
// HTTP_TRANSFER_NONE.
HTTPTransferCoding HTTPTransferCodingFromName(const char* name, size_t length) {
    for (const auto& entry : kCodings) {
        if (entry.word && std::strlen(entry.word) == length && StrNCaseCmp(entry.word, name, length) == 0) return entry.coding;
        if (std::strlen(entry.name) == length && std::memcmp(entry.name, name, length) == 0) return entry.coding;
    }
    return HTTP_TRANSFER_NONE;
}

// ---- request header -----------------------------------------------------------------------------

HTTPRequestHeader::HTTPRequestHeader()
    : m_dynamicBuffer(nullptr), m_dynamicBufferSize(0), m_header(m_fixedBuffer), m_headerSize(0), m_closed(false) {}

HTTPRequestHeader::~HTTPRequestHeader() { delete[] m_dynamicBuffer; }

// The returned pointer holds until the next Append or Start, since either may free the buffer
// behind it. The size already counts the n new bytes, so the caller has to fill all of them.
char* HTTPRequestHeader::Append(size_t n) {
    const size_t capacity = m_dynamicBuffer ? m_dynamicBufferSize : kFixedSize;
    // m_headerSize never exceeds the capacity, so the subtraction cannot wrap, whereas adding n to
    // the size could.
    if (n > capacity - m_headerSize) {
        // Leaves kFixedSize spare bytes so that short pieces do not reallocate each time. With 250
        // bytes used and n = 10, only 6 are free, and the new buffer gets 250 + 256 + 10 = 516.
        const size_t size = m_headerSize + kFixedSize + n;
        char* grown = new char[size];
        std::memcpy(grown, m_header, m_headerSize);
        // Freed only after the copy, because m_header points into this buffer once the text has
        // left the inline one.
        delete[] m_dynamicBuffer;
        m_dynamicBuffer = grown;
        m_dynamicBufferSize = size;
        m_header = grown;
    }
    char* at = m_header + m_headerSize;
    m_headerSize += n;
    return at;
}

// The text must not lie inside this header's own buffer: Append may free that buffer before the
// bytes are copied.
void HTTPRequestHeader::Put(const char* text) {
    const size_t length = std::strlen(text);
    std::memcpy(Append(length), text, length);
}

void HTTPRequestHeader::Start(const char* method, const URL& url, bool forProxy) {
    // Dropping the old buffer and clearing m_closed lets one object build several requests in
    // turn. Pointers taken from Data() earlier may be invalid after this.
    delete[] m_dynamicBuffer;
    m_dynamicBuffer = nullptr;
    m_dynamicBufferSize = 0;
    m_header = m_fixedBuffer;
    m_headerSize = 0;
    m_closed = false;

    Put(method);
    Put(" ");
    const unsigned mask = forProxy ? (URL::URL_SCHEME | URL::URL_USER_INFO | URL::URL_HOST | URL::URL_PORT | URL::URL_PATH | URL::URL_QUERY)
                                   : (URL::URL_PATH | URL::URL_QUERY);
    // Called without a buffer to learn the length, so that Append can reserve exactly that many
    // bytes for the second call.
    const size_t targetLength = url.Format(nullptr, 0, mask);
    // A request target is never empty: a URL without path asks for the root.
    if (!forProxy && (targetLength == 0 || !url.GetPath())) Put("/");
    if (targetLength > 0) url.Format(Append(targetLength), targetLength, mask);
    Put(" HTTP/1.1\r\n");

    Put("Host: ");
    const char* host = url.GetHost() ? url.GetHost() : "";
    // A colon in the host means an IPv6 literal. Without brackets its last group could not be told
    // from a port: "::1" with port 8080 becomes "[::1]:8080".
    const bool bracket = std::strchr(host, ':') != nullptr;
    if (bracket) Put("[");
    Put(host);
    if (bracket) Put("]");
    // Port 0 means that the URL names none, and the Host line then carries the host alone.
    if (url.GetPort() != 0) {
        char digits[24];
        const size_t count = FormatU64(digits, url.GetPort());
        Put(":");
        std::memcpy(Append(count), digits, count);
    }
    Put("\r\n");
}

void HTTPRequestHeader::AddField(const char* name, const char* value) {
    if (!QDL_CHECK(!m_closed)) return;
    Put(name);
    Put(": ");
    Put(value);
    Put("\r\n");
}

// The last position in a Range field is inclusive, hence the - 1: offset 100 and size 50 give
// "bytes=100-149". The size must be at least 1, as an empty range cannot be written in this form.
void HTTPRequestHeader::AddRange(uint64_t offset, uint64_t size) {
    char text[kRangeTextSize];
    std::snprintf(text, sizeof text, "bytes=%llu-%llu", static_cast<unsigned long long>(offset),
                  static_cast<unsigned long long>(offset + size - 1));
    AddField("Range", text);
}

void HTTPRequestHeader::Close() {
    if (!QDL_CHECK(!m_closed)) return;
    Put("\r\n");
    m_closed = true;
}

// ---- text utilities -----------------------------------------------------------------------------

namespace HTTPUtil {

// Reads at most n bytes, so the input needs no NUL. "HTTP/1.1 200 OK" with CR LF returns 17, the
// offset of the next line. The outputs are stored as they are read, so after a return of 0 some
// may already have changed and should not be used.
size_t ParseStatusLine(const char* bytes, size_t n, uint32_t* major, uint32_t* minor, uint32_t* status) {
    if (n < kMinStatusLine || std::memcmp(bytes, "HTTP/", 5) != 0) return 0;
    const char* const end = bytes + n;
    const char* p = bytes + 5;
    uint64_t value = 0;
    size_t used = ParseU64N(&value, p, static_cast<size_t>(end - p));
    if (used == 0 || value > UINT32_MAX) return 0;
    *major = static_cast<uint32_t>(value);
    p += used;
    if (p >= end || *p != '.') return 0;
    ++p;
    used = ParseU64N(&value, p, static_cast<size_t>(end - p));
    if (used == 0 || value > UINT32_MAX) return 0;
    *minor = static_cast<uint32_t>(value);
    p += used;
    // IsBlank excludes CR and LF, which keeps the status code from being taken from the following
    // line.
    if (p >= end || !IsBlank(*p)) return 0;
    while (p < end && IsBlank(*p)) ++p;
    used = ParseU64N(&value, p, static_cast<size_t>(end - p));
    if (used == 0 || value < kMinStatus || value > kMaxStatus) return 0;
    *status = static_cast<uint32_t>(value);
    p += used;
    // One white-space character, then the reason phrase up to the line end (a code alone may end
    // the line at once).
    if (p < end && IsBlank(*p)) {
        ++p;
    } else if (p < end && *p != '\r' && *p != '\n') {
        return 0;
    }
    while (p < end && *p != '\r' && *p != '\n') ++p;
    if (p >= end) return 0;
    // CR LF, a lone LF and a lone CR are all accepted as the line end.
    if (*p == '\r') ++p;
    if (p < end && *p == '\n') ++p;
    return static_cast<size_t>(p - bytes);
}

// Looks for a line feed followed directly by an empty line. For "HTTP/1.1 200 OK" CR LF CR LF the
// first LF is at index 16, so the head is 16 + 3 = 19 bytes long. Each call scans from the start,
// so a caller that got 0 can call again with the longer data.
int FindHeaderEnd(const char* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i] != '\n') continue;
        size_t length = 0;
        if (i + 1 < n && bytes[i + 1] == '\n') {
            length = i + 2;
        } else if (i + 2 < n && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') {
            length = i + 3;
        } else {
            continue;
        }
        uint32_t major, minor, status;
        // The length has to fit the int result, so a head beyond INT32_MAX is reported as invalid
        // too. The parsed numbers are discarded; only validity matters here.
        if (length > INT32_MAX || ParseStatusLine(bytes, length, &major, &minor, &status) == 0) return -1;
        return static_cast<int>(length);
    }
    return 0;
}

// Works in place because each byte written uses up at least one byte read, so w never passes r.
// "A: b" CR LF " c " CR LF CR LF becomes "A: b c" and two NULs, 8 bytes. A last line without LF is
// copied without a NUL, which lets Parse notice a head that was cut short.
size_t NormalizeHeader(char* bytes, size_t n) {
    size_t w = 0, lineStart = 0;
    for (size_t r = 0; r < n;) {
        const char c = bytes[r];
        // Drops a CR only directly before LF; any other CR is copied like an ordinary byte.
        if (c == '\r' && r + 1 < n && bytes[r + 1] == '\n') {
            ++r;
            continue;
        }
        if (c != '\n') {
            bytes[w++] = c;
            ++r;
            continue;
        }
        ++r;
        if (r < n && IsBlank(bytes[r])) {
            // A folded line: the line end and the continuation's leading white space become one space.
            while (r < n && IsBlank(bytes[r])) ++r;
            bytes[w++] = ' ';
            continue;
        }
        while (w > lineStart && IsSpace(bytes[w - 1])) --w;
        // An empty line adds a lone NUL right after the NUL of the line before it. This pair marks
        // the end of the head for Parse and stops the search in FindHeaderValue.
        bytes[w++] = '\0';
        lineStart = w;
    }
    return w;
}

// Expects a block rewritten by NormalizeHeader and starting at a line start. The result points
// into the block and ends at the line's NUL, so it lives as long as the block. A field present
// with no value gives an empty string, not null.
const char* FindHeaderValue(const char* block, size_t length, const char* name) {
    const size_t nameLength = std::strlen(name);
    for (size_t at = 0; at < length && block[at] != '\0';) {
        const char* line = block + at;
        const char* lineEnd = static_cast<const char*>(std::memchr(line, '\0', length - at));
        if (!lineEnd) return nullptr;
        // This is just a prefix match; the colon test below completes it. Searching for
        // "Content-Length" passes here on "Content-Length-X: 5" but fails there, because '-'
        // follows the name.
        if (static_cast<size_t>(lineEnd - line) >= nameLength && StrNCaseCmp(line, name, nameLength) == 0) {
            const char* p = line + nameLength;
            while (p < lineEnd && IsSpace(*p)) ++p;
            if (p < lineEnd && *p == ':') {
                ++p;
                while (p < lineEnd && IsSpace(*p)) ++p;
                return p;
            }
        }
        at = static_cast<size_t>(lineEnd - block) + 1;
    }
    return nullptr;
}

bool ParseTransferCodings(const char* value, HTTPTransferCoding codings[4], uint32_t* count) {
    *count = 0;
    if (!value) return true;
    const char* p = value;
    for (;;) {
        p = SkipSpace(p);
        const char* item = p;
        while (*p && *p != ',' && !IsSpace(*p)) ++p;
        const size_t length = static_cast<size_t>(p - item);
        // The longest known word has 8 letters, so the limit rejects no real coding. An empty
        // item, as after the comma in "gzip,", also comes back as HTTP_TRANSFER_NONE.
        const HTTPTransferCoding coding = length < kMaxCodingItem ? HTTPTransferCodingFromName(item, length) : HTTP_TRANSFER_NONE;
        // One unknown item replaces whatever was collected, since a body with a coding that cannot
        // be undone is unreadable as a whole. As this comes before the count check, an unknown
        // fifth item gives the single entry instead of a failure.
        if (coding == HTTP_TRANSFER_NONE) {
            codings[0] = HTTP_TRANSFER_NONE;
            *count = 1;
            return true;
        }
        // Keeps the write below inside the caller's four slots.
        if (*count == HTTPResponseHeader::kMaxCodings) return false;
        codings[(*count)++] = coding;
        const char* comma = std::strchr(p, ',');
        if (!comma) return true;
        p = comma + 1;
    }
}

uint32_t RemoveIdentityCodings(HTTPTransferCoding* codings, uint32_t count) {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // Compacts in place: kept is never greater than i, so no unread entry is overwritten.
        if (codings[i] != HTTP_TRANSFER_IDENTITY) codings[kept++] = codings[i];
    }
    return kept;
}

bool ParseContentRange(const char* value, uint64_t* first, uint64_t* last, uint64_t* total) {
    const char* p = SkipSpace(value);
    // p[5] is read only after five characters have matched, so a shorter value is never read past
    // its NUL.
    if (StrNCaseCmp(p, "bytes", 5) != 0 || !IsSpace(p[5])) return false;
    p = SkipSpace(p + 5);
    size_t used = ReadNumber(p, first);
    if (used == 0) return false;
    p = SkipSpace(p + used);
    if (*p != '-') return false;
    p = SkipSpace(p + 1);
    used = ReadNumber(p, last);
    if (used == 0) return false;
    p = SkipSpace(p + used);
    if (*p != '/') return false;
    p = SkipSpace(p + 1);
    if (*p == '*') {
        *total = HTTPResponseHeader::kUnknown;
        ++p;
    } else {
        used = ReadNumber(p, total);
        if (used == 0) return false;
        p += used;
    }
    return *SkipSpace(p) == '\0';
}

}  // namespace HTTPUtil

// ---- response head ------------------------------------------------------------------------------

HTTPResponseHeader::HTTPResponseHeader()
    : m_length(0), m_versionMajor(0), m_versionMinor(0), m_statusCode(HTTP_NONE), m_codings{}, m_codingCount(0),
      m_contentLength(kUnknown), m_rangeStart(0), m_totalLength(kUnknown) {}

// Delegating first sets the empty state, so the early return leaves a valid object with status
// HTTP_NONE. After a failed parse the version numbers may remain, so the status is what tells
// whether the head is usable.
HTTPResponseHeader::HTTPResponseHeader(const char* bytes, size_t length) : HTTPResponseHeader() {
    if (!bytes || length > UINT32_MAX) return;
    // Two spare NULs keep every look-up inside the copy, whatever the bytes hold.
    m_text.assign(bytes, bytes + length);
    m_text.push_back('\0');
    m_text.push_back('\0');
    m_length = static_cast<uint32_t>(length);
    if (!Parse()) {
        m_statusCode = HTTP_NONE;
        m_codingCount = 0;
    }
}

const char* HTTPResponseHeader::FindValue(const char* name) const {
    // Hides the fields of a rejected head, whose text may not be fully normalised.
    if (m_statusCode == HTTP_NONE) return nullptr;
    return HTTPUtil::FindHeaderValue(m_text.data(), m_length, name);
}

bool HTTPResponseHeader::Parse() {
    char* text = m_text.data();
    uint32_t status = 0;
    // Has to run before NormalizeHeader, which removes the line ends that this parser requires.
    // The code stays in a local variable until all checks have passed.
    if (HTTPUtil::ParseStatusLine(text, m_length, &m_versionMajor, &m_versionMinor, &status) == 0) return false;
    m_length = static_cast<uint32_t>(HTTPUtil::NormalizeHeader(text, m_length));
    // A whole head ends with its empty line; bytes cut short of it are no head.
    if (m_length < 2 || text[m_length - 1] != '\0' || text[m_length - 2] != '\0') return false;

    const char* contentLength = HTTPUtil::FindHeaderValue(text, m_length, "Content-Length");
    const char* transferEncoding = HTTPUtil::FindHeaderValue(text, m_length, "Transfer-Encoding");
    const bool hasBodyInformation = contentLength || transferEncoding;

    if (transferEncoding) {
        if (!HTTPUtil::ParseTransferCodings(transferEncoding, m_codings, &m_codingCount)) return false;
        // Identity changes nothing in the body, so "identity" alone leaves count 0 and
        // Content-Length applies again.
        m_codingCount = HTTPUtil::RemoveIdentityCodings(m_codings, m_codingCount);
        if (m_codingCount > 0) {
            // Chunked marks its own end, so it has to be the outermost, last coding: "gzip,
            // chunked" is kept, while "gzip" alone becomes the single unknown entry.
            if (m_codings[m_codingCount - 1] != HTTP_TRANSFER_CHUNKED) {
                // The body's framing is unknown: one entry the fetcher does not support.
                m_codings[0] = HTTP_TRANSFER_NONE;
                m_codingCount = 1;
            } else {
                for (uint32_t i = 0; i + 1 < m_codingCount; ++i) {
                    // Chunked may be applied once only, so "chunked, chunked" makes the head
                    // unusable.
                    if (m_codings[i] == HTTP_TRANSFER_CHUNKED) return false;
                }
            }
        }
    }

    // Content-Length counts only without codings; its digits must be the whole value (a number
    // too large for 64 bits is not read at all, so it fails here too).
    uint64_t length = kUnknown;
    // A 206 is skipped because its length is worked out from Content-Range below.
    if (contentLength && m_codingCount == 0 && status != HTTP_206_Partial_Content) {
        uint64_t value = 0;
        const size_t used = ParseU64(&value, contentLength);
        if (*SkipSpace(contentLength + used) != '\0') return false;
        length = value;
        // Every further Content-Length field must say the same: lengths that differ leave the
        // body's end unknown, and taking either could splice bytes of the next response in.
        for (const char* field = contentLength;;) {
            // Steps over the value's NUL to the start of the next line, where FindHeaderValue can
            // resume. Two fields of "5" pass; "5" followed by "6" rejects the head.
            const char* next = field + std::strlen(field) + 1;
            const size_t left = m_length - static_cast<size_t>(next - text);
            field = next < text + m_length ? HTTPUtil::FindHeaderValue(next, left, "Content-Length") : nullptr;
            if (!field) break;
            uint64_t again = 0;
            const size_t digits = ParseU64(&again, field);
            if (digits == 0 || *SkipSpace(field + digits) != '\0' || again != length) return false;
        }
    }

    switch (status) {
        case HTTP_200_OK:
            // A 200 needs a field that describes its body. With codings present the length is
            // still kUnknown here, and so is the total.
            if (!hasBodyInformation) return false;
            m_contentLength = length;
            m_rangeStart = 0;
            m_totalLength = length;
            break;
        case HTTP_204_No_Content:
            // A 204 has no body, so even "Content-Length: 0" makes the head unusable.
            if (hasBodyInformation) return false;
            m_contentLength = 0;
            m_rangeStart = 0;
            m_totalLength = 0;
            m_codingCount = 0;
            break;
        case HTTP_206_Partial_Content: {
            const char* range = HTTPUtil::FindHeaderValue(text, m_length, "Content-Range");
            uint64_t first = 0, last = 0, total = 0;
            if (!range || !HTTPUtil::ParseContentRange(range, &first, &last, &total)) return false;
            if (first > last || last - first >= total) return false;
            // Both ends are inclusive: 100-149/1000 gives 50 bytes from offset 100 and a total of
            // 1000. The check above keeps the subtraction from wrapping and the + 1 from
            // overflowing.
            m_contentLength = last - first + 1;
            m_rangeStart = first;
            m_totalLength = total;
            // The codings stay: a chunked partial body must be decoded like any other.
            break;
        }
        // Other codes, redirects and errors among them, are accepted without body fields; the
        // length is then kUnknown, while the total is 0.
        default:
            m_contentLength = length;
            m_rangeStart = 0;
            m_totalLength = 0;
            break;
    }
    // Set last, because a status other than HTTP_NONE is what marks the head as usable and opens
    // FindValue.
    m_statusCode = status;
    return true;
}

}  // namespace qdl
