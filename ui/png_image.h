// PNG resources decoded into DIB sections (premultiplied BGRA or BGR), the process-wide image
// cache, and the two image blits the widgets draw with.
#pragma once

#include <stdexcept>
#include <string>

#include <windows.h>

// Abstract byte source of the PNG decoder. The data pointer is null when closed.
class CRead {
public:
    virtual ~CRead() = default;
    // Up to `count` bytes into `buffer`: the number read, or -1 at the end or when closed.
    virtual int Read(void* buffer, int count) = 0;
    virtual void Close() = 0;

protected:
    const BYTE* data_ = nullptr;
};

// Reads from memory it does not own (a locked resource).
class CReadFromBuffer : public CRead {
public:
    CReadFromBuffer(const void* data, int size);
    ~CReadFromBuffer() override;
    int Read(void* buffer, int count) override;
    void Close() override;

private:
    int size_ = 0;
    int position_ = 0;
};

// A decode failure with libpng's message. The decoder reports failures as a null image; this
// type names them where a caller wants an exception of its own.
class CPngLoadError : public std::runtime_error {
public:
    explicit CPngLoadError(const std::string& message) : std::runtime_error(message) {}
};

// Decodes a PNG: a new top-down DIB section of 32 bits (premultiplied blue, green, red, alpha) for
// images with alpha, 24 bits (blue, green, red) for opaque ones, rows padded to 4 bytes. Null for
// input that is not a PNG, is damaged or truncated, or has an unsupported format; nothing is left
// allocated then. The caller owns the handle.
HBITMAP LoadPngBitmap(CRead& reader);

// Premultiplies 32-bit pixels in place: each colour byte becomes byte x alpha / 255 (truncated).
void PremultiplyAlpha(BYTE* bits, int width, int height, int stride);

namespace ui {

// The image of the PNG resource `name` (type "PNG"), decoded on first use and cached for the life
// of the process, also when the decode failed (then null, and it is not decoded again). Null and
// nothing cached when the resource does not exist. Safe from any thread; the cache owns the image.
HBITMAP LoadPngCached(const std::string& name);

// Tests only: how many PNG decodes the cache has run.
size_t PngDecodeCountForTesting();

// AlphaBlends the source rectangle of `image` into the destination rectangle (each float
// truncated) with the constant alpha; per-pixel alpha for 32-bit images, none for 24-bit ones.
// Draws nothing for a null image or a source rectangle outside the image.
void BlitImage(HDC target, HBITMAP image, float dx, float dy, float dw, float dh, float sx, float sy, float sw,
               float sh, BYTE alpha);

// The image's top-left w x h pixels at (x, y), unscaled, constant alpha 255.
void DrawImage(HDC target, HBITMAP image, float x, float y, float w, float h);

}  // namespace ui
