// Draws the active screen into the window's paint surface, and only when something visible
// changed: a frame costs nothing while the user only looks at the window. The screen's static
// layers (background images, labels) are drawn once into a cached layer of the window's size;
// a frame copies that layer and draws only the widgets that change with the pointer or the clock
// (buttons, links, progress bars, selection widgets) on top of it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <windows.h>

class Bitmap;

namespace ui {

class Layer;
class Screen;

class ScreenPainter {
public:
    ScreenPainter();
    ~ScreenPainter();
    ScreenPainter(const ScreenPainter&) = delete;
    ScreenPainter& operator=(const ScreenPainter&) = delete;

    // True when a frame of the screen at this size would differ from the last one drawn: another
    // screen or size, a widget's look changed, or Forget was called since. `changes` counts what
    // may have changed a look (the controller's count): while it stays where it was at the last
    // look, the widgets' looks are not gathered again.
    bool NeedsFrame(Screen& screen, int width, int height, uint64_t changes);
    // Draws the whole screen into `surface`, which is selected into `dc` (its modes and colours
    // serve the cached layer too): the same pixels as clearing the surface and letting every
    // visible widget draw in layout order. The frame becomes the last one drawn.
    void DrawFrame(Screen& screen, HDC dc, Bitmap& surface);
    // The last frame did not reach the window: the next NeedsFrame answers true.
    void Forget();

private:
    // The visible widgets split into those the cached layer holds and those drawn every frame,
    // so that each pixel still sees its widgets in layout order.
    void Split(Screen& screen);
    void LookOf(Screen& screen, int width, int height, std::string& look);

    const Screen* lastScreen_ = nullptr;
    int lastWidth_ = 0;
    int lastHeight_ = 0;
    uint64_t lookedAt_ = 0;  // the count of changes at the last look
    std::string lastLook_;
    std::string look_;  // the look of the tick being asked about
    bool forgotten_ = true;

    std::vector<Layer*> staticLayers_;
    std::vector<Layer*> liveLayers_;
    std::unique_ptr<Bitmap> cache_;
    std::string cacheLook_;
};

}  // namespace ui
