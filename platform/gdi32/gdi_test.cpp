/*
 * Exercises the GDI layer through its Win32 calls: bitmaps and contexts by what the calls return,
 * text by its measured size and by the pixels it leaves. Drawing goes into 32-bit top-down DIB
 * sections whose memory the tests read directly. Expected widths are measured, by FreeType or by
 * the layer itself, and not written as numbers, so they follow the fonts in use. Tests that change
 * the font folders reset the installed fonts after setting them and again after restoring them.
 * Contexts are deleted before their bitmaps, because a selected bitmap cannot be deleted.
 */
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <windows.h>

#include "platform/core/test_world.h"
#include "platform/core/world.h"
#include "platform/gdi32/gdi_shape.h"

namespace {

// Must be installed on the machine that runs the tests; the Text suite stops in its set-up without
// it.
const char* const kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// A file that cannot be opened gives an empty vector and no error, so the caller has to notice.
std::vector<BYTE> ReadFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<BYTE>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Passes its values on unchecked, so tests can also ask for what CreateDIBSection refuses. A
// negative height makes a top-down bitmap.
HBITMAP Dib(int width, int height, int bpp, void** bits) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = WORD(bpp);
    info.bmiHeader.biCompression = BI_RGB;
    return CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, bits, nullptr, 0);
}

TEST(DibSection, LayoutAndGetObject) {
    // The strides show the padding to 4 bytes: 3 pixels at 24 bits are 9 bytes, padded to 12, and
    // 7 are 21, padded to 24. At 32 bits a row needs none. Negative heights are the top-down
    // cases.
    struct Case {
        int width, height, bpp, stride;
    } cases[] = {{3, 2, 24, 12}, {3, -2, 24, 12}, {5, 4, 32, 20}, {1, -1, 32, 4}, {7, 3, 24, 24}};
    for (const Case& c : cases) {
        void* bits = nullptr;
        HBITMAP bitmap = Dib(c.width, c.height, c.bpp, &bits);
        ASSERT_NE(bitmap, nullptr);
        ASSERT_NE(bits, nullptr);
        DIBSECTION ds{};
        ASSERT_EQ(GetObjectW(bitmap, sizeof ds, &ds), int(sizeof ds));
        EXPECT_EQ(ds.dsBm.bmWidth, c.width);
        EXPECT_EQ(ds.dsBm.bmHeight, std::abs(c.height));
        EXPECT_EQ(ds.dsBm.bmWidthBytes, c.stride);
        EXPECT_EQ(ds.dsBm.bmBitsPixel, c.bpp);
        // The pointer reported must be the one CreateDIBSection handed out, not a copy of the
        // pixels.
        EXPECT_EQ(ds.dsBm.bmBits, bits);
        // The header keeps the sign, while bmHeight above is the absolute value.
        EXPECT_EQ(ds.dsBmih.biHeight, c.height);
        EXPECT_EQ(ds.dsBmih.biSizeImage, DWORD(c.stride * std::abs(c.height)));
        BITMAP bm{};
        // The same bitmap with a smaller buffer: the short record comes back, and its size.
        EXPECT_EQ(GetObjectW(bitmap, sizeof bm, &bm), int(sizeof bm));
        EXPECT_EQ(GetObjectW(bitmap, 0, nullptr), int(sizeof(BITMAP)));
        // Row 0 is the top row: at the start of the bits for top-down bitmaps, at the end otherwise.
        HDC dc = CreateCompatibleDC(nullptr);
        // SurfaceOf works from a context, so the bitmap has to be selected first. The previous
        // bitmap need not be put back: DeleteDC releases this one.
        SelectObject(dc, bitmap);
        platform::gdi::Surface surface;
        ASSERT_TRUE(platform::gdi::SurfaceOf(dc, surface));
        // For the bottom-up 3 by 2 case the top row starts at 12 * (2 - 1) = 12 bytes; for its
        // top-down twin it starts at 0.
        const BYTE* top = static_cast<BYTE*>(bits) + (c.height < 0 ? 0 : size_t(c.stride) * (c.height - 1));
        EXPECT_EQ(surface.Row(0), top);
        DeleteDC(dc);
        EXPECT_TRUE(DeleteObject(bitmap));
    }
    // Starts as something other than null, so the check after the call proves that a refused
    // request clears it.
    void* bits = reinterpret_cast<void*>(1);
    EXPECT_EQ(Dib(4, 4, 16, &bits), nullptr);
    EXPECT_EQ(bits, nullptr);
    EXPECT_EQ(Dib(0, 4, 32, &bits), nullptr);
    EXPECT_EQ(Dib(4, 0, 32, &bits), nullptr);
}

TEST(DeviceContext, SelectObjectReturnsThePreviousObjectAndKeepsStatePerContext) {
    HDC a = CreateCompatibleDC(nullptr);
    // Made from `a`, yet it has its own state: the checks below change `a` and expect `b` to keep
    // its defaults.
    HDC b = CreateCompatibleDC(a);
    void* bits;
    HBITMAP first = Dib(2, 2, 32, &bits), second = Dib(2, 2, 32, &bits);
    // The default bitmap of a new memory context, hence a bitmap and not null.
    HGDIOBJ original = SelectObject(a, first);
    ASSERT_NE(original, nullptr);
    EXPECT_EQ(GetObjectType(original), DWORD(OBJ_BITMAP));
    EXPECT_EQ(SelectObject(b, first), nullptr) << "a bitmap is selected into one context at a time";
    EXPECT_FALSE(DeleteObject(first)) << "still selected";
    // Selecting `second` releases `first`, which is why `b` can take it on the next line after
    // being refused above.
    EXPECT_EQ(SelectObject(a, second), first);
    EXPECT_NE(SelectObject(b, first), nullptr);
    // The face name does not matter here: the test follows the handle and draws nothing.
    HFONT font = CreateFontW(-13, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, CLEARTYPE_QUALITY, 0, u"Nothing");
    HGDIOBJ oldFont = SelectObject(a, font);
    EXPECT_EQ(GetObjectType(oldFont), DWORD(OBJ_FONT));
    EXPECT_EQ(SelectObject(a, oldFont), font);
    EXPECT_EQ(SetTextColor(a, RGB(1, 2, 3)), RGB(0, 0, 0));
    EXPECT_EQ(GetTextColor(a), RGB(1, 2, 3));
    EXPECT_EQ(GetTextColor(b), RGB(0, 0, 0));
    EXPECT_EQ(SetBkMode(a, TRANSPARENT), OPAQUE);
    EXPECT_EQ(GetBkMode(b), OPAQUE);
    EXPECT_EQ(SetLayout(a, LAYOUT_RTL), 0u);
    EXPECT_EQ(GetLayout(a), DWORD(LAYOUT_RTL));
    EXPECT_EQ(SetMapMode(a, MM_TEXT), MM_TEXT);
    // In lower case on purpose: the driver name is matched without regard to case.
    HDC screen = CreateDCW(u"display", nullptr, nullptr, nullptr);
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(SelectObject(screen, second), nullptr) << "only memory contexts hold bitmaps";
    EXPECT_EQ(GetObjectType(screen), DWORD(OBJ_DC));
    EXPECT_EQ(GetObjectType(a), DWORD(OBJ_MEMDC));
    // Deleting the contexts also releases the bitmaps still selected into them, so both can be
    // deleted below.
    EXPECT_TRUE(DeleteDC(a));
    EXPECT_TRUE(DeleteDC(b));
    EXPECT_TRUE(DeleteDC(screen));
    // A handle that was deleted once must go on failing, as handle values are not reused. The font
    // is tried the same way at the end.
    EXPECT_FALSE(DeleteDC(a));
    EXPECT_TRUE(DeleteObject(first));
    EXPECT_TRUE(DeleteObject(second));
    EXPECT_TRUE(DeleteObject(font));
    EXPECT_FALSE(DeleteObject(font));
}

// A memory context over a fresh 32-bit top-down DIB, with the memory font DejaVu Sans.
class Text : public ::testing::Test {
protected:
    // Adds the font once for the whole suite. The handle is not kept and the font not removed, so
    // the face stays available for the rest of the process.
    static void SetUpTestSuite() {
        font_ = ReadFile(kDejaVu);
        ASSERT_FALSE(font_.empty());
        DWORD count = 0;
        ASSERT_NE(AddFontMemResourceEx(font_.data(), DWORD(font_.size()), nullptr, &count), nullptr);
        EXPECT_EQ(count, 1u);
    }
    // The negative height makes row 0 the first bytes of `bits_`, which the pixel test relies on.
    // The face name is in lower case so that finding the font also shows that case is ignored.
    void SetUp() override {
        dc_ = CreateCompatibleDC(nullptr);
        bitmap_ = Dib(200, -40, 32, &bits_);
        SelectObject(dc_, bitmap_);
        font13_ = CreateFontW(-13, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, CLEARTYPE_QUALITY, 0, u"dejavu sans");
        SelectObject(dc_, font13_);
    }
    // The context goes first: while the bitmap is selected into it, DeleteObject would refuse.
    void TearDown() override {
        DeleteDC(dc_);
        DeleteObject(bitmap_);
        DeleteObject(font13_);
    }
    // With DT_CALCRECT the call sets the rectangle and draws nothing. The left edge is 0, so the
    // right edge is the width. `width` is the room offered, which matters for word breaks and
    // ellipses.
    int CalcWidth(const char16_t* text, UINT flags = DT_SINGLELINE, int width = 1000) {
        RECT r{0, 0, width, 40};
        DrawTextW(dc_, text, -1, &r, flags | DT_CALCRECT);
        return r.right;
    }

    static std::vector<BYTE> font_;
    HDC dc_ = nullptr;
    HBITMAP bitmap_ = nullptr;
    void* bits_ = nullptr;
    HFONT font13_ = nullptr;
};
std::vector<BYTE> Text::font_;

TEST_F(Text, CalcRectWidthIsTheSumOfHintedAdvances) {
    FT_Library library;
    ASSERT_EQ(FT_Init_FreeType(&library), 0);
    FT_Face face;
    ASSERT_EQ(FT_New_Face(library, kDejaVu, 0, &face), 0);
    // A width of 0 means the same as the height, so this is the 13 pixel em that lfHeight -13 asks
    // for.
    FT_Set_Pixel_Sizes(face, 0, 13);
    const char16_t* text = u"Installing Quendra, 42% done";
    int sum = 0;
    for (const char16_t* p = text; *p; ++p) {
        FT_Load_Char(face, *p, FT_LOAD_DEFAULT);
        // Advances come in 1/64 pixel and are rounded to the nearest whole one: 480, or 7.5
        // pixels, gives (480 + 32) >> 6 = 8. Summing single characters also means that pair
        // kerning in the layer would break the match.
        sum += int((face->glyph->advance.x + 32) >> 6);
    }
    FT_Done_Face(face);
    FT_Done_FreeType(library);
    EXPECT_EQ(CalcWidth(text), sum);
    SIZE extent{};
    // The second way to measure must agree with DrawTextW, and its height must be the line height
    // of the font.
    ASSERT_TRUE(GetTextExtentPoint32W(dc_, text, int(std::char_traits<char16_t>::length(text)), &extent));
    EXPECT_EQ(extent.cx, sum);
    TEXTMETRICW tm{};
    ASSERT_TRUE(GetTextMetricsW(dc_, &tm));
    EXPECT_EQ(extent.cy, tm.tmHeight);
    EXPECT_EQ(tm.tmHeight, tm.tmAscent + tm.tmDescent);
    WCHAR face_name[LF_FACESIZE];
    GetTextFaceW(dc_, LF_FACESIZE, face_name);
    // Asked for in lower case, reported in the font's own spelling.
    EXPECT_EQ(std::u16string(face_name), u"DejaVu Sans");
}

TEST_F(Text, LayoutFlags) {
    TEXTMETRICW tm{};
    GetTextMetricsW(dc_, &tm);
    const int line = tm.tmHeight;
    const int ab = CalcWidth(u"ab");
    EXPECT_EQ(CalcWidth(u"&ab"), ab) << "a prefix is removed";
    // A doubled ampersand stands for one literal ampersand, which the right-hand side gets by
    // turning prefixes off.
    EXPECT_EQ(CalcWidth(u"a&&b"), CalcWidth(u"a&b", DT_SINGLELINE | DT_NOPREFIX));
    // Word break: three words in a box two words wide give two lines.
    const int two = CalcWidth(u"alpha beta");
    RECT r{0, 0, two, 0};
    // The return value is the height of the text, hence two lines. The width shrinks to the wider
    // line, "alpha beta", without the space at the break.
    EXPECT_EQ(DrawTextW(dc_, u"alpha beta gamma", -1, &r, DT_WORDBREAK | DT_CALCRECT), 2 * line);
    EXPECT_EQ(r.right, two);
    r = RECT{0, 0, 1000, 0};
    // Both "\r\n" and "\n" end a line, and the pair counts as one break.
    EXPECT_EQ(DrawTextW(dc_, u"one\r\ntwo\nthree", -1, &r, DT_CALCRECT), 3 * line);
    r = RECT{0, 0, 1000, 0};
    // DT_SINGLELINE overrides the line break in the text.
    EXPECT_EQ(DrawTextW(dc_, u"one\r\ntwo", -1, &r, DT_SINGLELINE | DT_CALCRECT), line);
    // Ideographs break anywhere.
    r = RECT{0, 0, CalcWidth(u"日本"), 0};
    // There is no space to break at, yet the third character moves to a second line because the
    // box holds two.
    EXPECT_EQ(DrawTextW(dc_, u"日本語", -1, &r, DT_WORDBREAK | DT_CALCRECT), 2 * line);
    // End ellipsis: "..." at the end; path ellipsis keeps the last folder.
    const int narrow = CalcWidth(u"C:\\Pro...\\Quendra");
    // `narrow` is the width of the expected result, so the shortened path has to fill the box
    // exactly.
    EXPECT_EQ(CalcWidth(u"C:\\Program Files\\Quendra", DT_SINGLELINE | DT_PATH_ELLIPSIS, narrow), narrow);
    EXPECT_LE(CalcWidth(u"C:\\Program Files\\Quendra", DT_SINGLELINE | DT_END_ELLIPSIS, narrow), narrow);
    // The lower bound catches a cut made too early: less than the width of a "W" may be left
    // unused.
    EXPECT_GT(CalcWidth(u"C:\\Program Files\\Quendra", DT_SINGLELINE | DT_END_ELLIPSIS, narrow),
              narrow - CalcWidth(u"W"));
    // Vertical centring returns the offset to the text's bottom.
    r = RECT{0, 0, 200, 40};
    // For a 16 pixel line this would be (40 - 16) / 2 + 16 = 28.
    EXPECT_EQ(DrawTextW(dc_, u"x", -1, &r, DT_SINGLELINE | DT_VCENTER), (40 - line) / 2 + line);
}

TEST_F(Text, WhiteOnBlackCoverageLandsInEveryChannelAndOnlyInsideTheBox) {
    SetTextColor(dc_, RGB(255, 255, 255));
    SetBkColor(dc_, RGB(0, 0, 0));
    RECT r{10, 5, 60, 30};
    DrawTextW(dc_, u"Velmora", -1, &r, DT_SINGLELINE);
    const BYTE* p = static_cast<const BYTE*>(bits_);
    int inked = 0;
    for (int y = 0; y < 40; ++y) {
        for (int x = 0; x < 200; ++x) {
            // Rows follow each other without padding, since a 32-bit row is always a multiple of 4
            // bytes.
            const BYTE* px = p + (size_t(y) * 200 + x) * 4;
            // White on black turns the coverage of a pixel into its colour, so the three channels
            // must be equal; any difference would mean that they were blended apart.
            EXPECT_EQ(px[0], px[1]);
            EXPECT_EQ(px[1], px[2]);
            EXPECT_EQ(px[3], 0) << "text leaves alpha alone";
            if (px[0] != 0) {
                ++inked;
                EXPECT_TRUE(x >= 10 && x < 60 && y >= 5 && y < 30) << x << "," << y;
            }
        }
    }
    // Keeps the test from passing when nothing at all was drawn.
    EXPECT_GT(inked, 40);
}

TEST(Fonts, MemoryFontsArePrivateAndInstalledFontsComeFromTheConfiguredFolder) {
    platform::test::ScratchWorld world;
    const std::string folder = testing::TempDir() + "/gdi-fonts";
    std::system(("mkdir -p " + folder + " && cp " + kDejaVu + " " + folder + "/").c_str());
    platform::world::Set("gdi.font_dirs", folder);
    // Needed after the setting changes, so that the installed fonts are taken from the new folder.
    platform::gdi::ResetInstalledFontsForTesting();
    HDC screen = CreateDCW(u"DISPLAY", nullptr, nullptr, nullptr);
    // Counts the callbacks for one face name; an empty name asks for all families. The counter
    // travels to the callback as its LPARAM, and returning 1 keeps the enumeration going.
    auto count = [&](const char16_t* face) {
        LOGFONTW lf{};
        lf.lfCharSet = DEFAULT_CHARSET;
        // Copies no terminator: the zeroed structure supplies it, so the name must be shorter than
        // LF_FACESIZE.
        std::char_traits<char16_t>::copy(lf.lfFaceName, face, std::char_traits<char16_t>::length(face));
        int calls = 0;
        EnumFontFamiliesExW(
            screen, &lf,
            [](const LOGFONTW*, const TEXTMETRICW*, DWORD type, LPARAM n) {
                EXPECT_EQ(type, DWORD(TRUETYPE_FONTTYPE));
                ++*reinterpret_cast<int*>(n);
                return 1;
            },
            reinterpret_cast<LPARAM>(&calls), 0);
        return calls;
    };
    const std::vector<BYTE> velmora = ReadFile(THALGRIM_SOURCE_DIR "/resources/fonts/VelmoraReg.ttf");
    DWORD faces = 0;
    // The cast is there because the parameter is not const.
    HANDLE added = AddFontMemResourceEx(const_cast<BYTE*>(velmora.data()), DWORD(velmora.size()), nullptr, &faces);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(count(u"Velmora"), 0) << "memory fonts are not listed";
    EXPECT_EQ(count(u"DEJAVU SANS"), 1);
    // The folder holds just the one copied font, so this checks that no others are listed.
    EXPECT_EQ(count(u"Droid Sans Fallback"), 0);
    EXPECT_GE(count(u""), 1);
    // The memory font still realises by name.
    HDC dc = CreateCompatibleDC(screen);
    HFONT font = CreateFontW(-13, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, CLEARTYPE_QUALITY, 0, u"velmora");
    SelectObject(dc, font);
    WCHAR name[LF_FACESIZE];
    GetTextFaceW(dc, LF_FACESIZE, name);
    // The face that could not be enumerated above is still found by name when a context uses it.
    EXPECT_EQ(std::u16string(name), u"Velmora");
    // Garbage is no font.
    BYTE junk[64] = {1, 2, 3};
    SetLastError(0);
    EXPECT_EQ(AddFontMemResourceEx(junk, sizeof junk, nullptr, &faces), nullptr);
    EXPECT_TRUE(RemoveFontMemResourceEx(added));
    DeleteDC(dc);
    DeleteObject(font);
    DeleteDC(screen);
    // Puts the setting back and resets again, so that later tests do not see this folder.
    platform::world::Set("gdi.font_dirs", "");
    platform::gdi::ResetInstalledFontsForTesting();
}

}  // namespace

namespace {

// A context with a 32-bit top-down bitmap, white on black text in `face` at 13 pixels.
struct TextTarget {
    // Holds a context, its bitmap and its font for one test. The destructor deletes them, so a
    // target must not be copied. A negative height is passed to Dib so that `bits` starts at the
    // top row.
    TextTarget(const char16_t* face, int w, int h) : width(w), height(h) {
        bitmap = Dib(w, -h, 32, reinterpret_cast<void**>(&bits));
        dc = CreateCompatibleDC(nullptr);
        SelectObject(dc, bitmap);
        font = CreateFontW(-13, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, CLEARTYPE_QUALITY, 0, face);
        SelectObject(dc, font);
        SetTextColor(dc, RGB(255, 255, 255));
        SetBkMode(dc, TRANSPARENT);
    }
    ~TextTarget() {
        DeleteDC(dc);
        DeleteObject(font);
        DeleteObject(bitmap);
    }
    void Clear() { std::memset(bits, 0, size_t(width) * height * 4); }
    std::vector<BYTE> Pixels() const { return std::vector<BYTE>(bits, bits + size_t(width) * height * 4); }
    // Returns the width, and the height on request, of `text` laid out in a box `limit` wide,
    // without drawing. Prefixes are off, so an ampersand counts as text.
    int Measure(const std::u16string& text, UINT flags, int limit, int* height = nullptr) const {
        RECT r{0, 0, limit, 1000};
        DrawTextW(dc, text.c_str(), -1, &r, flags | DT_CALCRECT | DT_NOPREFIX);
        if (height) *height = r.bottom;
        return r.right;
    }
    int width, height;
    HBITMAP bitmap;
    HDC dc;
    HFONT font;
    BYTE* bits = nullptr;
};

class ShapedText : public ::testing::Test {
protected:
    // Debian's folders of the two faces, read where they are installed (never copied, so that
    // tests running side by side never see a half-written font).
    void SetUp() override {
        // The setting takes several folders, separated by colons.
        platform::world::Set("gdi.font_dirs", "/usr/share/fonts/truetype/tlwg:/usr/share/fonts/truetype/dejavu");
        platform::gdi::ResetInstalledFontsForTesting();
    }
    void TearDown() override {
        platform::world::Set("gdi.font_dirs", "");
        platform::gdi::ResetInstalledFontsForTesting();
    }
    // As a member it is built before SetUp and destroyed after TearDown, so it is alive for all
    // changes to the settings.
    platform::test::ScratchWorld world;
};

// "ต้องใช้": the tone marks sit on their consonants in the shaper's lowered form.
const std::u16string kThai = u"\u0E15\u0E49\u0E2D\u0E07\u0E43\u0E0A\u0E49";

TEST_F(ShapedText, EveryCallMeasuresAndDrawsTheSameShapedText) {
    TextTarget target(u"Loma", 400, 24);
    const std::u16string text = kThai + u" Quendra";
    // Qualified because the fixture has the same name as the layer's own type.
    platform::gdi::ShapedText shaped;
    std::string file;
    long index = -1;
    platform::gdi::ShapeForTesting(target.dc, text.c_str(), int(text.size()), shaped, file, index);
    // Makes sure that the text was shaped with the face asked for and not with a substitute, which
    // would make the checks below meaningless.
    EXPECT_EQ(file.substr(file.rfind('/') + 1), "Loma.ttf");
    ASSERT_EQ(shaped.runs.size(), 2u) << "Thai, then Latin";
    // Seven Thai code points and the space that follows them.
    EXPECT_EQ(shaped.runs[0].length, 8u) << "the space joins the run before it";
    // The marks take no room of their own: they are positioned on their bases.
    int advances = 0;
    for (const auto& glyph : shaped.glyphs) advances += glyph.advance;
    SIZE size{};
    ASSERT_TRUE(GetTextExtentPoint32W(target.dc, text.c_str(), int(text.size()), &size));
    // The sum is in 1/64 pixel and is rounded up once at the end: 640 gives 10 pixels and 641
    // gives 11.
    EXPECT_EQ(size.cx, (advances + 63) / 64);
    EXPECT_EQ(target.Measure(text, DT_SINGLELINE, 1000), size.cx);

    // DrawTextW, ExtTextOutW and TextOutW put the same pixels down.
    RECT box{4, 2, 400, 24};
    // The box starts at 4,2, the same origin that the two calls below get, so the pixels can be
    // compared byte for byte. Clear() in between keeps one drawing from hiding a gap in the next.
    DrawTextW(target.dc, text.c_str(), -1, &box, DT_SINGLELINE | DT_NOPREFIX | DT_NOCLIP);
    const std::vector<BYTE> drawn = target.Pixels();
    target.Clear();
    ASSERT_TRUE(ExtTextOutW(target.dc, 4, 2, 0, nullptr, text.c_str(), UINT(text.size()), nullptr));
    EXPECT_EQ(target.Pixels(), drawn);
    target.Clear();
    ASSERT_TRUE(TextOutW(target.dc, 4, 2, text.c_str(), int(text.size())));
    EXPECT_EQ(target.Pixels(), drawn);

    // ExtTextOutW's spacing moves whole clusters; its rectangle clips and is filled when opaque.
    target.Clear();
    std::vector<INT> dx(text.size(), 20);
    ExtTextOutW(target.dc, 0, 0, 0, nullptr, text.c_str(), UINT(text.size()), dx.data());
    int rightmost = 0;
    for (int y = 0; y < target.height; ++y) {
        for (int x = 0; x < target.width; ++x) {
            if (target.bits[(size_t(y) * target.width + x) * 4]) rightmost = std::max(rightmost, x);
        }
    }
    // The text has 15 characters, so with 20 pixels for each the last one starts at 14 * 20 = 280,
    // and ink must lie to the right of that.
    EXPECT_GT(rightmost, 20 * 14) << "the clusters are spread 20 pixels apart per character";
    target.Clear();
    // Blue alone, stored in the first byte of a pixel, so the fill can be told apart from the
    // white text.
    SetBkColor(target.dc, RGB(0, 0, 9));
    RECT clipBox{0, 0, 10, 24};
    ExtTextOutW(target.dc, 0, 0, ETO_OPAQUE | ETO_CLIPPED, &clipBox, text.c_str(), UINT(text.size()), nullptr);
    for (int y = 0; y < target.height; ++y) {
        for (int x = 0; x < target.width; ++x) {
            const BYTE* p = target.bits + (size_t(y) * target.width + x) * 4;
            if (x >= 10) {
                EXPECT_EQ(p[0] + p[1] + p[2], 0) << "clipped at " << x << "," << y;
            } else if (p[1] == 0) {
                // Without green the pixel has no ink, as the text is white, so it must show the
                // plain fill.
                EXPECT_EQ(p[0], 9) << "filled at " << x << "," << y;
            }
        }
    }
    EXPECT_FALSE(ExtTextOutW(nullptr, 0, 0, 0, nullptr, text.c_str(), 1, nullptr));
}

TEST_F(ShapedText, LinesBreakAndEllipsesCutBetweenClustersOnly) {
    // "ffi" is one ligature cluster in the embedded face's design (DejaVu's): an ellipsis that has
    // room for "Insuf" but not for the whole ligature keeps "Insu".
    TextTarget latin(u"DejaVu Sans", 10, 10);
    // The pieces are measured one by one to build the limit; the target can be tiny because
    // nothing is drawn.
    const int insu = latin.Measure(u"Insu", DT_SINGLELINE, 1000);
    const int f = latin.Measure(u"f", DT_SINGLELINE, 1000);
    const int dots = latin.Measure(u"...", DT_SINGLELINE, 1000);
    // Room for "Insu", one "f" and the dots, with a pixel to spare. A cut by characters would keep
    // "Insuf", so the result tells the two ways apart.
    const int limit = insu + f + dots + 1;
    // If the whole word fitted, no ellipsis would be needed and the test would prove nothing.
    ASSERT_LT(limit, latin.Measure(u"Insufficient", DT_SINGLELINE, 1000));
    EXPECT_EQ(latin.Measure(u"Insufficient", DT_SINGLELINE | DT_END_ELLIPSIS, limit), insu + dots);
    // The same for a path: the box has exactly the room for "Insuf...", yet the cut falls back to
    // "Insu...".
    EXPECT_EQ(latin.Measure(u"C:\\Insufficient\\x", DT_SINGLELINE | DT_PATH_ELLIPSIS,
                            latin.Measure(u"C:\\Insuf...\\x", DT_SINGLELINE, 1000)),
              latin.Measure(u"C:\\Insu...\\x", DT_SINGLELINE, 1000));

    // A Thai line broken at its spaces keeps every mark on its consonant: each line is as wide as
    // the phrase shaped alone.
    TextTarget thai(u"Loma", 10, 10);
    const int phrase = thai.Measure(kThai, DT_SINGLELINE, 1000);
    int height = 0;
    const std::u16string three = kThai + u" " + kThai + u" " + kThai;
    // Two pixels more than a phrase leave no room for a second one, so each of the three gets its
    // own line. The width equals the phrase alone, so the space at a break adds nothing.
    EXPECT_EQ(thai.Measure(three, DT_WORDBREAK, phrase + 2, &height), phrase);
    TEXTMETRICW tm{};
    GetTextMetricsW(thai.dc, &tm);
    EXPECT_EQ(height, 3 * tm.tmHeight);
    // Exactly enough for one phrase and the dots, so a cut that split the last cluster or kept the
    // space would show in the width.
    const int cut = thai.Measure(three, DT_SINGLELINE | DT_END_ELLIPSIS, phrase + thai.Measure(u"...", DT_SINGLELINE, 1000));
    EXPECT_EQ(cut, phrase + thai.Measure(u"...", DT_SINGLELINE, 1000)) << "the first phrase whole, then the dots";
}

}  // namespace
