/*
 * Checks that the painter's cached drawing is indistinguishable from drawing the whole screen
 * afresh, and that it asks for a frame only when the picture would change. SameAsPlainFrame draws
 * one screen both ways and compares the bytes; the tests alternate it with NeedsFrame while they
 * alter widgets. The order matters: NeedsFrame compares against the last frame drawn, and it looks
 * at the widgets only when the change count differs from the one it saw last.
 */
#include "ui/screen_painter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "ui/bitmap.h"
#include "ui/png_image.h"
#include "ui/screen_layout.h"
#include "ui/selection.h"
#include "ui/strings.h"
#include "ui/ui_test_support.h"
#include "ui/widgets.h"

namespace ui {
namespace {

// The window's paint surface and the plain frame it must equal: cleared, then every visible
// widget drawn in layout order.
class Painter : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        testing::AddEmbeddedFont();
        testing::UseShippedTranslators();
    }
    static void TearDownTestSuite() { testing::ClearTranslators(); }

    // Paints through the painter and plainly; true when the bytes agree.
    ::testing::AssertionResult SameAsPlainFrame(ScreenPainter& painter, Screen& screen) {
        // Both surfaces take the size of the first widget, so the screen must not be empty.
        const int w = int(screen.widgets.front()->width), h = int(screen.widgets.front()->height);
        HDC dc = CreateCompatibleDC(nullptr);
        Bitmap surface(dc, w, h), plain(dc, w, h);
        // Fills the surface with leftovers, so a pixel that DrawFrame fails to overwrite shows up
        // as a difference.
        std::memset(surface.Bits(), 0x5A, size_t(w) * h * 4);  // whatever the last frame left
        // DrawFrame expects its surface to be selected already. The bitmap kept here is the
        // context's own and goes back in before the context is deleted.
        HGDIOBJ previous = SelectObject(dc, surface.Handle());
        painter.DrawFrame(screen, dc, surface);
        SelectObject(dc, plain.Handle());
        plain.Clear();
        screen.Draw(dc);
        SelectObject(dc, previous);
        DeleteDC(dc);
        const size_t bytes = size_t(w) * h * 4;
        for (size_t i = 0; i < bytes; ++i) {
            // Four bytes make a pixel, so byte 8 is reported as pixel 2.
            if (surface.Bits()[i] != plain.Bits()[i])
                return ::testing::AssertionFailure() << "first difference at pixel " << i / 4;
        }
        return ::testing::AssertionSuccess();
    }
};

TEST_F(Painter, ShippedScreensDrawTheSamePixelsAsAPlainFrameThroughTheirChanges) {
    for (const char* name : {"bootstrap", "language", "error", "install", "splash"}) {
        std::unique_ptr<Screen> screen(LoadScreen(name));
        ASSERT_FALSE(screen->widgets.empty()) << name;
        screen->Refresh();
        const int w = int(screen->widgets.front()->width), h = int(screen->widgets.front()->height);
        // A new painter for each screen, so that no cached layer or last look carries over.
        ScreenPainter painter;
        uint64_t count = 0;  // the controller's count of what may have changed a look
        EXPECT_TRUE(painter.NeedsFrame(*screen, w, h, count)) << name << ": nothing drawn yet";
        EXPECT_TRUE(SameAsPlainFrame(painter, *screen)) << name;
        // The count has to grow: with the old one NeedsFrame would answer false without comparing
        // the looks, and the check would prove nothing.
        EXPECT_FALSE(painter.NeedsFrame(*screen, w, h, ++count)) << name << ": unchanged";
        // Another size is decided before the looks are compared, so the old count is enough here.
        EXPECT_TRUE(painter.NeedsFrame(*screen, w + 1, h, count)) << name << ": another size";

        // Each kind of change: a live widget's state, a static text, a progress value.
        std::vector<std::pair<const char*, std::function<void()>>> changes;
        // The changes are only collected here and run in the loop below. They add up, and a frame
        // is drawn after each one, so the next is judged against a picture that already holds the
        // earlier ones.
        for (Layer* widget : screen->widgets) {
            if (auto* button = dynamic_cast<Button*>(widget); button && button->state == Button::kUp)
                changes.emplace_back("a button's hover", [button] { button->state = Button::kHover; });
            // Links are left out because they get a change of their own below; this one is meant
            // for text held in the cached layer.
            if (auto* label = dynamic_cast<Label*>(widget); label && !dynamic_cast<Link*>(widget))
                changes.emplace_back("a label's text", [label] { label->displayedText = "Checking for updates..."; });
            if (auto* bar = dynamic_cast<Progress*>(widget)) changes.emplace_back("the progress", [bar] { bar->fraction = 0.4; });
            if (auto* link = dynamic_cast<Link*>(widget))
                changes.emplace_back("a link's highlight", [link] { link->state = Link::kHighlighted; });
            if (auto* item = dynamic_cast<Selectable*>(widget))
                changes.emplace_back("a selection", [item] { item->selected = !item->selected; });
        }
        for (auto& [what, change] : changes) {
            change();
            EXPECT_TRUE(painter.NeedsFrame(*screen, w, h, ++count)) << name << ": " << what;
            EXPECT_TRUE(SameAsPlainFrame(painter, *screen)) << name << ": " << what;
        }
        painter.Forget();
        // The count and the looks are those of the last frame, so only Forget can make this true.
        EXPECT_TRUE(painter.NeedsFrame(*screen, w, h, count)) << name << ": a frame that did not reach the window";
    }
}

// The shade covers x 50 to 150 and y 0 to 40, the button x 10 to 102 and y 10 to 46. They overlap,
// so Split has to move the shade from the cached layer to the widgets drawn each frame. Left in
// the cache, it would end up beneath the button.
TEST_F(Painter, AStaticImageOverALiveButtonStillCoversIt) {
    Screen screen;
    auto* frame = new Frame();
    frame->width = 200, frame->height = 60;
    frame->image = LoadPngCached("btn_large_up.png");
    auto* button = new Button();
    button->x = 10, button->y = 10, button->width = 92, button->height = 36;
    button->state = Button::kUp;
    button->imageUp = LoadPngCached("btn_large_up.png");
    button->imageHover = LoadPngCached("btn_large_hover.png");
    auto* shade = new Image();  // later in the layout than the button, over half of it
    shade->x = 50, shade->y = 0, shade->width = 100, shade->height = 40;
    shade->image = LoadPngCached("img_error_shade.png");
    // The order of these calls is the layout order, which decides what covers what.
    screen.Add(frame);
    screen.Add(button);
    screen.Add(shade);
    // With images that failed to load, both ways of drawing could agree on an empty picture.
    ASSERT_TRUE(frame->image && button->imageUp && shade->image);
    ScreenPainter painter;
    EXPECT_TRUE(SameAsPlainFrame(painter, screen));
    // Only the live button changes, so the cached layer is reused and the shade has to be drawn
    // over the new button image again.
    button->state = Button::kHover;
    EXPECT_TRUE(SameAsPlainFrame(painter, screen));
}

TEST_F(Painter, AProgressStepTooSmallToMoveAPixelDrawsNothing) {
    std::unique_ptr<Screen> screen(LoadScreen("bootstrap"));
    auto* bar = dynamic_cast<Progress*>(screen->Find("bootstrap_progress"));
    ASSERT_NE(bar, nullptr);
    const int w = int(screen->widgets.front()->width), h = int(screen->widgets.front()->height);
    bar->fraction = 0.5;
    ScreenPainter painter;
    // A frame must be drawn first; until then NeedsFrame answers true whatever the bar shows.
    ASSERT_TRUE(SameAsPlainFrame(painter, *screen));
    // The step is a tenth of a pixel: on a range of 350 the fill goes from 175 to 175.1 and covers
    // the same columns.
    bar->fraction = 0.5 + 0.1 / double(bar->barRange.width);
    // The count of 1 differs from the painter's initial 0, which forces a real comparison of the
    // looks.
    EXPECT_FALSE(painter.NeedsFrame(*screen, w, h, 1));
    // Two whole pixels further, 175 to 177 on the same range, which does change the picture.
    bar->fraction = 0.5 + 2.0 / double(bar->barRange.width);
    EXPECT_TRUE(painter.NeedsFrame(*screen, w, h, 2));
}

}  // namespace
}  // namespace ui
