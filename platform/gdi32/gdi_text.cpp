// DrawTextW and TextOutW: line breaking, prefixes, ellipses, alignment and the greyscale
// rasteriser that blends glyph coverage from the background to the text colour.
#include <algorithm>
#include <vector>

#include "platform/core/win32_errors.h"
#include "platform/gdi32/gdi_font.h"
#include "platform/gdi32/gdi_internal.h"

namespace platform::gdi {
namespace {

struct Cell {
    uint32_t code;
    bool underline;
};

struct Line {
    std::vector<Cell> cells;
    int width = 0;
};

int Width(Font& font, const std::vector<Cell>& cells, size_t from, size_t to) {
    int width = 0;
    for (size_t i = from; i < to; ++i) width += font.ForChar(cells[i].code).advance;
    return width;
}

// Ideographs, kana and full-width forms: a line may break between any two of them.
bool IsCjk(uint32_t c) {
    return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF) ||
           (c >= 0x20000 && c <= 0x2FFFF);
}

bool IsSpace(uint32_t c) { return c == u' ' || c == 0x3000; }

// Removes the '&' prefixes: "&&" is one '&', "&x" is x underlined (DT_HIDEPREFIX: not underlined).
void ApplyPrefixes(const std::vector<uint32_t>& in, UINT format, std::vector<Cell>& out) {
    out.clear();
    const bool process = (format & DT_NOPREFIX) == 0;
    for (size_t i = 0; i < in.size(); ++i) {
        if (process && in[i] == u'&') {
            if (i + 1 < in.size() && in[i + 1] == u'&') {
                out.push_back({u'&', false});
                ++i;
            } else if (i + 1 < in.size()) {
                out.push_back({in[i + 1], (format & DT_HIDEPREFIX) == 0});
                ++i;
            }
            continue;
        }
        out.push_back({in[i], false});
    }
}

// Greedy word wrap of one paragraph into lines no wider than `limit` where a break exists.
void WrapParagraph(Font& font, const std::vector<Cell>& cells, size_t from, size_t to, int limit,
                   std::vector<Line>& lines) {
    size_t start = from;
    while (true) {
        Line line;
        size_t breakAt = 0;  // end of the line at the last break opportunity (0: none yet)
        size_t nextStart = 0;
        int width = 0;
        size_t i = start;
        for (; i < to; ++i) {
            const uint32_t c = cells[i].code;
            const int advance = font.ForChar(c).advance;
            if (IsSpace(c)) {
                breakAt = i;
                nextStart = i + 1;
                width += advance;
                continue;
            }
            if (IsCjk(c) && i > start) {
                breakAt = i;
                nextStart = i;
            }
            if (width + advance > limit && breakAt > start) break;
            width += advance;
            if (IsCjk(c) && i + 1 < to) {
                breakAt = i + 1;
                nextStart = i + 1;
            }
        }
        if (i >= to) {
            line.cells.assign(cells.begin() + start, cells.begin() + to);
            lines.push_back(std::move(line));
            return;
        }
        size_t end = breakAt;
        while (end > start && IsSpace(cells[end - 1].code)) --end;  // spaces at a break vanish
        line.cells.assign(cells.begin() + start, cells.begin() + end);
        lines.push_back(std::move(line));
        start = nextStart;
        while (start < to && IsSpace(cells[start].code)) ++start;
        if (start >= to) return;
    }
}

const std::vector<Cell> kDots = {{u'.', false}, {u'.', false}, {u'.', false}};

// "..." at the end: as many leading characters as fit before it.
void EndEllipsis(Font& font, Line& line, int limit) {
    const int dots = Width(font, kDots, 0, 3);
    size_t keep = 0;
    int width = 0;
    while (keep < line.cells.size()) {
        const int advance = font.ForChar(line.cells[keep].code).advance;
        if (width + advance + dots > limit) break;
        width += advance;
        ++keep;
    }
    line.cells.resize(keep);
    line.cells.insert(line.cells.end(), kDots.begin(), kDots.end());
}

// "..." in the middle, keeping the text from the last backslash on (the final folder of a path).
void PathEllipsis(Font& font, Line& line, int limit) {
    size_t slash = line.cells.size();
    for (size_t i = line.cells.size(); i > 0; --i) {
        if (line.cells[i - 1].code == u'\\') {
            slash = i - 1;
            break;
        }
    }
    if (slash == line.cells.size() || slash == 0) {
        EndEllipsis(font, line, limit);  // no folder part to shorten
        return;
    }
    const std::vector<Cell> tail(line.cells.begin() + slash, line.cells.end());
    const int tailWidth = Width(font, tail, 0, tail.size());
    const int dots = Width(font, kDots, 0, 3);
    if (tailWidth + dots > limit) {
        Line rest;
        rest.cells = kDots;
        rest.cells.insert(rest.cells.end(), tail.begin(), tail.end());
        EndEllipsis(font, rest, limit);
        line.cells = rest.cells;
        return;
    }
    size_t keep = 0;
    int width = 0;
    while (keep < slash) {
        const int advance = font.ForChar(line.cells[keep].code).advance;
        if (width + advance + dots + tailWidth > limit) break;
        width += advance;
        ++keep;
    }
    line.cells.resize(keep);
    line.cells.insert(line.cells.end(), kDots.begin(), kDots.end());
    line.cells.insert(line.cells.end(), tail.begin(), tail.end());
}

struct Clip {
    int left, top, right, bottom;
};

void FillRect(const Surface& surface, const Clip& clip, int x0, int y0, int x1, int y1, COLORREF color) {
    const int bytes = surface.bitsPerPixel / 8;
    x0 = std::max(x0, clip.left);
    y0 = std::max(y0, clip.top);
    x1 = std::min(x1, clip.right);
    y1 = std::min(y1, clip.bottom);
    for (int y = y0; y < y1; ++y) {
        BYTE* row = surface.Row(y);
        for (int x = x0; x < x1; ++x) {
            BYTE* p = row + size_t(x) * bytes;
            p[0] = GetBValue(color);
            p[1] = GetGValue(color);
            p[2] = GetRValue(color);
        }
    }
}

BYTE Mix(BYTE background, BYTE foreground, BYTE coverage) {
    return BYTE((background * (255 - coverage) + foreground * coverage + 127) / 255);
}

void DrawGlyph(const Surface& surface, const Clip& clip, const Glyph& glyph, int penX, int baseline, COLORREF color) {
    const int bytes = surface.bitsPerPixel / 8;
    const int x0 = penX + glyph.left;
    const int y0 = baseline - glyph.top;
    const BYTE b = GetBValue(color), g = GetGValue(color), r = GetRValue(color);
    for (int gy = 0; gy < glyph.rows; ++gy) {
        const int y = y0 + gy;
        if (y < clip.top || y >= clip.bottom) continue;
        BYTE* row = surface.Row(y);
        const BYTE* coverage = glyph.coverage.data() + size_t(gy) * glyph.width;
        for (int gx = 0; gx < glyph.width; ++gx) {
            const int x = x0 + gx;
            const BYTE c = coverage[gx];
            if (c == 0 || x < clip.left || x >= clip.right) continue;
            // Alpha (32-bit targets) is left as it is: GDI text does not write usable alpha.
            BYTE* p = row + size_t(x) * bytes;
            p[0] = Mix(p[0], b, c);
            p[1] = Mix(p[1], g, c);
            p[2] = Mix(p[2], r, c);
        }
    }
}

// Lays out and (unless DT_CALCRECT) draws. Returns the DrawTextW result.
int LayoutAndDraw(Dc& dc, Font& font, const WCHAR* text, int count, RECT& rect, UINT format) {
    thread_local std::vector<uint32_t> points;
    thread_local std::vector<Cell> cells;
    thread_local std::vector<Line> lines;
    ToCodePoints(text, count, points);
    ApplyPrefixes(points, format, cells);
    lines.clear();
    const int limit = rect.right - rect.left;
    const bool single = (format & DT_SINGLELINE) != 0;
    if (single) {
        Line line;
        for (const Cell& cell : cells) {
            if (cell.code != u'\r' && cell.code != u'\n') line.cells.push_back(cell);
        }
        lines.push_back(std::move(line));
    } else {
        size_t start = 0;
        for (size_t i = 0; i <= cells.size(); ++i) {
            const bool end = i == cells.size();
            if (!end && cells[i].code != u'\r' && cells[i].code != u'\n') continue;
            if (format & DT_WORDBREAK) {
                WrapParagraph(font, cells, start, i, limit, lines);
            } else {
                Line line;
                line.cells.assign(cells.begin() + start, cells.begin() + i);
                lines.push_back(std::move(line));
            }
            if (!end && cells[i].code == u'\r' && i + 1 < cells.size() && cells[i + 1].code == u'\n') ++i;
            start = i + 1;
        }
    }
    for (Line& line : lines) {
        line.width = Width(font, line.cells, 0, line.cells.size());
        if (line.width > limit && (format & (DT_END_ELLIPSIS | DT_PATH_ELLIPSIS | DT_WORD_ELLIPSIS))) {
            if (format & DT_PATH_ELLIPSIS) {
                PathEllipsis(font, line, limit);
            } else {
                EndEllipsis(font, line, limit);
            }
            line.width = Width(font, line.cells, 0, line.cells.size());
        }
    }
    const int lineHeight = font.height;
    const int total = lineHeight * int(lines.size());
    if (format & DT_CALCRECT) {
        int widest = 0;
        for (const Line& line : lines) widest = std::max(widest, line.width);
        rect.right = rect.left + widest;
        rect.bottom = rect.top + total;
        return total;
    }
    int top = rect.top;
    if (single && (format & DT_VCENTER)) top = rect.top + (rect.bottom - rect.top - lineHeight) / 2;
    if (single && (format & DT_BOTTOM)) top = rect.bottom - lineHeight;
    const int result = single && (format & (DT_VCENTER | DT_BOTTOM)) ? top - rect.top + lineHeight : total;

    Surface surface;
    BitmapObject* bitmap = LookupBitmap(dc.bitmap);
    if (dc.kind == DcKind::Screen || !bitmap || (bitmap->bitsPerPixel != 24 && bitmap->bitsPerPixel != 32)) {
        return result;  // the screen and monochrome bitmaps show nothing here: the text is measured only
    }
    surface.bits = bitmap->bits;
    surface.width = bitmap->width;
    surface.height = bitmap->height;
    surface.bitsPerPixel = bitmap->bitsPerPixel;
    surface.stride = bitmap->stride;
    surface.topDown = bitmap->topDown;
    Clip clip{0, 0, surface.width, surface.height};
    if ((format & DT_NOCLIP) == 0) {
        clip.left = std::max<int>(clip.left, rect.left);
        clip.top = std::max<int>(clip.top, rect.top);
        clip.right = std::min<int>(clip.right, rect.right);
        clip.bottom = std::min<int>(clip.bottom, rect.bottom);
    }
    for (size_t n = 0; n < lines.size(); ++n) {
        const Line& line = lines[n];
        const int lineTop = top + int(n) * lineHeight;
        int x = rect.left;
        if (format & DT_CENTER) {
            x = rect.left + (limit - line.width) / 2;
        } else if (format & DT_RIGHT) {
            x = rect.right - line.width;
        }
        if (dc.bkMode == OPAQUE) FillRect(surface, clip, x, lineTop, x + line.width, lineTop + lineHeight, dc.bkColor);
        const int baseline = lineTop + font.ascent;
        for (const Cell& cell : line.cells) {
            const Glyph& glyph = font.ForChar(cell.code);
            DrawGlyph(surface, clip, glyph, x, baseline, dc.textColor);
            if (cell.underline) {
                const int y = baseline + font.underlineOffset;
                FillRect(surface, clip, x, y, x + glyph.advance, y + font.underlineThickness, dc.textColor);
            }
            x += glyph.advance;
        }
    }
    return result;
}

}  // namespace
}  // namespace platform::gdi

using namespace platform::gdi;

int DrawTextW(HDC hdc, LPCWSTR lpchText, int cchText, LPRECT lprc, UINT format) {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    Dc* dc = LookupDc(hdc);
    if (!dc || !lprc || (!lpchText && cchText != 0)) {
        SetLastError(dc ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return 0;
    }
    Font* font = CurrentFont(*dc);
    if (!font) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);  // no face at all to draw with
        return 0;
    }
    static const WCHAR kEmpty[] = {0};
    return LayoutAndDraw(*dc, *font, lpchText ? lpchText : kEmpty, cchText, *lprc, format);
}

BOOL TextOutW(HDC hdc, int x, int y, LPCWSTR lpString, int c) {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    Dc* dc = LookupDc(hdc);
    if (!dc || c < 0 || (c > 0 && !lpString)) return FALSE;
    Font* font = CurrentFont(*dc);
    if (!font) return FALSE;
    // TA_LEFT | TA_TOP: the text starts at (x, y); a wide rectangle and no clipping give that.
    RECT rect{x, y, x + (1 << 24), y + font->height};
    static const WCHAR kEmpty[] = {0};
    LayoutAndDraw(*dc, *font, lpString ? lpString : kEmpty, c, rect, DT_SINGLELINE | DT_NOPREFIX | DT_NOCLIP);
    return TRUE;
}
