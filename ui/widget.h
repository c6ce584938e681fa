// The widget model of the skinned screens: every widget is a ui::Layer (a rectangle with an id,
// an action name and press and hover flags); a ui::Screen is the widgets of one layout in drawing
// order plus an index by id. The window shell feeds pointer events through the contract below.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <windows.h>

namespace ui {

class Layer {
public:
    Layer() = default;
    virtual ~Layer() = default;
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    // Half-open: the left and top edges hit, the right and bottom edges do not.
    virtual bool HitTest(float px, float py);
    // Draws into the memory context of the window's paint surface; the base draws nothing.
    virtual void Draw(HDC dc);
    // Recomputes displayed texts and faces from the layout values; the base does nothing.
    virtual void Refresh();
    virtual bool IsInteractive();
    virtual void OnClick();
    // pressed = true when interactive.
    virtual void OnMouseDown(float px, float py);
    // Clicks when interactive, hit and pressed; then clears pressed.
    virtual void OnMouseUp(float px, float py);
    // Only while the widget holds the pointer capture.
    virtual void OnMouseMove(float px, float py);
    // Arrives on every move over a hoverable widget: idempotent.
    virtual void OnMouseEnter(float px, float py);
    virtual void OnMouseLeave(float px, float py);
    virtual bool IsHoverable();
    // Appends everything that decides this widget's pixels (bounds, visibility, state, texts,
    // colours, images): two equal looks draw the same pixels, so an unchanged screen is not drawn
    // again. The base appends the bounds and the visibility.
    virtual void AppendLook(std::string& look);
    // True for a widget whose look changes only when the screen's texts do, never with the pointer
    // or the clock (images, labels): such widgets are drawn once into the screen's cached layer.
    virtual bool IsStaticLayer() { return false; }

    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;
    bool visible = true;
    std::string id;
    std::string action;
    bool pressed = false;
    bool hovered = false;
};

// One loaded screen. It owns its widgets; the controller keeps every screen for the whole run.
class Screen {
public:
    Screen() = default;
    ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    // The hovered widget gets OnMouseLeave (px, py) and is forgotten.
    void ClearHover(float px, float py);
    // Takes ownership; registers the id (a later widget with the same id wins).
    void Add(Layer* widget);
    // The widget under that id, or null.
    Layer* Find(const std::string& key) const;

    // The pointer routing of the window shell, in client coordinates: the shell calls these for
    // its mouse messages (and takes or releases the mouse capture around them).
    // Press: the topmost visible interactive widget hit becomes the captured widget and gets
    // OnMouseDown; nothing else when none is hit.
    void OnButtonDown(float px, float py);
    // Release: the captured widget gets OnMouseUp and is forgotten; without one, the topmost
    // visible interactive widget hit gets it.
    void OnButtonUp(float px, float py);
    // Move: only the captured widget, when there is one, gets OnMouseMove. Otherwise the topmost
    // visible hoverable widget hit becomes the hovered one (the previous one gets its leave first)
    // and gets OnMouseEnter, on every move; over no such widget the hovered one gets its leave.
    void OnMove(float px, float py);
    // The pointer left the window: the hovered widget gets OnMouseLeave (0, 0) and is forgotten.
    void OnPointerLeft() { ClearHover(0, 0); }
    // The capture ended from outside (another window took it): the captured widget is forgotten
    // without a call to it.
    void OnCaptureLost() { captured = nullptr; }
    // Every visible widget draws, in layout order.
    void Draw(HDC dc);
    // Refresh on every widget, in layout order.
    void Refresh();

    Layer* captured = nullptr;
    Layer* hovered = nullptr;
    std::vector<Layer*> widgets;
    std::map<std::string, Layer*> byId;
    std::string name;

private:
    // Topmost (last in layout order) visible widget hit by the point with the wanted property.
    Layer* TopmostHit(float px, float py, bool hoverable);
};

// Appends the bytes of a plain value, or a text with its length, to a look (Layer::AppendLook).
template <class T>
void AppendLookValue(std::string& look, const T& value) {
    look.append(reinterpret_cast<const char*>(&value), sizeof value);
}
void AppendLookText(std::string& look, const std::string& text);

// Process-wide translation hooks, set by the controller before any screen is loaded.
extern std::function<std::string(const std::string&)> TextTranslator;
extern std::function<std::string(const std::string&)> AssetTranslator;

// out = TextTranslator (source) when source is not empty; an empty source leaves out unchanged.
// A hook that has not been set is the identity (never std::bad_function_call).
void TranslateText(const std::string& source, std::string& out);
// AssetTranslator (name); the name itself while the hook is not set.
std::string TranslateAsset(const std::string& name);

}  // namespace ui
