/*
 * Builds screens from JSON text and checks the widgets that come out: what is skipped, which
 * defaults stay, how selection groups link up and where a panel's grid puts its buttons. The
 * fixture tests feed short JSON strings through Build and look widgets up by id. The
 * ShippedLayoutTest cases load the real layouts by name, refresh them, then draw them into memory
 * canvases to read pixels back, or measure texts in a locale's font. Locale, translators and
 * installed fonts are global state shared between tests: a locale is chosen before the screen is
 * loaded, and a test that switches fonts switches them back at its end.
 */
#include "ui/screen_layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "bootstrapper/log_capture_for_tests.h"
#include "ui/strings.h"
#include "ui/text_render.h"
#include "ui/ui_test_support.h"

namespace ui {
namespace {

// The screen lives on the heap and the caller holds it; the raw pointers that Find hands out are
// used only while that holder is alive.
std::unique_ptr<Screen> Build(const std::string& text) {
    auto s = std::make_unique<Screen>();
    BuildScreen(*s, text);
    return s;
}

TEST(ScreenLayoutTest, FixtureTable) {
    struct Case {
        const char* name;
        const char* json;
        size_t widgets;
    } cases[] = {
        {"malformed JSON", R"({"screen": [ {"label": )", 0},
        {"no screen array", R"({"screen": {"label": {}}})", 0},
        {"non-objects and unknown types are skipped",
         R"({"screen": [1, "x", {"bogus": {}}, {}, {"label": 3}, {"label": {"id": "a"}}]})", 1},
        {"duplicate ids", R"({"screen": [{"label": {"id": "t", "size": 1}}, {"label": {"id": "t", "size": 2}}]})", 2},
    };
    // In the third row the number, the string, the unknown type, the empty object and the label
    // whose body is 3 give no widget, so only the label "a" is counted: 1.
    for (const auto& c : cases) EXPECT_EQ(Build(c.json)->widgets.size(), c.widgets) << c.name;
    // Both widgets of a repeated id stay in the list, but Find answers with the later one, hence
    // size 2. The index 3 is tied to the row order of the table above.
    auto dup = Build(cases[3].json);
    EXPECT_EQ(static_cast<Label*>(dup->Find("t"))->size, 2);
}

TEST(ScreenLayoutTest, ValueKindsAndTheirOutOfFormatForms) {
    auto s = Build(R"({"screen": [
        {"label": {"id": "two", "bounds": [5, 6], "color": [0.5, 0.5, 0.5], "layout": [true, false, true, true, true]}},
        {"button": {"id": "b", "state": 2.9, "text_color_up": [0, 0, 1, 1]}},
        {"checkbox": {"id": "c", "selected": true}},
        {"checkbox": {"id": "d", "checked": true}}
    ]})");
    auto* two = static_cast<Label*>(s->Find("two"));
    EXPECT_EQ(two->x, 5);
    EXPECT_EQ(two->y, 6);
    // Two numbers in "bounds" are a position only; width keeps its zero.
    EXPECT_EQ(two->width, 0);
    EXPECT_EQ(two->color.r, 1);  // three numbers are no colour: the default stays
    EXPECT_EQ(two->layout.size(), 5u);
    auto* b = static_cast<Button*>(s->Find("b"));
    // A fractional state is cut off, not rounded: 2.9 becomes 2.
    EXPECT_EQ(b->state, 2);
    EXPECT_EQ(b->textColorUp.b, 1);
    EXPECT_FALSE(static_cast<Checkbox*>(s->Find("c"))->selected);  // "checked" decides
    EXPECT_TRUE(static_cast<Checkbox*>(s->Find("d"))->selected);
}

TEST(ScreenLayoutTest, SelectorsLinkedLateOrReportedMissing) {
    // Must exist before Build, because the undefined selector is reported while the screen is
    // being built.
    Bootstrapper::test_support::LogCapture capture;
    // The radio buttons name "group" before the layout defines it, so the link can only be made
    // once the selector is known.
    auto s = Build(R"({"screen": [
        {"radiobutton": {"id": "r1", "selector": "group", "selected": true}},
        {"radiobutton": {"id": "r2", "selector": "group", "selected": true}},
        {"checkbox": {"id": "lost", "selector": "nowhere"}},
        {"selector": {"id": "group"}}
    ]})");
    auto* group = static_cast<Selector*>(s->Find("group"));
    auto* r1 = static_cast<RadioButton*>(s->Find("r1"));
    auto* r2 = static_cast<RadioButton*>(s->Find("r2"));
    EXPECT_EQ(r1->selector, group);
    EXPECT_EQ(group->members.size(), 2u);
    // Both buttons ask to be selected. The group is single choice, so when r2 registers it
    // deselects r1, and the last one in layout order wins.
    EXPECT_FALSE(r1->selected);
    EXPECT_TRUE(r2->selected);
    EXPECT_EQ(static_cast<Checkbox*>(s->Find("lost"))->selector, nullptr);
    EXPECT_NE(capture.Text().find(" [Main] Reference to undefined selector id: nowhere\n"), std::string::npos)
        << capture.Text();
}

// The expected position of the second button follows from the template. Its image spans 0 to 20
// and its label 27 to 122, so an item is 122 x 20. With the padding of 2 the second column starts
// at 30 + 122 + 2 = 154. In the panel 50 wide no second item fits, so it goes one row down: 75 +
// 20 + 13 = 108. An empty template with no gap has a step of zero, and the second button lands on
// the first.
TEST(ScreenLayoutTest, PanelGridsAndDegenerateTemplates) {
    struct Case {
        const char* name;
        const char* panel;
        float secondX, secondY;
    } cases[] = {
        {"three columns", R"({"bounds": [30, 75, 378, 100], "padding": [2, 13],
            "radiobutton": {"image_bounds": [0, 0, 20, 20], "label": {"bounds": [27, 0, 95, 20]}}})", 154, 75},
        {"narrow panel: one column", R"({"bounds": [30, 75, 50, 100], "padding": [2, 13],
            "radiobutton": {"image_bounds": [0, 0, 20, 20], "label": {"bounds": [27, 0, 95, 20]}}})", 30, 108},
        {"zero-width template, no gap", R"({"bounds": [0, 0, 100, 100], "radiobutton": {}})", 0, 0},
    };
    for (const auto& c : cases) {
        auto s = Build(std::string(R"({"screen": [{"radiobuttonpanel": )") + c.panel + "}]}");
        auto* panel = static_cast<RadioButtonPanel*>(s->widgets.at(0));
        panel->Populate(*s, {"enUS", "deDE", "frFR"}, {{"enUS", "English (US)"}});
        // The panel itself plus one button for each of the three codes.
        ASSERT_EQ(s->widgets.size(), 4u) << c.name;
        auto* second = static_cast<RadioButton*>(s->Find("deDE"));
        EXPECT_EQ(second->x, c.secondX) << c.name;
        EXPECT_EQ(second->y, c.secondY) << c.name;
        EXPECT_EQ(second->value, "deDE");
        EXPECT_EQ(second->selector, &panel->selector);
        // The buttons point at the panel's selector but are not entered as its members, which sets
        // them apart from buttons linked through a "selector" id.
        EXPECT_TRUE(panel->selector.members.empty());
        // The empty template of the last case describes no label, so there may be none to look at.
        if (second->label) {
            EXPECT_EQ(second->label->sourceText, "deDE") << "no display name: the code";
        }
    }
}

// ---- the shipped layouts -------------------------------------------------------------------

class ShippedLayoutTest : public ::testing::Test {
protected:
    // Runs once for the whole suite, before any layout is loaded: the font and the translators are
    // what the texts are drawn and measured with.
    static void SetUpTestSuite() {
        testing::AddEmbeddedFont();
        testing::UseShippedTranslators();
    }
    static void TearDownTestSuite() { testing::ClearTranslators(); }
    // The screen drawn as the shell paints it: a cleared surface of the frame's size.
    static std::unique_ptr<testing::Canvas> Render(Screen& s) {
        // The first widget gives the canvas its size, so the layout must start with its frame;
        // at() throws on a screen without widgets.
        auto c = std::make_unique<testing::Canvas>(int(s.widgets.at(0)->width), int(s.widgets.at(0)->height));
        // Has to come before Draw: the texts that are drawn and measured are read only after a
        // refresh.
        s.Refresh();
        s.Draw(c->dc);
        return c;
    }
};

TEST_F(ShippedLayoutTest, EveryImageIsAtLeastAsLargeAsTheWidgetsThatDrawIt) {
    // The ASSERTs return from this lambda only, so after a failed image the loop goes on with the
    // next one.
    auto check = [](const std::string& where, HBITMAP image, float w, float h) {
        // A box without area shows nothing, so its image may be null.
        if (w <= 0 || h <= 0) return;
        ASSERT_NE(image, nullptr) << where << ": image missing";
        BITMAP bm{};
        ASSERT_TRUE(GetObjectW(image, sizeof bm, &bm));
        EXPECT_GE(float(bm.bmWidth), w) << where;
        EXPECT_GE(float(std::abs(bm.bmHeight)), h) << where;
    };
    for (const char* name : {"bootstrap", "language", "splash", "install", "error"}) {
        std::unique_ptr<Screen> s(LoadScreen(name));
        ASSERT_FALSE(s->widgets.empty()) << name;
        // Render relies on this order, as it sizes the canvas by widgets[0].
        ASSERT_NE(dynamic_cast<Frame*>(s->widgets[0]), nullptr) << name << ": a frame comes first";
        testing::WritePng(*Render(*s), testing::OutputFolder() + "/screen." + name + ".png");  // for review
        for (Layer* w : s->widgets) {
            std::string where = std::string(name) + "/" + (w->id.empty() ? "?" : w->id);
            if (auto* f = dynamic_cast<Image*>(w)) check(where, f->image, w->width, w->height);
            if (auto* b = dynamic_cast<Button*>(w)) {
                // All four states are checked, since a missing hover or disabled image would not
                // show in the picture written above.
                for (HBITMAP i : {b->imageUp, b->imageHover, b->imageDown, b->imageDisabled}) check(where, i, w->width, w->height);
            }
            if (auto* p = dynamic_cast<Progress*>(w)) {
                check(where, p->imageEmpty, w->width, w->height);
                check(where, p->imageFull, w->width, w->height);
                check(where, p->imageLead, p->leadBox.width, p->leadBox.height);
            }
            // The base class covers check boxes, radio buttons and list items in one go.
            if (auto* sel = dynamic_cast<Selectable*>(w)) {
                check(where, sel->imageBackground, sel->imageBounds.width, sel->imageBounds.height);
                check(where, sel->imageSelected, sel->imageBounds.width, sel->imageBounds.height);
            }
            // Icons are optional, unlike the images above: a null one is passed over and not
            // reported.
            if (auto* st = dynamic_cast<Status*>(w); st && st->icon) check(where, st->icon, st->iconBox.width, st->iconBox.height);
            if (auto* l = dynamic_cast<Link*>(w); l && l->icon) check(where, l->icon, l->iconBox.width, l->iconBox.height);
        }
    }
}

TEST_F(ShippedLayoutTest, BootstrapBarFillsTheExactSpanOfItsRange) {
    std::unique_ptr<Screen> s(LoadScreen("bootstrap"));
    auto* bar = dynamic_cast<Progress*>(s->Find("bootstrap_progress"));
    ASSERT_NE(bar, nullptr);
    // The canvases below use these two numbers as constants, so a resized layout has to fail here
    // first.
    EXPECT_EQ(Render(*s)->width, 408);
    EXPECT_EQ(Render(*s)->height, 108);

    // Alone on a clear surface, without the empty image: the fill is the only thing drawn.
    HBITMAP empty = bar->imageEmpty, lead = bar->imageLead;
    // One row through the middle of the bar is enough to find the ends of the fill.
    const int row = int(bar->y + bar->height / 2);
    auto filledColumns = [&](double f, HBITMAP withLead) {
        bar->fraction = f;
        bar->imageEmpty = nullptr;
        bar->imageLead = withLead;
        testing::Canvas c(408, 108);
        bar->Draw(c.dc);
        int first = -1, last = -1;
        for (int x = 0; x < 408; ++x) {
            // Byte 3 of a pixel is its alpha. The canvas starts clear and the empty image is off,
            // so a nonzero alpha can only come from the fill.
            if (c.At(x, row)[3]) {
                if (first < 0) first = x;
                last = x;
            }
        }
        // The span is half open: first column, then one past the last. When nothing was drawn both
        // start values survive and the result is (-1, 0).
        return std::make_pair(first, last + 1);
    };
    const int left = int(bar->x);
    // The fill begins at the bar's own left edge, not at the start of its range: 6 pixels of
    // lead-in plus 175 for the half make 181 columns.
    EXPECT_EQ(filledColumns(0.5, nullptr), std::make_pair(left, left + 181));  // 6 + 0.5 x 350
    EXPECT_EQ(filledColumns(1.0, nullptr), std::make_pair(left, left + 356));  // min(362, 356)
    EXPECT_EQ(filledColumns(0.0, nullptr), std::make_pair(-1, 0));

    // The lead: drawn at 0.5 (right edge at fill + lead x + lead width), absent at 1.0 and at 0.
    auto differs = [&](double f) {
        bar->fraction = f;
        // filledColumns left the empty image null and the lead as it was last passed, so both are
        // set again here.
        bar->imageEmpty = empty;
        bar->imageLead = lead;
        testing::Canvas with(408, 108), without(408, 108);
        bar->Draw(with.dc);
        bar->imageLead = nullptr;
        bar->Draw(without.dc);
        int first = -1, last = -1;
        for (int y = 0; y < 108; ++y) {
            for (int x = 0; x < 408; ++x) {
                if (std::memcmp(with.At(x, y), without.At(x, y), 4) != 0) {
                    // The rows are scanned one after another, so a later row can still move the
                    // left end further left.
                    if (first < 0 || x < first) first = x;
                    last = std::max(last, x);
                }
            }
        }
        bar->imageLead = lead;
        return std::make_pair(first, last + 1);
    };
    auto span = differs(0.5);
    // The lead starts at 130 and ends at 130 + 60 = 190. These are limits and not equalities,
    // because pixels at its rim that are transparent or match the fill leave no difference to
    // find.
    EXPECT_GE(span.first, left + 130);  // start = max(6, -51 + 181)
    EXPECT_LE(span.second, left + 190);  // 181 - 51 + 60
    EXPECT_GT(span.second, span.first);
    EXPECT_EQ(differs(1.0), std::make_pair(-1, 0));
    EXPECT_EQ(differs(0.0), std::make_pair(-1, 0));
    bar->imageEmpty = empty;
}

TEST_F(ShippedLayoutTest, EveryButtonLabelFitsItsButtonInEveryLocale) {
    // The shipped faces: the embedded font, or the locale list's face (Debian's, as on a player's
    // system the listed ones).
    testing::UseInstalledFonts(testing::DebianLocaleFonts());
    constexpr int kSideMargin = 8;  // clear of the button image's rounded edge on both sides
    int labels = 0;
    for (const std::string& code : Bootstrapper::Strings::LocaleCodes()) {
        Bootstrapper::Strings::SetLocale(code.c_str());
        // Follows SetLocale, since the face depends on the current locale, and precedes LoadScreen
        // and the measuring.
        RefreshFontFace();
        const bool ownFace = !Bootstrapper::Strings::GetLocaleFontFace(code.c_str()).empty();
        // These five must bring a face of their own; for the other locales an empty face is
        // accepted.
        if (code == "jaJP" || code == "koKR" || code == "thTH" || code == "zhCN" || code == "zhTW") {
            EXPECT_TRUE(ownFace) << code << ": no face of its font list is installed";
        }
        for (const char* name : {"bootstrap", "language", "splash", "install", "error"}) {
            std::unique_ptr<Screen> s(LoadScreen(name));
            s->Refresh();
            for (Layer* w : s->widgets) {
                auto* b = dynamic_cast<Button*>(w);
                // Buttons that carry no text have nothing to fit and do not count towards the
                // total.
                if (!b || b->displayedText.empty()) continue;
                // A brace at the front would mean that the text is shown untranslated, and
                // measuring it would prove nothing.
                ASSERT_NE(b->displayedText.front(), '{') << code << " " << name << "/" << b->id;
                // The width of 4000 with a single line keeps the text from wrapping, so the result
                // is its natural size. A button 92 wide leaves 92 - 2 x 8 = 76 for it.
                const RECT drawn = testing::MeasureText(b->displayedText, GetFont(b->face, b->size), 4000, DT_SINGLELINE);
                EXPECT_LE(drawn.right, int(b->width) - 2 * kSideMargin)
                    << code << " " << name << "/" << b->id << " \"" << b->displayedText << "\" in " << b->face;
                EXPECT_LE(drawn.bottom, int(b->height)) << code << " " << name << "/" << b->id;
                ++labels;
            }
        }
    }
    // Fifteen locales with four labelled buttons across the five screens. The count keeps the test
    // from passing when the loops find nothing, and it changes when a layout gains or loses a
    // labelled button.
    EXPECT_EQ(labels, 15 * 4);
    testing::UseInstalledFonts("");
    Bootstrapper::Strings::Load();
    RefreshFontFace();
}

TEST_F(ShippedLayoutTest, LanguageScreenShowsFifteenLocalesOnTheGridWithDeDeSelected) {
    Bootstrapper::Strings::SetLocale("deDE");
    std::unique_ptr<Screen> s(LoadScreen("language"));
    const auto& codes = Bootstrapper::Strings::LocaleCodes();
    ASSERT_EQ(codes.size(), 15u);
    for (size_t i = 0; i < codes.size(); ++i) {
        auto* r = dynamic_cast<RadioButton*>(s->Find(codes[i]));
        ASSERT_NE(r, nullptr) << codes[i];
        // Three columns, filled row by row: index 4 is column 1 of row 1, at x = 21 + 131 = 152
        // and y = 75 + 33 = 108. The step of 131 is the width of 124 plus a gap of 7.
        EXPECT_EQ(r->x, 21 + float(i % 3) * 131) << codes[i];
        EXPECT_EQ(r->y, 75 + float(i / 3) * 33) << codes[i];
        EXPECT_EQ(r->width, 124);
        // Image and label positions are absolute once the panel is laid out, so they are compared
        // with the button's x and not with the template's offsets.
        EXPECT_EQ(r->imageBounds.x, r->x);
        ASSERT_NE(r->label, nullptr);
        EXPECT_EQ(r->label->x, r->x + 27);
        EXPECT_FALSE(r->label->faceOverride.empty());
    }
    auto* de = static_cast<RadioButton*>(s->Find(Bootstrapper::Strings::CurrentLocale()));
    // Selected before Render, so that the dot is part of the one picture both loops below read.
    de->SetSelected(true);
    auto canvas = Render(*s);
    testing::WritePng(*canvas, testing::OutputFolder() + "/screen.language.deDE.png");
    // The selection dot shows in deDE's radio image only.
    for (const auto& code : codes) {
        auto* r = static_cast<RadioButton*>(s->Find(code));
        const BYTE* centre = canvas->At(int(r->imageBounds.x + 10), int(r->imageBounds.y + 10));
        // Comparing the two truth values checks both directions at once: the dot is there for deDE
        // and absent for the other fourteen.
        EXPECT_EQ(centre[2] > 200, code == "deDE") << code;  // the gold dot's red channel
    }
    // Each language name drew something inside its label.
    for (const auto& code : codes) {
        auto* l = static_cast<RadioButton*>(s->Find(code))->label;
        int ink = 0;
        for (int y = int(l->y); y < int(l->y + l->height); ++y) {
            // A pixel counts as ink when its green byte is above 120; the comparison adds 1 or 0.
            for (int x = int(l->x); x < int(l->x + l->width); ++x) ink += canvas->At(x, y)[1] > 120;
        }
        EXPECT_GT(ink, 10) << code;
    }
}

// Every language name ends at least the circle's own margin (the room between a circle and its
// name) before the next circle of its row, or before the window's edge, and fits its label, in
// every locale's faces.
TEST_F(ShippedLayoutTest, LanguageNamesKeepTheCircleMarginBeforeTheNextCircleInEveryLocale) {
    testing::UseInstalledFonts(testing::DebianLocaleFonts());
    int measured = 0;
    for (const std::string& locale : Bootstrapper::Strings::LocaleCodes()) {
        Bootstrapper::Strings::SetLocale(locale.c_str());
        RefreshFontFace();
        std::unique_ptr<Screen> s(LoadScreen("language"));
        s->Refresh();
        // The frame's width stands for the window's right edge.
        const float windowRight = s->widgets.at(0)->width;
        std::vector<RadioButton*> buttons;
        for (Layer* w : s->widgets) {
            if (auto* r = dynamic_cast<RadioButton*>(w)) buttons.push_back(r);
        }
        ASSERT_EQ(buttons.size(), 15u) << locale;
        for (RadioButton* r : buttons) {
            ASSERT_NE(r->label, nullptr);
            const Label& l = *r->label;
            // The margin is taken from the layout itself. For a circle 20 wide at x = 21 with its
            // label at 48 it is 48 - 41 = 7, and with the next circle at 152 the name has to end
            // by 145.
            const float margin = l.x - (r->imageBounds.x + r->imageBounds.width);
            ASSERT_GT(margin, 0) << locale << " " << r->value;
            const RECT text = testing::MeasureText(l.displayedText, GetFont(l.face, l.size), 4000, DT_SINGLELINE);
            const float textRight = l.x + float(text.right);
            EXPECT_LE(float(text.right), l.width) << locale << ": \"" << l.displayedText << "\" is cut off";
            // The last button of a row has no circle to its right, so the window's edge stays as
            // its limit.
            float next = windowRight;
            for (RadioButton* other : buttons) {
                // Comparing y exactly works because the grid gives the buttons of one row the same
                // value.
                if (other->y == r->y && other->imageBounds.x > r->imageBounds.x)
                    next = std::min(next, other->imageBounds.x);
            }
            EXPECT_GE(next - textRight, margin) << locale << ": \"" << l.displayedText << "\" in " << l.face;
            ++measured;
        }
    }
    // Fifteen names in each of fifteen locales; fewer would mean that a loop was cut short.
    EXPECT_EQ(measured, 15 * 15);
    testing::UseInstalledFonts("");
    Bootstrapper::Strings::Load();
    RefreshFontFace();
}

// The uninstall box the Korean install form shows is closed on all four sides.
TEST_F(ShippedLayoutTest, UninstallBoxShowsItsWholeBorder) {
    std::unique_ptr<Screen> s(LoadScreen("splash"));
    auto* border = dynamic_cast<Image*>(s->Find("uninstall_instructions_border"));
    ASSERT_NE(border, nullptr);
    // Hides all but the frame and the border, so that no other widget paints over the sampled
    // pixels.
    for (Layer* w : s->widgets) w->visible = w == s->widgets.at(0) || w == border;
    auto canvas = Render(*s);
    // The frame's edge is the border colour, a warm orange; inside is the dark panel.
    auto edge = [&](int x, int y) {
        const BYTE* p = canvas->At(x, y);
        // Pixels are stored blue first, so this asks for red to exceed blue by more than 40.
        return p[2] > p[0] + 40;
    };
    const int left = int(border->x), top = int(border->y);
    // The last column and row inside the image: a border at 10 that is 100 wide ends at 109.
    const int right = left + int(border->width) - 1, bottom = top + int(border->height) - 1;
    const int midX = (left + right) / 2, midY = (top + bottom) / 2;
    EXPECT_TRUE(edge(midX, top));
    EXPECT_TRUE(edge(midX, bottom)) << "the bottom edge";
    EXPECT_TRUE(edge(left, midY));
    EXPECT_TRUE(edge(right, midY));
    // Without this check an image filled with the border colour would pass too.
    EXPECT_FALSE(edge(midX, midY));
}

TEST_F(ShippedLayoutTest, MissingLayoutIsAnEmptyScreenAndNoInterstitialShips) {
    // A name without a layout still gives a screen object, so callers test for an empty widget
    // list and not for null.
    std::unique_ptr<Screen> s(LoadScreen("nothing"));
    EXPECT_TRUE(s->widgets.empty());
    EXPECT_EQ(s->name, "screen.nothing");
    EXPECT_FALSE(InterstitialScreenExists());
}

}  // namespace
}  // namespace ui
