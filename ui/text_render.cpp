/*
 * Draws text, with an optional icon after it, onto a device context using per-pixel alpha.
 * DrawText and DrawTextWithIcon convert the string and look up a cached font; DrawTextToLayer then
 * clears, draws, tints, blends and adds the icon. The font cache and one scratch bitmap are
 * function statics shared by all draws, so pixels left in the scratch last only until a later
 * draw. RefreshFontFace changes just the face name, which callers pass to each draw themselves.
 */
#include "ui/text_render.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "ui/bitmap.h"
#include "ui/png_image.h"
#include "ui/strings.h"
#include "ui/utf16.h"

namespace ui {

std::string g_defaultFontFace = "Velmora";
std::string g_currentFontFace = "Velmora";

namespace {

std::map<std::string, HFONT>& FontCache() {
    static std::map<std::string, HFONT> cache;
    return cache;
}

std::unique_ptr<Bitmap>& Scratch() {
    static std::unique_ptr<Bitmap> scratch;
    return scratch;
}

}  // namespace

// Call this after each locale change; until then g_currentFontFace keeps the face chosen before.
void RefreshFontFace() {
    const std::string face = Bootstrapper::Strings::GetLocaleFontFace(Bootstrapper::Strings::CurrentLocale().c_str());
    g_currentFontFace = face.empty() ? g_defaultFontFace : face;
}

std::string FontKey(const std::string& face, float size) {
    char key[1024];
    std::snprintf(key, sizeof key, "%s-%f-%s", face.c_str(), std::fabs(double(size)), "normal");
    return key;
}

HFONT GetFont(const std::string& face, float size) {
    const std::string key = FontKey(face, size);
    auto& cache = FontCache();
    auto found = cache.find(key);
    if (found != cache.end()) return found->second;
    const std::u16string wide = Utf8ToUtf16(face);
    // A negative height asks GDI for em height, not cell height. The cast drops fractions, so 13.5
    // also gives -13, though it is cached under its own key.
    HFONT font = CreateFontW(-int(std::fabs(size)), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                             OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, 0, wide.c_str());
    cache[key] = font;
    return font;
}

// For example, {true, false, true} on base 0x110 gives 0x110 | 0x20 | 0x4 = 0x134; positions
// absent from a short layout add nothing.
UINT LayoutToDrawTextFlags(UINT base, const std::vector<bool>& layout) {
    static const UINT kFlags[] = {DT_SINGLELINE, DT_CENTER, DT_VCENTER, DT_PATH_ELLIPSIS};
    UINT flags = base;
    for (size_t i = 0; i < layout.size() && i < 4; ++i) {
        if (layout[i]) flags |= kFlags[i];
    }
    return flags;
}

void DrawText(HDC target, const std::string& text, float size, const std::string& face, const Color& color,
              const Rect& rect, const std::vector<bool>& layout) {
    DrawTextToLayer(target, Utf8ToUtf16(text), GetFont(face, size), color, rect, layout, nullptr, nullptr);
}

void DrawTextWithIcon(HDC target, const std::string& text, float size, const std::string& face, const Color& color,
                      const Rect& rect, const std::vector<bool>& layout, HBITMAP icon, const Rect& iconBox) {
    DrawTextToLayer(target, Utf8ToUtf16(text), GetFont(face, size), color, rect, layout, icon, &iconBox);
}

void DrawTextToLayer(HDC target, const std::u16string& text, HFONT font, const Color& color, const Rect& rect,
                     const std::vector<bool>& layout, HBITMAP icon, const Rect* iconBox) {
    HDC memory = CreateCompatibleDC(target);
    if (!memory) return;
    SetLayout(memory, GetLayout(target));
    SetMapMode(memory, MM_TEXT);
    const int w = int(rect.width);
    const int h = int(rect.height);
    if (w <= 0 || h <= 0) {
        DeleteDC(memory);
        return;
    }
    std::unique_ptr<Bitmap>& scratch = Scratch();
    // The replacement takes exactly this text's size, not the larger of both: a 400 x 20 scratch
    // asked for 350 x 120 becomes 350 x 120.
    if (scratch && (scratch->Width() < w || scratch->Height() < h)) scratch.reset();
    if (!scratch) scratch = std::make_unique<Bitmap>(memory, w, h);
    if (!scratch->Handle()) {
        scratch.reset();
        DeleteDC(memory);
        return;
    }
    // Only the w x h corner the text is drawn into is cleared and tinted: the scratch may be much
    // larger, kept from the largest text drawn so far. It is bottom-up, so that corner is the last
    // h rows in memory.
    const size_t stride = size_t(scratch->Width()) * 4;
    // With a 400 x 100 scratch and h = 20, this skips 80 rows of 1600 bytes.
    BYTE* const corner = scratch->Bits() + size_t(scratch->Height() - h) * stride;
    for (int row = 0; row < h; ++row) std::memset(corner + size_t(row) * stride, 0, size_t(w) * 4);
    HGDIOBJ previousBitmap = SelectObject(memory, scratch->Handle());
    // A null font leaves the context's default font selected, so nothing is put back later.
    HGDIOBJ previousFont = font ? SelectObject(memory, font) : nullptr;
    SetTextColor(memory, RGB(255, 255, 255));
    SetBkColor(memory, RGB(0, 0, 0));
    RECT box{0, 0, w, h};
    DrawTextW(memory, reinterpret_cast<LPCWSTR>(text.c_str()), -1, &box, LayoutToDrawTextFlags(0x110, layout));

    const int red = int(color.r * 255.0), green = int(color.g * 255.0), blue = int(color.b * 255.0);
    for (int row = 0; row < h; ++row) {
        BYTE* p = corner + size_t(row) * stride;
        for (int i = 0; i < w; ++i, p += 4) {
            // The blue byte serves as the coverage, so it is read before being overwritten. The
            // shift divides by 256: coverage 255 with colour 1.0 gives 254, which keeps colour
            // within alpha, as AC_SRC_ALPHA's premultiplied source requires.
            const int c = p[0];
            p[0] = BYTE(blue * c >> 8);
            p[1] = BYTE(green * c >> 8);
            p[2] = BYTE(red * c >> 8);
            p[3] = BYTE(c);
        }
    }
    const BYTE alpha = BYTE(int(color.a * 255.0));
    BLENDFUNCTION blend{AC_SRC_OVER, 0, alpha, AC_SRC_ALPHA};
    AlphaBlend(target, int(rect.x), int(rect.y), w, h, memory, 0, 0, w, h, blend);

    if (icon && iconBox) {
        RECT measured{0, 0, w, h};
        DrawTextW(memory, reinterpret_cast<LPCWSTR>(text.c_str()), -1, &measured, LayoutToDrawTextFlags(0x410, layout));
        const float t = float(measured.right);
        float iconX;
        if (layout.size() >= 2 && layout[1]) {
            // Centred text ends at (width + t) / 2: width 200 and t = 60 put its right edge 130
            // pixels into the rectangle.
            iconX = (t + rect.width) * 0.5f + rect.x + iconBox->x;
        } else {
            iconX = rect.x + iconBox->x + t;
        }
        const float iconY = rect.y + iconBox->y;
        BlitImage(target, icon, iconX, iconY, iconBox->width, iconBox->height, 0, 0, iconBox->width, iconBox->height,
                  alpha);
    }
    // The font and scratch outlive this context. GDI allows a bitmap in only one context at a
    // time, so the next draw could not select it otherwise.
    if (previousFont) SelectObject(memory, previousFont);
    SelectObject(memory, previousBitmap);
    DeleteDC(memory);
}

Bitmap* TextScratchForTesting() { return Scratch().get(); }

}  // namespace ui
