/*
 * Routes a window's pointer events to the widgets of one layout and gives each widget its default
 * behaviour. Screen searches its widgets from last to first for a target and calls that widget's
 * handlers, which keep the pressed and hovered flags. A press stores its target in captured; until
 * that is cleared, moves and the release go there without a hit test by Screen. The two
 * translation hooks are shared by the whole process and apart from this routing.
 */
#include "ui/widget.h"

namespace ui {

std::function<std::string(const std::string&)> TextTranslator;
std::function<std::string(const std::string&)> AssetTranslator;

void TranslateText(const std::string& source, std::string& out) {
    if (source.empty()) return;
    out = TextTranslator ? TextTranslator(source) : source;
}

std::string TranslateAsset(const std::string& name) { return AssetTranslator ? AssetTranslator(name) : name; }

// ---- Layer ---------------------------------------------------------------------------------

bool Layer::HitTest(float px, float py) { return px >= x && px < x + width && py >= y && py < y + height; }

void Layer::Draw(HDC) {}

void Layer::Refresh() {}

bool Layer::IsInteractive() { return true; }

void Layer::OnClick() {}

void Layer::OnMouseDown(float, float) {
    if (IsInteractive()) pressed = true;
}

void Layer::OnMouseUp(float px, float py) {
    // OnClick runs while pressed is still true, and the widget is written again afterwards, so a
    // click handler must not delete it.
    if (IsInteractive() && HitTest(px, py) && pressed) OnClick();
    pressed = false;
}

void Layer::OnMouseMove(float, float) {}

void Layer::OnMouseEnter(float, float) {
    if (IsInteractive()) hovered = true;
}

void Layer::OnMouseLeave(float, float) { hovered = false; }

bool Layer::IsHoverable() { return false; }

void Layer::AppendLook(std::string& look) {
    AppendLookValue(look, visible);
    AppendLookValue(look, x);
    AppendLookValue(look, y);
    AppendLookValue(look, width);
    AppendLookValue(look, height);
}

void AppendLookText(std::string& look, const std::string& text) {
    // The length goes first so that neighbouring texts cannot run together: "ab" then "c" differs
    // from "a" then "bc".
    AppendLookValue(look, text.size());
    look += text;
}

// ---- Screen --------------------------------------------------------------------------------

Screen::~Screen() {
    for (Layer* w : widgets) delete w;
}

void Screen::Add(Layer* widget) {
    widgets.push_back(widget);
    // A widget without an id is still drawn, hit and deleted; only Find cannot reach it.
    if (!widget->id.empty()) byId[widget->id] = widget;
}

Layer* Screen::Find(const std::string& key) const {
    auto it = byId.find(key);
    return it == byId.end() ? nullptr : it->second;
}

void Screen::ClearHover(float px, float py) {
    if (!hovered) return;
    Layer* old = hovered;
    // Forgotten before the call, so the leave handler already sees a screen with no hovered
    // widget.
    hovered = nullptr;
    old->OnMouseLeave(px, py);
}

Layer* Screen::TopmostHit(float px, float py, bool hoverable) {
    for (auto it = widgets.rbegin(); it != widgets.rend(); ++it) {
        Layer* w = *it;
        if (!w->visible) continue;
        // A widget without the wanted property does not block the ones below: a press on a label
        // over a link reaches the link.
        if (hoverable ? !w->IsHoverable() : !w->IsInteractive()) continue;
        if (w->HitTest(px, py)) return w;
    }
    return nullptr;
}

void Screen::OnButtonDown(float px, float py) {
    Layer* hit = TopmostHit(px, py, false);
    if (!hit) return;
    captured = hit;
    hit->OnMouseDown(px, py);
}

void Screen::OnButtonUp(float px, float py) {
    if (captured) {
        Layer* w = captured;
        // Cleared before the call, because the release may run a click handler, which must find
        // the capture already ended.
        captured = nullptr;
        w->OnMouseUp(px, py);
        return;
    }
    if (Layer* hit = TopmostHit(px, py, false)) hit->OnMouseUp(px, py);
}

void Screen::OnMove(float px, float py) {
    if (captured) {
        captured->OnMouseMove(px, py);
        return;
    }
    Layer* hit = TopmostHit(px, py, true);
    if (!hit) {
        ClearHover(px, py);
        return;
    }
    if (hit != hovered) ClearHover(px, py);
    hovered = hit;
    hit->OnMouseEnter(px, py);
}

void Screen::Draw(HDC dc) {
    for (Layer* w : widgets) {
        if (w->visible) w->Draw(dc);
    }
}

void Screen::Refresh() {
    for (Layer* w : widgets) w->Refresh();
}

}  // namespace ui
