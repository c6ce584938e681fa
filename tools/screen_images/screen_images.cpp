// Draws every image the shipped screen layouts name and writes them as RGBA PNGs:
//
//     screen_images <output folder>
//
// Deterministic: integer supersampling, no clocks, no randomness, so the same libpng writes the
// same bytes every time (the committed files in resources/images are checked against a fresh run).
// Each image is made at the size of the widgets that draw it: a widget larger than its image
// would draw nothing (the blit refuses a source rectangle outside the image).
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

// Renders a fixed table of images in memory and saves them as PNG files. main walks the table, and
// each entry's function builds a Canvas and paints layers on it back to front, so the order of
// Paint calls decides what covers what. A shape is a function from a point to inside or outside,
// and a shade is a function from a point to a colour, which lets Paint combine them freely.
// Coordinates are pixels with y growing downwards, and channels are floats from 0 to 1.
struct Rgba {
    float r, g, b, a;
};

// Alpha is blended like the colour channels, and t is not clamped here, so callers keep it within
// 0 to 1. With t = 0.2, a red of 0.25 mixed towards 1 becomes 0.25 + 0.75 * 0.2 = 0.40.
Rgba Mix(const Rgba& p, const Rgba& q, float t) {
    return {p.r + (q.r - p.r) * t, p.g + (q.g - p.g) * t, p.b + (q.b - p.b) * t, p.a + (q.a - p.a) * t};
}

// Straight (not premultiplied) colour canvas, composited with OVER.
class Canvas {
public:
    Canvas(int w, int h) : w_(w), h_(h), px_(size_t(w) * size_t(h), Rgba{0, 0, 0, 0}) {}

    // Paints every pixel with the colour `shade` gives at its centre, weighted by the coverage
    // of `inside` over a 4 x 4 grid of samples.
    void Paint(const std::function<bool(float, float)>& inside, const std::function<Rgba(float, float)>& shade) {
        for (int y = 0; y < h_; ++y) {
            for (int x = 0; x < w_; ++x) {
                int hits = 0;
                for (int sy = 0; sy < 4; ++sy) {
                    // The samples sit at 0.125, 0.375, 0.625 and 0.875 within the pixel, evenly
                    // spread around its centre, so a shape with whole-pixel edges gets full
                    // coverage right up to them.
                    for (int sx = 0; sx < 4; ++sx) hits += inside(x + (sx + 0.5f) / 4, y + (sy + 0.5f) / 4);
                }
                if (!hits) continue;
                Rgba c = shade(x + 0.5f, y + 0.5f);
                // Coverage scales alpha alone and leaves the colour as it is, which is what
                // smooths the edges: 8 hits of 16 turn an alpha of 0.5 into 0.25.
                c.a *= hits / 16.0f;
                Over(px_[size_t(y) * size_t(w_) + size_t(x)], c);
            }
        }
    }

    bool Write(const std::string& path) const {
        std::vector<png_byte> bytes(px_.size() * 4);
        for (size_t i = 0; i < px_.size(); ++i) {
            const Rgba& p = px_[i];
            const float c[4] = {p.r, p.g, p.b, p.a};
            // Clamping must come before the cast, because a value outside 0 to 1 would wrap around
            // in a byte. Rounding is to nearest: 0.55 * 255 = 140.25 is stored as 140.
            for (int k = 0; k < 4; ++k) bytes[i * 4 + size_t(k)] = png_byte(std::lround(std::clamp(c[k], 0.0f, 1.0f) * 255));
        }
        // libpng's simplified write API expects the structure zeroed, with the version set before
        // the call.
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        image.width = png_uint_32(w_);
        image.height = png_uint_32(h_);
        image.format = PNG_FORMAT_RGBA;
        // The row stride of 0 tells libpng that rows are tightly packed, which matches the layout
        // of bytes. The call returns 0 on failure.
        return png_image_write_to_file(&image, path.c_str(), 0, bytes.data(), 0, nullptr) != 0;
    }

    int w() const { return w_; }
    int h() const { return h_; }

private:
    // Colours are straight, so each is weighted by its alpha and the sum is divided by the
    // resulting alpha. Red 1 at alpha 0.5 over red 0 at alpha 0.5 gives alpha 0.75 and red 0.5 /
    // 0.75 = 0.67.
    static void Over(Rgba& d, const Rgba& s) {
        float a = s.a + d.a * (1 - s.a);
        // Two fully transparent layers would otherwise divide by zero below.
        if (a <= 0) {
            d = {0, 0, 0, 0};
            return;
        }
        d.r = (s.r * s.a + d.r * d.a * (1 - s.a)) / a;
        d.g = (s.g * s.a + d.g * d.a * (1 - s.a)) / a;
        d.b = (s.b * s.a + d.b * d.a * (1 - s.a)) / a;
        // Assigned last, since the three lines above still need the old alpha of d.
        d.a = a;
    }

    int w_, h_;
    std::vector<Rgba> px_;
};

// ---- shapes --------------------------------------------------------------------------------

std::function<bool(float, float)> RoundRect(float x, float y, float w, float h, float r) {
    return [=](float px, float py) {
        if (px < x || py < y || px >= x + w || py >= y + h) return false;
        // The point is compared with the nearest point of the rectangle shrunk by r, so only the
        // corners are cut. For a 16 x 16 box with r = 3, the sample (0.125, 0.125) is measured
        // from (3, 3): 16.5 > 9, outside. The clamp needs r to be at most half of w and of h, or
        // its bounds would cross.
        float cx = std::clamp(px, x + r, x + w - r);
        float cy = std::clamp(py, y + r, y + h - r);
        return (px - cx) * (px - cx) + (py - cy) * (py - cy) <= r * r;
    };
}

// Both radii are inclusive. An inner radius of 0 gives a filled disc, which is how the radio
// button's dot is drawn.
std::function<bool(float, float)> Ring(float cx, float cy, float outer, float inner) {
    return [=](float px, float py) {
        float d = std::hypot(px - cx, py - cy);
        return d <= outer && d >= inner;
    };
}

std::function<bool(float, float)> Segment(float x0, float y0, float x1, float y1, float half) {
    return [=](float px, float py) {
        float dx = x1 - x0, dy = y1 - y0;
        // Projects the point onto the line and keeps the result between the two ends, which gives
        // the stroke round caps. The end points must differ, because equal ones make the divisor
        // zero. The half width 1.1 draws a stroke 2.2 pixels thick.
        float t = std::clamp(((px - x0) * dx + (py - y0) * dy) / (dx * dx + dy * dy), 0.0f, 1.0f);
        return std::hypot(px - (x0 + t * dx), py - (y0 + t * dy)) <= half;
    };
}

std::function<Rgba(float, float)> Flat(Rgba c) {
    return [=](float, float) { return c; };
}

// y0 and h are canvas coordinates, not relative to the painted shape, and h must not be zero. Rows
// above y0 take the top colour and rows below y0 + h the bottom one.
std::function<Rgba(float, float)> Vertical(Rgba top, Rgba bottom, float y0, float h) {
    return [=](float, float py) { return Mix(top, bottom, std::clamp((py - y0) / h, 0.0f, 1.0f)); };
}

// ---- the images ----------------------------------------------------------------------------

const Rgba kDeep{0.07f, 0.09f, 0.13f, 1};
const Rgba kSlate{0.13f, 0.16f, 0.22f, 1};
const Rgba kBand{0.10f, 0.13f, 0.19f, 1};
const Rgba kEdge{0.45f, 0.52f, 0.66f, 0.55f};
const Rgba kGold{0.96f, 0.70f, 0.26f, 1};
const Rgba kEmber{0.82f, 0.40f, 0.10f, 1};

// A window background: rounded panel, a darker title band where the window is dragged, a rim.
Canvas Background(int w, int h) {
    Canvas c(w, h);
    c.Paint(RoundRect(0, 0, float(w), float(h), 8), Flat(kEdge));
    // The inset of 1 goes with a radius smaller by 1, which keeps the rim equally wide around the
    // corners. This layer is opaque, so the rim colour remains visible just at the border.
    c.Paint(RoundRect(1, 1, float(w - 2), float(h - 2), 7), Vertical(kSlate, kDeep, 0, float(h)));
    // The band is 80 pixels high, or the panel's inner height if that is less: for h = 108 it is
    // min(80, 106) = 80. At alpha 0.8 some of the gradient shows through.
    c.Paint(RoundRect(1, 1, float(w - 2), std::min(80.0f, float(h - 2)), 7), Flat(Rgba{kBand.r, kBand.g, kBand.b, 0.8f}));
    return c;
}

Canvas Button(int w, int h, Rgba top, Rgba bottom, float alpha) {
    Canvas c(w, h);
    // Fades the face together with the rim. The rim layer lies under the whole face, so at alpha
    // 0.6 the middle ends at 0.6 + 0.3 * 0.4 = 0.72.
    top.a *= alpha;
    bottom.a *= alpha;
    c.Paint(RoundRect(0, 0, float(w), float(h), 5), Flat(Rgba{0.9f, 0.85f, 0.7f, 0.5f * alpha}));
    c.Paint(RoundRect(1, 1, float(w - 2), float(h - 2), 4), Vertical(top, bottom, 0, float(h)));
    return c;
}

// A small caption button with its glyph: a cross for close, a bar for minimize.
Canvas CaptionButton(bool close, float brightness, float alpha) {
    Canvas c(21, 19);
    // Brightness scales the plate's colour but neither its alpha nor the glyph. The brightest
    // channel reaches 0.38 * 1.6 = 0.61 in the hover images; a factor above about 2.6 would be cut
    // off in Write.
    c.Paint(RoundRect(0, 0, 21, 19, 3), Flat(Rgba{0.25f * brightness, 0.29f * brightness, 0.38f * brightness, 0.85f * alpha}));
    Rgba glyph{0.92f, 0.92f, 0.95f, alpha};
    if (close) {
        // The two strokes cross at (10.5, 9.5), the centre of the 21 x 19 canvas.
        c.Paint(Segment(6.5f, 5.5f, 14.5f, 13.5f, 1.1f), Flat(glyph));
        c.Paint(Segment(14.5f, 5.5f, 6.5f, 13.5f, 1.1f), Flat(glyph));
    } else {
        c.Paint(RoundRect(6, 12, 9, 2.5f, 0.5f), Flat(glyph));
    }
    return c;
}

Canvas BarEmpty(int w, int h) {
    Canvas c(w, h);
    c.Paint(RoundRect(0, 0, float(w), float(h), 6), Flat(Rgba{0.02f, 0.03f, 0.05f, 0.75f}));
    c.Paint(RoundRect(5, 5, float(w - 10), float(h - 10), 4), Flat(Rgba{0.20f, 0.22f, 0.28f, 1}));
    return c;
}

Canvas BarFull(int w, int h) {
    Canvas c(w, h);
    c.Paint(RoundRect(0, 0, float(w), float(h), 6), Flat(Rgba{0.02f, 0.03f, 0.05f, 0.75f}));
    // The frame and inset are the same as in BarEmpty, so the two images line up when laid over
    // each other. The gradient starts at 5 and spans h - 10, exactly the height of the groove.
    c.Paint(RoundRect(5, 5, float(w - 10), float(h - 10), 4), Vertical(kGold, kEmber, 5, float(h - 10)));
    return c;
}

// The glow at the moving end of the bar: brightest at its right part, fading outwards.
Canvas Lead(int w, int h) {
    Canvas c(w, h);
    c.Paint([](float, float) { return true; },
            [=](float px, float py) {
                // Distance is measured in an ellipse 14 wide and 8 high around a point 9 pixels
                // from the right edge. In a 60 x 28 image the centre is (51, 14), and the glow
                // ends at x = 37 on the left; at x = 44, t is 0.5 and alpha 0.25.
                float dx = (px - (w - 9.0f)) / 14.0f, dy = (py - h / 2.0f) / 8.0f;
                float t = std::max(0.0f, 1.0f - std::sqrt(dx * dx + dy * dy));
                return Rgba{1.0f, 0.93f, 0.72f, t * t};
            });
    return c;
}

// Holds a function rather than a finished canvas, so an image is built when the loop in main
// reaches it.
struct Named {
    const char* name;
    std::function<Canvas()> make;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: screen_images <output folder>\n");
        return 2;
    }
    const std::string out = argv[1];
    const Rgba up{0.25f, 0.47f, 0.80f, 1}, upLow{0.15f, 0.30f, 0.60f, 1};
    // The entries that capture by reference use up and upLow, which must outlive this table.
    const Named images[] = {
        {"bg_small_window.png", [] { return Background(408, 108); }},
        {"bg_language_select.png", [] { return Background(428, 343); }},
        {"tgm_background.png", [] { return Background(738, 468); }},
        {"btn_close_up.png", [] { return CaptionButton(true, 1.0f, 1); }},
        {"btn_close_hover.png", [] { return CaptionButton(true, 1.6f, 1); }},
        {"btn_close_down.png", [] { return CaptionButton(true, 0.6f, 1); }},
        {"btn_close_disabled.png", [] { return CaptionButton(true, 1.0f, 0.4f); }},
        {"btn_minimize_up.png", [] { return CaptionButton(false, 1.0f, 1); }},
        {"btn_minimize_hover.png", [] { return CaptionButton(false, 1.6f, 1); }},
        {"btn_minimize_down.png", [] { return CaptionButton(false, 0.6f, 1); }},
        {"btn_minimize_disabled.png", [] { return CaptionButton(false, 1.0f, 0.4f); }},
        {"btn_large_up.png", [&] { return Button(140, 36, up, upLow, 1); }},
        {"btn_large_hover.png", [&] { return Button(140, 36, Mix(up, Rgba{1, 1, 1, 1}, 0.2f), up, 1); }},
        {"btn_large_down.png", [&] { return Button(140, 36, upLow, Mix(upLow, Rgba{0, 0, 0, 1}, 0.3f), 1); }},
        {"btn_large_disabled.png", [] { return Button(140, 36, Rgba{0.4f, 0.42f, 0.46f, 1}, Rgba{0.3f, 0.32f, 0.36f, 1}, 0.6f); }},
        {"bar_small_empty.png", [] { return BarEmpty(362, 22); }},
        {"bar_small_full.png", [] { return BarFull(362, 22); }},
        {"bar_small_lead.png", [] { return Lead(60, 28); }},
        {"bar_large_empty.png", [] { return BarEmpty(451, 22); }},
        {"bar_large_full.png", [] { return BarFull(451, 22); }},
        {"bar_large_lead.png", [] { return Lead(60, 28); }},
        {"radiobutton_bg.png",
         [] {
             Canvas c(20, 20);
             c.Paint(Ring(10, 10, 8.5f, 6.8f), Flat(Rgba{0.85f, 0.88f, 0.95f, 0.8f}));
             return c;
         }},
        {"radiobutton_selection.png",
         [] {
             Canvas c(20, 20);
             c.Paint(Ring(10, 10, 4.5f, 0), Flat(kGold));
             return c;
         }},
        {"btn_chk_box.png",
         [] {
             Canvas c(16, 16);
             c.Paint(RoundRect(0, 0, 16, 16, 3), Flat(Rgba{0.85f, 0.88f, 0.95f, 0.8f}));
             c.Paint(RoundRect(1.5f, 1.5f, 13, 13, 2), Flat(Rgba{0.08f, 0.10f, 0.15f, 1}));
             return c;
         }},
        {"btn_chk_mark.png",
         [] {
             Canvas c(16, 16);
             // Both strokes share the point (7, 11.5), where their round caps form the joint.
             c.Paint(Segment(4, 8.5f, 7, 11.5f, 1.2f), Flat(kGold));
             c.Paint(Segment(7, 11.5f, 12.5f, 4.5f, 1.2f), Flat(kGold));
             return c;
         }},
        {"img_line_h.png",
         [] {
             Canvas c(658, 1);
             c.Paint([](float, float) { return true; }, Flat(Rgba{0.8f, 0.85f, 0.95f, 0.35f}));
             return c;
         }},
        {"img_deny.png",
         [] {
             Canvas c(14, 14);
             c.Paint(Ring(7, 7, 6.8f, 0), Flat(Rgba{0.86f, 0.18f, 0.16f, 1}));
             c.Paint(RoundRect(3.5f, 6, 7, 2, 0.5f), Flat(Rgba{1, 1, 1, 1}));
             return c;
         }},
        {"img_link.png",
         [] {
             Canvas c(11, 10);
             Rgba blue{0.55f, 0.75f, 1, 1};
             c.Paint(Segment(2, 8, 9, 1, 0.8f), Flat(blue));
             c.Paint(Segment(5, 1, 9, 1, 0.8f), Flat(blue));
             c.Paint(Segment(9, 1, 9, 5, 0.8f), Flat(blue));
             return c;
         }},
        {"img_error_shade.png",
         [] {
             Canvas c(738, 200);
             // The colour is the same at both ends and only alpha falls, from 0.45 to 0, so the
             // fade does not shift in hue.
             c.Paint([](float, float) { return true; },
                     Vertical(Rgba{0.55f, 0.08f, 0.06f, 0.45f}, Rgba{0.55f, 0.08f, 0.06f, 0}, 0, 200));
             return c;
         }},
        {"img_uninstall_border.png",
         [] {
             // The box's own size in the install form (images are drawn 1:1, never scaled): a
             // taller image would lose its bottom edge.
             Canvas c(658, 44);
             c.Paint(RoundRect(0, 0, 658, 44, 4), Flat(Rgba{0.8f, 0.6f, 0.3f, 0.7f}));
             c.Paint(RoundRect(1, 1, 656, 42, 3), Flat(Rgba{0.09f, 0.11f, 0.16f, 1}));
             return c;
         }},
    };
    int failures = 0;
    for (const auto& image : images) {
        Canvas c = image.make();
        // The output folder is not created here. A failed write is reported and counted, and the
        // loop goes on, so one run names each image that could not be written.
        if (!c.Write(out + "/" + image.name)) {
            std::fprintf(stderr, "screen_images: cannot write %s/%s\n", out.c_str(), image.name);
            ++failures;
        }
    }
    return failures ? 1 : 0;
}
