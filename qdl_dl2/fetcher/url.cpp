/*
 * Parses, stores, combines and writes URLs. Parse decodes the components one after another into a
 * single storage area, and Format encodes them again on output. Operations that change components
 * first point the members at borrowed text and then call Repack, which copies everything into
 * fresh storage and redirects the pointers. That storage is either the inline array or one owned
 * heap block, and m_data tells which; a null m_data marks the invalid URL. Borrowed text must
 * therefore stay alive until Repack returns.
 */
#include "qdl_dl2/fetcher/url.h"

#include <cstring>

#include "qdl_base/source/base/assertion.h"
#include "qdl_base/source/base/diag.h"
#include "qdl_base/source/base/text_utils.h"

namespace qdl {

namespace {

// Lower-case digits, so '=' is written as %3d; code that compares written URLs as text depends on
// this.
constexpr char kHexDigits[] = "0123456789abcdef";
// The port is written with at most five digits.
constexpr size_t kPortDigits = 5;

// Digits and '.' count too, so a host name can look like a scheme; Parse sorts that out when a
// port follows.
bool IsSchemeChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// A '%' at p followed by two hex digits before end.
bool IsPercentEscape(const char* p, const char* end) {
    // The distance to end is tested before p[1] and p[2] are read, so a '%' in the last two places
    // is never taken for an escape.
    return *p == '%' && end - p >= 3 && IsHexDigit(p[1]) && IsHexDigit(p[2]);
}

// True when every character of [begin, end) is a percent escape or passes the class test.
template <class Allowed>
bool AllValid(const char* begin, const char* end, Allowed allowed) {
    for (const char* p = begin; p < end;) {
        if (IsPercentEscape(p, end)) {
            p += 3;
        } else if (allowed(*p)) {
            ++p;
        } else {
            // A '%' that starts no valid escape ends up here, because none of the class tests used
            // in this file accepts '%'.
            return false;
        }
    }
    return true;
}

// Bytes needed including the terminator: 0 for an absent component but 1 for a present empty one,
// which keeps the two distinct when packing.
size_t Length(const char* text) { return text ? std::strlen(text) + 1 : 0; }

// Scratch text for a combined component: a stack area for the usual short text, else one block.
class Scratch {
public:
    // A size of exactly 128 still fits the local array; 129 takes the heap.
    explicit Scratch(size_t size) : m_heap(size > sizeof m_local ? new char[size] : nullptr) {}
    ~Scratch() { delete[] m_heap; }
    // Copying is ruled out because two owners would free the same block.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    // The pointer is good only while this object lives, so users must call Repack before it leaves
    // scope.
    char* Get() { return m_heap ? m_heap : m_local; }

private:
    char m_local[URL::kInlineSize];
    char* m_heap;
};

}  // namespace

bool IsUnreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
           c == '~';
}

// strchr also finds the terminator, so without the test for 0 a NUL would count as a delimiter.
bool IsSubDelim(char c) { return c != 0 && std::strchr("!$&'()*+,;=", c) != nullptr; }

bool IsPathChar(char c) { return IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '@'; }

bool IsRegName(const char* begin, const char* end) {
    return AllValid(begin, end, [](char c) { return IsUnreserved(c) || IsSubDelim(c); });
}

// One pass, never decoding its own output: "%2541" becomes "%41", not "A". The output is never
// longer than the input, which Parse relies on when it sizes its storage. No terminator is
// written.
size_t PercentDecode(const char* begin, const char* end, char* out) {
    char* w = out;
    for (const char* p = begin; p < end;) {
        if (IsPercentEscape(p, end)) {
            *w++ = static_cast<char>(HexDigitValue(p[1]) << 4 | HexDigitValue(p[2]));
            p += 3;
        } else {
            *w++ = *p++;
        }
    }
    return static_cast<size_t>(w - out);
}

void PercentEncode(BoundedWriter& writer, const char* text, size_t count, const char* keep) {
    for (size_t i = 0; i < count; ++i) {
        const char c = text[i];
        // The test for 0 keeps strchr from matching the end of keep, so a NUL byte would be
        // written as %00.
        if (IsUnreserved(c) || (c != 0 && std::strchr(keep, c) != nullptr)) {
            writer.Put(c);
        } else {
            // A byte of 0x80 or above may be negative as a char and would index before the digit
            // table; as unsigned, 0xC3 gives the digits 'c' and '3'.
            const unsigned char byte = static_cast<unsigned char>(c);
            writer.Put('%');
            writer.Put(kHexDigits[byte >> 4]);
            writer.Put(kHexDigits[byte & 0xF]);
        }
    }
}

// ---- construction -------------------------------------------------------------------------------

URL::URL()
    : m_data(nullptr), m_buffer(nullptr), m_bufferSize(0), m_scheme(nullptr), m_userInfo(nullptr), m_host(nullptr),
      m_port(0), m_path(nullptr), m_query(nullptr), m_fragment(nullptr) {}

// Delegating to URL() first matters, because Parse begins with Clear, which deletes m_buffer and
// needs it to be null by then.
URL::URL(const char* text) : URL() { Parse(text); }

URL::URL(const std::string& text) : URL() { Parse(text.c_str()); }

URL::URL(const char* scheme, const char* userInfo, const char* host, unsigned port, const char* path, const char* query,
         const char* fragment)
    : URL() {
    // The members point at the caller's strings for a moment; Repack then copies them. It also
    // sets m_data when nothing is present, which is why such a URL is valid.
    SetComponents(scheme, userInfo, host, port, path, query, fragment);
    Repack();
}

// Goes through the component constructor, so even mask 0 gives a valid URL with nothing in it.
URL::URL(const URL& other, unsigned mask)
    : URL(mask & URL_SCHEME ? other.m_scheme : nullptr, mask & URL_USER_INFO ? other.m_userInfo : nullptr,
          mask & URL_HOST ? other.m_host : nullptr, mask & URL_PORT ? other.m_port : 0,
          mask & URL_PATH ? other.m_path : nullptr, mask & URL_QUERY ? other.m_query : nullptr,
          mask & URL_FRAGMENT ? other.m_fragment : nullptr) {}

URL::URL(const URL& other) : URL() { CopyFrom(other); }

// Cannot throw: inline text is copied within the objects and a heap block merely changes owner.
URL::URL(URL&& other) noexcept : URL() { MoveFrom(other); }

URL& URL::operator=(const URL& other) {
    // Needed for correctness: copying a heap URL onto itself would free the block its components
    // still point to.
    if (this != &other) CopyFrom(other);
    return *this;
}

URL& URL::operator=(URL&& other) noexcept {
    // Moving onto itself would end in Clear and lose the content.
    if (this != &other) MoveFrom(other);
    return *this;
}

URL::~URL() { delete[] m_buffer; }

// Returns to the invalid state. The inline bytes are left as they are, since a null m_data already
// says that they mean nothing.
void URL::Clear() {
    delete[] m_buffer;
    m_buffer = nullptr;
    m_bufferSize = 0;
    m_data = nullptr;
    m_scheme = m_userInfo = m_host = m_path = m_query = m_fragment = nullptr;
    m_port = 0;
}

// Assigns pointers only. The caller must follow with Repack or RebaseComponents, unless the
// pointers already lie in storage this object owns.
void URL::SetComponents(const char* scheme, const char* userInfo, const char* host, unsigned port, const char* path,
                        const char* query, const char* fragment) {
    m_scheme = scheme;
    m_userInfo = userInfo;
    m_host = host;
    m_port = port;
    m_path = path;
    m_query = query;
    m_fragment = fragment;
}

// Each component keeps its offset: one that was 5 bytes into from ends up 5 bytes into to. Both
// areas must hold the same layout, and absent components stay null.
void URL::RebaseComponents(const char* from, const char* to) {
    for (const char** component : {&m_scheme, &m_userInfo, &m_host, &m_path, &m_query, &m_fragment}) {
        if (*component) *component = to + (*component - from);
    }
}

void URL::CopyFrom(const URL& other) {
    if (!other.m_data) {
        Clear();
        return;
    }
    // The block is allocated before any member changes, so a failed allocation leaves this URL as
    // it was.
    char* block = nullptr;
    if (other.m_data != other.m_inline) {
        block = new char[other.m_bufferSize];
        std::memcpy(block, other.m_buffer, other.m_bufferSize);
    } else {
        // The whole array is copied because the used length of inline text is not recorded.
        std::memcpy(m_inline, other.m_inline, kInlineSize);
    }
    delete[] m_buffer;
    m_buffer = block;
    m_bufferSize = block ? other.m_bufferSize : 0;
    m_data = block ? block : m_inline;
    SetComponents(other.m_scheme, other.m_userInfo, other.m_host, other.m_port, other.m_path, other.m_query, other.m_fragment);
    RebaseComponents(other.m_data, m_data);
}

void URL::MoveFrom(URL& other) {
    // Inline text lives inside the other object and cannot change hands, so it is copied. This
    // branch never allocates.
    if (!other.m_data || other.m_data == other.m_inline) {
        CopyFrom(other);
    } else {
        delete[] m_buffer;
        m_buffer = other.m_buffer;
        m_bufferSize = other.m_bufferSize;
        // The component pointers already point into the block taken over, so no rebasing is
        // needed.
        m_data = m_buffer;
        SetComponents(other.m_scheme, other.m_userInfo, other.m_host, other.m_port, other.m_path, other.m_query,
                      other.m_fragment);
        // Must come before other.Clear(), which would otherwise delete the block that now belongs
        // to this URL.
        other.m_buffer = nullptr;
        other.m_bufferSize = 0;
    }
    other.Clear();
}

// The components may point into this object's current storage, into a caller's text or both.
// Everything is therefore gathered in a new block or on the stack before the old storage is freed
// or overwritten. Scheme "http", host "h" and an empty path need 5 + 2 + 1 = 8 bytes.
void URL::Repack() {
    const char** components[] = {&m_scheme, &m_userInfo, &m_host, &m_path, &m_query, &m_fragment};
    size_t need = 0;
    for (const char** component : components) need += Length(*component);
    char stack[kInlineSize];
    char* block = need > kInlineSize ? new char[need] : nullptr;
    char* out = block ? block : stack;
    char* w = out;
    for (const char** component : components) {
        if (!*component) continue;
        const size_t length = Length(*component);
        std::memcpy(w, *component, length);
        *component = w;
        w += length;
    }
    if (block) {
        delete[] m_buffer;
        m_buffer = block;
        m_bufferSize = static_cast<uint32_t>(need);
        m_data = block;
    } else {
        // The components now point into the local array, so the bytes are copied inline and the
        // pointers rebased before that array goes out of scope.
        std::memcpy(m_inline, stack, need);
        delete[] m_buffer;
        m_buffer = nullptr;
        m_bufferSize = 0;
        m_data = m_inline;
        RebaseComponents(stack, m_inline);
    }
}

// ---- parsing ------------------------------------------------------------------------------------

void URL::Parse(const char* text) {
    // text must not point into this URL's own heap block, which is freed here before the text is
    // read.
    Clear();
    // Null leaves the URL invalid, whereas an empty or blank text goes on and gives a valid URL
    // without components.
    if (!text) return;
    while (IsSpace(*text)) ++text;
    const size_t length = std::strlen(text);
    if (length >= UINT32_MAX) return;  // no URL is that long; the storage size is 32 bits
    // Decoding only shortens and every terminator takes a delimiter's place, so the text's length
    // plus one always holds the components.
    if (length + 1 <= kInlineSize) {
        m_data = m_inline;
    } else {
        m_buffer = new char[length + 1];
        m_bufferSize = static_cast<uint32_t>(length + 1);
        m_data = m_buffer;
    }
    char* w = m_data;
    auto store = [&w](const char* begin, const char* end) {
        char* start = w;
        w += PercentDecode(begin, end, w);
        *w++ = '\0';
        return start;
    };
    const char* p = text;
    const char* const textEnd = text + length;

    // Scheme: the longest run of scheme characters, when a ':' follows it.
    const char* run = p;
    while (IsSchemeChar(*run)) ++run;
    // Without a ':' the run is not consumed, and p still stands at its start for the steps below.
    if (*run == ':') {
        m_scheme = store(p, run);
        p = run + 1;
    }

    // No authority is looked for at the end of the text or at a single '/', so '/a/b' is a plain
    // path, while 'h/a' has the host 'h'.
    const bool authority = !(*p == '\0' || (p[0] == '/' && p[1] != '/'));
    if (authority) {
        if (p[0] == '/' && p[1] == '/') p += 2;

        // User information: everything before the first '@', when all of it is allowed.
        if (const char* at = std::strchr(p, '@')) {
            if (AllValid(p, at, [](char c) { return IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == ' '; })) {
                m_userInfo = store(p, at);
                p = at + 1;
            }
        }

        // The brackets are not stored; Format puts them back when the host contains ':'. Without a
        // closing ']' p stays at '[', which the path check below refuses.
        if (*p == '[') {
            // A bracketed host is taken as it stands (decoded, not validated).
            if (const char* close = std::strchr(p + 1, ']')) {
                m_host = store(p + 1, close);
                p = close + 1;
            }
        } else {
            const char* h = p;
            while (*h && *h != ':' && *h != '/') ++h;
            uint64_t value = 0;
            const size_t digits = ParseU64N(&value, p, static_cast<size_t>(h - p));
            // For 'localhost:8080/x' the scheme step stored 'localhost', and '8080' fills the
            // whole run up to '/', so it becomes the port. With 'localhost:70000' the number is
            // out of range, so 'localhost' stays the scheme and '70000' becomes the host.
            if (m_scheme && *h != ':' && h > p && digits == static_cast<size_t>(h - p) && value >= 1 && value <= 65535) {
                // 'localhost:8080': what looked like a scheme was the host.
                m_host = m_scheme;
                // The text is already in the storage, so only the pointer moves from scheme to
                // host.
                m_scheme = nullptr;
                m_port = static_cast<unsigned>(value);
                p = h;
            } else if (IsRegName(p, h)) {
                m_host = store(p, h);
                p = h;
            }
        }

        if (*p == ':') {
            ++p;
            uint64_t value = 0;
            const size_t digits = ParseU64N(&value, p, static_cast<size_t>(textEnd - p));
            // A ':' demands a port from 1 to 65535, so 'h:' and 'h:0' are invalid. Zero is
            // excluded because it stands for an absent port.
            if (digits == 0 || value == 0 || value > 65535) {
                Clear();
                return;
            }
            m_port = static_cast<unsigned>(value);
            p += digits;
        }
    }

    // Path: up to the first '?' or '#', without its leading '/'.
    const char* pathEnd = p;
    while (*pathEnd && *pathEnd != '?' && *pathEnd != '#') ++pathEnd;
    if (pathEnd > p) {
        while (p < pathEnd && *p == '/') ++p;
        if (!AllValid(p, pathEnd, [](char c) { return IsPathChar(c) || c == '/' || c == ' '; })) {
            Clear();
            return;
        }
        m_path = store(p, pathEnd);
        p = pathEnd;
    }

    auto queryChar = [](char c) { return IsPathChar(c) || c == ' '; };
    if (*p == '?') {
        const char* begin = p + 1;
        const char* end = begin;
        while (*end && *end != '#') ++end;
        // Checked on the raw text before decoding, so an escaped character passes even when its
        // plain form would not.
        if (!AllValid(begin, end, queryChar)) {
            Clear();
            return;
        }
        m_query = store(begin, end);
        p = end;
    }
    if (*p == '#') {
        const char* begin = p + 1;
        if (!AllValid(begin, textEnd, queryChar)) {
            Clear();
            return;
        }
        m_fragment = store(begin, textEnd);
        p = textEnd;
    }
    // Holds because the path stops at '?', '#' or the end, the query at '#' or the end, and the
    // fragment takes all the rest.
    QDL_CHECK(p[0] == 0);
}

// ---- writing ------------------------------------------------------------------------------------

size_t URL::Format(char* buffer, size_t size, unsigned mask) const {
    // A null buffer gets size 0, so the writer only counts and the same code measures and writes.
    BoundedWriter writer{buffer, buffer ? size : 0};
    if ((mask & URL_SCHEME) && m_scheme) {
        PercentEncode(writer, m_scheme, std::strlen(m_scheme), "");
        writer.Put(':');
    }
    if ((mask & (URL_USER_INFO | URL_HOST | URL_PORT)) && (m_userInfo || m_host || m_port != 0)) {
        // The slashes are left out only for a mask with URL_NO_SLASHES, host and port but no
        // scheme: 256 + 8 + 4 gives 'h:80'. Adding the scheme bit brings them back.
        if ((mask & (URL_NO_SLASHES | URL_PORT | URL_HOST | URL_SCHEME)) != (URL_NO_SLASHES | URL_PORT | URL_HOST)) {
            writer.Put("//", 2);
        }
        if ((mask & URL_USER_INFO) && m_userInfo) {
            PercentEncode(writer, m_userInfo, std::strlen(m_userInfo), ":");
            writer.Put('@');
        }
        if ((mask & URL_HOST) && m_host) {
            // A ':' in the stored host means it came in brackets or needs them, since a bare one
            // would read as the start of a port: '::1' is written as '[::1]'.
            if (std::strchr(m_host, ':')) {
                writer.Put('[');
                PercentEncode(writer, m_host, std::strlen(m_host), ":");
                writer.Put(']');
            } else {
                PercentEncode(writer, m_host, std::strlen(m_host), "");
            }
        }
        if ((mask & URL_PORT) && m_port != 0) {
            writer.Put(':');
            char digits[kPortDigits];
            writer.Put(digits, FormatU64N(digits, digits + kPortDigits, m_port));
        }
    }
    if ((mask & URL_PATH) && m_path) {
        // Restores the '/' that is not stored, so a present empty path is written as '/' and an
        // absent one as nothing.
        writer.Put('/');
        PercentEncode(writer, m_path, std::strlen(m_path), "/");
    }
    if ((mask & URL_QUERY) && m_query) {
        writer.Put('?');
        PercentEncode(writer, m_query, std::strlen(m_query), "/");
    }
    if ((mask & URL_FRAGMENT) && m_fragment) {
        writer.Put('#');
        PercentEncode(writer, m_fragment, std::strlen(m_fragment), "");
    }
    // When the text fills the buffer exactly, no terminator is written; callers need length + 1
    // bytes. The test also keeps a null buffer from being touched.
    if (writer.length < writer.size) buffer[writer.length] = '\0';
    return writer.length;
}

std::string URL::ToString() const {
    const size_t length = Format(nullptr, 0, URL_ALL);
    // One byte more than the text, because Format ends it with a NUL; the resize below takes that
    // byte off again.
    std::string text(length + 1, '\0');
    Format(text.data(), text.size(), URL_ALL);
    text.resize(length);
    return text;
}

Diag::Formatter& operator<<(Diag::Formatter& formatter, const URL& url) {
    const size_t length = url.Format(nullptr, 0, URL::URL_ALL);
    char local[URL::kInlineSize];
    // The strict comparison leaves room for the NUL: 127 characters use the local array, 128 the
    // heap.
    char* text = length < sizeof local ? local : new char[length + 1];
    url.Format(text, length + 1, URL::URL_ALL);
    formatter.AppendString(text);
    if (text != local) delete[] text;
    return formatter;
}

// ---- building -----------------------------------------------------------------------------------

URL& URL::AppendPath(const char* component) {
    if (!component) return *this;
    while (*component == '/') ++component;
    const size_t componentLength = std::strlen(component);
    // Null, "" and "/" all leave the URL unchanged, without adding a trailing '/'.
    if (componentLength == 0) return *this;
    if (!m_path) {
        // Points at the caller's text only until Repack copies it. An invalid URL becomes valid
        // this way.
        m_path = component;
        Repack();
        return *this;
    }
    const size_t oldLength = std::strlen(m_path);
    // Avoids a doubled or leading separator: 'a' and 'a/' with 'b' both give 'a/b', and an empty
    // path gives 'b'.
    const bool slash = oldLength > 0 && m_path[oldLength - 1] != '/';
    const size_t newPathLength = oldLength + (slash ? 1 : 0) + componentLength;
    Scratch scratch(newPathLength + 1);
    char* buffer = scratch.Get();
    char* p = buffer;
    std::memcpy(p, m_path, oldLength);
    p += oldLength;
    if (slash) *p++ = '/';
    std::memcpy(p, component, componentLength);
    p += componentLength;
    QDL_CHECK(static_cast<size_t>(p - buffer) == newPathLength);
    *p = '\0';
    m_path = buffer;
    Repack();
    return *this;
}

URL URL::Join(const char* component) const {
    URL joined(*this);
    joined.AppendPath(component);
    return joined;
}

URL URL::FromPath(const char* path) {
    // Null passes through and gives a valid URL whose path is absent.
    if (path) {
        while (*path == '/') ++path;
    }
    return URL(nullptr, nullptr, nullptr, 0, path, nullptr, nullptr);
}

URL& URL::operator+=(const URL& other) {
    // Works on pointers alone: an absent component takes the other's, and two present ones must be
    // equal byte for byte. False means a conflict.
    auto merge = [](const char*& mine, const char* theirs) {
        if (!mine) {
            mine = theirs;
            return true;
        }
        return !theirs || std::strcmp(mine, theirs) == 0;
    };
    const char* scheme = m_scheme;
    const char* userInfo = m_userInfo;
    const char* host = m_host;
    const char* fragment = m_fragment;
    unsigned port = m_port;
    // Port 0 is absent and never conflicts; 8080 against 9090 does.
    if (port == 0) port = other.m_port;
    if (!merge(scheme, other.m_scheme) || !merge(userInfo, other.m_userInfo) || !merge(host, other.m_host) ||
        (other.m_port != 0 && port != other.m_port) || !merge(fragment, other.m_fragment)) {
        Clear();
        return *this;
    }

    // Path: the base without its trailing '/', one '/', the addition.
    const char* path = m_path ? m_path : other.m_path;
    size_t baseLength = m_path ? std::strlen(m_path) : 0;
    while (baseLength > 0 && m_path[baseLength - 1] == '/') --baseLength;
    const size_t addedPath = (m_path && other.m_path) ? std::strlen(other.m_path) : 0;
    // Declared outside the branch below, because path may point into it until Repack has run;
    // queryText follows the same rule.
    Scratch pathText(baseLength + 1 + addedPath + 1);
    if (m_path && other.m_path) {
        char* w = pathText.Get();
        std::memcpy(w, m_path, baseLength);
        w += baseLength;
        // A base that is empty or only slashes adds no separator, so the result has no leading
        // '/'. 'a//' with 'b' gives 'a/b', and 'a' with an empty path gives 'a/'.
        if (baseLength > 0) *w++ = '/';
        std::memcpy(w, other.m_path, addedPath + 1);
        path = pathText.Get();
    }

    // Query: the base, then '&' and the addition without one leading '?', unless that is empty.
    const char* query = m_query ? m_query : other.m_query;
    const char* added = other.m_query;
    if (added && *added == '?') ++added;
    const size_t baseQuery = m_query ? std::strlen(m_query) : 0;
    const size_t addedQuery = (m_query && added) ? std::strlen(added) : 0;
    Scratch queryText(baseQuery + 1 + addedQuery + 1);
    // 'a=1' with '?b=2' gives 'a=1&b=2'; an empty addition leaves the base without a dangling '&'.
    if (m_query && addedQuery > 0) {
        char* w = queryText.Get();
        std::memcpy(w, m_query, baseQuery);
        w += baseQuery;
        *w++ = '&';
        std::memcpy(w, added, addedQuery + 1);
        query = queryText.Get();
    }

    SetComponents(scheme, userInfo, host, port, path, query, fragment);
    Repack();
    return *this;
}

URL URL::operator+(const URL& other) const {
    URL combined(*this);
    combined += other;
    return combined;
}

// ---- queries ------------------------------------------------------------------------------------

bool URL::operator==(const URL& other) const {
    auto same = [](const char* a, const char* b) { return (!a && !b) || (a && b && std::strcmp(a, b) == 0); };
    return same(m_scheme, other.m_scheme) && same(m_userInfo, other.m_userInfo) && same(m_host, other.m_host) &&
           m_port == other.m_port && same(m_path, other.m_path) && same(m_query, other.m_query) &&
           same(m_fragment, other.m_fragment);
}

// The value is a slice of the stored query and is not terminated at its own end, so callers must
// use length. It stays good only until the URL changes. On false the outputs are untouched.
bool URL::FindQueryParameter(const char* name, const char** value, uint32_t* length) const {
    if (!m_query || !name) return false;
    const size_t nameLength = std::strlen(name);
    const char* queryEnd = m_query + std::strlen(m_query);
    for (const char* segment = m_query;;) {
        const char* segmentEnd = std::strchr(segment, '&');
        if (!segmentEnd) segmentEnd = queryEnd;
        // The search stays inside the segment and takes the first '=', so 'a=b=c' has the key 'a'
        // and the value 'b=c'. A segment without '=' is all key and yields a value of length 0.
        const char* equals = static_cast<const char*>(std::memchr(segment, '=', static_cast<size_t>(segmentEnd - segment)));
        const char* keyEnd = equals ? equals : segmentEnd;
        if (static_cast<size_t>(keyEnd - segment) == nameLength && std::memcmp(segment, name, nameLength) == 0) {
            *value = equals ? equals + 1 : queryEnd;
            *length = equals ? static_cast<uint32_t>(segmentEnd - (equals + 1)) : 0;
            return true;
        }
        // The last segment has been compared by now; stepping on would run past the terminator.
        if (segmentEnd == queryEnd) return false;
        segment = segmentEnd + 1;
    }
}

bool URL::GetQueryValue(const char* name, uint32_t* value) const {
    const char* text = nullptr;
    uint32_t length = 0;
    if (!FindQueryParameter(name, &text, &length)) return false;
    uint64_t number = 0;
    // The digit count is ignored, since presence alone decides the result: 'n=12ab' gives 12, and
    // 'n=4294967297' gives 1 after the cut to 32 bits.
    ParseU64N(&number, text, length);
    *value = static_cast<uint32_t>(number);
    return true;
}

}  // namespace qdl
