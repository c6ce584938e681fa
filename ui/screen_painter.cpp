#include "ui/screen_painter.h"

#include <cstring>

#include "ui/bitmap.h"
#include "ui/widget.h"
#include "ui/widgets.h"

namespace ui {

namespace {

// Where a widget may put pixels: its bounds, and right of them the icon a link draws after its
// text.
Rect DrawnBounds(Layer* widget) {
    Rect r{widget->x, widget->y, widget->width, widget->height};
    if (auto* link = dynamic_cast<Link*>(widget); link && link->icon) {
        r.width += link->iconBox.x + link->iconBox.width;
        r.height += link->iconBox.y + link->iconBox.height;
    } else if (auto* status = dynamic_cast<Status*>(widget); status && status->icon) {
        r.height += status->iconBox.y + status->iconBox.height;
    }
    return r;
}

bool Overlap(const Rect& a, const Rect& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

size_t SurfaceBytes(const Bitmap& b) { return size_t(b.Width()) * size_t(b.Height() < 0 ? -b.Height() : b.Height()) * 4; }

}  // namespace

ScreenPainter::ScreenPainter() = default;
ScreenPainter::~ScreenPainter() = default;

void ScreenPainter::LookOf(Screen& screen, int width, int height, std::string& look) {
    look.clear();  // keeps its buffer: a tick allocates nothing
    AppendLookValue(look, width);
    AppendLookValue(look, height);
    for (Layer* widget : screen.widgets) widget->AppendLook(look);
}

bool ScreenPainter::NeedsFrame(Screen& screen, int width, int height, uint64_t changes) {
    if (forgotten_ || lastScreen_ != &screen || width != lastWidth_ || height != lastHeight_) {
        lookedAt_ = changes;
        return true;
    }
    if (changes == lookedAt_) return false;  // nothing happened since the last look that could change one
    lookedAt_ = changes;
    LookOf(screen, width, height, look_);
    return look_ != lastLook_;
}

void ScreenPainter::Forget() { forgotten_ = true; }

void ScreenPainter::Split(Screen& screen) {
    staticLayers_.clear();
    liveLayers_.clear();
    std::vector<Rect> live;
    for (Layer* widget : screen.widgets) {
        if (!widget->visible) continue;
        const Rect bounds = DrawnBounds(widget);
        bool cached = widget->IsStaticLayer();
        // A static widget over a live one drawn before it must be drawn after it every frame.
        for (size_t i = 0; cached && i < live.size(); ++i) cached = !Overlap(bounds, live[i]);
        if (cached) {
            staticLayers_.push_back(widget);
        } else {
            liveLayers_.push_back(widget);
            live.push_back(bounds);
        }
    }
}

void ScreenPainter::DrawFrame(Screen& screen, HDC dc, Bitmap& surface) {
    const int width = surface.Width();
    const int height = surface.Height();
    Split(screen);

    // The cached layer is valid while the same static widgets look the same at the same size.
    std::string staticLook;
    AppendLookValue(staticLook, &screen);
    AppendLookValue(staticLook, width);
    AppendLookValue(staticLook, height);
    for (Layer* widget : staticLayers_) {
        AppendLookValue(staticLook, widget);
        widget->AppendLook(staticLook);
    }
    if (cache_ && (cache_->Width() != width || cache_->Height() != height)) cache_.reset();
    if (!cache_) {
        cache_ = std::make_unique<Bitmap>(dc, width, height);
        cacheLook_.clear();
    }
    if (!cache_->Handle() || !surface.Bits()) {
        // No memory for the layer: the frame is drawn whole.
        cache_.reset();
        surface.Clear();
        for (Layer* widget : screen.widgets)
            if (widget->visible) widget->Draw(dc);
    } else {
        if (cacheLook_.empty() || cacheLook_ != staticLook) {
            cache_->Clear();
            HGDIOBJ previous = SelectObject(dc, cache_->Handle());
            for (Layer* widget : staticLayers_) widget->Draw(dc);
            SelectObject(dc, previous);
            cacheLook_ = staticLook;
        }
        std::memcpy(surface.Bits(), cache_->Bits(), SurfaceBytes(surface));
        for (Layer* widget : liveLayers_) widget->Draw(dc);
    }
    lastScreen_ = &screen;
    lastWidth_ = width;
    lastHeight_ = height;
    LookOf(screen, width, height, lastLook_);
    forgotten_ = false;
}

}  // namespace ui
