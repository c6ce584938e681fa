// The network library's URL: seven separately stored, already decoded components (scheme, user
// information, host, port, path, query, fragment). Percent-encoding happens only when the URL is
// written out. Components live back to back, each NUL-terminated, inside the object up to 128
// bytes, else in one heap block of exactly the needed size, so short URLs are parsed, combined,
// copied and written without touching the heap.
//
// An absent component (null) differs from a present empty one: 'http://h/' has an empty path,
// 'http://h' none. A path is kept without its leading '/'. An invalid URL (failed parse, or a
// conflicting combination) is the empty URL: every component absent, IsValid() false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qdl {

namespace Diag {
class Formatter;
}

// Character classes of the URL syntax. Bytes of 0x80 and above belong to none.
bool IsUnreserved(char c);  // A-Z a-z 0-9 - . _ ~
bool IsSubDelim(char c);    // ! $ & ' ( ) * + , ; =
bool IsPathChar(char c);    // unreserved, sub-delimiters, ':' and '@'
// True when [begin, end) holds only unreserved characters, sub-delimiters and percent escapes
// (a '%' and two hex digits inside the range); true for an empty range.
bool IsRegName(const char* begin, const char* end);
// Decodes [begin, end) into out (room for end - begin bytes): a percent escape becomes its byte,
// a '%' without two hex digits is copied as it stands. Returns the decoded length.
size_t PercentDecode(const char* begin, const char* end, char* out);

// A writer over a caller's buffer that counts every character but stores only those that fit,
// so the count is always the full length of the text.
struct BoundedWriter {
    char* buffer;
    size_t size;
    size_t length = 0;

    void Put(char c) {
        if (length < size) buffer[length] = c;
        ++length;
    }
    void Put(const char* text, size_t count) {
        for (size_t i = 0; i < count; ++i) Put(text[i]);
    }
};
// Appends [text, text + count), writing every byte that is neither unreserved nor one of keep
// as '%' and two lower-case hex digits.
void PercentEncode(BoundedWriter& writer, const char* text, size_t count, const char* keep);

class URL {
public:
    enum Component : unsigned {
        URL_SCHEME = 1,
        URL_USER_INFO = 2,
        URL_HOST = 4,
        URL_PORT = 8,
        URL_PATH = 16,
        URL_QUERY = 32,
        URL_FRAGMENT = 64,
        URL_ALL = 127,
        // Writing only: no "//" before an authority written alone ('host:port').
        URL_NO_SLASHES = 256,
    };
    static constexpr size_t kInlineSize = 128;

    URL();
    // Parses the text; an invalid text leaves the empty URL.
    explicit URL(const char* text);
    explicit URL(const std::string& text);
    // Stores copies of the given texts as they stand (null or port 0 for absent): no decoding,
    // no validation, no stripping of '/'. Valid even when every component is absent.
    URL(const char* scheme, const char* userInfo, const char* host, unsigned port, const char* path, const char* query,
        const char* fragment);
    // The components of other whose bit is set in mask; the others absent.
    URL(const URL& other, unsigned mask);
    URL(const URL& other);
    URL(URL&& other) noexcept;
    URL& operator=(const URL& other);
    URL& operator=(URL&& other) noexcept;
    ~URL();

    void Clear();
    // Replaces the URL by the parsed text (the empty URL when the text breaks a rule).
    void Parse(const char* text);
    // Writes the selected components, percent-encoded, into the first size bytes of buffer, with a
    // NUL when there is room; returns the length of the whole text without the NUL. A null buffer
    // with size 0 only measures.
    size_t Format(char* buffer, size_t size, unsigned mask) const;
    std::string ToString() const;

    // Appends one path component (leading '/' skipped; stored as given, encoded when written).
    URL& AppendPath(const char* component);
    URL Join(const char* component) const;
    // A URL holding only a path (leading '/' skipped, stored as given).
    static URL FromPath(const char* path);
    // Takes from other what this URL lacks, joins paths and queries; a component both have with
    // different values makes the empty URL.
    URL& operator+=(const URL& other);
    URL operator+(const URL& other) const;

    bool operator==(const URL& other) const;
    bool operator!=(const URL& other) const { return !(*this == other); }

    // The first '&'-separated segment of the decoded query whose key (up to its '=') equals name,
    // byte for byte: its value start and length. False without a query or such a segment.
    bool FindQueryParameter(const char* name, const char** value, uint32_t* length) const;
    // True when the parameter is present; *value is then its leading decimal digits (low 32 bits),
    // 0 when it does not begin with a digit.
    bool GetQueryValue(const char* name, uint32_t* value) const;

    bool IsValid() const { return m_data != nullptr; }
    const char* GetScheme() const { return m_scheme; }
    const char* GetUserInfo() const { return m_userInfo; }
    const char* GetHost() const { return m_host; }
    unsigned GetPort() const { return m_port; }
    const char* GetPath() const { return m_path; }
    const char* GetQuery() const { return m_query; }
    const char* GetFragment() const { return m_fragment; }
    // True while the components live inside the object.
    bool IsInline() const { return m_data == m_inline; }

private:
    void CopyFrom(const URL& other);
    void MoveFrom(URL& other);
    // Packs the present components (wherever they point) into the inline area or a new block.
    void Repack();
    void RebaseComponents(const char* from, const char* to);
    void SetComponents(const char* scheme, const char* userInfo, const char* host, unsigned port, const char* path,
                       const char* query, const char* fragment);

    char* m_data;
    char m_inline[kInlineSize];
    char* m_buffer;
    uint32_t m_bufferSize;
    const char* m_scheme;
    const char* m_userInfo;
    const char* m_host;
    unsigned m_port;
    const char* m_path;
    const char* m_query;
    const char* m_fragment;
};

// Appends the whole text of the URL as one string argument of the record.
Diag::Formatter& operator<<(Diag::Formatter& formatter, const URL& url);

}  // namespace qdl
