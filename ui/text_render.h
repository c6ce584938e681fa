// Text rendering for the layered window: every text is drawn white on black into a scratch
// bitmap, turned into premultiplied tinted pixels with the coverage as alpha, and alpha-blended
// onto the target. Fonts are created once per face and size and kept for the process.
#pragma once

#include <string>
#include <vector>

#include <windows.h>

#include "ui/geometry.h"

class Bitmap;

namespace ui {

// The family of the embedded font "VelmoraReg.ttf": "Velmora".
extern std::string g_defaultFontFace;
// The face of every label and button without a face override; initially "Velmora".
extern std::string g_currentFontFace;

// g_currentFontFace = the current locale's first installed font face, else g_defaultFontFace.
void RefreshFontFace();

// The font of the face at |size| pixels (em height), created on first use and cached under
// "%s-%f-%s" (face, |size|, "normal"); a failed creation is cached too (null). Never deleted.
HFONT GetFont(const std::string& face, float size);
// The cache key of a face and size: "Velmora-13.000000-normal".
std::string FontKey(const std::string& face, float size);

// DrawTextW flags: `base` plus, by layout position, DT_SINGLELINE (0), DT_CENTER (1), DT_VCENTER
// (2) and 0x4000 (3, the path ellipsis: a path keeps its last folder). Further positions ignored.
UINT LayoutToDrawTextFlags(UINT base, const std::vector<bool>& layout);

// Converts the UTF-8 text, gets the font and draws it (DrawTextToLayer without an icon).
void DrawText(HDC target, const std::string& text, float size, const std::string& face, const Color& color,
              const Rect& rect, const std::vector<bool>& layout);
// The same, with an icon drawn just right of the text (or of the centred text).
void DrawTextWithIcon(HDC target, const std::string& text, float size, const std::string& face, const Color& color,
                      const Rect& rect, const std::vector<bool>& layout, HBITMAP icon, const Rect& iconBox);
// Draws UTF-16 text with a font into the target's rectangle; nothing for a rectangle under one
// pixel. `icon` and `iconBox` may be null.
void DrawTextToLayer(HDC target, const std::u16string& text, HFONT font, const Color& color, const Rect& rect,
                     const std::vector<bool>& layout, HBITMAP icon, const Rect* iconBox);

// Tests only: the scratch bitmap of the last draw (null before the first).
Bitmap* TextScratchForTesting();

}  // namespace ui
