// The user interface's hot paths against plain library use on the same data:
// - PNG decode into a DIB section (premultiplied BGRA) vs libpng's simplified API to BGRA;
// - a 30-character label drawn with a warm font cache vs the same label blended from FreeType
//   glyphs rendered once and cached.
#include <ft2build.h>
#include FT_FREETYPE_H
#include <png.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <windows.h>

#include "bench/bench_common.h"
#include "ui/png_image.h"
#include "ui/text_render.h"

namespace {

// Relies on the compiler being given a path with "/bench/" in it: "/src/bench/x.cpp" gives "/src".
// Without that part rfind returns npos and the whole path comes back, so the font is not found.
std::string SourceDir() {
    std::string file = __FILE__;
    return file.substr(0, file.rfind("/bench/"));
}

// A 256 x 256 RGBA image with a gradient and a soft alpha ramp, encoded once.
const std::vector<BYTE>& SamplePng() {
    static const std::vector<BYTE> encoded = [] {
        const int w = 256, h = 256;
        std::vector<BYTE> rgba(size_t(w) * h * 4);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                BYTE* p = &rgba[(size_t(y) * w + x) * 4];
                // At x = 10, y = 20 the pixel is 10, 20, 30 with alpha 15. The largest sum, 510,
                // halves to 255, so alpha never wraps.
                p[0] = BYTE(x), p[1] = BYTE(y), p[2] = BYTE(x ^ y), p[3] = BYTE((x + y) / 2);
            }
        }
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        image.width = w;
        image.height = h;
        image.format = PNG_FORMAT_RGBA;
        png_alloc_size_t size = 0;
        // With a null buffer libpng only stores the number of bytes needed in size; the second
        // call then writes into a buffer of that length.
        png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr);
        std::vector<BYTE> out(size);
        png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr);
        out.resize(size);
        return out;
    }();
    return encoded;
}

void BM_PngDecode(benchmark::State& state) {
    const auto& png = SamplePng();
    for (auto _ : state) {
        CReadFromBuffer reader(png.data(), int(png.size()));
        HBITMAP bitmap = LoadPngBitmap(reader);
        benchmark::DoNotOptimize(bitmap);
        // Freed in each pass, and so part of the measured time; otherwise every iteration would
        // leave a GDI bitmap behind.
        DeleteObject(bitmap);
    }
}
BENCHMARK(BM_PngDecode);

void BM_PngDecode_Baseline(benchmark::State& state) {
    const auto& png = SamplePng();
    for (auto _ : state) {
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        png_image_begin_read_from_memory(&image, png.data(), png.size());
        // Set after the header is read, because that call fills in the format itself, and before
        // PNG_IMAGE_SIZE, which depends on it: 256 x 256 x 4 = 262144 bytes. This format keeps
        // straight alpha, so the baseline does no premultiplying.
        image.format = PNG_FORMAT_BGRA;
        std::vector<BYTE> pixels(PNG_IMAGE_SIZE(image));
        png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr);
        benchmark::DoNotOptimize(pixels.data());
    }
}
BENCHMARK(BM_PngDecode_Baseline);

const char kLabel[] = "Downloading new files (42%)...";  // 30 characters
static_assert(sizeof kLabel == 31);

// A file that cannot be opened gives an empty vector instead of an error, and the failure shows
// only when the font is loaded. The bytes are static because FreeType reads from the caller's
// memory for as long as the face exists.
const std::vector<BYTE>& FontBytes() {
    static const std::vector<BYTE> bytes = [] {
        std::ifstream in(SourceDir() + "/resources/fonts/VelmoraReg.ttf", std::ios::binary);
        return std::vector<BYTE>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }();
    return bytes;
}

struct Target {
    Target() {
        BITMAPINFO info{};
        // The negative height makes the rows run from top to bottom. The size matches the
        // rectangle the label is drawn into.
        info.bmiHeader = {sizeof(BITMAPINFOHEADER), 320, -24, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
        void* bits = nullptr;
        bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        dc = CreateCompatibleDC(nullptr);
        SelectObject(dc, bitmap);
    }
    // The DC goes first: a bitmap cannot be deleted while it is selected into one.
    ~Target() {
        DeleteDC(dc);
        DeleteObject(bitmap);
    }
    HBITMAP bitmap;
    HDC dc;
};

void BM_DrawLabel(benchmark::State& state) {
    // Static, so the font is registered once even though the library may call this function
    // several times while it settles on an iteration count.
    static const bool added = [] {
        DWORD count = 0;
        return AddFontMemResourceEx(const_cast<BYTE*>(FontBytes().data()), DWORD(FontBytes().size()), nullptr, &count) !=
               nullptr;
    }();
    if (!added) {
        state.SkipWithError("no font");
        return;
    }
    Target target;
    const ui::Rect rect{0, 0, 320, 24};
    const ui::Color white{1, 1, 1, 1};
    ui::DrawText(target.dc, kLabel, 13, "Velmora", white, rect, {true, false, true});  // warms the caches
    for (auto _ : state) ui::DrawText(target.dc, kLabel, 13, "Velmora", white, rect, {true, false, true});
}
BENCHMARK(BM_DrawLabel);

// The same label blended (white over the target, by coverage) from FreeType glyphs rendered once
// and kept, as any text renderer with a glyph cache does.
struct CachedGlyph {
    int left = 0, top = 0, advance = 0;
    unsigned width = 0, rows = 0;
    std::vector<BYTE> coverage;
};

void BM_DrawLabel_Baseline(benchmark::State& state) {
    FT_Library library;
    FT_Init_FreeType(&library);
    FT_Face face;
    if (FT_New_Memory_Face(library, FontBytes().data(), FT_Long(FontBytes().size()), 0, &face) != 0) {
        state.SkipWithError("no font");
        return;
    }
    // A width of 0 means the same as the height, which is the 13 also passed to DrawText.
    FT_Set_Pixel_Sizes(face, 0, 13);
    // Indexed by character code, so the label must stay within ASCII; a code of 128 or more would
    // reach past the end.
    std::vector<CachedGlyph> cache(128);
    std::vector<bool> cached(128, false);
    std::vector<BYTE> target(320 * 24 * 4);
    // Renders a glyph on first use and returns the kept copy afterwards. A separate flag marks
    // what is cached, since a space has no coverage bytes and would otherwise look missing. The
    // references stay valid because the cache is never resized.
    auto glyph = [&](unsigned char c) -> const CachedGlyph& {
        if (!cached[c]) {
            FT_Load_Char(face, FT_ULong(c), FT_LOAD_DEFAULT | FT_LOAD_RENDER);
            const FT_GlyphSlot g = face->glyph;
            CachedGlyph& entry = cache[c];
            entry.left = g->bitmap_left;
            entry.top = g->bitmap_top;
            // The advance is in 1/64 pixel: 448 >> 6 = 7 pixels.
            entry.advance = int(g->advance.x >> 6);
            entry.width = g->bitmap.width;
            entry.rows = g->bitmap.rows;
            entry.coverage.resize(size_t(entry.width) * entry.rows);
            // Copied out because the next load overwrites the glyph slot, and row by row because
            // the bitmap's pitch can be larger than its width.
            for (unsigned y = 0; y < entry.rows; ++y) {
                std::memcpy(&entry.coverage[size_t(y) * entry.width], g->bitmap.buffer + y * g->bitmap.pitch, entry.width);
            }
            cached[c] = true;
        }
        return cache[c];
    };
    for (const char* p = kLabel; *p; ++p) glyph(static_cast<unsigned char>(*p));  // warms the cache
    for (auto _ : state) {
        int pen = 0;
        for (const char* p = kLabel; *p; ++p) {
            const CachedGlyph& g = glyph(static_cast<unsigned char>(*p));
            for (unsigned y = 0; y < g.rows; ++y) {
                // Row 16 is the baseline, and top is the glyph's height above it: a glyph with top
                // 9 starts at row 7. Rows and columns outside the 320 x 24 target are skipped.
                const int ty = 16 - g.top + int(y);
                if (ty < 0 || ty >= 24) continue;
                for (unsigned x = 0; x < g.width; ++x) {
                    const int tx = pen + g.left + int(x);
                    if (tx < 0 || tx >= 320) continue;
                    const unsigned c = g.coverage[size_t(y) * g.width + x];
                    BYTE* px = &target[(size_t(ty) * 320 + tx) * 4];
                    // Coverage 0 keeps the pixel and 255 makes it white. Coverage 128 over 0 gives
                    // 128, and over that 191 in the next pass: the target is not cleared between
                    // frames, but the work per pixel stays the same.
                    for (int k = 0; k < 4; ++k) px[k] = BYTE((255 * c + px[k] * (255 - c)) / 255);
                }
            }
            pen += g.advance;
        }
        benchmark::DoNotOptimize(target.data());
    }
    // The face belongs to the library, so it is released first.
    FT_Done_Face(face);
    FT_Done_FreeType(library);
}
BENCHMARK(BM_DrawLabel_Baseline);

}  // namespace

THALGRIM_BENCH_MAIN()
