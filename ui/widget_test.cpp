/*
 * Checks pointer routing, the state changes of buttons and links, the drag box of a frame, the
 * drawing of a status line and the translation hooks. The screen tests send events through Screen,
 * so capture, stacking and hover order take part; the button and link tables call the widget
 * handlers directly through Apply. The status test draws on an in-memory canvas and reads the
 * pixels back through InkOf. The translation test changes process-wide hooks and has to put them
 * back.
 */
#include "ui/widget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/text_render.h"
#include "ui/ui_test_support.h"
#include "ui/widgets.h"

namespace ui {
namespace {

// Keeps the base Layer's behaviour apart from the click, so it takes presses but is not hoverable.
struct Clicks : Layer {
    void OnClick() override { ++clicks; }
    int clicks = 0;
};

// The screen owns the new widget, so the returned pointer is valid only as long as s lives. Later
// calls place widgets on top of earlier ones.
template <class T>
T* Place(Screen& s, float x, float y, float w, float h) {
    T* t = new T();
    t->x = x;
    t->y = y;
    t->width = w;
    t->height = h;
    s.Add(t);
    return t;
}

TEST(LayerTest, HitTestIsHalfOpen) {
    Layer l;
    l.x = 10;
    l.y = 20;
    l.width = 30;
    l.height = 40;
    // The right edge is 10 + 30 = 40 and the bottom edge 20 + 40 = 60: 39.9 and 59.9 still hit,
    // while x = 40 or y = 60 misses.
    const struct {
        float x, y;
        bool hit;
    } cases[] = {{10, 20, true}, {39.9f, 59.9f, true}, {40, 30, false}, {20, 60, false}, {9.9f, 30, false}};
    for (const auto& c : cases) EXPECT_EQ(l.HitTest(c.x, c.y), c.hit) << c.x << "," << c.y;
}

TEST(ScreenTest, PointerContractOfTheShell) {
    Screen s;
    Clicks* below = Place<Clicks>(s, 0, 0, 100, 100);
    Clicks* above = Place<Clicks>(s, 50, 50, 100, 100);
    // Added last and covering both others, so only its visible flag keeps it from taking every
    // press.
    Clicks* hidden = Place<Clicks>(s, 0, 0, 200, 200);
    hidden->visible = false;

    // Overlap: the later widget wins; the invisible one on top is skipped.
    s.OnButtonDown(60, 60);
    s.OnButtonUp(60, 60);
    EXPECT_EQ(above->clicks, 1);
    EXPECT_EQ(below->clicks, 0);
    EXPECT_EQ(hidden->clicks, 0);

    // Press, move off, release outside: no click, pressed cleared.
    s.OnButtonDown(10, 10);
    // (10, 10) lies outside the second widget, which starts at 50, so the press goes to the first.
    EXPECT_EQ(s.captured, below);
    s.OnButtonUp(300, 300);
    EXPECT_EQ(below->clicks, 0);
    EXPECT_FALSE(below->pressed);
    EXPECT_EQ(s.captured, nullptr);

    // Press outside everything, release over a widget: it was never pressed, so no click.
    s.OnButtonDown(300, 300);
    // The missed press left captured null, so this release goes through the hit test and reaches
    // the widget with pressed still false.
    s.OnButtonUp(10, 10);
    EXPECT_EQ(below->clicks, 0);
}

TEST(ScreenTest, HoverMovesFromOneButtonToTheNextLeavingFirst) {
    Screen s;
    Button* a = Place<Button>(s, 0, 0, 50, 20);
    Button* b = Place<Button>(s, 60, 0, 50, 20);
    // A new button starts disabled and would ignore the hover.
    a->state = b->state = Button::kUp;
    std::vector<std::string> order;
    s.OnMove(10, 10);
    s.OnMove(12, 10);  // every move over it re-enters: idempotent
    EXPECT_EQ(a->state, Button::kHover);
    // x = 70 lies in the second button, which spans 60 to 110; this single move delivers both the
    // leave and the enter.
    s.OnMove(70, 10);
    EXPECT_EQ(a->state, Button::kUp);
    EXPECT_FALSE(a->hovered);
    EXPECT_EQ(b->state, Button::kHover);
    EXPECT_EQ(s.hovered, b);
    s.OnMove(200, 200);
    EXPECT_EQ(s.hovered, nullptr);
    EXPECT_EQ(b->state, Button::kUp);
}

// One pointer step of a button or a link as the shell delivers it.
enum Step { Enter, Leave, Down, UpInside, UpOutside };

// Calls the handlers without a Screen, so nothing is captured and no enter or leave is added. For
// the 50 x 20 widgets at the origin used below, (5, 5) is inside and x = 500 is outside.
void Apply(Layer& w, Step step) {
    switch (step) {
        case Enter:
            w.OnMouseEnter(5, 5);
            break;
        case Leave:
            w.OnMouseLeave(0, 0);
            break;
        case Down:
            w.OnMouseDown(5, 5);
            break;
        case UpInside:
            w.OnMouseUp(5, 5);
            break;
        case UpOutside:
            w.OnMouseUp(500, 5);
            break;
    }
}

// One row: the steps are applied in order, then the final state and the total clicks are compared.
// The link test does not read start; its rows all name kNormal, the state a new link has anyway.
struct StateCase {
    const char* name;
    int start;
    std::vector<Step> steps;
    int state;
    int clicks;
};

TEST(ButtonTest, StateTable) {
    const StateCase cases[] = {
        {"hover", Button::kUp, {Enter}, Button::kHover, 0},
        {"press", Button::kUp, {Enter, Down}, Button::kDown, 0},
        {"release over it clicks once and hovers", Button::kUp, {Enter, Down, UpInside}, Button::kHover, 1},
        {"release outside shows hover until the next move", Button::kUp, {Enter, Down, UpOutside}, Button::kHover, 0},
        {"... then the leave shows up", Button::kUp, {Enter, Down, UpOutside, Leave}, Button::kUp, 0},
        {"leave while pressed keeps down", Button::kUp, {Enter, Down, Leave}, Button::kDown, 0},
        {"disabled ignores everything", Button::kDisabled, {Enter, Down, UpInside, Leave}, Button::kDisabled, 0},
    };
    for (const auto& c : cases) {
        Button b;
        // Without a size the hit test in OnMouseUp would fail even at (5, 5), and no row could
        // click.
        b.width = 50;
        b.height = 20;
        b.state = c.start;
        int clicks = 0;
        b.clickCallback = [&](Button* self) {
            ++clicks;
            self->state = Button::kDisabled;  // replaced: the state is set after the callback
        };
        for (Step s : c.steps) Apply(b, s);
        EXPECT_EQ(b.state, c.state) << c.name;
        EXPECT_EQ(clicks, c.clicks) << c.name;
    }
}

TEST(LinkTest, StateTableAndClick) {
    const StateCase cases[] = {
        {"highlight on enter", Link::kNormal, {Enter}, Link::kHighlighted, 0},
        {"down on press", Link::kNormal, {Enter, Down}, Link::kDown, 0},
        {"release over it highlights", Link::kNormal, {Enter, Down, UpInside}, Link::kHighlighted, 1},
        {"leave unless pressed", Link::kNormal, {Enter, Leave}, Link::kNormal, 0},
        {"leave while pressed stays down", Link::kNormal, {Enter, Down, Leave}, Link::kDown, 0},
        {"release after leaving is normal", Link::kNormal, {Enter, Down, Leave, UpOutside}, Link::kNormal, 0},
    };
    for (const auto& c : cases) {
        Link l;
        l.width = 50;
        l.height = 20;
        int clicks = 0;
        l.clickCallback = [&](Link*) { ++clicks; };
        for (Step s : c.steps) Apply(l, s);
        EXPECT_EQ(l.state, c.state) << c.name;
        EXPECT_EQ(clicks, c.clicks) << c.name;
    }
}

TEST(FrameTest, HitsOnlyInsideTheDragBoxAndForwardsMoves) {
    Frame f;
    f.width = 408;
    f.height = 108;
    f.box = Rect{0, 0, 408, 81};
    EXPECT_TRUE(f.HitTest(100, 80));
    // y = 81 is within the frame's height of 108 but just past the drag box, whose last row is 80.
    EXPECT_FALSE(f.HitTest(100, 81));
    float gotX = -1, gotY = -1;
    f.moveCallback = [&](float x, float y) {
        gotX = x;
        gotY = y;
    };
    f.OnMouseMove(-20, 300);  // while captured, far outside
    EXPECT_EQ(gotX, -20);
    EXPECT_EQ(gotY, 300);
}

// Leftmost column and colour of the ink a status line left on a canvas.
struct Ink {
    int left = -1;
    bool red = true;  // every inked pixel is red (premultiplied: green and blue stay 0)
};

// Any pixel with nonzero alpha counts as ink. A blank canvas gives left = -1 and red = true, so
// callers must check left before they trust red.
Ink InkOf(const testing::Canvas& c) {
    Ink ink;
    for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < c.width; ++x) {
            const BYTE* p = c.At(x, y);
            if (!p[3]) continue;
            if (ink.left < 0 || x < ink.left) ink.left = x;
            if (p[0] || p[1]) ink.red = false;
        }
    }
    return ink;
}

TEST(StatusTest, AlternateLookUsesItsColourAndMakesRoomForTheIcon) {
    testing::AddEmbeddedFont();
    testing::Canvas icon(14, 14);
    struct Case {
        const char* name;
        bool alternate;
        HBITMAP icon;
        // With the icon this is 18: the icon box width of 14 plus the gap of 4 that Status::Draw
        // leaves.
        int left;  // where the text starts, at least
        bool red;
    } cases[] = {
        {"normal look", false, nullptr, 0, false},
        {"alternate without icon: full bounds", true, nullptr, 0, true},
        {"alternate with icon: text moved right", true, icon.bitmap, 18, true},
    };
    for (const auto& c : cases) {
        testing::Canvas canvas(200, 20);
        Status st;
        st.width = 200;
        st.height = 20;
        st.size = 13;
        // The displayed text and face are set directly because Refresh, which normally fills them,
        // is not called here.
        st.displayedText = "Location";
        st.face = g_defaultFontFace;
        st.color = Color{1, 1, 1, 1};
        st.alternateColor = Color{1, 0, 0, 1};
        st.alternate = c.alternate;
        st.icon = c.icon;  // transparent: draws nothing itself
        st.iconBox = Rect{0, 3, 14, 14};
        st.Draw(canvas.dc);
        Ink ink = InkOf(canvas);
        // Stops the test on a blank canvas, whose left of -1 is below every expected start.
        ASSERT_GE(ink.left, c.left) << c.name;
        // Leaves a few columns between the text's start and its first inked pixel: 0 to 3 at full
        // bounds, 18 to 21 beside the icon.
        EXPECT_LT(ink.left, c.left + 4) << c.name;
        EXPECT_EQ(ink.red, c.red) << c.name;
    }
}

TEST(TranslationTest, HooksNotSetAreTheIdentity) {
    // Other tests in the process share these hooks. The checks below are EXPECTs, so a failed one
    // does not skip the restoring lines at the end.
    auto savedText = TextTranslator;
    auto savedAsset = AssetTranslator;
    TextTranslator = nullptr;
    AssetTranslator = nullptr;
    std::string out = "kept";
    TranslateText("", out);
    EXPECT_EQ(out, "kept");
    TranslateText("{Btn_Close}", out);
    EXPECT_EQ(out, "{Btn_Close}");
    EXPECT_EQ(TranslateAsset("{WINDOW_BACKGROUND}"), "{WINDOW_BACKGROUND}");
    // The added brackets prove that the hook's result, not the source, reaches out.
    TextTranslator = [](const std::string& s) { return "<" + s + ">"; };
    TranslateText("a", out);
    EXPECT_EQ(out, "<a>");
    TextTranslator = savedText;
    AssetTranslator = savedAsset;
}

}  // namespace
}  // namespace ui
