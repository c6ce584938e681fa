// Selectables and selectors.
#include <algorithm>

#include "ui/png_image.h"
#include "ui/selection.h"

namespace ui {

// The label is owned here, so it must come from new and belong to one widget only.
Selectable::~Selectable() { delete label; }

void Selectable::Draw(HDC dc) {
    DrawImage(dc, imageBackground, imageBounds.x, imageBounds.y, imageBounds.width, imageBounds.height);
    if (selected) DrawImage(dc, imageSelected, imageBounds.x, imageBounds.y, imageBounds.width, imageBounds.height);
    if (label) label->Draw(dc);
}

void Selectable::Refresh() {
    if (label) label->Refresh();
}

void Selectable::AppendLook(std::string& look) {
    Layer::AppendLook(look);
    AppendLookValue(look, selected);
    AppendLookValue(look, imageBounds);
    AppendLookValue(look, imageBackground);
    AppendLookValue(look, imageSelected);
    if (label) label->AppendLook(look);
}

// The early return on an unchanged value stops the recursion when a selector deselects other
// widgets. The new value is stored before the callbacks run, so both of them read it, the widget's
// own first.
void Selectable::SetSelected(bool value) {
    if (value == selected) return;
    selected = value;
    if (changeCallback) changeCallback(this);
    if (selector) selector->OnSelectableChanged(this);
}

// Null only clears the link. Otherwise the widget joins the members once and reports its present
// state, so linking a selected widget to a single-choice selector deselects the earlier choice.
void Selectable::SetSelector(Selector* s) {
    if (s == selector) return;
    selector = s;
    if (!s) return;
    if (std::find(s->members.begin(), s->members.end(), this) == s->members.end()) s->members.push_back(this);
    s->OnSelectableChanged(this);
}

// Shifts child positions from relative to absolute, so a second call would add x and y again. The
// size then reaches the furthest edge of image, label and the widget's own old bounds.
void Selectable::Layout() {
    imageBounds.x += x;
    imageBounds.y += y;
    float right = std::max(imageBounds.x + imageBounds.width, x + width);
    float bottom = std::max(imageBounds.y + imageBounds.height, y + height);
    if (label) {
        label->x += x;
        label->y += y;
        right = std::max(right, label->x + label->width);
        bottom = std::max(bottom, label->y + label->height);
    }
    width = right - x;
    height = bottom - y;
}

void ListItem::SetSelected(bool value) {
    if (value == selected) return;
    Selectable::SetSelected(value);
    if (label) label->color = selected ? selectedColor : normalColor;
}

void Selector::OnSelectableChanged(Selectable* s) {
    if (s->selected) {
        if (!multiselect) {
            // Pop first, then deselect: the nested notification then finds nothing to remove.
            while (!selected.empty()) {
                Selectable* other = selected.back();
                selected.pop_back();
                if (other != s) other->SetSelected(false);  // s itself stays selected, listed once
            }
        }
        if (std::find(selected.begin(), selected.end(), s) == selected.end()) selected.push_back(s);
    } else {
        auto it = std::find(selected.begin(), selected.end(), s);
        if (it != selected.end()) selected.erase(it);
    }
    // Nested deselections have finished by now, so in single choice the callback for s comes after
    // those for the widgets it replaced.
    if (changeCallback) changeCallback(s);
}

}  // namespace ui
