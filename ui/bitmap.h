// A 32-bit DIB section: the window's backing store and the text renderer's scratch surface.
#pragma once

#include <windows.h>

// Fields in order: the handle (null until created), the DIBSECTION that GetObjectW returns for
// it, the pointer to the pixel bits.
class Bitmap {
public:
    // CreateDIBSection for `dc` with a 40-byte BITMAPINFOHEADER: width, height as passed (positive
    // gives bottom-up rows), 1 plane, 32 bits, BI_RGB, image size |height| x width x 4. When the
    // handle was made, the DIBSECTION is filled by GetObjectW. A failed creation leaves the handle
    // null (Width and Height then 0); nothing throws.
    Bitmap(HDC dc, int width, int height);
    virtual ~Bitmap();
    Bitmap(const Bitmap&) = delete;
    Bitmap& operator=(const Bitmap&) = delete;

    // The whole bitmap at (x, y) at its size; per-pixel alpha only for a 32-bit bitmap.
    virtual void Draw(HDC target, int x, int y, BYTE alpha);
    // The source rectangle into the destination rectangle, with per-pixel alpha.
    virtual void DrawPart(HDC target, int dx, int dy, int dw, int dh, int sx, int sy, int sw, int sh, BYTE alpha);
    // DrawPart with the whole bitmap as source.
    virtual void DrawStretched(HDC target, int dx, int dy, int dw, int dh, BYTE alpha);
    // DrawStretched at the bitmap's own size.
    virtual void DrawAt(HDC target, int x, int y, BYTE alpha);

    // Zeroes bit count x height x width / 8 bytes from the bits pointer.
    void Clear();

    HBITMAP Handle() const { return handle_; }
    BYTE* Bits() const { return bits_; }
    int Width() const { return int(section_.dsBmih.biWidth); }
    int Height() const { return int(section_.dsBmih.biHeight); }

private:
    void Blend(HDC target, int dx, int dy, int dw, int dh, int sx, int sy, int sw, int sh, BYTE alpha, bool perPixel);

    HBITMAP handle_ = nullptr;
    DIBSECTION section_{};
    BYTE* bits_ = nullptr;
};
