/*
 * Checks how selectable widgets and their selector keep each other in step, and how a widget
 * reacts to clicks, colours its label and lays out its children. Group links radio buttons to one
 * selector and records the callbacks of both sides in a shared log, which lets a test compare
 * their exact order. The remaining tests build widgets directly and look at their state after a
 * call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/selection.h"

namespace ui {
namespace {

// The callbacks capture this, so a Group must stay where it was built; a copy or move would leave
// them writing to the old log.
struct Group {
    explicit Group(bool multi, int n = 2) {
        selector.multiselect = multi;
        for (int i = 0; i < n; ++i) {
            auto* r = new RadioButton();
            r->width = r->height = 20;
            r->value = std::string(1, char('a' + i));
            r->changeCallback = [this](Selectable* s) { log.push_back(s->value + (s->selected ? "+" : "-")); };
            r->SetSelector(&selector);
            buttons.emplace_back(r);
        }
        selector.changeCallback = [this](Selectable* s) { log.push_back("selector " + s->value); };
        log.clear();
    }
    // Declared before the buttons so that it is destroyed after them, since they hold a pointer to
    // it.
    Selector selector;
    std::vector<std::unique_ptr<RadioButton>> buttons;
    std::vector<std::string> log;
};

TEST(SelectorTest, SingleChoiceDeselectsTheFirstInCallbackOrder) {
    Group g(false);
    g.buttons[0]->OnMouseDown(1, 1);
    g.buttons[0]->OnMouseUp(1, 1);
    g.log.clear();
    g.buttons[1]->SetSelected(true);
    // The button reports itself before its selector hears of it. The selector then deselects the
    // first button, whose two callbacks run nested, and only afterwards reports the second.
    const std::vector<std::string> expected = {"b+", "a-", "selector a", "selector b"};
    EXPECT_EQ(g.log, expected);
    ASSERT_EQ(g.selector.selected.size(), 1u);
    EXPECT_EQ(g.selector.selected[0], g.buttons[1].get());
    EXPECT_FALSE(g.buttons[0]->selected);
}

TEST(SelectorTest, MultipleChoiceKeepsBothAndRemovesOne) {
    Group g(true, 3);
    g.buttons[0]->SetSelected(true);
    g.buttons[2]->SetSelected(true);
    EXPECT_EQ(g.selector.selected.size(), 2u);
    g.buttons[0]->SetSelected(false);
    ASSERT_EQ(g.selector.selected.size(), 1u);
    EXPECT_EQ(g.selector.selected[0], g.buttons[2].get());
}

TEST(SelectorTest, LinkingTwoSelectedKeepsTheLastLinked) {
    Selector s;
    RadioButton a, b;
    a.SetSelected(true);
    b.SetSelected(true);
    a.SetSelector(&s);
    // Linking the second one pushes the first out of the selection, yet both remain members.
    b.SetSelector(&s);
    EXPECT_FALSE(a.selected);
    EXPECT_TRUE(b.selected);
    ASSERT_EQ(s.selected.size(), 1u);
    EXPECT_EQ(s.members.size(), 2u);
}

TEST(SelectableTest, ClicksPerKind) {
    struct Case {
        const char* name;
        Selectable* widget;
        bool start;
        bool after;
    };
    Checkbox on, off;
    RadioButton radioOn, radioOff;
    ListItem itemOn;
    const Case cases[] = {
        {"check box toggles off", &on, true, false},
        {"check box toggles on", &off, false, true},
        {"selected radio stays", &radioOn, true, true},
        {"radio selects", &radioOff, false, true},
        {"selected list item stays", &itemOn, true, true},
    };
    for (const auto& c : cases) {
        c.widget->width = c.widget->height = 10;
        // The starting state is set before the counting callback is installed, so only the click
        // is counted. The point (1, 1) lies inside the 10 by 10 widget.
        c.widget->SetSelected(c.start);
        int changes = 0;
        c.widget->changeCallback = [&](Selectable*) { ++changes; };
        c.widget->OnMouseDown(1, 1);
        c.widget->OnMouseUp(1, 1);
        EXPECT_EQ(c.widget->selected, c.after) << c.name;
        EXPECT_EQ(changes, c.start != c.after ? 1 : 0) << c.name;
    }
}

TEST(SelectableTest, ListItemLabelColourFollowsSelection) {
    ListItem item;
    item.label = new Label();
    item.normalColor = Color{0.5f, 0.5f, 0.5f, 1};
    item.selectedColor = Color{1, 0.8f, 0, 1};
    item.SetSelected(true);
    EXPECT_EQ(item.label->color.g, 0.8f);
    item.SetSelected(false);
    EXPECT_EQ(item.label->color.g, 0.5f);
}

TEST(SelectableTest, LayoutMakesChildrenAbsoluteAndGrows) {
    RadioButton r;
    r.x = 30;
    r.y = 75;
    r.imageBounds = Rect{0, 0, 20, 20};
    r.label = new Label();
    r.label->x = 27;
    r.label->width = 95;
    r.label->height = 20;
    r.Layout();
    EXPECT_EQ(r.imageBounds.x, 30);
    EXPECT_EQ(r.label->x, 57);
    EXPECT_EQ(r.label->y, 75);
    // The label's right edge is 30 + 27 + 95 = 152, further than the image's 50, and 152 - 30
    // gives 122.
    EXPECT_EQ(r.width, 122);
    EXPECT_EQ(r.height, 20);
}

}  // namespace
}  // namespace ui
