/*
 * Pins down how HTTP heads are parsed and requests are written, by comparing results with literal
 * texts. Response cases go from raw text through Parse into a HTTPResponseHeader, whose getters
 * are then read; a status code of 0 is the sign that a head was refused. Request cases call Start,
 * then add fields, then Close where the final blank line matters, and compare the accumulated
 * bytes. The tests share no mutable state, so they can run in any order. The expected request
 * lines also depend on how URL splits and percent-encodes its components.
 */
#include "qdl_dl2/fetcher/http_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qdl_dl2/fetcher/fetch_codes.h"
#include "qdl_dl2/fetcher/url.h"

namespace {

using namespace qdl;

constexpr uint64_t kAll = HTTPResponseHeader::kUnknown;

// Joins the coding names in the order the parser stored them, so the table can check both order
// and count with one string. A head without codings gives the empty string.
std::string Codings(const HTTPResponseHeader& head) {
    std::string text;
    for (uint32_t i = 0; i < head.GetCodingCount(); ++i) {
        if (i) text += ",";
        text += HTTPTransferCodingName(head.GetCoding(i));
    }
    return text;
}

// Passes the size explicitly, so a row such as "cut short" is judged on exactly the bytes it
// holds.
HTTPResponseHeader Parse(const std::string& head) { return HTTPResponseHeader(head.data(), head.size()); }

// Each row lists a head and what the getters must return. For "206" the range 100-199 is
// inclusive, so the length is 199 - 100 + 1 = 100, the start 100 and the total 1000. "206 past the
// total" is refused because the last byte of 1000 is number 999. Transfer-Encoding outranks
// Content-Length in "gzip, chunked", while "identity" leaves the length of 7 in force. Repeated
// lengths are accepted only when they agree.
TEST(HTTPResponseHeader, Heads) {
    const struct {
        const char* name;
        std::string head;
        uint32_t status;
        uint64_t length, start, total;
        const char* codings;
    } cases[] = {
        {"plain 200", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", 200, 1000, 0, 1000, ""},
        {"lower-case names", "HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\n", 200, 10, 0, 10, ""},
        {"200 without length", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\n", 0, kAll, 0, kAll, ""},
        {"gzip, chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: 5\r\n\r\n", 200, kAll, 0, kAll,
         "HTTP_TRANSFER_GZIP,HTTP_TRANSFER_CHUNKED"},
        {"chunked, gzip", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 200, kAll, 0, kAll, "HTTP_TRANSFER_NONE"},
        {"chunked, chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", 0, kAll, 0, kAll, ""},
        {"identity", "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nContent-Length: 7\r\n\r\n", 200, 7, 0, 7, ""},
        {"upper-case coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: CHUNKED\r\n\r\n", 200, kAll, 0, kAll, "HTTP_TRANSFER_CHUNKED"},
        {"five codings", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip,gzip,gzip,gzip,chunked\r\n\r\n", 0, kAll, 0, kAll, ""},
        {"206", "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-199/1000\r\n\r\n", 206, 100, 100, 1000, ""},
        {"206 of unknown size", "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-199/*\r\n\r\n", 206, 100, 100, kAll, ""},
        {"206 inverted", "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 200-100/1000\r\n\r\n", 0, kAll, 0, kAll, ""},
        {"206 past the total", "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-1000/1000\r\n\r\n", 0, kAll, 0, kAll, ""},
        {"206 without range", "HTTP/1.1 206 Partial Content\r\nContent-Length: 5\r\n\r\n", 0, kAll, 0, kAll, ""},
        {"206 chunked", "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-9/20\r\nTransfer-Encoding: chunked\r\n\r\n", 206,
         10, 0, 20, "HTTP_TRANSFER_CHUNKED"},
        {"204", "HTTP/1.1 204 No Content\r\n\r\n", 204, 0, 0, 0, ""},
        {"204 with a length", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", 0, kAll, 0, kAll, ""},
        {"404", "HTTP/1.0 404 Not Found\r\n\r\n", 404, kAll, 0, 0, ""},
        {"404 code only", "HTTP/1.0 404\r\n\r\n", 404, kAll, 0, 0, ""},
        {"status 099", "HTTP/1.1 099 X\r\nContent-Length: 1\r\n\r\n", 0, kAll, 0, kAll, ""},
        {"status 600", "HTTP/1.1 600 X\r\nContent-Length: 1\r\n\r\n", 0, kAll, 0, kAll, ""},
        {"status with junk", "HTTP/1.1 200X OK\r\nContent-Length: 1\r\n\r\n", 0, kAll, 0, kAll, ""},
        {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: 12a\r\n\r\n", 0, kAll, 0, kAll, ""},
        {"overflowing length", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", 0, kAll, 0, kAll, ""},
        {"overflowing range", "HTTP/1.1 206 P\r\nContent-Range: bytes 0-99999999999999999999/*\r\n\r\n", 0, kAll, 0, kAll, ""},
        {"empty length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", 200, 0, 0, 0, ""},
        {"trailing spaces", "HTTP/1.1 200 OK\r\nServer: x   \r\nContent-Length: 3  \r\n\r\n", 200, 3, 0, 3, ""},
        {"bare LF", "HTTP/1.1 200 OK\nContent-Length: 4\n\n", 200, 4, 0, 4, ""},
        {"equal lengths twice", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nServer: x\r\ncontent-length: 4 \r\n\r\n", 200, 4, 0, 4, ""},
        {"lengths that differ", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\n", 0, kAll, 0, kAll, ""},
        {"a second length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Length: 4x\r\n\r\n", 0, kAll,
         0, kAll, ""},
        {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 4", 0, kAll, 0, kAll, ""},
    };
    for (const auto& c : cases) {
        const HTTPResponseHeader head = Parse(c.head);
        EXPECT_EQ(head.GetStatusCode(), c.status) << c.name;
        // Status 0 means refusal, so the other columns of such a row are not compared. A new row
        // that must check lengths needs a non-zero status.
        if (c.status == 0) continue;
        EXPECT_EQ(head.GetContentLength(), c.length) << c.name;
        EXPECT_EQ(head.GetRangeStart(), c.start) << c.name;
        EXPECT_EQ(head.GetTotalLength(), c.total) << c.name;
        EXPECT_EQ(Codings(head), c.codings) << c.name;
    }
    // The version is checked apart from the table, which has no column for it.
    const HTTPResponseHeader v10 = Parse("HTTP/1.0 404 Not Found\r\n\r\n");
    EXPECT_EQ(v10.GetVersionMajor(), 1u);
    EXPECT_EQ(v10.GetVersionMinor(), 0u);
    EXPECT_TRUE(Parse("HTTP/1.1 206 P\r\nContent-Range: bytes 0-9/20\r\nTransfer-Encoding: chunked\r\n\r\n").IsChunked());
}

// A line that starts with blanks continues the field before it: the line break and the two spaces
// before 'b' become one space. Lookups ignore the case of the name, and a present but empty field
// gives "" while a missing one gives null.
TEST(HTTPResponseHeader, FoldedFieldsAndLookups) {
    const HTTPResponseHeader head = Parse("HTTP/1.1 302 Found\r\nLocation: http://a/\r\n  b\r\nX-Empty:\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(head.GetStatusCode(), 302u);
    EXPECT_STREQ(head.FindValue("Location"), "http://a/ b");
    EXPECT_STREQ(head.FindValue("location"), "http://a/ b");
    EXPECT_STREQ(head.FindValue("X-Empty"), "");
    EXPECT_EQ(head.FindValue("Refresh"), nullptr);
    // A copy has to answer lookups just as the original does.
    const HTTPResponseHeader copy = head;
    EXPECT_STREQ(copy.FindValue("Location"), "http://a/ b");
}

// The result is the offset just past the blank line, 0 when more bytes are needed, or -1 when the
// bytes cannot be an HTTP head. Here the body 'X' is the last byte, so the end is size - 1.
TEST(HTTPUtil, FindHeaderEnd) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nX";
    EXPECT_EQ(HTTPUtil::FindHeaderEnd(head.data(), head.size()), static_cast<int>(head.size() - 1));
    // The first 20 bytes hold the 17 bytes of the status line with its line break, then only
    // "Con".
    EXPECT_EQ(HTTPUtil::FindHeaderEnd(head.data(), 20), 0) << "no end yet";
    EXPECT_EQ(HTTPUtil::FindHeaderEnd("HTTP/1.1 200 OK\n\n", 17), 17);
    EXPECT_EQ(HTTPUtil::FindHeaderEnd("SSH-2.0-x\r\n\r\n", 13), -1);
    EXPECT_EQ(HTTPUtil::FindHeaderEnd("HTTP/1.1 2\n\n", 12), -1) << "shorter than a status line";
}

// Shows what reaches the request line: the space becomes %20, '=' becomes %3d and the fragment is
// dropped. AddRange takes a start and a count, so (0, 1000) is written as bytes=0-999. Close adds
// the blank line that ends the head.
TEST(HTTPRequestHeader, RequestLineHostAndFields) {
    HTTPRequestHeader header;
    header.Start("GET", URL("http://h:8080/a b?x=1#f"), false);
    header.AddRange(0, 1000);
    header.AddField("Connection", "keep-alive");
    header.Close();
    EXPECT_EQ(std::string(header.Data(), header.Size()),
              "GET /a%20b?x%3d1 HTTP/1.1\r\nHost: h:8080\r\nRange: bytes=0-999\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_TRUE(header.IsInline());
    header.AddField("Late", "x");  // reported, nothing added
    EXPECT_EQ(header.Size(), std::strlen("GET /a%20b?x%3d1 HTTP/1.1\r\nHost: h:8080\r\nRange: bytes=0-999\r\nConnection: keep-alive\r\n\r\n"));

    // Start discards the earlier text, even after Close, so one object serves several requests.
    // With true as the last argument the line carries the whole URL; without Close the text ends
    // after the last field.
    header.Start("HEAD", URL("http://[::1]:80"), true);
    EXPECT_EQ(std::string(header.Data(), header.Size()), "HEAD http://[::1]:80 HTTP/1.1\r\nHost: [::1]:80\r\n");
    header.Start("GET", URL("http://h"), false);
    EXPECT_EQ(std::string(header.Data(), header.Size()), "GET / HTTP/1.1\r\nHost: h\r\n") << "an absent path asks for the root";
    header.Start("GET", URL("http://h/"), false);
    // The start lies above the 32-bit range, so this fails if an offset is narrowed; the last byte
    // is 5000000000 + 10 - 1.
    header.AddRange(5000000000ull, 10);
    EXPECT_EQ(std::string(header.Data(), header.Size()), "GET / HTTP/1.1\r\nHost: h\r\nRange: bytes=5000000000-5000000009\r\n");
}

// The 300-character value forces the text out of the inline area, and the text written before the
// growth must survive it.
TEST(HTTPRequestHeader, GrowsToTheHeapOnceAndKeepsItsText) {
    HTTPRequestHeader header;
    header.Start("GET", URL("http://h/x"), false);
    const std::string value(300, 'v');
    header.AddField("X-Long", value.c_str());
    EXPECT_FALSE(header.IsInline());
    // Keeping the address shows whether the next field causes another reallocation: the pointer
    // must stay the same.
    const char* grown = header.Data();
    header.AddField("A", "b");
    EXPECT_EQ(header.Data(), grown) << "the first growth leaves room";
    EXPECT_EQ(std::string(header.Data(), header.Size()), "GET /x HTTP/1.1\r\nHost: h\r\nX-Long: " + value + "\r\nA: b\r\n");
}

// Codes inside the valid range but without a name of their own, such as 201 and 599, get a generic
// "HTTP_" text, while 600 gives null. A coding's wire name matches in any case, as "GZip" does,
// but its enumerator name must match exactly, so the lower-case spelling gives HTTP_TRANSFER_NONE.
TEST(HTTPNames, StatusCodingAndRequestTypeTables) {
    EXPECT_STREQ(HTTPStatusName(0), "HTTP_NONE");
    EXPECT_STREQ(HTTPStatusName(200), "HTTP_200_OK");
    EXPECT_STREQ(HTTPStatusName(206), "HTTP_206_Partial_Content");
    EXPECT_STREQ(HTTPStatusName(416), "HTTP_416_Request_Range_Not_Satisfiable");
    EXPECT_STREQ(HTTPStatusName(505), "HTTP_505_HTTP_Version_Not_Supported");
    EXPECT_STREQ(HTTPStatusName(201), "HTTP_201");
    EXPECT_STREQ(HTTPStatusName(599), "HTTP_599");
    EXPECT_EQ(HTTPStatusName(600), nullptr);
    EXPECT_EQ(HTTPTransferCodingFromName("GZip", 4), HTTP_TRANSFER_GZIP);
    EXPECT_EQ(HTTPTransferCodingFromName("HTTP_TRANSFER_DEFLATE", 21), HTTP_TRANSFER_DEFLATE);
    EXPECT_EQ(HTTPTransferCodingFromName("http_transfer_deflate", 21), HTTP_TRANSFER_NONE);
    EXPECT_EQ(HTTPTransferCodingFromName("br", 2), HTTP_TRANSFER_NONE);
    EXPECT_STREQ(FetchRequestTypeName(FETCH_REQ_SIZE), "FETCH_REQ_SIZE");
    EXPECT_EQ(FetchRequestTypeName(3), nullptr);
    EXPECT_STREQ(GetFetchErrorName(FETCH_ERR_FAILURE), "FETCH_ERR_FAILURE");
    EXPECT_STREQ(GetFetchErrorName(14), "FETCH_ERR_<unknown>");
}

}  // namespace
