// DrawTextW, ExtTextOutW and TextOutW: shaped text (gdi_shape.cpp) broken into lines and shortened
// with ellipses between clusters, prefixes, alignment, and the greyscale rasteriser that blends
// glyph coverage from the background to the text colour.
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

// A glyph of a laid-out line; the pen positions are in 1/64 pixel.
struct LineGlyph {
    ShapedGlyph shaped;
    bool underline = false;
};

struct Line {
    std::vector<LineGlyph> glyphs;  // whole clusters only: a mark never leaves its base
    int width = 0;                  // 1/64 pixel
};

int Pixels(int units) { return (units + 63) >> 6; }  // a width in whole pixels, rounded up

// The end of the cluster that starts at glyph `i` (one past its last glyph).
size_t ClusterEnd(const std::vector<LineGlyph>& glyphs, size_t i) {
    const uint32_t cluster = glyphs[i].shaped.cluster;
    size_t end = i + 1;
    while (end < glyphs.size() && glyphs[end].shaped.cluster == cluster) ++end;
    return end;
}

int Width(const std::vector<LineGlyph>& glyphs, size_t from, size_t to) {
    int width = 0;
    for (size_t i = from; i < to; ++i) width += glyphs[i].shaped.advance;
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

// The cells [from, to) shaped as one paragraph; the glyphs' clusters become indices of `cells`.
void ShapeParagraph(Font& font, const std::vector<Cell>& cells, size_t from, size_t to, std::vector<LineGlyph>& out) {
    thread_local std::vector<uint32_t> codes;
    codes.clear();
    for (size_t i = from; i < to; ++i) codes.push_back(cells[i].code);
    const ShapedText& shaped = font.Shape(codes.data(), codes.size());
    out.clear();
    for (const ShapedGlyph& glyph : shaped.glyphs) {
        LineGlyph g{glyph, false};
        g.shaped.cluster += uint32_t(from);
        g.underline = g.shaped.cluster < to && cells[g.shaped.cluster].underline;
        out.push_back(g);
    }
}

// Greedy word wrap of one shaped paragraph into lines no wider than `limit` (1/64 pixel) where a
// break exists. Breaks fall between clusters only: at spaces and between CJK ideographs.
void WrapParagraph(const std::vector<Cell>& cells, const std::vector<LineGlyph>& glyphs, int limit,
                   std::vector<Line>& lines) {
    auto code = [&](size_t glyph) { return cells[glyphs[glyph].shaped.cluster].code; };
    size_t start = 0;
    while (true) {
        Line line;
        size_t breakAt = 0;  // end of the line at the last break opportunity (0: none yet)
        size_t nextStart = 0;
        int width = 0;
        size_t i = start;
        while (i < glyphs.size()) {
            const size_t end = ClusterEnd(glyphs, i);
            const uint32_t c = code(i);
            const int advance = Width(glyphs, i, end);
            if (IsSpace(c)) {
                breakAt = i;
                nextStart = end;
                width += advance;
                i = end;
                continue;
            }
            if (IsCjk(c) && i > start) {
                breakAt = i;
                nextStart = i;
            }
            if (width + advance > limit && breakAt > start) break;
            width += advance;
            if (IsCjk(c) && end < glyphs.size()) {
                breakAt = end;
                nextStart = end;
            }
            i = end;
        }
        if (i >= glyphs.size()) {
            line.glyphs.assign(glyphs.begin() + start, glyphs.end());
            lines.push_back(std::move(line));
            return;
        }
        size_t end = breakAt;
        while (end > start && IsSpace(code(end - 1))) --end;  // spaces at a break vanish
        line.glyphs.assign(glyphs.begin() + start, glyphs.begin() + end);
        lines.push_back(std::move(line));
        start = nextStart;
        while (start < glyphs.size() && IsSpace(code(start))) start = ClusterEnd(glyphs, start);
        if (start >= glyphs.size()) return;
    }
}

// The three dots an ellipsis adds, shaped in the line's font.
const std::vector<LineGlyph>& Dots(Font& font) {
    thread_local std::vector<LineGlyph> dots;
    static const uint32_t kDots[] = {u'.', u'.', u'.'};
    const ShapedText& shaped = font.Shape(kDots, 3);
    dots.clear();
    for (const ShapedGlyph& glyph : shaped.glyphs) dots.push_back({glyph, false});
    return dots;
}

// The leading clusters of `glyphs` [0, to) that fit in `room` (1/64 pixel): the count of glyphs.
size_t FittingClusters(const std::vector<LineGlyph>& glyphs, size_t to, int room) {
    size_t keep = 0;
    int width = 0;
    while (keep < to) {
        const size_t end = std::min(ClusterEnd(glyphs, keep), to);
        const int advance = Width(glyphs, keep, end);
        if (width + advance > room) break;
        width += advance;
        keep = end;
    }
    return keep;
}

// "..." at the end: as many leading clusters as fit before it.
void EndEllipsis(Font& font, Line& line, int limit) {
    const std::vector<LineGlyph>& dots = Dots(font);
    const size_t keep = FittingClusters(line.glyphs, line.glyphs.size(), limit - Width(dots, 0, dots.size()));
    line.glyphs.resize(keep);
    line.glyphs.insert(line.glyphs.end(), dots.begin(), dots.end());
}

// "..." in the middle, keeping the text from the last backslash on (the final folder of a path).
void PathEllipsis(Font& font, const std::vector<Cell>& cells, Line& line, int limit) {
    size_t slash = line.glyphs.size();
    for (size_t i = line.glyphs.size(); i > 0; --i) {
        if (cells[line.glyphs[i - 1].shaped.cluster].code == u'\\') {
            slash = i - 1;
            break;
        }
    }
    if (slash == line.glyphs.size() || slash == 0) {
        EndEllipsis(font, line, limit);  // no folder part to shorten
        return;
    }
    const std::vector<LineGlyph> dots = Dots(font);
    const std::vector<LineGlyph> tail(line.glyphs.begin() + slash, line.glyphs.end());
    const int tailWidth = Width(tail, 0, tail.size());
    const int dotsWidth = Width(dots, 0, dots.size());
    if (tailWidth + dotsWidth > limit) {
        Line rest;
        rest.glyphs = dots;
        rest.glyphs.insert(rest.glyphs.end(), tail.begin(), tail.end());
        EndEllipsis(font, rest, limit);
        line.glyphs = rest.glyphs;
        return;
    }
    const size_t keep = FittingClusters(line.glyphs, slash, limit - dotsWidth - tailWidth);
    line.glyphs.resize(keep);
    line.glyphs.insert(line.glyphs.end(), dots.begin(), dots.end());
    line.glyphs.insert(line.glyphs.end(), tail.begin(), tail.end());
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

// The pixels of the context's bitmap; false for the screen and for bitmaps text is not drawn into
// here (monochrome, 16-bit), where the text is measured only.
bool TargetOf(Dc& dc, Surface& surface) {
    BitmapObject* bitmap = LookupBitmap(dc.bitmap);
    if (dc.kind == DcKind::Screen || !bitmap || (bitmap->bitsPerPixel != 24 && bitmap->bitsPerPixel != 32)) {
        return false;
    }
    surface.bits = bitmap->bits;
    surface.width = bitmap->width;
    surface.height = bitmap->height;
    surface.bitsPerPixel = bitmap->bitsPerPixel;
    surface.stride = bitmap->stride;
    surface.topDown = bitmap->topDown;
    return true;
}

// Draws a laid-out line with its left end at `x` (1/64 pixel) and its top at `lineTop`. `dx`, when
// given, is the advance of each cluster by its first code point (ExtTextOutW's spacing).
void DrawLine(Dc& dc, Font& font, const Surface& surface, const Clip& clip, const std::vector<LineGlyph>& glyphs,
              int x, int lineTop, const std::vector<int>* dx = nullptr) {
    const int baseline = lineTop + font.ascent;
    int pen = x;
    int clusterStart = x;
    for (size_t i = 0; i < glyphs.size(); ++i) {
        const ShapedGlyph& shaped = glyphs[i].shaped;
        if (i == 0 || glyphs[i - 1].shaped.cluster != shaped.cluster) clusterStart = pen;
        const Glyph& glyph = font.ForGlyph(shaped.index);
        const int left = (pen + shaped.xOffset + 32) >> 6;
        DrawGlyph(surface, clip, glyph, left, baseline - ((shaped.yOffset + 32) >> 6), dc.textColor);
        int next = pen + shaped.advance;
        const bool lastOfCluster = i + 1 == glyphs.size() || glyphs[i + 1].shaped.cluster != shaped.cluster;
        if (dx && lastOfCluster) next = clusterStart + (shaped.cluster < dx->size() ? (*dx)[shaped.cluster] * 64 : 0);
        if (glyphs[i].underline) {
            const int y = baseline + font.underlineOffset;
            FillRect(surface, clip, (pen + 32) >> 6, y, (next + 32) >> 6, y + font.underlineThickness, dc.textColor);
        }
        pen = next;
    }
}

// Lays out and (unless DT_CALCRECT) draws. Returns the DrawTextW result.
int LayoutAndDraw(Dc& dc, Font& font, const WCHAR* text, int count, RECT& rect, UINT format) {
    thread_local std::vector<uint32_t> points;
    thread_local std::vector<Cell> cells;
    thread_local std::vector<LineGlyph> paragraph;
    thread_local std::vector<Line> lines;
    ToCodePoints(text, count, points);
    ApplyPrefixes(points, format, cells);
    lines.clear();
    const int limit = (rect.right - rect.left) * 64;
    const bool single = (format & DT_SINGLELINE) != 0;
    if (single) {
        // Line breaks do not show on a single line; the rest is shaped as one paragraph.
        cells.erase(std::remove_if(cells.begin(), cells.end(),
                                   [](const Cell& cell) { return cell.code == u'\r' || cell.code == u'\n'; }),
                    cells.end());
        Line line;
        ShapeParagraph(font, cells, 0, cells.size(), line.glyphs);
        lines.push_back(std::move(line));
    } else {
        size_t start = 0;
        for (size_t i = 0; i <= cells.size(); ++i) {
            const bool end = i == cells.size();
            if (!end && cells[i].code != u'\r' && cells[i].code != u'\n') continue;
            ShapeParagraph(font, cells, start, i, paragraph);
            if (format & DT_WORDBREAK) {
                WrapParagraph(cells, paragraph, limit, lines);
            } else {
                Line line;
                line.glyphs = paragraph;
                lines.push_back(std::move(line));
            }
            if (!end && cells[i].code == u'\r' && i + 1 < cells.size() && cells[i + 1].code == u'\n') ++i;
            start = i + 1;
        }
    }
    for (Line& line : lines) {
        line.width = Width(line.glyphs, 0, line.glyphs.size());
        if (line.width > limit && (format & (DT_END_ELLIPSIS | DT_PATH_ELLIPSIS | DT_WORD_ELLIPSIS))) {
            if (format & DT_PATH_ELLIPSIS) {
                PathEllipsis(font, cells, line, limit);
            } else {
                EndEllipsis(font, line, limit);
            }
            line.width = Width(line.glyphs, 0, line.glyphs.size());
        }
    }
    const int lineHeight = font.height;
    const int total = lineHeight * int(lines.size());
    if (format & DT_CALCRECT) {
        int widest = 0;
        for (const Line& line : lines) widest = std::max(widest, Pixels(line.width));
        rect.right = rect.left + widest;
        rect.bottom = rect.top + total;
        return total;
    }
    int top = rect.top;
    if (single && (format & DT_VCENTER)) top = rect.top + (rect.bottom - rect.top - lineHeight) / 2;
    if (single && (format & DT_BOTTOM)) top = rect.bottom - lineHeight;
    const int result = single && (format & (DT_VCENTER | DT_BOTTOM)) ? top - rect.top + lineHeight : total;

    Surface surface;
    if (!TargetOf(dc, surface)) return result;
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
        const int width = Pixels(line.width);
        int x = rect.left;
        if (format & DT_CENTER) {
            x = rect.left + (rect.right - rect.left - width) / 2;
        } else if (format & DT_RIGHT) {
            x = rect.right - width;
        }
        if (dc.bkMode == OPAQUE) FillRect(surface, clip, x, lineTop, x + width, lineTop + lineHeight, dc.bkColor);
        DrawLine(dc, font, surface, clip, line.glyphs, x * 64, lineTop);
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
    if (c < 0) return FALSE;
    return ExtTextOutW(hdc, x, y, 0, nullptr, lpString, UINT(c), nullptr);
}

BOOL ExtTextOutW(HDC hdc, int x, int y, UINT options, const RECT* lprect, LPCWSTR lpString, UINT c, const INT* lpDx) {
    std::lock_guard<std::recursive_mutex> guard(Lock());
    Dc* dc = LookupDc(hdc);
    if (!dc || (c > 0 && !lpString) || c > (1u << 24)) {
        SetLastError(dc ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    Font* font = CurrentFont(*dc);
    if (!font) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    thread_local std::vector<LineGlyph> glyphs;
    thread_local std::vector<int> dx;  // by code point: the advance of the cluster it starts
    glyphs.clear();
    dx.clear();
    if (options & ETO_GLYPH_INDEX) {
        // The string holds glyph ids, drawn as they are: nothing is shaped.
        for (UINT i = 0; i < c; ++i) {
            const uint32_t index = lpString[i];
            glyphs.push_back({ShapedGlyph{index, i, font->ForGlyph(index).advance * 64, 0, 0}, false});
            if (lpDx) dx.push_back(lpDx[i]);
        }
    } else {
        thread_local std::vector<uint32_t> points;
        thread_local std::vector<Cell> cells;
        ToCodePoints(lpString ? lpString : u"", int(c), points);
        cells.clear();
        for (uint32_t point : points) cells.push_back({point, false});
        ShapeParagraph(*font, cells, 0, cells.size(), glyphs);
        if (lpDx) {
            // lpDx has one entry per UTF-16 unit; a code point of two units takes the sum of both.
            for (UINT i = 0; i < c; ++i) {
                const bool pair = lpString[i] >= 0xD800 && lpString[i] <= 0xDBFF && i + 1 < c &&
                                  lpString[i + 1] >= 0xDC00 && lpString[i + 1] <= 0xDFFF;
                dx.push_back(pair ? lpDx[i] + lpDx[i + 1] : lpDx[i]);
                if (pair) ++i;
            }
            // A cluster of several code points advances by the spacing of all of them.
            for (size_t g = 0; g < glyphs.size(); g = ClusterEnd(glyphs, g)) {
                const size_t first = glyphs[g].shaped.cluster;
                const size_t end = ClusterEnd(glyphs, g);
                const size_t next = end < glyphs.size() ? glyphs[end].shaped.cluster : dx.size();
                for (size_t k = first + 1; k < next && k < dx.size(); ++k) {
                    dx[first] += dx[k];
                    dx[k] = 0;
                }
            }
        }
    }
    Surface surface;
    if (!TargetOf(*dc, surface)) return TRUE;
    Clip clip{0, 0, surface.width, surface.height};
    if (lprect && (options & ETO_OPAQUE)) {
        const Clip whole = clip;
        FillRect(surface, whole, lprect->left, lprect->top, lprect->right, lprect->bottom, dc->bkColor);
    }
    if (lprect && (options & ETO_CLIPPED)) {
        clip.left = std::max<int>(clip.left, lprect->left);
        clip.top = std::max<int>(clip.top, lprect->top);
        clip.right = std::min<int>(clip.right, lprect->right);
        clip.bottom = std::min<int>(clip.bottom, lprect->bottom);
    }
    // TA_LEFT | TA_TOP: the text's cell starts at (x, y).
    const int width = lpDx ? [&] {
        int sum = 0;
        for (int d : dx) sum += d;
        return sum;
    }()
                           : Pixels(Width(glyphs, 0, glyphs.size()));
    if (dc->bkMode == OPAQUE && !(lprect && (options & ETO_OPAQUE))) {
        FillRect(surface, clip, x, y, x + width, y + font->height, dc->bkColor);
    }
    DrawLine(*dc, *font, surface, clip, glyphs, x * 64, y, lpDx ? &dx : nullptr);
    return TRUE;
}
