// Layered windows: UpdateLayeredWindow fills the window's off-screen surface (premultiplied
// BGRA) and presents it on the display when there is one; captures and frame dumps read it.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/core/win32_errors.h"
#include "platform/core/world.h"
#include "platform/gdi32/gdi32.h"
#include "platform/msimg32/msimg32.h"
#include "platform/user32/png_writer.h"
#include "platform/user32/test_driver.h"
#include "platform/user32/user32_internal.h"

namespace platform::user32 {

namespace {

// Adding 127 before the division rounds to the nearest value and keeps the ends exact: Scale(c,
// 255) is c and Scale(c, 0) is 0. For example Scale(200, 128) is (25600 + 127) / 255 = 100. With
// both inputs at most 255 the result fits a BYTE.
BYTE Scale(unsigned c, unsigned alpha) { return BYTE((c * alpha + 127) / 255); }

// platform.conf `user32.dump_every` = N writes every Nth frame of each window to
// `user32.dump_dir` (default $PLATFORM_PREFIX/user32/frames).
void MaybeDump(HWND hwnd, uint64_t frame) {
    long long every = platform::world::Number("user32.dump_every", 0);
    // The sign test comes first, so the modulo never divides by zero and a negative setting is not
    // cast to a huge count. With N = 10, frames 10, 20 and 30 are written.
    if (every <= 0 || frame % uint64_t(every) != 0) return;
    std::string dir = platform::world::Value("user32.dump_dir", platform::world::Prefix() + "/user32/frames");
    ::mkdir((platform::world::Prefix() + "/user32").c_str(), 0755);
    ::mkdir(dir.c_str(), 0755);
    driver::Capture capture;
    if (!driver::CaptureWindow(hwnd, capture)) return;
    char name[64];
    // The name has no extension because WriteCaptureDump appends one suffix per file. Padding the
    // frame to six digits makes the names sort in frame order.
    std::snprintf(name, sizeof name, "/window-%llx-frame-%06llu", static_cast<unsigned long long>(
                      reinterpret_cast<uintptr_t>(hwnd)), static_cast<unsigned long long>(frame));
    driver::WriteCaptureDump(capture, dir + name);
}

// platform.conf `user32.screens_dir` = DIR keeps the first frame of every screen a window shows
// (the first frame after it was shown or resized) as DIR/NN-WxH.png, NN counting the screens of
// the process from 01: a screen that is up only for a moment is kept too.
void MaybeRecordScreen(HWND hwnd) {
    // One counter serves every window and thread; being atomic, it gives two screens recorded at
    // once different numbers.
    static std::atomic<unsigned> screens{0};
    const std::string dir = platform::world::Value("user32.screens_dir", "");
    if (dir.empty()) return;
    driver::Capture capture;
    if (!driver::CaptureWindow(hwnd, capture)) return;
    ::mkdir(dir.c_str(), 0755);
    char name[64];
    // The counter moves only after a successful capture, so a window without a frame leaves no gap
    // in the numbering.
    std::snprintf(name, sizeof name, "/%02u-%dx%d.png", ++screens, capture.width, capture.height);
    driver::WriteCapturePng(capture, dir + name);
}

}  // namespace

}  // namespace platform::user32

using namespace platform::user32;

// Works in two locked steps: the first checks the window and copies its size, the second stores
// the finished pixels. The pixels are built between them without the manager's lock, and every
// argument check comes before the first move or resize, so a rejected call leaves the window as it
// was.
BOOL UpdateLayeredWindow(HWND hWnd, HDC hdcDst, POINT* pptDst, SIZE* psize, HDC hdcSrc, POINT* pptSrc,
                         COLORREF crKey, BLENDFUNCTION* pblend, DWORD dwFlags) {
    (void)hdcDst;
    (void)crKey;
    Manager& m = TheManager();
    int windowW = 0, windowH = 0;
    {
        std::lock_guard<std::mutex> guard(m.lock);
        Window* w = FindLocked(hWnd);
        if (!w || w->destroying) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        // A flags value of 0 passes and is handled like ULW_ALPHA.
        if (!(w->exStyle & WS_EX_LAYERED) || (dwFlags & ~DWORD(ULW_ALPHA | ULW_OPAQUE))) {
            // Colour keys are not supported: the program presents with per-pixel alpha only.
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        windowW = w->rect.right - w->rect.left;
        windowH = w->rect.bottom - w->rect.top;
    }
    int width = psize ? psize->cx : windowW;
    int height = psize ? psize->cy : windowH;
    // Negative sizes must stop here, since the casts to size_t below would turn them into huge
    // ones. A zero width or height passes and gives an empty surface.
    if (width < 0 || height < 0 || (pblend && pblend->BlendOp != AC_SRC_OVER)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    std::vector<BYTE> pixels;
    if (hdcSrc) {
        platform::gdi::Surface src;
        int sx = pptSrc ? pptSrc->x : 0, sy = pptSrc ? pptSrc->y : 0;
        // SurfaceOf has to run first because it fills src, which the other tests read. The copy
        // steps 4 bytes per pixel, hence 32 bits only, and the source rectangle must lie wholly
        // inside the surface: with src.width 300 and sx 100, width may be at most 200.
        if (!platform::gdi::SurfaceOf(hdcSrc, src) || src.bitsPerPixel != 32 || sx < 0 || sy < 0 ||
            sx + width > src.width || sy + height > src.height) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        // Without a blend function the values are 255 and per-pixel alpha, which leads to the
        // plain row copy below.
        unsigned constant = pblend ? pblend->SourceConstantAlpha : 255;
        bool perPixel = !pblend || (pblend->AlphaFormat & AC_SRC_ALPHA);
        bool opaque = (dwFlags & ULW_OPAQUE) != 0;
        pixels.resize(size_t(width) * size_t(height) * 4);
        for (int y = 0; y < height; ++y) {
            const BYTE* in = src.Row(sy + y) + size_t(sx) * 4;  // Row() reads bottom-up DIBs right
            BYTE* out = pixels.data() + size_t(y) * size_t(width) * 4;
            // A constant of 255 would scale each byte to itself, so the row is copied whole.
            // ULW_OPAQUE takes this path too, ignores the constant and overwrites each alpha byte
            // with 255.
            if (opaque || (perPixel && constant == 255)) {
                std::memcpy(out, in, size_t(width) * 4);
                if (opaque) {
                    for (int x = 0; x < width; ++x) out[x * 4 + 3] = 255;
                }
                continue;
            }
            for (int x = 0; x < width; ++x) {
                const BYTE* p = in + x * 4;
                BYTE* q = out + x * 4;
                if (perPixel) {
                    // Alpha is scaled along with the colours, which keeps the pixel premultiplied:
                    // 100, 50, 0, 200 with constant 128 becomes 50, 25, 0, 100.
                    for (int c = 0; c < 4; ++c) q[c] = Scale(p[c], constant);
                } else {
                    // The source's alpha byte is ignored here. Scaling the colours by the constant
                    // and storing that constant as alpha yields a premultiplied pixel.
                    for (int c = 0; c < 3; ++c) q[c] = Scale(p[c], constant);
                    q[3] = BYTE(constant);
                }
            }
        }
    } else if (psize && (width != windowW || height != windowH)) {
        SetLastError(ERROR_INVALID_PARAMETER);  // a new size needs new pixels
        return FALSE;
    }

    // Position and size are applied by separate calls, so each changes only when the caller gave a
    // new one.
    if (pptDst) SetWindowPos(hWnd, nullptr, pptDst->x, pptDst->y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    if (width != windowW || height != windowH) {
        SetWindowPos(hWnd, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    // A call without a source only moves the window; its surface, frame count and new-screen flag
    // stay untouched.
    if (!hdcSrc) return TRUE;

    uint64_t frame = 0;
    bool newScreen = false;
    {
        std::lock_guard<std::mutex> guard(m.lock);
        // The lock was released in between, so the window may be gone and the earlier pointer
        // cannot be reused.
        Window* w = FindLocked(hWnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        // Pixels and dimensions change under one lock, so CaptureWindow never sees a surface with
        // another frame's size.
        w->surface = std::move(pixels);
        w->surfaceWidth = width;
        w->surfaceHeight = height;
        frame = ++w->frames;
        // Reading and clearing the flag under the same lock lets only one frame count as the first
        // of a screen.
        newScreen = w->newScreen;
        w->newScreen = false;
        display::Present(*w);
    }
    // Both helpers call CaptureWindow, which takes the manager's lock itself, so they must run
    // after the guard above has ended.
    MaybeDump(hWnd, frame);
    if (newScreen) MaybeRecordScreen(hWnd);
    return TRUE;
}

namespace platform::user32::driver {

// Copies the surface under the lock, so callers can encode it later while the window goes on
// presenting. It fails for a window that has not presented a frame yet.
bool CaptureWindow(HWND hwnd, Capture& out) {
    Manager& m = TheManager();
    std::lock_guard<std::mutex> guard(m.lock);
    Window* w = FindLocked(hwnd);
    if (!w || w->frames == 0) return false;
    out.width = w->surfaceWidth;
    out.height = w->surfaceHeight;
    out.bgra = w->surface;
    out.frames = w->frames;
    return true;
}

bool WriteCapturePng(const Capture& capture, const std::string& path) {
    size_t n = size_t(capture.width) * size_t(capture.height);
    // The loop reads four bytes for each pixel, so a buffer shorter than the dimensions claim is
    // refused.
    if (capture.bgra.size() < n * 4) return false;
    std::vector<uint8_t> rgb(n * 3);
    for (size_t i = 0; i < n; ++i) {
        // Swaps blue and red for PNG's order and drops alpha. The colours stay premultiplied, so
        // translucent areas look as if drawn over black.
        rgb[i * 3 + 0] = capture.bgra[i * 4 + 2];
        rgb[i * 3 + 1] = capture.bgra[i * 4 + 1];
        rgb[i * 3 + 2] = capture.bgra[i * 4 + 0];
    }
    return WritePngFile(path, capture.width, capture.height, 3, rgb.data());
}

// Writes three views of one frame: the premultiplied colours, the alpha alone, and the
// straight-alpha picture. The first write that fails stops the rest, so some files may exist when
// this returns false.
bool WriteCaptureDump(const Capture& capture, const std::string& base) {
    size_t n = size_t(capture.width) * size_t(capture.height);
    if (capture.bgra.size() < n * 4) return false;
    std::vector<uint8_t> alpha(n), rgba(n * 4);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = &capture.bgra[i * 4];
        alpha[i] = p[3];
        for (int c = 0; c < 3; ++c) {
            // Undoes the premultiplication with rounding, and 2 - c turns BGR into RGB. Colour 50
            // at alpha 100 gives (12750 + 50) / 100 = 128. Alpha 0 yields 0 instead of a division
            // by zero.
            unsigned v = p[3] ? (unsigned(p[2 - c]) * 255 + p[3] / 2) / p[3] : 0;
            // A colour above its alpha is not valid premultiplied data and would overflow: 200 at
            // alpha 100 gives 510, which is held at 255.
            rgba[i * 4 + size_t(c)] = uint8_t(std::min(255u, v));
        }
        rgba[i * 4 + 3] = p[3];
    }
    return WriteCapturePng(capture, base + ".rgb.png") &&
           WritePngFile(base + ".alpha.png", capture.width, capture.height, 1, alpha.data()) &&
           WritePngFile(base + ".rgba.png", capture.width, capture.height, 4, rgba.data());
}

}  // namespace platform::user32::driver
