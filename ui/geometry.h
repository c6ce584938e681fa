// Colours and rectangles as the widgets hold them.
#pragma once

namespace ui {

// r, g, b, a in 0..1.
struct Color {
    float r = 0;
    float g = 0;
    float b = 0;
    float a = 1;
};

// x, y, width, height in the target's pixels.
struct Rect {
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;
};

}  // namespace ui
