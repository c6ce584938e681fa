// HTTP/1.1 message heads: the request header the fetcher writes, the response head it reads, the
// text utilities under them and the name tables of status codes and transfer codings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qdl {

class URL;

enum HTTPStatus : uint32_t {
    HTTP_NONE = 0,
    HTTP_100_Continue = 100,
    HTTP_200_OK = 200,
    HTTP_204_No_Content = 204,
    HTTP_206_Partial_Content = 206,
    HTTP_301_Moved_Permanently = 301,
    HTTP_302_Found = 302,
    HTTP_303_See_Other = 303,
    HTTP_307_Temporary_Redirect = 307,
    HTTP_404_Not_Found = 404,
    HTTP_416_Request_Range_Not_Satisfiable = 416,
};

// "HTTP_NONE" for 0, "HTTP_<code>" with the reason words for the standard codes (such as
// "HTTP_206_Partial_Content"), "HTTP_<code>" for the others up to 599; null from 600.
const char* HTTPStatusName(uint32_t code);

enum HTTPTransferCoding : uint32_t {
    HTTP_TRANSFER_NONE = 0,  // any coding this table does not know
    HTTP_TRANSFER_CHUNKED = 1,
    HTTP_TRANSFER_IDENTITY = 2,
    HTTP_TRANSFER_GZIP = 3,
    HTTP_TRANSFER_COMPRESS = 4,
    HTTP_TRANSFER_DEFLATE = 5,
};

// "HTTP_TRANSFER_NONE" ... "HTTP_TRANSFER_DEFLATE"; null for another value.
const char* HTTPTransferCodingName(uint32_t coding);
// The coding word ("chunked", "gzip", ...) in any letter case, or the enumerator's name spelled
// exactly; HTTP_TRANSFER_NONE for anything else.
HTTPTransferCoding HTTPTransferCodingFromName(const char* name, size_t length);

// Builder of a request head: 256 bytes inside the object, then a heap buffer. The text is not
// NUL-terminated: Size() bytes at Data().
class HTTPRequestHeader {
public:
    static constexpr size_t kFixedSize = 256;

    HTTPRequestHeader();
    ~HTTPRequestHeader();
    HTTPRequestHeader(const HTTPRequestHeader&) = delete;
    HTTPRequestHeader& operator=(const HTTPRequestHeader&) = delete;

    // Clears the header and writes the request line (the URL's path and query, "/" when it has
    // neither; with forProxy the absolute form: scheme, user information, host, port, path and
    // query) and the Host line (the host, in brackets when it holds ':', and ":port" when the URL
    // names a port).
    void Start(const char* method, const URL& url, bool forProxy);
    // name ": " value CR LF. After Close it is a programming error: reported, nothing added.
    void AddField(const char* name, const char* value);
    // "Range: bytes=offset-(offset + size - 1)" in 64-bit decimal.
    void AddRange(uint64_t offset, uint64_t size);
    // n more bytes at the end of the text, to be written by the caller.
    char* Append(size_t n);
    // The empty line that ends the head; no field may follow.
    void Close();

    const char* Data() const { return m_header; }
    size_t Size() const { return m_headerSize; }
    bool IsClosed() const { return m_closed; }
    bool IsInline() const { return m_header == m_fixedBuffer; }

private:
    void Put(const char* text);

    char m_fixedBuffer[kFixedSize];
    char* m_dynamicBuffer;
    size_t m_dynamicBufferSize;
    char* m_header;
    size_t m_headerSize;
    bool m_closed;
};

namespace HTTPUtil {

// The length of the head through its empty line (after LF LF or LF CR LF); 0 while the bytes hold
// no such end yet; -1 when they do but the status line is invalid.
int FindHeaderEnd(const char* bytes, size_t n);
// "HTTP/major.minor code reason" with its line end: the line's length, or 0 when invalid (fewer
// than 14 bytes, a code outside 100..599, no line end).
size_t ParseStatusLine(const char* bytes, size_t n, uint32_t* major, uint32_t* minor, uint32_t* status);
// Rewrites the head in place as NUL-terminated lines (CR dropped, folded lines joined by one
// space, trailing white space removed) ending with an empty line; returns the new length.
size_t NormalizeHeader(char* bytes, size_t n);
// The value of the first field line whose name matches (letter case ignored), after ':' and white
// space; null when none does.
const char* FindHeaderValue(const char* block, size_t length, const char* name);
// Up to 4 codings of a Transfer-Encoding value. An unknown or overlong item makes the single
// entry HTTP_TRANSFER_NONE; a fifth known one fails. A null value is count 0.
bool ParseTransferCodings(const char* value, HTTPTransferCoding codings[4], uint32_t* count);
// "bytes first-last/total" (total "*" is all ones), then only white space.
bool ParseContentRange(const char* value, uint64_t* first, uint64_t* last, uint64_t* total);
// Removes the identity entries, keeping the order of the others; returns the new count.
uint32_t RemoveIdentityCodings(HTTPTransferCoding* codings, uint32_t count);

}  // namespace HTTPUtil

// A parsed response head (status line through the empty line). An unusable head has status
// HTTP_NONE. Sizes are all ones when absent.
class HTTPResponseHeader {
public:
    static constexpr uint64_t kUnknown = UINT64_MAX;
    static constexpr uint32_t kMaxCodings = 4;

    HTTPResponseHeader();
    HTTPResponseHeader(const char* bytes, size_t length);

    uint32_t GetVersionMajor() const { return m_versionMajor; }
    uint32_t GetVersionMinor() const { return m_versionMinor; }
    uint32_t GetStatusCode() const { return m_statusCode; }
    uint32_t GetCodingCount() const { return m_codingCount; }
    HTTPTransferCoding GetCoding(uint32_t i) const { return m_codings[i]; }
    // True when the body arrives in the chunked coding (its last coding).
    bool IsChunked() const { return m_codingCount > 0 && m_codings[m_codingCount - 1] == HTTP_TRANSFER_CHUNKED; }
    uint64_t GetContentLength() const { return m_contentLength; }
    uint64_t GetRangeStart() const { return m_rangeStart; }
    uint64_t GetTotalLength() const { return m_totalLength; }
    // A field of the normalised head (such as "Location"); null when absent or the head is unusable.
    const char* FindValue(const char* name) const;

private:
    bool Parse();

    std::vector<char> m_text;
    uint32_t m_length;
    uint32_t m_versionMajor;
    uint32_t m_versionMinor;
    uint32_t m_statusCode;
    HTTPTransferCoding m_codings[kMaxCodings];
    uint32_t m_codingCount;
    uint64_t m_contentLength;
    uint64_t m_rangeStart;
    uint64_t m_totalLength;
};

}  // namespace qdl
