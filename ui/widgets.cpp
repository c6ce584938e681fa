// Image, Frame, Label, Status and Link.
#include "ui/widgets.h"

#include "foundation/browser.h"
#include "ui/png_image.h"
#include "ui/text_render.h"

namespace ui {

void Image::Draw(HDC dc) { DrawImage(dc, image, x, y, width, height); }

void Image::AppendLook(std::string& look) {
    Layer::AppendLook(look);
    // The picture is compared by its handle, so new pixels behind the same handle would not cause
    // a redraw.
    AppendLookValue(look, image);
}

bool Frame::HitTest(float px, float py) {
    return Layer::HitTest(px, py) && px >= box.x && px < box.x + box.width && py >= box.y && py < box.y + box.height;
}

void Frame::OnMouseMove(float px, float py) {
    if (moveCallback) moveCallback(px, py);
}

void Label::Refresh() {
    // With an empty source text, a displayed text that was set directly survives the refresh.
    TranslateText(sourceText, displayedText);
    face = faceOverride.empty() ? g_currentFontFace : faceOverride;
}

void Label::AppendLook(std::string& look) {
    Layer::AppendLook(look);
    AppendLookText(look, displayedText);
    AppendLookText(look, face);
    AppendLookValue(look, color);
    AppendLookValue(look, size);
    // One character per flag, closed by a bar, so that layouts of different lengths also give
    // different looks.
    for (bool on : layout) look += on ? '1' : '0';
    look += '|';
}

void Label::DrawIn(HDC dc, const Color& colour, const Rect& bounds) {
    DrawText(dc, displayedText, size, face, colour, bounds, layout);
}

void Label::Draw(HDC dc) { DrawIn(dc, color, Rect{x, y, width, height}); }

void Status::Draw(HDC dc) {
    if (!alternate) {
        Label::Draw(dc);
        return;
    }
    if (!icon) {
        DrawIn(dc, alternateColor, Rect{x, y, width, height});
        return;
    }
    // The icon box's x is not used: the icon sits at the label's left edge.
    DrawImage(dc, icon, x, y + iconBox.y, iconBox.width, iconBox.height);
    // With an icon box 14 wide and a label 200 wide, the text starts 18 pixels in and has 182
    // left.
    const float shift = iconBox.width + 4.0f;
    DrawIn(dc, alternateColor, Rect{x + shift, y, width - shift, height});
}

void Status::AppendLook(std::string& look) {
    Label::AppendLook(look);
    AppendLookValue(look, alternate);
    AppendLookValue(look, icon);
    AppendLookValue(look, alternateColor);
    AppendLookValue(look, iconBox);
}

void Link::AppendLook(std::string& look) {
    Label::AppendLook(look);
    AppendLookValue(look, state);
    AppendLookValue(look, visited);
    AppendLookValue(look, highlightColor);
    AppendLookValue(look, downColor);
    AppendLookValue(look, visitedColor);
    AppendLookValue(look, icon);
    AppendLookValue(look, iconBox);
}

void Link::Draw(HDC dc) {
    // Down wins over highlighted, and both win over visited, so the visited colour shows only on a
    // link at rest.
    Color c = color;
    if (state == kDown) {
        c = downColor;
    } else if (state == kHighlighted) {
        c = highlightColor;
    } else if (visited) {
        c = visitedColor;
    }
    Rect bounds{x, y, width, height};
    if (icon) {
        DrawTextWithIcon(dc, displayedText, size, face, c, bounds, layout, icon, iconBox);
    } else {
        DrawText(dc, displayedText, size, face, c, bounds, layout);
    }
}

void Link::Refresh() {
    Label::Refresh();
    // An empty source url leaves the resolved url as it was. The url is not part of the look
    // because it changes no pixel.
    TranslateText(sourceUrl, resolvedUrl);
}

void Link::OnClick() {
    if (clickCallback) {
        clickCallback(this);
    } else if (!resolvedUrl.empty()) {
        Velmora::URL::OpenInBrowser(resolvedUrl.c_str());
    }
}

void Link::OnMouseDown(float px, float py) {
    Layer::OnMouseDown(px, py);
    state = kDown;
}

void Link::OnMouseUp(float px, float py) {
    // The base runs first, so a click callback still sees kDown; the line below then replaces any
    // state it set. Moves during a capture bring no leave, so after a release outside the link
    // hovered can still be true and the link stays highlighted until the next move.
    Layer::OnMouseUp(px, py);
    state = hovered ? kHighlighted : kNormal;
}

void Link::OnMouseEnter(float, float) {
    hovered = true;
    state = kHighlighted;
}

void Link::OnMouseLeave(float, float) {
    hovered = false;
    // A pressed link keeps its down look here; the release then finds hovered false and sets
    // kNormal.
    if (!pressed) state = kNormal;
}

}  // namespace ui
