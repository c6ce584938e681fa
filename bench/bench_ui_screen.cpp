// Painting a whole screen as the window shell does on every tick (clear the paint surface, every
// visible widget draws) against a bare memset of the same surface: the ratio is what a frame
// costs beyond touching its bytes once. The benchmark carries the program's resources.
#include <cstring>
#include <memory>

#include <windows.h>

#include "bench/bench_common.h"
#include "ui/bitmap.h"
#include "ui/resource_data.h"
#include "ui/screen_layout.h"
#include "ui/widgets.h"

namespace {

struct BootstrapFrame {
    BootstrapFrame() {
        DWORD size = 0;
        const void* font = ui::LoadResourceData(nullptr, u"VelmoraReg.ttf", "FONT", &size);
        DWORD faces = 0;
        if (font) AddFontMemResourceEx(const_cast<void*>(font), size, nullptr, &faces);
        screen.reset(ui::LoadScreen("bootstrap"));
        if (auto* bar = dynamic_cast<ui::Progress*>(screen->Find("bootstrap_progress"))) bar->fraction = 0.5;
        if (auto* text = dynamic_cast<ui::Label*>(screen->Find("bootstrap_text"))) text->sourceText = "Updating Thalgrim Setup...";
        screen->Refresh();
        dc = CreateCompatibleDC(nullptr);
        surface = std::make_unique<Bitmap>(dc, 408, 108);
        previous = SelectObject(dc, surface->Handle());
    }
    ~BootstrapFrame() {
        SelectObject(dc, previous);
        surface.reset();
        DeleteDC(dc);
    }
    std::unique_ptr<ui::Screen> screen;
    HDC dc = nullptr;
    std::unique_ptr<Bitmap> surface;
    HGDIOBJ previous = nullptr;
};

BootstrapFrame& Frame() {
    static BootstrapFrame frame;
    return frame;
}

void BM_PaintBootstrap(benchmark::State& state) {
    BootstrapFrame& f = Frame();
    if (f.screen->widgets.empty()) {
        state.SkipWithError("the bootstrap layout is not embedded");
        return;
    }
    for (auto _ : state) {
        f.surface->Clear();
        f.screen->Draw(f.dc);
        benchmark::DoNotOptimize(f.surface->Bits());
    }
    state.SetLabel("time per frame");
}
BENCHMARK(BM_PaintBootstrap);

void BM_PaintBootstrap_Baseline(benchmark::State& state) {
    BootstrapFrame& f = Frame();
    const size_t bytes = size_t(f.surface->Width()) * size_t(f.surface->Height()) * 4;
    for (auto _ : state) {
        std::memset(f.surface->Bits(), 0, bytes);
        benchmark::DoNotOptimize(f.surface->Bits());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PaintBootstrap_Baseline);

}  // namespace

THALGRIM_BENCH_MAIN()
