// The text engine behind GDI fonts: the face registry (memory and installed fonts) and realised
// fonts with their glyph caches, on FreeType. Used under platform::gdi::Lock().
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/gdi32/gdi32.h"
#include "platform/gdi32/gdi_shape.h"

struct hb_font_t;

namespace platform::gdi {

struct FaceName {
    std::u16string text;
    bool legacyFamily;  // name id 1 (the family GDI knows); else id 16 (typographic family)
    WORD language;
};

// One face of a font file or of a memory font.
struct FaceEntry {
    std::shared_ptr<std::vector<BYTE>> memory;  // memory fonts: their own copy of the bytes
    std::string path;                           // installed fonts: the file
    long index = 0;
    HANDLE owner = nullptr;                     // memory fonts: the AddFontMemResourceEx handle
    bool removed = false;
    std::vector<FaceName> names;
    std::u16string family;                      // the family as listed (English name id 1)
    std::u16string style;
    bool bold = false;
    bool italic = false;
    FT_Face face = nullptr;                     // opened on first use, kept
};

struct Glyph {
    int advance = 0;
    int left = 0;
    int top = 0;
    int width = 0;
    int rows = 0;
    std::vector<BYTE> coverage;  // width x rows, 0..255
};

// A face at one pixel size (em height), with its glyph cache.
struct Font {
    FaceEntry* entry = nullptr;
    FT_Size size = nullptr;
    int ppem = 0;
    int ascent = 0;
    int descent = 0;
    int height = 0;
    int aveCharWidth = 0;
    int maxCharWidth = 0;
    int weight = FW_NORMAL;
    int underlineOffset = 1;  // below the baseline
    int underlineThickness = 1;
    std::unordered_map<uint32_t, uint32_t> glyphOfChar;
    std::unordered_map<uint32_t, Glyph> glyphs;
    hb_font_t* shaper = nullptr;  // the shaper's view of this face at this size, made on first use
    std::unordered_map<std::u32string, ShapedText> shaped;

    // The glyph of a code point: rasterised once, then from the cache. Control characters are
    // empty glyphs of zero advance.
    const Glyph& ForChar(uint32_t codePoint);
    // The glyph of a glyph id, rasterised once.
    const Glyph& ForGlyph(uint32_t index);
    // The text shaped run by run (one script each), as DrawTextW shapes it: the face's
    // substitutions and mark positions, hinted advances, no pair kerning. Cached per text; the
    // reference stays valid until the next call.
    const ShapedText& Shape(const uint32_t* codePoints, size_t count);
};

// The font for a LOGFONTW: face by name, else the substitute; null when no face exists at all.
Font* Realise(const LOGFONTW& logfont);

// Test hook of the README's gdi.* settings: see gdi32.h.
void ResetInstalledFonts();

// UTF-16 (a count, or -1 for NUL-terminated) to code points; unpaired surrogates become U+FFFD.
void ToCodePoints(const WCHAR* text, int count, std::vector<uint32_t>& out);

}  // namespace platform::gdi
