/*
 * Turns path text into a list of components with decoded bytes, and back into text. Parse appends
 * the decoded bytes of all components to m_bytes, while m_components records where each one
 * starts, how long it is and which separator followed it. ToString walks the same list and escapes
 * what would otherwise be read as syntax. Both Parse and SetSingleComponent clear the old contents
 * first.
 */
#include "qdl_vesp/include/game/vesp/path.h"

#include <cstring>

#include "qdl_base/source/base/text_utils.h"

namespace vesp {

namespace {

bool NeedsEscape(unsigned char byte) { return byte < 32 || byte > 126 || byte == ':' || byte == '/' || byte == '#'; }

uint8_t SeparatorOf(char c) {
    return c == '/' ? Path::SEPARATOR_SLASH : c == ':' ? Path::SEPARATOR_COLON : Path::SEPARATOR_NONE;
}

}  // namespace

void Path::Clear() {
    m_components.clear();
    m_bytes.clear();
    m_textLength = 0;
}

void Path::Parse(const char* text) {
    Clear();
    const size_t length = text ? std::strlen(text) : 0;
    if (length == 0) return;
    m_textLength = static_cast<uint16_t>(length > 0xFFFF ? 0xFFFF : length);
    m_bytes.reserve(length);
    size_t i = 0;
    for (;;) {
        const size_t start = m_bytes.size();
        // Separators are looked for in the source text only, so an escaped one such as #3a#
        // becomes a plain byte of the component.
        while (i < length && !SeparatorOf(text[i])) {
            if (text[i] != '#') {
                m_bytes.push_back(text[i++]);
                continue;
            }
            ++i;
            size_t pairs = 0;
            while (i + 1 < length && qdl::IsHexDigit(text[i]) && qdl::IsHexDigit(text[i + 1])) {
                m_bytes.push_back(static_cast<char>(qdl::HexDigitValue(text[i]) * 16 + qdl::HexDigitValue(text[i + 1])));
                i += 2;
                ++pairs;
            }
            // The closing '#' is consumed only after at least one hex pair. A '#' without pairs is
            // dropped, as in "lone#", and a second '#' right after it would open a new escape.
            if (pairs > 0 && i < length && text[i] == '#') ++i;
        }
        const size_t componentLength = m_bytes.size() - start;
        const bool first = m_components.empty();
        // Only the first component may be empty, which is how "/rooted" keeps its leading slash.
        // The two limits protect the narrowing casts below: the length goes into 8 bits and the
        // offset into 16.
        if ((componentLength == 0 && !first) || componentLength > MAX_LENGTH || start > 0xFFFF) {
            Clear();
            // A non-zero text length without components is what tells a refused text from an empty
            // one.
            m_textLength = static_cast<uint16_t>(length > 0xFFFF ? 0xFFFF : length);
            return;
        }
        Component component{static_cast<uint16_t>(start), static_cast<uint8_t>(componentLength), SEPARATOR_NONE};
        if (i < length) {
            // A run of the same separator counts as one, so "a//b" gives two components. In "a/:b"
            // the run ends at the colon, the next component is empty and the text is refused.
            const char separator = text[i];
            component.separator = SeparatorOf(separator);
            while (i < length && text[i] == separator) ++i;
        }
        m_components.push_back(component);
        if (i >= length) return;
    }
}

uint32_t Path::ToString(char* buffer, uint32_t capacity) const {
    uint32_t length = 0;
    // Counts each character but stores it only while a place remains for the terminator. With
    // capacity 0 nothing is stored, so a null buffer can be used to measure.
    auto put = [&](char c) {
        if (length + 1 < capacity) buffer[length] = c;
        ++length;
    };
    for (const Component& component : m_components) {
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(m_bytes.data() + component.offset);
        bool escaping = false;
        for (uint32_t k = 0; k < component.length; ++k) {
            const unsigned char byte = bytes[k];
            if (NeedsEscape(byte)) {
                if (!escaping) put('#');
                escaping = true;
                char hex[2];
                qdl::BytesToHex(&byte, 1, hex);
                put(hex[0]);
                put(hex[1]);
                continue;
            }
            // Closing the escape keeps following letters from being read as hex: a colon and then
            // "ab" must become "#3a#ab".
            if (escaping) put('#');
            escaping = false;
            put(static_cast<char>(byte));
        }
        if (escaping) put('#');
        if (component.separator == SEPARATOR_SLASH) put('/');
        if (component.separator == SEPARATOR_COLON) put(':');
    }
    if (capacity > 0) buffer[length < capacity ? length : capacity - 1] = '\0';
    return length;
}

std::string Path::ToString() const {
    std::string text(ToString(nullptr, 0), '\0');
    // The extra 1 lets the terminator land on the string's own closing null.
    ToString(text.data(), static_cast<uint32_t>(text.size() + 1));
    return text;
}

// Takes the name as raw bytes without parsing it. "a/b" stays one component, and ToString writes
// it as "a#2f#b". A refused length leaves the path empty.
bool Path::SetSingleComponent(const char* name, size_t length) {
    Clear();
    if (length == 0 || length > MAX_LENGTH) return false;
    for (size_t k = 0; k < length; ++k) m_bytes.push_back(name[k]);
    m_components.push_back(Component{0, static_cast<uint8_t>(length), SEPARATOR_NONE});
    m_textLength = static_cast<uint16_t>(length);
    return true;
}

}  // namespace vesp
