#include "ui/text_render.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "ui/bitmap.h"
#include "ui/png_image.h"
#include "ui/strings.h"
#include "ui/ui_test_support.h"

namespace {

using ui::testing::Canvas;

class Text : public ::testing::Test {
protected:
    void SetUp() override {
        ui::testing::AddEmbeddedFont();
        ui::testing::UseInstalledFonts("");
    }
};

TEST_F(Text, EmbeddedFontIsVelmoraAndFontsAreSharedByAbsoluteSize) {
    HFONT font = ui::GetFont(ui::g_defaultFontFace, 13);
    ASSERT_NE(font, nullptr);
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
    GetTextFaceW(dc, LF_FACESIZE, face);
    EXPECT_EQ(std::u16string(face), u"Velmora");
    DeleteDC(dc);
}

TEST_F(Text, LayoutFlagsToDrawTextFlags) {
    EXPECT_EQ(ui::LayoutToDrawTextFlags(0x110, {}), 0x110u);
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
            const BYTE* s = scratch->Bits() + (size_t(sh - 1 - y) * sw + x) * 4;
            const int c = s[3];
            ASSERT_EQ(s[0], (255 * c) >> 8);
            ASSERT_EQ(s[1], (255 * c) >> 8);
            ASSERT_EQ(s[2], (255 * c) >> 8);
            const BYTE* t = target.At(x, y);
            ASSERT_EQ(t[3], (c * 178 + 127) / 255) << "constant alpha 178";
            covered += c > 0;
        }
    }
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
    const int iconX = int((t + rect.width) * 0.5f + rect.x + box.x);
    const int iconY = int(rect.y + box.y);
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
        ui::RefreshFontFace();
        for (float size : sizes) {
            const std::string text = Bootstrapper::Strings::Localize("Options_Shortcut_Header") + "  " +
                                     Bootstrapper::Strings::FormatByteSize(1500000000) + "  " +
                                     Bootstrapper::Strings::Localize("Btn_Continue");
            ui::DrawText(canvas.dc, text, size, ui::g_currentFontFace, ui::Color{1, 0.85f, 0.6f, 1},
                         ui::Rect{8, y, 544, size + 8}, {true, false, true, true});
            y += size + (size < 20 ? 4 : 6);
        }
    }
    Bootstrapper::Strings::Load();
    ui::RefreshFontFace();
    EXPECT_TRUE(ui::testing::MatchesGolden(canvas.bits, canvas.width, canvas.height, "text_sample.png"));
}

}  // namespace
