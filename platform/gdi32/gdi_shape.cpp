// POSIX note: this file may use the host's headers; nothing outside platform/ does.
//
// Text shaping for the GDI text calls: the text is cut into runs of one script (spaces, digits and
// punctuation join the run they stand in) and each run is shaped with HarfBuzz over the FreeType
// face already loaded, so that Thai marks take their lowered or shifted forms, ligatures form and
// marks sit on their bases, as DrawTextW draws them on Windows.
#include <hb-ft.h>
#include <hb.h>

#include <ft2build.h>
#include FT_SIZES_H

#include "platform/core/unicode.h"
#include "platform/gdi32/gdi_font.h"
#include "platform/gdi32/gdi_internal.h"

namespace platform::gdi {
namespace {

// Shaped texts kept per font before the cache starts over: the screens draw a few dozen texts,
// so this is never reached by them; it bounds a program that draws ever new texts.
constexpr size_t kShapedTextsKept = 1024;

bool JoinsAnyRun(hb_script_t script) {
    return script == HB_SCRIPT_COMMON || script == HB_SCRIPT_INHERITED || script == HB_SCRIPT_UNKNOWN;
}

void SplitIntoRuns(const uint32_t* codePoints, size_t count, std::vector<ShapedRun>& runs) {
    runs.clear();
    hb_unicode_funcs_t* unicode = hb_unicode_funcs_get_default();
    hb_script_t current = HB_SCRIPT_INVALID;
    size_t start = 0;
    for (size_t i = 0; i < count; ++i) {
        const hb_script_t script = hb_unicode_script(unicode, codePoints[i]);
        if (JoinsAnyRun(script)) continue;
        if (current == HB_SCRIPT_INVALID) {
            current = script;  // the neutral characters before the first letter join its run
        } else if (script != current) {
            runs.push_back({start, i - start, uint32_t(current)});
            start = i;
            current = script;
        }
    }
    if (count > start || runs.empty()) runs.push_back({start, count - start, uint32_t(current)});
}

hb_buffer_t* Buffer() {
    static hb_buffer_t* buffer = hb_buffer_create();  // used under the GDI lock only
    return buffer;
}

}  // namespace

const ShapedText& Font::Shape(const uint32_t* codePoints, size_t count) {
    thread_local std::u32string key;
    key.assign(reinterpret_cast<const char32_t*>(codePoints), count);
    auto known = shaped.find(key);
    if (known != shaped.end()) return known->second;
    if (shaped.size() >= kShapedTextsKept) shaped.clear();
    ShapedText& result = shaped[key];

    FT_Activate_Size(size);
    if (!shaper) {
        shaper = hb_ft_font_create_referenced(entry->face);
        // The glyphs are drawn hinted (FT_LOAD_TARGET_NORMAL): the advances are the hinted ones.
        hb_ft_font_set_load_flags(shaper, FT_LOAD_DEFAULT | FT_LOAD_TARGET_NORMAL);
        hb_font_set_scale(shaper, ppem * 64, ppem * 64);
        hb_font_set_ppem(shaper, unsigned(ppem), unsigned(ppem));
    }
    // GDI's text calls do not apply pair kerning unless asked to; the other features of each
    // script (substitutions, mark positioning) are the shaper's defaults.
    static const hb_feature_t kNoKerning = {HB_TAG('k', 'e', 'r', 'n'), 0, HB_FEATURE_GLOBAL_START,
                                            HB_FEATURE_GLOBAL_END};
    SplitIntoRuns(codePoints, count, result.runs);
    hb_buffer_t* buffer = Buffer();
    for (ShapedRun& run : result.runs) {
        if (run.length == 0) continue;
        hb_buffer_clear_contents(buffer);
        hb_buffer_add_utf32(buffer, codePoints, int(count), unsigned(run.start), int(run.length));
        if (run.script != HB_SCRIPT_INVALID) hb_buffer_set_script(buffer, hb_script_t(run.script));
        hb_buffer_guess_segment_properties(buffer);
        run.script = uint32_t(hb_buffer_get_script(buffer));
        hb_shape(shaper, buffer, &kNoKerning, 1);
        unsigned n = 0;
        const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &n);
        const hb_glyph_position_t* position = hb_buffer_get_glyph_positions(buffer, &n);
        for (unsigned i = 0; i < n; ++i) {
            ShapedGlyph glyph;
            glyph.cluster = info[i].cluster;
            const uint32_t c = glyph.cluster < count ? codePoints[glyph.cluster] : 0;
            if (c < 0x20 || c == 0x7F) {
                glyph.index = kNoGlyph;  // tabs and other controls take no room, as before shaping
            } else {
                glyph.index = info[i].codepoint;
                glyph.advance = position[i].x_advance;
                glyph.xOffset = position[i].x_offset;
                glyph.yOffset = position[i].y_offset;
            }
            result.glyphs.push_back(glyph);
        }
    }
    return result;
}

void ShapeForTesting(HDC hdc, const WCHAR* text, int count, ShapedText& out, std::string& fontFile,
                     long& faceIndex) {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    out = ShapedText{};
    fontFile.clear();
    faceIndex = 0;
    Dc* dc = LookupDc(hdc);
    Font* font = dc ? CurrentFont(*dc) : nullptr;
    if (!font) return;
    std::vector<uint32_t> points;
    ToCodePoints(text, count, points);
    out = font->Shape(points.data(), points.size());
    fontFile = font->entry->path;
    faceIndex = font->entry->index;
}

}  // namespace platform::gdi
