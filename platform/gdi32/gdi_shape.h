// Shaped text as the GDI text calls lay it out (gdi_shape.cpp), and its view for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/gdi32/gdi32.h"

namespace platform::gdi {

// One glyph of shaped text. Positions are in 1/64 pixel; offsets move the glyph from the pen
// (y upwards, as the font's outlines are).
struct ShapedGlyph {
    uint32_t index = 0;    // the face's glyph id; kNoGlyph: a control character, drawn as nothing
    uint32_t cluster = 0;  // the first code point of the text that this glyph's cluster covers
    int advance = 0;
    int xOffset = 0;
    int yOffset = 0;
};

constexpr uint32_t kNoGlyph = 0xFFFFFFFFu;

// A run of text in one script, as it was shaped: code points [start, start + length).
struct ShapedRun {
    size_t start = 0;
    size_t length = 0;
    uint32_t script = 0;  // the ISO 15924 tag as HarfBuzz gives it ('Thai', 'Latn', ...)
};

struct ShapedText {
    std::vector<ShapedGlyph> glyphs;  // in visual order; the clusters never decrease
    std::vector<ShapedRun> runs;
};

// The text as the font selected into `hdc` shapes it, and the file and index of that font's face
// (an empty file for a memory font), for tests that hold the result against the shaper's own command-line tool.
void ShapeForTesting(HDC hdc, const WCHAR* text, int count, ShapedText& out, std::string& fontFile,
                     long& faceIndex);

}  // namespace platform::gdi
