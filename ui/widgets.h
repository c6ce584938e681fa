// The display and push widgets: images, the window frame, labels and status lines, links,
// four-state buttons and progress bars. Images are handles of the PNG cache (never freed here);
// an image draws its top-left w x h pixels 1:1, so an image smaller than its widget draws nothing.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ui/geometry.h"
#include "ui/widget.h"

namespace ui {

// Label colours and sizes the layouts leave out: opaque white, 12 pixels.
constexpr Color kDefaultTextColor{1, 1, 1, 1};
constexpr float kDefaultTextSize = 12;

class Image : public Layer {
public:
    void Draw(HDC dc) override;
    bool IsInteractive() override { return false; }
    void AppendLook(std::string& look) override;
    bool IsStaticLayer() override { return true; }

    HBITMAP image = nullptr;
};

// The window background and its drag area.
class Frame : public Image {
public:
    // Inside the bounds and inside the drag box (window coordinates), both half-open.
    bool HitTest(float px, float py) override;
    bool IsInteractive() override { return true; }
    void OnMouseMove(float px, float py) override;

    Rect box;
    std::function<void(float, float)> moveCallback;
};

class Label : public Layer {
public:
    void Draw(HDC dc) override;
    // displayed text = translated source text; face in use = the override, else the current face.
    void Refresh() override;
    bool IsInteractive() override { return false; }
    void AppendLook(std::string& look) override;
    bool IsStaticLayer() override { return true; }

    std::string sourceText;
    std::string displayedText;
    Color color = kDefaultTextColor;
    std::string faceOverride;
    std::string face;
    float size = kDefaultTextSize;
    std::vector<bool> layout;

protected:
    void DrawIn(HDC dc, const Color& colour, const Rect& bounds);
};

// A label with an alternate look for problems: the alternate colour, and an icon when set.
class Status : public Label {
public:
    void Draw(HDC dc) override;
    void AppendLook(std::string& look) override;

    bool alternate = false;
    HBITMAP icon = nullptr;
    Color alternateColor = kDefaultTextColor;
    Rect iconBox;
};

class Link : public Label {
public:
    enum State { kNormal = 1, kDown = 2, kHighlighted = 4 };

    void Draw(HDC dc) override;
    void Refresh() override;
    bool IsInteractive() override { return true; }
    // The click callback when set, else the resolved url in the browser.
    void OnClick() override;
    void OnMouseDown(float px, float py) override;
    void OnMouseUp(float px, float py) override;
    void OnMouseEnter(float px, float py) override;
    void OnMouseLeave(float px, float py) override;
    bool IsHoverable() override { return true; }
    void AppendLook(std::string& look) override;
    bool IsStaticLayer() override { return false; }

    Color highlightColor = kDefaultTextColor;
    Color downColor = kDefaultTextColor;
    Color visitedColor = kDefaultTextColor;
    int state = kNormal;
    bool visited = false;
    std::function<void(Link*)> clickCallback;
    HBITMAP icon = nullptr;
    Rect iconBox;
    std::string sourceUrl;
    std::string resolvedUrl;
};

// States 1 disabled, 2 up, 4 down, 8 hover. A new button is disabled; layouts enable it.
class Button : public Layer {
public:
    enum State { kDisabled = 1, kUp = 2, kDown = 4, kHover = 8 };

    void Draw(HDC dc) override;
    void Refresh() override;
    bool IsInteractive() override { return true; }
    void OnClick() override;
    void OnMouseDown(float px, float py) override;
    // The state is set after the click callback returns, replacing whatever it set.
    void OnMouseUp(float px, float py) override;
    void OnMouseEnter(float px, float py) override;
    void OnMouseLeave(float px, float py) override;
    bool IsHoverable() override { return true; }
    void AppendLook(std::string& look) override;

    int state = kDisabled;
    std::function<void(Button*)> clickCallback;
    std::string sourceText;
    std::string displayedText;
    std::string faceOverride;
    std::string face;
    float size = 0;
    Color textColorUp = kDefaultTextColor;
    Color textColorDown = kDefaultTextColor;
    Color textColorHover = kDefaultTextColor;
    Color textColorDisabled = kDefaultTextColor;
    HBITMAP imageUp = nullptr;
    HBITMAP imageHover = nullptr;
    HBITMAP imageDown = nullptr;
    HBITMAP imageDisabled = nullptr;
};

// A bar: the empty image, the full image cut at the fill, and a lead glow at the moving end.
class Progress : public Layer {
public:
    void Draw(HDC dc) override;
    bool IsInteractive() override { return true; }
    // The pixel extents the fill and the lead are drawn with, not the fraction itself: a change
    // too small to move a pixel draws nothing new.
    void AppendLook(std::string& look) override;

    // The fill width in pixels for the fraction: min(width, range x + f x range width).
    float FillWidth() const;

    double fraction = 0.0;
    Rect leadBox;
    Rect barRange;
    HBITMAP imageEmpty = nullptr;
    HBITMAP imageFull = nullptr;
    HBITMAP imageLead = nullptr;
};

}  // namespace ui
