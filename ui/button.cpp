// The four-state push button.
#include "ui/png_image.h"
#include "ui/text_render.h"
#include "ui/widgets.h"

namespace ui {

namespace {

// Button texts are always one line, centred both ways.
const std::vector<bool> kButtonLayout = {true, true, true};

}  // namespace

// The disabled image and colour are the starting values, so kDisabled, and a state without a case
// of its own, keeps them.
void Button::Draw(HDC dc) {
    HBITMAP image = imageDisabled;
    const Color* colour = &textColorDisabled;
    switch (state) {
        case kUp:
            image = imageUp;
            colour = &textColorUp;
            break;
        case kDown:
            image = imageDown;
            colour = &textColorDown;
            break;
        case kHover:
            image = imageHover;
            colour = &textColorHover;
            break;
        default:
            break;
    }
    DrawImage(dc, image, x, y, width, height);
    if (!displayedText.empty()) DrawText(dc, displayedText, size, face, *colour, Rect{x, y, width, height}, kButtonLayout);
}

// Collects the values that decide what Draw paints. A new field that Draw reads belongs here too,
// or changing it would leave the look the same.
void Button::AppendLook(std::string& look) {
    Layer::AppendLook(look);
    AppendLookValue(look, state);
    AppendLookText(look, displayedText);
    AppendLookText(look, face);
    AppendLookValue(look, size);
    AppendLookValue(look, textColorUp);
    AppendLookValue(look, textColorDown);
    AppendLookValue(look, textColorHover);
    AppendLookValue(look, textColorDisabled);
    AppendLookValue(look, imageUp);
    AppendLookValue(look, imageHover);
    AppendLookValue(look, imageDown);
    AppendLookValue(look, imageDisabled);
}

// Translates from sourceText each time, so a refresh after a locale change does not start from
// text already translated.
void Button::Refresh() {
    TranslateText(sourceText, displayedText);
    face = faceOverride.empty() ? g_currentFontFace : faceOverride;
}

void Button::OnClick() {
    if (clickCallback) clickCallback(this);
}

void Button::OnMouseDown(float px, float py) {
    if (state == kDisabled) return;
    Layer::OnMouseDown(px, py);
    state = kDown;
}

void Button::OnMouseUp(float px, float py) {
    if (state == kDisabled) return;
    Layer::OnMouseUp(px, py);
    // hovered is read after the base call: a release over the button gives kHover, one outside
    // gives kUp.
    state = hovered ? kHover : kUp;
}

void Button::OnMouseEnter(float px, float py) {
    if (state == kDisabled) return;
    Layer::OnMouseEnter(px, py);
    state = kHover;
}

void Button::OnMouseLeave(float, float) {
    hovered = false;
    // A pressed button keeps its down look while the pointer is away; with hovered now false, the
    // release then sets kUp.
    if (state != kDisabled && !pressed) state = kUp;
}

}  // namespace ui
