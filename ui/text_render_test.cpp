/*
 * Checks text drawing from font lookup to final pixels, and glyph shaping against an external
 * tool. The pixel tests draw into an in-memory Canvas, then compare it with the scratch bitmap,
 * with computed positions or with a golden image. Fonts, locale, current face and scratch are
 * process-wide, so the fixture resets the installed fonts before each test, and tests that switch
 * locale reload the strings and refresh the face at their end. The scratch is not reset, so tests
 * allow for one left larger by earlier draws.
 */
#include "ui/text_render.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "ui/bitmap.h"
#include "ui/png_image.h"
#include "ui/strings.h"
#include "platform/core/unicode.h"
#include "platform/gdi32/gdi_shape.h"
#include "testing/command_output.h"
#include "ui/ui_test_support.h"

namespace {

using ui::testing::Canvas;

class Text : public ::testing::Test {
protected:
    // The embedded font is registered once per process, but the installed fonts are emptied again
    // for each test, which undoes the folders another test set. Tests that need more faces install
    // them in their own body.
    void SetUp() override {
        ui::testing::AddEmbeddedFont();
        ui::testing::UseInstalledFonts("");
    }
};

TEST_F(Text, EmbeddedFontIsVelmoraAndFontsAreSharedByAbsoluteSize) {
    HFONT font = ui::GetFont(ui::g_defaultFontFace, 13);
    ASSERT_NE(font, nullptr);
    // The key is built from the absolute size, so -13 and 13 must return the same handle, not
    // merely equal fonts.
    EXPECT_EQ(ui::GetFont("Velmora", -13), font);
    EXPECT_NE(ui::GetFont("Velmora", 14), font);
    EXPECT_EQ(ui::FontKey("Velmora", -13), "Velmora-13.000000-normal");
    LOGFONTW lf{};
    GetObjectW(font, sizeof lf, &lf);
    EXPECT_EQ(lf.lfHeight, -13);
    EXPECT_EQ(lf.lfQuality, CLEARTYPE_QUALITY);
    HDC dc = CreateCompatibleDC(nullptr);
    SelectObject(dc, font);
    WCHAR face[LF_FACESIZE];
    // GetTextFaceW names the face GDI really selected, so a substitute for a missing Velmora would
    // show here, which the requested name in the LOGFONTW would not reveal.
    GetTextFaceW(dc, LF_FACESIZE, face);
    EXPECT_EQ(std::u16string(face), u"Velmora");
    DeleteDC(dc);
}

TEST_F(Text, LayoutFlagsToDrawTextFlags) {
    EXPECT_EQ(ui::LayoutToDrawTextFlags(0x110, {}), 0x110u);
    // The fifth entry must be ignored: the result is 0x4135, the same as for four entries.
    EXPECT_EQ(ui::LayoutToDrawTextFlags(0x110, {true, true, true, true, true}), 0x110u | 0x20 | 0x1 | 0x4 | 0x4000);
    EXPECT_EQ(ui::LayoutToDrawTextFlags(0x410, {false, true}), 0x411u);
}

TEST_F(Text, ScratchIsReplacedOnlyWhenTooSmall) {
    // Sizes beyond the scratch that earlier draws of this process left, so that each step's
    // outcome does not depend on which tests ran before.
    const int bw = ui::TextScratchForTesting() ? ui::TextScratchForTesting()->Width() : 0;
    const int bh = ui::TextScratchForTesting() ? ui::TextScratchForTesting()->Height() : 0;
    Canvas target(bw + 400, bh + 100);
    const ui::Color white{1, 1, 1, 1};
    struct Step {
        int w, h;
        // With a previous scratch of 120 x 30 the steps ask for 470 x 130, 520 x 20, 470 x 130 and
        // 100 x 10. The second is too wide and the third too tall, so each replaces the bitmap and
        // shrinks its other side; the last fits and leaves 470 x 130.
        int wantW, wantH;
    } steps[] = {{bw + 350, bh + 100, bw + 350, bh + 100},
                 {bw + 400, 20, bw + 400, 20},
                 {bw + 350, bh + 100, bw + 350, bh + 100},
                 {100, 10, bw + 350, bh + 100}};
    for (const Step& s : steps) {
        ui::DrawText(target.dc, "Continue", 13, "Velmora", white, ui::Rect{0, 0, float(s.w), float(s.h)}, {true});
        ASSERT_NE(ui::TextScratchForTesting(), nullptr);
        EXPECT_EQ(ui::TextScratchForTesting()->Width(), s.wantW);
        EXPECT_EQ(ui::TextScratchForTesting()->Height(), s.wantH);
    }
    Bitmap* before = ui::TextScratchForTesting();
    // A width of 0.5 truncates to 0, so the draw returns before it reaches the scratch.
    ui::DrawText(target.dc, "Continue", 13, "Velmora", white, ui::Rect{0, 0, 0.5f, 10}, {true});
    EXPECT_EQ(ui::TextScratchForTesting(), before) << "an empty rectangle draws nothing";
}

TEST_F(Text, WhiteAtSevenTenthsTintsByCoverage) {
    Canvas target(120, 30);
    ui::DrawText(target.dc, "Velmora 13", 13, "Velmora", ui::Color{1, 1, 1, 0.7f}, ui::Rect{0, 0, 120, 30},
                 {true, false, true});
    Bitmap* scratch = ui::TextScratchForTesting();
    ASSERT_NE(scratch, nullptr);
    const int sw = scratch->Width(), sh = scratch->Height();
    ASSERT_GE(sw, 120);
    ASSERT_GE(sh, 30);
    // The scratch (maybe larger, kept from an earlier draw) is bottom-up; the target top-down.
    int covered = 0;
    for (int y = 0; y < 30; ++y) {
        for (int x = 0; x < 120; ++x) {
            // Row y from the top is row sh - 1 - y in memory: with sh = 100, the top row is row
            // 99.
            const BYTE* s = scratch->Bits() + (size_t(sh - 1 - y) * sw + x) * 4;
            const int c = s[3];
            ASSERT_EQ(s[0], (255 * c) >> 8);
            ASSERT_EQ(s[1], (255 * c) >> 8);
            ASSERT_EQ(s[2], (255 * c) >> 8);
            const BYTE* t = target.At(x, y);
            // The canvas starts out zeroed, so the blend leaves only the source alpha scaled by
            // int(0.7 * 255) = 178, rounded: coverage 255 gives 178 and 128 gives 89.
            ASSERT_EQ(t[3], (c * 178 + 127) / 255) << "constant alpha 178";
            covered += c > 0;
        }
    }
    // A blank scratch would satisfy every equality above with c = 0, so this proves that glyphs
    // were drawn.
    EXPECT_GT(covered, 50);
}

TEST_F(Text, IconSitsRightOfTheCentredText) {
    Canvas target(300, 30);
    HBITMAP icon = ui::LoadPngCached("rgba.png");  // 3 x 1: half, clear, opaque
    ASSERT_NE(icon, nullptr);
    const ui::Rect rect{10, 2, 200, 20};
    const ui::Rect box{5, 4, 3, 1};
    ui::DrawTextWithIcon(target.dc, "More help", 13, "Velmora", ui::Color{1, 1, 1, 1}, rect, {true, true, true}, icon,
                         box);
    const int t = ui::testing::MeasureText("More help", ui::GetFont("Velmora", 13), 1000, DT_SINGLELINE).right;
    // The same sum as in the drawing code, from a separately measured width: t = 60 would give (60
    // + 200) / 2 + 10 + 5 = 145.
    const int iconX = int((t + rect.width) * 0.5f + rect.x + box.x);
    const int iconY = int(rect.y + box.y);
    // The icon's third pixel is opaque, so its BGRA bytes must arrive unchanged; the first, half
    // transparent, must leave alpha 128 on the clear canvas.
    EXPECT_EQ(std::vector<BYTE>(target.At(iconX + 2, iconY), target.At(iconX + 2, iconY) + 4),
              (std::vector<BYTE>{200, 100, 50, 255}));
    EXPECT_EQ(target.At(iconX + 3, iconY)[3], 0) << "nothing beyond the icon";
    EXPECT_EQ(target.At(iconX, iconY)[3], 128);
}

// Rows of localized text at the sizes the layouts use, for review by eye and as a golden.
TEST_F(Text, SampleImageMatchesItsGolden) {
    ui::testing::UseInstalledFonts(ui::testing::DebianCjkFonts());
    const char* locales[] = {"enUS", "deDE", "ruRU", "plPL", "jaJP"};
    const float sizes[] = {12, 13, 15, 20};
    Canvas canvas(560, 5 * (16 + 17 + 20 + 26) + 10);
    for (int i = 0; i < canvas.width * canvas.height; ++i) {
        BYTE* p = canvas.bits + size_t(i) * 4;
        p[0] = 48, p[1] = 32, p[2] = 32, p[3] = 255;  // an opaque dark panel
    }
    float y = 5;
    for (const char* locale : locales) {
        Bootstrapper::Strings::SetLocale(locale);
        // The face is looked up from the current locale, so this must follow SetLocale.
        ui::RefreshFontFace();
        for (float size : sizes) {
            const std::string text = Bootstrapper::Strings::Localize("Options_Shortcut_Header") + "  " +
                                     Bootstrapper::Strings::FormatByteSize(1500000000) + "  " +
                                     Bootstrapper::Strings::Localize("Btn_Continue");
            ui::DrawText(canvas.dc, text, size, ui::g_currentFontFace, ui::Color{1, 0.85f, 0.6f, 1},
                         ui::Rect{8, y, 544, size + 8}, {true, false, true, true});
            // Sizes 12, 13, 15 and 20 advance by 16, 17, 19 and 26 pixels, 78 per locale. Each box
            // is size + 8 tall and reaches into the next row, but only covered pixels change the
            // canvas.
            y += size + (size < 20 ? 4 : 6);
        }
    }
    Bootstrapper::Strings::Load();
    // Without a refresh after the reload, g_currentFontFace would keep the face chosen for jaJP.
    ui::RefreshFontFace();
    EXPECT_TRUE(ui::testing::MatchesGolden(canvas.bits, canvas.width, canvas.height, "text_sample.png"));
}

// The keys of the texts the screens show.
const char* const kScreenKeys[] = {
    "Btn_Cancel", "Btn_Close", "Btn_Continue", "Btn_SelectFolder", "Checking_Version", "Close_Waiting",
    "Downloading_Setup", "Error_Footer", "Error_Link_Label", "Game_Required_Space_Description_Tgm", "Initializing",
    "Install_Header_Tgm", "Install_Space_Requirements", "Installing_App", "Installing_Client", "Launching_Client",
    "Notice_InsufficientSpace", "Notice_InvalidFolderName", "Notice_InvalidInstallFolder", "Options_Link_Change",
    "Options_Location_Header", "Options_Shortcut_Header", "Select_Language", "Uninstall_Description_Win",
    "Uninstall_Header", "Updating_Agent", "Updating_Client", "Updating_Wait", "WindowTitle_Choose_Folder"};

// A shell cannot escape a quote inside single quotes, so each one closes the string, adds an
// escaped quote and reopens it: it's becomes 'it'\''s'. Empty text becomes '', which still counts
// as an argument.
std::string ShellQuoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The zero defaults stand for the parts an entry may omit, its offsets and its advance.
struct ToolGlyph {
    uint32_t index = 0, cluster = 0;
    int advance = 0, xOffset = 0, yOffset = 0;
};

// hb-shape's line "[g=c@dx,dy+ax|...]" (numeric glyph ids).
std::vector<ToolGlyph> ParseToolOutput(const std::string& line) {
    std::vector<ToolGlyph> glyphs;
    // Without a bracket, find returns npos and npos + 1 wraps to 0, so the whole line is kept; an
    // empty line yields no glyphs.
    std::string body = line.substr(line.find('[') + 1);
    body = body.substr(0, body.find(']'));
    std::stringstream entries(body);
    for (std::string entry; std::getline(entries, entry, '|');) {
        ToolGlyph g;
        char sep = 0;
        std::stringstream in(entry);
        in >> g.index >> sep >> g.cluster;
        // For "36=0@1,-2+448" the index is 36 and the cluster 0, then the offsets are 1 and -2 and
        // the advance is 448; sep swallows each separator.
        if (in.peek() == '@') in >> sep >> g.xOffset >> sep >> g.yOffset;
        if (in.peek() == '+') in >> sep >> g.advance;
        glyphs.push_back(g);
    }
    return glyphs;
}

// Each locale's longest screen texts, in the face and size the screens draw them with, are the
// glyphs and positions that HarfBuzz's own tool gives for the same font, size and features
// (FreeType's hinted advances, no pair kerning), run by run.
TEST_F(Text, ShapedTextMatchesTheShaperToolInEveryLocale) {
    // Skipping comes before any fonts or locale are changed, so there is nothing to restore.
    if (thalgrim::testing::CommandOutput("command -v hb-shape").empty()) GTEST_SKIP() << "hb-shape is not installed";
    ui::testing::UseInstalledFonts(ui::testing::DebianLocaleFonts());
    const std::string velmora = std::string(THALGRIM_UI_TESTDATA) + "/../../resources/fonts/VelmoraReg.ttf";
    const int size = 13;
    int lowered = 0;
    for (const std::string& locale : Bootstrapper::Strings::LocaleCodes()) {
        Bootstrapper::Strings::SetLocale(locale.c_str());
        ui::RefreshFontFace();
        std::vector<std::string> texts;
        for (const char* key : kScreenKeys) texts.push_back(Bootstrapper::Strings::Localize(key));
        std::sort(texts.begin(), texts.end(), [](const std::string& a, const std::string& b) {
            return ui::Utf8ToUtf16(a).size() > ui::Utf8ToUtf16(b).size();
        });
        // The sort puts the longest first, counted in UTF-16 units, so this keeps the three
        // longest.
        texts.resize(3);
        HDC dc = CreateCompatibleDC(nullptr);
        SelectObject(dc, ui::GetFont(ui::g_currentFontFace, float(size)));
        for (const std::string& text : texts) {
            SCOPED_TRACE(locale + ": " + text);
            const std::u16string wide = ui::Utf8ToUtf16(text);
            platform::gdi::ShapedText shaped;
            std::string file;
            long faceIndex = 0;
            platform::gdi::ShapeForTesting(dc, reinterpret_cast<LPCWSTR>(wide.c_str()), int(wide.size()), shaped, file,
                                           faceIndex);
            // An empty file name is taken to mean the embedded font, which was registered from
            // memory; the tool needs a path, so it gets the font's source file.
            if (file.empty()) file = velmora;
            ASSERT_FALSE(shaped.runs.empty());
            // Runs share one glyph array, so this index carries on from run to run.
            size_t next = 0;
            for (const auto& run : shaped.runs) {
                auto utf8 = [&](size_t from, size_t to) {
                    return platform::WideToUtf8(std::u16string_view(wide).substr(from, to - from));
                };
                // The script is a four-letter tag with its first letter in the highest byte:
                // 0x54686169 becomes "Thai". Zero leaves the option out.
                char script[5] = {char(run.script >> 24), char(run.script >> 16), char(run.script >> 8),
                                  char(run.script), 0};
                // A font size of 13 * 64 = 832 makes the tool report 1/64 pixels, so an advance of
                // 448 is 7 pixels. The text before and after the run is passed as context, since
                // neighbouring characters can change the shapes at its edges.
                const std::string command =
                    "hb-shape --font-funcs=ft --ft-load-flags=0 --font-size=" + std::to_string(size * 64) +
                    " --font-ppem=" + std::to_string(size) + " --face-index=" + std::to_string(faceIndex) +
                    " --features=-kern --no-glyph-names" + (run.script ? std::string(" --script=") + script : "") +
                    " --text-before=" + ShellQuoted(utf8(0, run.start)) +
                    " --text-after=" + ShellQuoted(utf8(run.start + run.length, wide.size())) + " " +
                    ShellQuoted(file) + " " + ShellQuoted(utf8(run.start, run.start + run.length));
                const std::vector<ToolGlyph> expected = ParseToolOutput(thalgrim::testing::CommandOutput(command));
                // Stops before the loop below could index past the shaped glyphs.
                ASSERT_LE(next + expected.size(), shaped.glyphs.size()) << command;
                for (const ToolGlyph& want : expected) {
                    const auto& got = shaped.glyphs[next++];
                    EXPECT_EQ(got.index, want.index) << command;
                    // The tool counts clusters from the run's start, the shaper from the text's:
                    // cluster 2 in a run starting at 10 is 12.
                    EXPECT_EQ(got.cluster, want.cluster + run.start);
                    EXPECT_EQ(got.advance, want.advance);
                    EXPECT_EQ(got.xOffset, want.xOffset);
                    EXPECT_EQ(got.yOffset, want.yOffset);
                }
            }
            // Catches surplus glyphs, and also a tool call that printed nothing, which would skip
            // the loop above without a failure.
            EXPECT_EQ(next, shaped.glyphs.size());
            if (locale == "thTH") {
                // This call leaves out --no-glyph-names, so the output carries names in which
                // ".low" can be counted.
                const std::string named = thalgrim::testing::CommandOutput(
                    "hb-shape --font-funcs=ft --ft-load-flags=0 --font-size=" + std::to_string(size * 64) + " " +
                    ShellQuoted(file) + " " + ShellQuoted(text));
                for (size_t at = named.find(".low"); at != std::string::npos; at = named.find(".low", at + 1)) ++lowered;
            }
        }
        DeleteDC(dc);
    }
    EXPECT_GT(lowered, 0) << "the Thai texts use the lowered tone marks";
    Bootstrapper::Strings::Load();
    ui::RefreshFontFace();
}

}  // namespace
