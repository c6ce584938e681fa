// Helpers shared by the user interface's tests.
#pragma once

#include <png.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <windows.h>

#ifdef THALGRIM_UI_TESTDATA  // the user interface's own tests
#include <gtest/gtest.h>

#include "testing/golden_image.h"
#endif

#include "platform/core/world.h"
#include "platform/gdi32/gdi32.h"
#include "ui/resource_data.h"
#include "ui/utf16.h"
#include "ui/strings.h"
#include "ui/widget.h"

namespace ui::testing {

// Registers the embedded font once, as the window shell does when the window is created.
inline void AddEmbeddedFont() {
    static const bool added = [] {
        DWORD size = 0;
        const void* font = LoadResourceData(nullptr, u"VelmoraReg.ttf", "FONT", &size);
        DWORD count = 0;
        return font && AddFontMemResourceEx(const_cast<void*>(font), size, nullptr, &count) != nullptr;
    }();
    (void)added;
}

// The translation hooks as the shipped program sets them, without the settings: the resource
// map names the background only; a key in braces is localized, any other text stays.
inline void UseShippedTranslators() {
    AssetTranslator = [](const std::string& name) {
        return name == "{WINDOW_BACKGROUND}" ? std::string("tgm_background.png") : name;
    };
    TextTranslator = [](const std::string& text) {
        const bool key = text.size() > 2 && text.front() == '{' && text.back() == '}';
        return key ? Bootstrapper::Strings::Localize(text.substr(1, text.size() - 2)) : text;
    };
}

inline void ClearTranslators() {
    AssetTranslator = nullptr;
    TextTranslator = nullptr;
}

// Makes `folders` (colon-separated host folders) the installed fonts; empty: none at all.
inline void UseInstalledFonts(const std::string& folders) {
    platform::world::Set("gdi.font_dirs", folders.empty() ? std::string("/nonexistent-font-folder") : folders);
    platform::gdi::ResetInstalledFontsForTesting();
}

// The Debian fonts the locale font lists fall back to (scripts/install-deps installs them).
inline const char* DebianCjkFonts() {
    return "/usr/share/fonts/opentype/ipafont-gothic:/usr/share/fonts/truetype/wqy:/usr/share/fonts/truetype/nanum";
}

// Those and the Thai list's Loma: a face for every locale that the embedded font does not cover.
inline std::string DebianLocaleFonts() { return std::string(DebianCjkFonts()) + ":/usr/share/fonts/truetype/tlwg"; }

// The box DrawTextW gives the UTF-8 `text` in `font` when it measures (DT_CALCRECT) with `flags`
// in a box `width` wide: what a widget drawing the text with those flags fills.
inline RECT MeasureText(const std::string& text, HFONT font, int width, UINT flags) {
    HDC dc = CreateCompatibleDC(nullptr);
    SelectObject(dc, font);
    const std::u16string wide = Utf8ToUtf16(text);
    RECT r{0, 0, width, 1000};
    DrawTextW(dc, reinterpret_cast<LPCWSTR>(wide.c_str()), -1, &r, flags | DT_CALCRECT);
    DeleteDC(dc);
    return r;
}

// A 32-bit top-down DIB selected into its own memory context.
struct Canvas {
    Canvas(int w, int h) : width(w), height(h) {
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info.bmiHeader.biWidth = w;
        info.bmiHeader.biHeight = -h;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        void* p = nullptr;
        bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &p, nullptr, 0);
        bits = static_cast<BYTE*>(p);
        dc = CreateCompatibleDC(nullptr);
        SelectObject(dc, bitmap);
    }
    ~Canvas() {
        DeleteDC(dc);
        DeleteObject(bitmap);
    }
    BYTE* At(int x, int y) const { return bits + (size_t(y) * width + x) * 4; }
    int width, height;
    HBITMAP bitmap;
    HDC dc;
    BYTE* bits;
};

// Writes 32-bit BGRA pixels (premultiplied, top-down) composited over black as an RGB PNG.
inline bool WritePng(const BYTE* bgra, int width, int height, const std::string& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(width);
    image.height = png_uint_32(height);
    image.format = PNG_FORMAT_BGR;
    std::vector<BYTE> rgb(size_t(width) * height * 3);
    for (size_t i = 0; i < size_t(width) * height; ++i) {
        for (int c = 0; c < 3; ++c) rgb[i * 3 + c] = bgra[i * 4 + c];
    }
    return png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr) != 0;
}

// Writes the canvas composited over black (premultiplied colour) as an RGB PNG.
inline bool WritePng(const Canvas& canvas, const std::string& path) {
    return WritePng(canvas.bits, canvas.width, canvas.height, path);
}

// Where a test writes its images: the build tree when known, else the temporary folder.
inline std::string OutputFolder() {
    const char* build = std::getenv("THALGRIM_BUILD_DIR");
    return build && *build ? std::string(build) : std::string("/tmp");
}

#ifdef THALGRIM_UI_TESTDATA
// Compares BGRA pixels (composited over black) with the golden image `name` of ui/testdata
// (thalgrim::testing::MatchesGoldenPixels: its tolerance, THALGRIM_UPDATE_GOLDENS). The image is
// written to the output folder for review first.
inline ::testing::AssertionResult MatchesGolden(const BYTE* bgra, int width, int height, const std::string& name) {
    const std::string written = OutputFolder() + "/ui_" + name;
    if (!WritePng(bgra, width, height, written)) return ::testing::AssertionFailure() << "cannot write " << written;
    return thalgrim::testing::MatchesGoldenPixels(bgra, 4, width, height, std::string(THALGRIM_UI_TESTDATA) + "/" + name,
                                                  written);
}
#endif

}  // namespace ui::testing
