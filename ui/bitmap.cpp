/*
 * Wraps a GDI DIB section and draws it through AlphaBlend. The constructor creates the pixels and
 * reads the section's description back, and the later sizes come from that record, not from the
 * arguments. The drawing methods all end in Blend, which does nothing when creation failed.
 */
#include "ui/bitmap.h"

#include <cstdlib>
#include <cstring>

Bitmap::Bitmap(HDC dc, int width, int height) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = 40;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    info.bmiHeader.biSizeImage = DWORD(std::abs(height)) * DWORD(width) * 4;
    void* bits = nullptr;
    handle_ = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (handle_) {
        bits_ = static_cast<BYTE*>(bits);
        GetObjectW(handle_, sizeof section_, &section_);
    }
}

Bitmap::~Bitmap() {
    if (handle_) DeleteObject(handle_);
}

void Bitmap::Clear() {
    if (!bits_) return;
    // The absolute height keeps the product positive for top-down sections: 32 bits x 50 x 100 / 8
    // = 20,000 bytes.
    const size_t bytes = size_t(section_.dsBmih.biBitCount) * size_t(std::abs(Height())) * size_t(Width()) / 8;
    std::memset(bits_, 0, bytes);
}

void Bitmap::Blend(HDC target, int dx, int dy, int dw, int dh, int sx, int sy, int sw, int sh, BYTE alpha,
                   bool perPixel) {
    if (!handle_) return;
    HDC memory = CreateCompatibleDC(target);
    if (!memory) return;
    SetBkMode(memory, TRANSPARENT);
    HGDIOBJ previous = SelectObject(memory, handle_);
    // With AC_SRC_ALPHA the source colours must be premultiplied by their alpha; the constant
    // alpha scales on top of that.
    BLENDFUNCTION blend{AC_SRC_OVER, 0, alpha, BYTE(perPixel ? AC_SRC_ALPHA : 0)};
    AlphaBlend(target, dx, dy, dw, dh, memory, sx, sy, sw, sh, blend);
    // The section must be out of the DC before DeleteDC, or a later DeleteObject on it could fail.
    SelectObject(memory, previous);
    DeleteDC(memory);
}

void Bitmap::Draw(HDC target, int x, int y, BYTE alpha) {
    Blend(target, x, y, Width(), Height(), 0, 0, Width(), Height(), alpha, section_.dsBmih.biBitCount == 32);
}

void Bitmap::DrawPart(HDC target, int dx, int dy, int dw, int dh, int sx, int sy, int sw, int sh, BYTE alpha) {
    Blend(target, dx, dy, dw, dh, sx, sy, sw, sh, alpha, true);
}

void Bitmap::DrawStretched(HDC target, int dx, int dy, int dw, int dh, BYTE alpha) {
    DrawPart(target, dx, dy, dw, dh, 0, 0, Width(), Height(), alpha);
}

void Bitmap::DrawAt(HDC target, int x, int y, BYTE alpha) { DrawStretched(target, x, y, Width(), Height(), alpha); }
