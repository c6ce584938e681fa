/*
 * Reads tables of text cells separated by '|' and converts single cells to and from C++ values.
 * Each line enters through PSVReaderWriterBase::ParseLine: PSVHeader takes lines until the columns
 * are known, with BindColumns run after each of them, and later lines are split into m_cells. The
 * PSVCodec specialisations handle the values: Accepts judges a column, Parse turns a cell's text
 * into a value and Format writes it back. Parse relies on Accepts having passed the column,
 * because the width limits checked there keep hex values within their type.
 */
#include "qdl_vesp/include/game/vesp/psv.h"

#include <cstring>

#include "qdl_base/source/base/diag.h"

namespace vesp {

namespace {

constexpr const char* kChannel = "PSVReaderWriter";

const char* SkipSpace(const char* p) {
    while (*p && qdl::IsSpace(*p)) ++p;
    return p;
}

// Trailing whitespace of [begin, end) dropped.
const char* TrimEnd(const char* begin, const char* end) {
    while (end > begin && qdl::IsSpace(end[-1])) --end;
    return end;
}

bool IsDigits(const char* text, size_t length) {
    // The loop below would pass an empty text, so it is refused here.
    if (length == 0) return false;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
}

// DEC: the whole cell in decimal within max; HEX: an even count of at most 2 * width digits,
// big-endian.
bool ParseNumber(const char* text, size_t length, const PSVColumn& column, uint64_t max, uint64_t* out) {
    // A result is stored just on success; on failure *out keeps what the caller put there.
    if (column.encoding == PSV_COLUMN_DEC) {
        uint64_t value = 0;
        // ParseU64N has to use up the whole cell. For a 64-bit field max is ~0, which no value
        // exceeds, so 18446744073709551616 is caught by this count and not by the comparison with
        // max.
        if (!IsDigits(text, length) || qdl::ParseU64N(&value, text, length) != length || value > max) return false;
        *out = value;
        return true;
    }
    // Hex is not compared with max: the column width bounds it instead. With width 4, "7b" and
    // "0000007b" both give 123, while "7" fails as an odd count and "000000007b" as ten digits
    // against eight.
    if (column.encoding != PSV_COLUMN_HEX || (length & 1) || length > 2ull * column.width) return false;
    if (!qdl::IsHexString(text, text + length)) return false;
    uint64_t value = 0;
    // Each digit shifts the earlier ones up by four bits. A width of at most 8 means at most 16
    // digits, so nothing is shifted out of the 64 bits.
    for (size_t i = 0; i < length; ++i) value = (value << 4) | static_cast<unsigned>(qdl::HexDigitValue(text[i]));
    *out = value;
    return true;
}

// Returns the text's length without the terminator, whether or not it was written. A result equal
// to or above capacity tells the caller that the buffer was left untouched and needs length + 1
// bytes.
uint32_t PutText(char* buffer, uint32_t capacity, const char* text, size_t length) {
    if (length < capacity) {
        std::memcpy(buffer, text, length);
        buffer[length] = '\0';
    }
    return static_cast<uint32_t>(length);
}

uint32_t FormatNumber(char* buffer, uint32_t capacity, const PSVColumn& column, uint64_t value) {
    // The longest decimal value, 18446744073709551615, takes 20 characters and a terminator.
    char text[24];
    const size_t length =
        column.encoding == PSV_COLUMN_HEX ? qdl::FormatU64Hex(text, value) : qdl::FormatU64(text, value);
    return PutText(buffer, capacity, text, length);
}

// PSV_FIELD_ANY_ENCODING lets a text field take a DEC or HEX column too; the cell is then kept as
// its raw characters, with no check of its digits.
bool TextColumn(const PSVColumn& column, uint32_t flags) {
    return column.encoding == PSV_COLUMN_STRING || (flags & PSV_FIELD_ANY_ENCODING);
}

}  // namespace

// ---- header ----

bool ParsePsvHeaderColumns(const char* line, std::vector<PSVColumn>* out) {
    // The one success exit is the end of the line straight after a complete column; every break is
    // a failure and leads to the clear at the bottom, so a caller never sees part of a list.
    out->clear();
    const char* p = line;
    for (uint32_t index = 0;; ++index) {
        p = SkipSpace(p);
        const char* bang = p;
        while (*bang && *bang != '!' && *bang != '|') ++bang;
        // The scan also stops at '|', so a column without '!' fails here instead of borrowing the
        // '!' of the next one. A line ending in '|' fails here too, since an empty column follows
        // it.
        if (*bang != '!') break;
        const char* nameEnd = TrimEnd(p, bang);
        if (nameEnd == p) break;
        bool clean = true;
        for (const char* c = p; c < nameEnd; ++c) clean = clean && *c != ':';
        // A ':' belongs after the type, so a name holding one, as in "Na:me!STRING:0", is refused.
        if (!clean) break;
        const char* type = bang + 1;
        const char* colon = type;
        while (*colon && *colon != ':' && *colon != '|') ++colon;
        if (*colon != ':') break;
        // The exact length is compared as well as the letters, so no space may stand around the
        // type: " STRING" has length 7 and matches nothing. Case does not matter.
        const size_t typeLength = static_cast<size_t>(colon - type);
        PSVColumn column;
        if (typeLength == 6 && qdl::StrNCaseCmp(type, "STRING", 6) == 0) {
            column.encoding = PSV_COLUMN_STRING;
        } else if (typeLength == 3 && qdl::StrNCaseCmp(type, "DEC", 3) == 0) {
            column.encoding = PSV_COLUMN_DEC;
        } else if (typeLength == 3 && qdl::StrNCaseCmp(type, "HEX", 3) == 0) {
            column.encoding = PSV_COLUMN_HEX;
        } else {
            break;
        }
        const char* digits = colon + 1;
        const char* digitsEnd = digits;
        while (*digitsEnd >= '0' && *digitsEnd <= '9') ++digitsEnd;
        uint64_t width = 0;
        // At least one digit must follow the ':' directly, and the width must fit 32 bits:
        // 4294967295 passes and 4294967296 fails.
        if (digitsEnd == digits || qdl::ParseU64N(&width, digits, digitsEnd - digits) != size_t(digitsEnd - digits) ||
            width > 0xFFFFFFFFull) {
            break;
        }
        // Space after the width is allowed, but then the line must end or a '|' must follow, so
        // "Name!STRING:0 x" fails.
        const char* after = SkipSpace(digitsEnd);
        column.name.assign(p, nameEnd);
        column.index = index;
        column.width = static_cast<uint32_t>(width);
        out->push_back(std::move(column));
        if (*after == '\0') return true;
        if (*after != '|') break;
        p = after + 1;
    }
    out->clear();
    return false;
}

// The caller has already seen "##", which is why two characters can be skipped unchecked. A line
// with nothing after them is accepted and adds no entry.
bool PSVHeader::ParseMetadata(const char* line) {
    const char* p = SkipSpace(line + 2);
    if (*p == '\0') return true;
    // The first '=' divides name from values, so "## a = b=c" gives the name "a" and the single
    // value "b=c". With nothing after the '=' the entry is stored with no values.
    const char* equals = std::strchr(p, '=');
    if (!equals) return false;
    PSVMetadata entry;
    entry.name.assign(p, TrimEnd(p, equals));
    p = SkipSpace(equals + 1);
    while (*p) {
        const char* end = p;
        while (*end && !qdl::IsSpace(*end)) ++end;
        entry.values.emplace_back(p, end);
        p = SkipSpace(end);
    }
    m_metadata.push_back(std::move(entry));
    return true;
}

bool PSVHeader::ParseLine(const char* line) {
    // Lines starting with '#' are taken before and after the column line. A single '#' is a
    // comment and is dropped; reading line[1] is in range because a bare "#" still has its
    // terminator there.
    if (line[0] == '#') return line[1] == '#' ? ParseMetadata(line) : true;
    // A table has one column line; a second one is an error, not a replacement.
    if (m_hasColumns) return false;
    if (!ParsePsvHeaderColumns(line, &m_columns)) return false;
    m_hasColumns = true;
    return true;
}

// Lets ParseLine take a column line again. The metadata entries are kept.
void PSVHeader::Clear() {
    m_columns.clear();
    m_hasColumns = false;
}

// Names are compared with case, and the first entry of a repeated name wins. The pointer leads
// into m_metadata, so a later metadata line can invalidate it.
const PSVMetadata* PSVHeader::FindMetadata(const char* name) const {
    for (const PSVMetadata& entry : m_metadata) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

// Returns the number of matching names even when it exceeds capacity, so a call with capacity 0
// gives the size needed. The pointers written to out belong to the header's own strings and
// include the "tag-" prefix.
uint32_t PSVHeader::GetTagNames(const char** out, uint32_t capacity) const {
    uint32_t count = 0;
    for (const PSVMetadata& entry : m_metadata) {
        if (entry.name.compare(0, 4, "tag-") != 0) continue;
        if (count < capacity) out[count] = entry.name.c_str();
        ++count;
    }
    return count;
}

namespace internal {

// ---- the line reader ----

int PSVReaderWriterBase::ParseLine(const char* line) {
    ++m_lineNumber;
    if (!m_header.HasColumns()) {
        if (!m_header.ParseLine(line)) return 2;
        // This runs after any line accepted before the columns are known, comments included. A
        // table with a required field therefore fails on a comment above its column line, as no
        // column can match yet.
        return BindColumns() ? 1 : 2;
    }
    if (line[0] == '#') return m_header.ParseLine(line) ? 1 : 2;

    // m_cells must already have one entry for each column. The cells are not copied or terminated:
    // text points into line and length gives the trimmed size, so they hold just as long as that
    // buffer does.
    const size_t count = m_cells.size();
    const char* p = SkipSpace(line);
    for (size_t i = 0; i < count; ++i) {
        const char* end = p;
        while (*end && *end != '|') ++end;
        m_cells[i].text = p;
        m_cells[i].length = static_cast<size_t>(TrimEnd(p, end) - p);
        if (*end == '\0') {
            // The line may end at the last cell and nowhere earlier. With two columns, "a" ends at
            // cell 0 and is reported as missing columns.
            if (i + 1 == count) return 0;
            qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                                  "missing columns in PSV file '%s', line %d")
                << m_name.c_str() << m_lineNumber;
            return 2;
        }
        // A '|' after the last cell opens one cell too many, even an empty one: "a|b|" fails with
        // two columns.
        if (i + 1 == count) break;
        p = SkipSpace(end + 1);
    }
    qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "too many columns in PSV file '%s', line %d")
        << m_name.c_str() << m_lineNumber;
    return 2;
}

// This and the helpers below just report; the caller still has to make the load fail.
void LogIncorrectType(const std::string& table, const std::string& column) {
    qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                          "in PSV file '%s': incorrect type for column '%s'")
        << table.c_str() << column.c_str();
}

void LogMissingColumn(const std::string& table, const std::string& field) {
    qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                          "in PSV file '%s': missing required column '%s'")
        << table.c_str() << field.c_str();
}

void LogMissingData(const std::string& table, uint32_t line, const std::string& field, int index) {
    qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                          "in PSV file '%s', line %d: missing data for column '%s' (index %d)")
        << table.c_str() << line << field.c_str() << index;
}

void LogBadData(const std::string& table, uint32_t line, const std::string& field, int index) {
    qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                          "in PSV file '%s', line %d: bad data for column '%s' (index %d)")
        << table.c_str() << line << field.c_str() << index;
}

void LogHookFailed() {
    qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "post header hook failed");
}

// ---- the field family ----

bool PSVCodec<std::string>::Accepts(const PSVColumn& column, uint32_t flags) { return TextColumn(column, flags); }
uint32_t PSVCodec<std::string>::DefaultWidth() { return 0; }
int PSVCodec<std::string>::DefaultEncoding() { return PSV_COLUMN_STRING; }
// The copy matters, since the cell's text lives in the line buffer.
bool PSVCodec<std::string>::Parse(const char* text, size_t length, const PSVColumn&, std::string* out) {
    out->assign(text, length);
    return true;
}
uint32_t PSVCodec<std::string>::Format(char* buffer, uint32_t capacity, const PSVColumn&, const std::string& value) {
    return PutText(buffer, capacity, value.data(), value.size());
}

using StringList = std::vector<std::string>;
bool PSVCodec<StringList>::Accepts(const PSVColumn& column, uint32_t flags) { return TextColumn(column, flags); }
uint32_t PSVCodec<StringList>::DefaultWidth() { return 0; }
int PSVCodec<StringList>::DefaultEncoding() { return PSV_COLUMN_STRING; }
// Words are split at whitespace and runs of it count once, so an empty cell gives an empty list
// and no word is ever empty. The bound is end, because the cell has no terminator of its own.
bool PSVCodec<StringList>::Parse(const char* text, size_t length, const PSVColumn&, StringList* out) {
    out->clear();
    const char* end = text + length;
    while (text < end) {
        while (text < end && qdl::IsSpace(*text)) ++text;
        const char* word = text;
        while (text < end && !qdl::IsSpace(*text)) ++text;
        if (text > word) out->emplace_back(word, text);
    }
    return true;
}
uint32_t PSVCodec<StringList>::Format(char* buffer, uint32_t capacity, const PSVColumn&, const StringList& value) {
    std::string joined;
    // Words are joined by one space, so the original spacing is not kept: "a  b" is written back
    // as "a b".
    for (const std::string& word : value) joined += (joined.empty() ? "" : " ") + word;
    return PutText(buffer, capacity, joined.data(), joined.size());
}

bool PSVCodec<bool>::Accepts(const PSVColumn& column, uint32_t) {
    return column.encoding == PSV_COLUMN_STRING || column.encoding == PSV_COLUMN_DEC;
}
uint32_t PSVCodec<bool>::DefaultWidth() { return 1; }
int PSVCodec<bool>::DefaultEncoding() { return PSV_COLUMN_DEC; }
bool PSVCodec<bool>::Parse(const char* text, size_t length, const PSVColumn& column, bool* out) {
    if (column.encoding == PSV_COLUMN_DEC) {
        // Only a single digit counts here; "01" and the words of the STRING form are refused.
        if (length != 1 || (text[0] != '0' && text[0] != '1')) return false;
        *out = text[0] == '1';
        return true;
    }
    // A cell matches a word it begins, so "o" is "on" while "of" can only be "off": the true
    // words are tried first.
    static const char* const kTrue[] = {"true", "t", "1", "yes", "y", "enable", "enabled", "on"};
    static const char* const kFalse[] = {"false", "f", "0", "no", "n", "disable", "disabled", "off"};
    for (const char* word : kTrue) {
        // The length test stops a longer cell from matching on the word's own letters. A cell of
        // length 0 would match "true" at once, so empty cells must be dealt with before this call.
        if (length <= std::strlen(word) && qdl::StrNCaseCmp(text, word, length) == 0) {
            *out = true;
            return true;
        }
    }
    for (const char* word : kFalse) {
        if (length <= std::strlen(word) && qdl::StrNCaseCmp(text, word, length) == 0) {
            *out = false;
            return true;
        }
    }
    return false;
}
uint32_t PSVCodec<bool>::Format(char* buffer, uint32_t capacity, const PSVColumn& column, const bool& value) {
    if (column.encoding == PSV_COLUMN_DEC) return PutText(buffer, capacity, value ? "1" : "0", 1);
    return value ? PutText(buffer, capacity, "true", 4) : PutText(buffer, capacity, "false", 5);
}

bool PSVCodec<uint32_t>::Accepts(const PSVColumn& column, uint32_t) {
    // The limit of 4 bytes is what keeps a hex value within 32 bits, because ParseNumber applies
    // max to decimal alone.
    return column.encoding == PSV_COLUMN_DEC || (column.encoding == PSV_COLUMN_HEX && column.width <= 4);
}
uint32_t PSVCodec<uint32_t>::DefaultWidth() { return 4; }
int PSVCodec<uint32_t>::DefaultEncoding() { return PSV_COLUMN_DEC; }
bool PSVCodec<uint32_t>::Parse(const char* text, size_t length, const PSVColumn& column, uint32_t* out) {
    uint64_t value = 0;
    if (!ParseNumber(text, length, column, 0xFFFFFFFFull, &value)) return false;
    *out = static_cast<uint32_t>(value);
    return true;
}
uint32_t PSVCodec<uint32_t>::Format(char* buffer, uint32_t capacity, const PSVColumn& column, const uint32_t& value) {
    return FormatNumber(buffer, capacity, column, value);
}

bool PSVCodec<uint64_t>::Accepts(const PSVColumn& column, uint32_t) {
    return column.encoding == PSV_COLUMN_DEC || (column.encoding == PSV_COLUMN_HEX && column.width <= 8);
}
uint32_t PSVCodec<uint64_t>::DefaultWidth() { return 8; }
int PSVCodec<uint64_t>::DefaultEncoding() { return PSV_COLUMN_DEC; }
bool PSVCodec<uint64_t>::Parse(const char* text, size_t length, const PSVColumn& column, uint64_t* out) {
    return ParseNumber(text, length, column, ~0ull, out);
}
uint32_t PSVCodec<uint64_t>::Format(char* buffer, uint32_t capacity, const PSVColumn& column, const uint64_t& value) {
    return FormatNumber(buffer, capacity, column, value);
}

bool PSVCodec<Key>::Accepts(const PSVColumn& column, uint32_t) {
    // Keys are read from HEX columns alone, whatever the field flags say.
    return column.encoding == PSV_COLUMN_HEX && column.width >= 1 && column.width <= Key::MAX_SIZE;
}
uint32_t PSVCodec<Key>::DefaultWidth() { return 16; }
int PSVCodec<Key>::DefaultEncoding() { return PSV_COLUMN_HEX; }
bool PSVCodec<Key>::Parse(const char* text, size_t length, const PSVColumn& column, Key* out) {
    // The width is an upper limit, not an exact size: under HEX:16 a cell of 16 digits gives an
    // 8-byte key. The check also keeps length small enough for the cast below.
    if (length > 2ull * column.width) return false;
    // Parsing goes into a local key so that a cell refused halfway, such as one with an odd digit
    // count, leaves *out unchanged.
    Key key;
    if (key.ParseHex(text, static_cast<uint32_t>(length)) != length) return false;
    *out = key;
    return true;
}
uint32_t PSVCodec<Key>::Format(char* buffer, uint32_t capacity, const PSVColumn&, const Key& value) {
    char text[2 * Key::MAX_SIZE + 1];
    // The length comes from the key's own size, not the column's width, so a short key is written
    // without padding.
    return PutText(buffer, capacity, value.ToHex(text), 2u * value.size);
}

}  // namespace internal

}  // namespace vesp
