// One frame of each screen as the window shell draws it when something on it changed (the
// cached static layer copied, the live widgets drawn over it; a button's hover toggles every
// frame), against a plain memcpy of the same surface: the ratio is what a frame costs beyond
// moving its bytes once. The first frame of a screen, which fills the cache, is not measured.
// The benchmark carries the program's resources.
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <windows.h>

#include "bench/bench_common.h"
#include "ui/bitmap.h"
#include "ui/screen_layout.h"
#include "ui/screen_painter.h"
#include "ui/ui_test_support.h"
#include "ui/widgets.h"

namespace {

struct ScreenFrame {
    explicit ScreenFrame(const std::string& name) {
        ui::testing::AddEmbeddedFont();
        ui::testing::UseShippedTranslators();
        screen.reset(ui::LoadScreen(name));
        if (screen->widgets.empty()) return;
        screen->Refresh();
        if (auto* bar = dynamic_cast<ui::Progress*>(screen->Find("bootstrap_progress"))) bar->fraction = 0.5;
        if (auto* text = dynamic_cast<ui::Label*>(screen->Find("bootstrap_text"))) text->displayedText = "Updating Thalgrim Setup...";
        if (auto* text = dynamic_cast<ui::Label*>(screen->Find("error_text")))
            text->displayedText = "The setup could not reach the update service. Check your connection and try again.";
        if (auto* link = dynamic_cast<ui::Link*>(screen->Find("error_link"))) link->displayedText = "Help: VMRQDNBTS00000028";
        for (ui::Layer* widget : screen->widgets) {
            if (auto* b = dynamic_cast<ui::Button*>(widget); b && b->state == ui::Button::kUp) toggled = b;
        }
        width = int(screen->widgets.front()->width);
        height = int(screen->widgets.front()->height);
        dc = CreateCompatibleDC(nullptr);
        surface = std::make_unique<Bitmap>(dc, width, height);
        copy.resize(size_t(width) * height * 4);
        previous = SelectObject(dc, surface->Handle());
        painter.DrawFrame(*screen, dc, *surface);  // fills the cached layer
    }
    ~ScreenFrame() {
        if (!dc) return;
        SelectObject(dc, previous);
        surface.reset();
        DeleteDC(dc);
    }
    bool Ready() const { return dc && surface && surface->Handle(); }
    std::unique_ptr<ui::Screen> screen;
    ui::ScreenPainter painter;
    ui::Button* toggled = nullptr;
    int width = 0, height = 0;
    HDC dc = nullptr;
    std::unique_ptr<Bitmap> surface;
    std::vector<BYTE> copy;
    HGDIOBJ previous = nullptr;
};

ScreenFrame& Frame(const std::string& name) {
    static std::map<std::string, std::unique_ptr<ScreenFrame>> frames;
    auto& f = frames[name];
    if (!f) f = std::make_unique<ScreenFrame>(name);
    return *f;
}

void BM_Frame(benchmark::State& state, const char* name) {
    ScreenFrame& f = Frame(name);
    if (!f.Ready()) {
        state.SkipWithError("the layout is not embedded");
        return;
    }
    bool hover = false;
    uint64_t changes = 0;  // each step changes a look, as the pointer's moves do
    for (auto _ : state) {
        if (f.toggled) f.toggled->state = (hover = !hover) ? ui::Button::kHover : ui::Button::kUp;
        if (f.painter.NeedsFrame(*f.screen, f.width, f.height, ++changes))
            f.painter.DrawFrame(*f.screen, f.dc, *f.surface);
        benchmark::DoNotOptimize(f.surface->Bits());
    }
    state.SetLabel("time per frame");
}

void BM_Frame_Baseline(benchmark::State& state, const char* name) {
    ScreenFrame& f = Frame(name);
    if (!f.Ready()) {
        state.SkipWithError("the layout is not embedded");
        return;
    }
    for (auto _ : state) {
        std::memcpy(f.surface->Bits(), f.copy.data(), f.copy.size());
        benchmark::DoNotOptimize(f.surface->Bits());
        benchmark::ClobberMemory();
    }
}

BENCHMARK_CAPTURE(BM_Frame, bootstrap, "bootstrap");
BENCHMARK_CAPTURE(BM_Frame_Baseline, bootstrap, "bootstrap");
BENCHMARK_CAPTURE(BM_Frame, language, "language");
BENCHMARK_CAPTURE(BM_Frame_Baseline, language, "language");
BENCHMARK_CAPTURE(BM_Frame, error, "error");
BENCHMARK_CAPTURE(BM_Frame_Baseline, error, "error");

}  // namespace

THALGRIM_BENCH_MAIN()
