// A relative path below a file tree: components of up to 63 bytes, each followed by '/' or ':'
// (recorded per component), with a text form that escapes the bytes a file system name cannot
// hold ("#3a#" for ':'). Paths of up to 8 components and 64 bytes live inside the object.
#pragma once

#include <cstdint>
#include <string>

#include "qdl_base/source/base/embedded_vector.h"

namespace vesp {

class Path {
public:
    static constexpr uint32_t MAX_LENGTH = 63;

    enum Separator : uint8_t { SEPARATOR_NONE = 0, SEPARATOR_SLASH = 1, SEPARATOR_COLON = 2 };

    struct Component {
        uint16_t offset;
        uint8_t length;
        uint8_t separator;
    };

    Path() = default;
    explicit Path(const char* text) { Parse(text); }

    // Replaces the contents. A run of one separator counts once; a leading separator gives an
    // empty first component; '#' starts an escape of hex pairs (closed by an optional '#'). An
    // empty inner component or one longer than 63 bytes leaves an invalid path. Never logs.
    void Parse(const char* text);
    // The text form's length; writes what fits and a terminator when there is room.
    uint32_t ToString(char* buffer, uint32_t capacity) const;
    std::string ToString() const;

    // Valid when the parsed text was empty or gave at least one component.
    bool IsValid() const { return m_textLength == 0 || !m_components.empty(); }
    void Clear();

    uint32_t NumComponents() const { return static_cast<uint32_t>(m_components.size()); }
    const Component& GetComponent(uint32_t i) const { return m_components[i]; }
    const char* ComponentBytes(uint32_t i) const { return m_bytes.data() + m_components[i].offset; }
    // True while nothing is kept on the heap.
    bool IsInline() const { return m_components.is_inline() && m_bytes.is_inline(); }

    // A one-component path of a directory entry's name (at most 63 bytes; false otherwise).
    bool SetSingleComponent(const char* name, size_t length);

private:
    vmr::embedded_vector<Component, 8> m_components;
    vmr::embedded_vector<char, 64> m_bytes;
    uint16_t m_textLength = 0;
};

}  // namespace vesp
