// The progress bar.
#include <algorithm>

#include "ui/png_image.h"
#include "ui/widgets.h"

namespace ui {

namespace {

// Where the fill and the lead go for the bar's fraction, in the floats the blits truncate.
struct BarExtents {
    bool fill = false;  // anything beyond the empty bar
    float fillWidth = 0;
    bool lead = false;
    float leadStart = 0;    // from the bar's left edge
    float leadVisible = 0;  // how much of the lead is on the bar
};

BarExtents Measure(const Progress& bar) {
    BarExtents e;
    if (bar.fraction <= 0.0) return e;
    e.fill = true;
    e.fillWidth = bar.FillWidth();
    if (bar.fraction >= 1.0) return e;
    // The lead glows at the moving end: its right edge at fill + lead x + lead width, cut on the
    // left at the start of the bar.
    e.leadStart = std::max(bar.barRange.x, bar.leadBox.x + e.fillWidth);
    e.leadVisible = bar.leadBox.width + bar.leadBox.x + e.fillWidth - e.leadStart;
    e.lead = e.leadVisible > 0;  // nothing of the lead is on the bar yet otherwise
    return e;
}

}  // namespace

float Progress::FillWidth() const {
    double fill = double(barRange.x) + fraction * double(barRange.width);
    return float(fill < double(width) ? fill : double(width));
}

void Progress::Draw(HDC dc) {
    DrawImage(dc, imageEmpty, x, y, width, height);
    const BarExtents e = Measure(*this);
    if (!e.fill) return;
    BlitImage(dc, imageFull, x, y, e.fillWidth, height, 0, 0, e.fillWidth, height, 255);
    if (!e.lead) return;
    BlitImage(dc, imageLead, x + e.leadStart, y + leadBox.y + barRange.y, e.leadVisible, leadBox.height,
              leadBox.width - e.leadVisible, 0, e.leadVisible, leadBox.height, 255);
}

void Progress::AppendLook(std::string& look) {
    Layer::AppendLook(look);
    AppendLookValue(look, imageEmpty);
    AppendLookValue(look, imageFull);
    AppendLookValue(look, imageLead);
    AppendLookValue(look, leadBox);
    AppendLookValue(look, barRange);
    const BarExtents e = Measure(*this);
    AppendLookValue(look, e.fill);
    AppendLookValue(look, e.lead);
    // The integers the blits use.
    AppendLookValue(look, int(e.fillWidth));
    AppendLookValue(look, int(x + e.leadStart));
    AppendLookValue(look, int(e.leadVisible));
    AppendLookValue(look, int(leadBox.width - e.leadVisible));
}

}  // namespace ui
