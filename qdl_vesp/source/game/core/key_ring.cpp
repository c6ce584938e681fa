/*
 * Stores key values under their key-ids and looks them up by id. Load cuts its text into lines,
 * ParseKeyringLine turns a line into an id and a value, and AddKey checks lengths and duplicates
 * before storing the pair for GetKey to find. Load wipes its temporary keys and Clear wipes the
 * entries before dropping them, so code that adds another copy of a key value has to wipe it as
 * well.
 */
#include "qdl_vesp/include/game/vesp/key_ring.h"

#include <algorithm>
#include <cstring>

#include "qdl_base/source/base/diag.h"

namespace vesp {

namespace {

const char kChannel[] = "KeyRing";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool IsIdChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

// One keyring line; true with both keys empty for a line without a key.
bool ParseKeyringLine(const char* line, size_t length, Key* keyId, Key* keyValue) {
    const char* begin = line;
    const char* end = line + length;
    // A leading "##" is skipped and the rest parsed as usual, so "##key-..." holds a key while
    // "#key-..." is a comment.
    if (length >= 2 && begin[0] == '#' && begin[1] == '#') begin += 2;
    while (begin < end && IsBlank(*begin)) ++begin;
    while (end > begin && IsBlank(end[-1])) --end;
    if (begin == end || *begin == '#') return true;

    const char* token = begin;
    while (token < end && IsIdChar(*token)) ++token;
    // The length test comes first so that the comparison stays within the token.
    if (token - begin < 4 || std::memcmp(begin, "key-", 4) != 0) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "failed to parse key-id field");
        return false;
    }
    const char* value = token;
    while (value < end && (IsBlank(*value) || *value == '=')) ++value;
    if (value == end) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                              "failed to locate key-value before finding EOL");
        return false;
    }
    // ParseHex takes the leading hex digits and ignores what follows. An odd or overlong run
    // leaves the key empty, which fails the line below.
    keyId->ParseHex(begin + 4, static_cast<uint32_t>(token - begin - 4));
    keyValue->ParseHex(value, static_cast<uint32_t>(end - value));
    return !keyId->IsEmpty() && !keyValue->IsEmpty();
}

}  // namespace

void SecureWipe(void* data, size_t size) {
    if (size == 0) return;
    std::memset(data, 0, size);
    // The barrier tells the compiler the zeros are read, so the store is never dropped.
    __asm__ __volatile__("" : : "r"(data) : "memory");
}

KeyRing::~KeyRing() { Clear(); }

void KeyRing::Clear() {
    // Wiping must come before clear(), which drops the entries but does not zero their memory.
    if (!m_entries.empty()) SecureWipe(m_entries.data(), m_entries.size() * sizeof(Entry));
    m_entries.clear();
}

// Stops at the first bad line with E_DATA_ERROR; keys added from earlier lines stay in the ring.
// Line numbers in messages start at 1.
ResultCode KeyRing::Load(const char* buffer, uint32_t size) {
    const char* end = buffer + size;
    int lineNumber = 0;
    for (const char* line = buffer; line < end;) {
        const char* lineEnd = static_cast<const char*>(std::memchr(line, '\n', end - line));
        // The last line may end without a newline.
        if (!lineEnd) lineEnd = end;
        ++lineNumber;
        Key keyId;
        Key keyValue;
        bool ok = ParseKeyringLine(line, lineEnd - line, &keyId, &keyValue);
        if (!ok) {
            qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                                  "failed to parse keyring at line '%d'")
                << lineNumber;
        } else if (!keyId.IsEmpty() && !AddKey(keyId, keyValue)) {
            qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "failed to add key to keyring");
            ok = false;
        }
        // Both keys are wiped before the result is acted on, so a failing line leaves through the
        // same cleanup.
        SecureWipe(&keyId, sizeof keyId);
        SecureWipe(&keyValue, sizeof keyValue);
        if (!ok) return E_DATA_ERROR;
        line = lineEnd + 1;
    }
    return E_SUCCESS;
}

bool KeyRing::AddKey(const Key& keyId, const Key& keyValue) {
    // An id needs 4 to 16 bytes: "key-0a1b2c" parses as three bytes and is turned down here.
    if (keyId.size < 4 || keyId.size > 16) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "failed to load key-id, length = %d")
            << static_cast<int>(keyId.size);
        return false;
    }
    if (keyValue.size > 16) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                              "failed to load key-value, length = %d")
            << static_cast<int>(keyValue.size);
        return false;
    }
    for (const Entry& entry : m_entries) {
        if (entry.keyId != keyId) continue;
        // Repeating the same pair counts as success, so loading a keyring twice works; a different
        // value for a known id fails and the first value stays.
        if (entry.keyValue == keyValue) {
            qdl::Diag::LogMessage(qdl::Diag::LEVEL_WARNING, kChannel, __FILE__, __LINE__,
                                  "duplicate key entry ignored for keyring");
            return true;
        }
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_WARNING, kChannel, __FILE__, __LINE__,
                              "duplicate key-id detected with diffent key-values");
        return false;
    }
    // Grown by hand so that no key value is left behind in a buffer the vector gives back.
    if (m_entries.size() == m_entries.capacity()) {
        std::vector<Entry> grown;
        // Reserving first lets the copy use one allocation. Capacity is requested as 8, then 16,
        // then 32; Clear wipes the old storage before the swap hands it to grown to be freed.
        grown.reserve(m_entries.empty() ? 8 : 2 * m_entries.size());
        grown.assign(m_entries.begin(), m_entries.end());
        Clear();
        m_entries.swap(grown);
    }
    m_entries.push_back(Entry{keyId, keyValue});
    return true;
}

// Returns the full length of the value, or 0 if the id is unknown or has a bad length. A null out
// just asks for the length; with a smaller outCapacity the copy is cut but the result is not, so
// callers must compare the two.
uint32_t KeyRing::GetKey(const uint8_t* keyId, uint32_t keyIdLength, uint8_t* out, uint32_t outCapacity,
                         uint32_t /*context*/) {
    if (keyIdLength < 4 || keyIdLength > 16) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "invalid key-id requested");
        return 0;
    }
    for (const Entry& entry : m_entries) {
        if (entry.keyId.size != keyIdLength || std::memcmp(entry.keyId.data, keyId, keyIdLength) != 0) continue;
        if (out) std::memcpy(out, entry.keyValue.data, std::min<uint32_t>(outCapacity, entry.keyValue.size));
        return entry.keyValue.size;
    }
    return 0;
}

}  // namespace vesp
