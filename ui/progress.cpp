// The progress bar.
#include <algorithm>

#include "ui/png_image.h"
#include "ui/widgets.h"

namespace ui {

float Progress::FillWidth() const {
    double fill = double(barRange.x) + fraction * double(barRange.width);
    return float(fill < double(width) ? fill : double(width));
}

void Progress::Draw(HDC dc) {
    DrawImage(dc, imageEmpty, x, y, width, height);
    if (fraction <= 0.0) return;
    const float fill = FillWidth();
    BlitImage(dc, imageFull, x, y, fill, height, 0, 0, fill, height, 255);
    if (fraction >= 1.0) return;
    // The lead glows at the moving end: its right edge at fill + lead x + lead width, cut on the
    // left at the start of the bar.
    const float start = std::max(barRange.x, leadBox.x + fill);
    const float visible = leadBox.width + leadBox.x + fill - start;
    if (visible <= 0) return;  // nothing of the lead is on the bar yet
    BlitImage(dc, imageLead, x + start, y + leadBox.y + barRange.y, visible, leadBox.height, leadBox.width - visible, 0,
              visible, leadBox.height, 255);
}

}  // namespace ui
