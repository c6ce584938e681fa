/*
 * Turns PNG bytes into Windows bitmaps, keeps them by resource name and draws them. LoadPngCached
 * looks a name up and, on a miss, wraps the resource's memory in a reader for LoadPngBitmap. That
 * checks the signature, lets Decode drive libpng, frees the working memory and premultiplies
 * images with alpha, which is the form BlitImage needs for AlphaBlend. The image map and the
 * decode counter are shared between threads and guarded by one lock.
 */
#include "ui/png_image.h"

#include <png.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <map>

#include "ui/resource_data.h"
#include "ui/utf16.h"

// A negative size counts as empty, so the first Read returns -1.
CReadFromBuffer::CReadFromBuffer(const void* data, int size) : size_(size < 0 ? 0 : size) {
    data_ = static_cast<const BYTE*>(data);
}

CReadFromBuffer::~CReadFromBuffer() { data_ = nullptr; }

// Gives what is left when less than count remains: with 10 bytes and position 8, a request for 8
// returns 2 and the next returns -1. Comparing with the remainder avoids adding position and
// count, which could overflow.
int CReadFromBuffer::Read(void* buffer, int count) {
    if (!data_ || position_ >= size_ || count < 0) return -1;
    const int n = count < size_ - position_ ? count : size_ - position_;
    std::memcpy(buffer, data_ + position_, size_t(n));
    position_ += n;
    return n;
}

void CReadFromBuffer::Close() { data_ = nullptr; }

// A byte of 200 with alpha 128 becomes 200 x 128 / 255 = 100. The alpha byte stays as it is, so a
// second pass over the same pixels would darken them again.
void PremultiplyAlpha(BYTE* bits, int width, int height, int stride) {
    for (int y = 0; y < height; ++y) {
        BYTE* p = bits + size_t(y) * size_t(stride);
        for (int x = 0; x < width; ++x, p += 4) {
            const unsigned alpha = p[3];
            p[0] = BYTE(p[0] * alpha / 255);
            p[1] = BYTE(p[1] * alpha / 255);
            p[2] = BYTE(p[2] * alpha / 255);
        }
    }
}

namespace {

// libpng reports errors by longjmp back into Decode (its documented mechanism): the handler
// must not return, and no C++ object with a destructor lives between the setjmp and any call
// that may jump.
[[noreturn]] void PngErrorHandler(png_structp png, png_const_charp message) {
    (void)message;  // decode failures are neither shown nor logged: the image is null
    // Lands at the setjmp in Decode, which then returns false.
    png_longjmp(png, 1);
}

void PngWarningHandler(png_structp, png_const_charp) {}

void PngReadCallback(png_structp png, png_bytep data, png_size_t length) {
    CRead* reader = static_cast<CRead*>(png_get_io_ptr(png));
    // The callback cannot return a failure, so a short read has to become a libpng error. The
    // length is checked first because Read takes an int.
    if (!reader || length > 0x7FFFFFFF || reader->Read(data, int(length)) != int(length)) {
        png_error(png, "Read Error");
    }
}

// Everything the decode makes, so that the caller frees it whatever way Decode ends.
struct DecodeState {
    // This lives in the caller's frame because locals changed after setjmp are not reliable after
    // a jump. It starts zeroed, so a null member means it was not made.
    png_structp png;
    png_infop info;
    HBITMAP bitmap;
    BYTE* bits;
    png_bytep* rows;
    int width;
    int height;
    int channels;
    int stride;
};

bool Decode(DecodeState* state, CRead* reader) {
    // Must come before the first libpng call that can fail, as the error handler jumps here.
    if (setjmp(png_jmpbuf(state->png))) return false;
    png_structp png = state->png;
    png_infop info = state->info;
    png_set_read_fn(png, reader, PngReadCallback);
    // LoadPngBitmap has already consumed the 8 signature bytes, so libpng must not expect them
    // again.
    png_set_sig_bytes(png, 8);
    png_read_info(png, info);
    png_uint_32 width = 0, height = 0;
    int depth = 0, colour = 0;
    png_get_IHDR(png, info, &width, &height, &depth, &colour, nullptr, nullptr, nullptr);
    if (depth == 16) png_set_strip_16(png);
    // Palette entries become RGB, small grey samples grow to 8 bits and transparency data becomes
    // an alpha channel. With the grey conversion below, 3 or 4 channels remain.
    if (colour == PNG_COLOR_TYPE_PALETTE || (colour == PNG_COLOR_TYPE_GRAY && depth < 8) ||
        png_get_valid(png, info, PNG_INFO_tRNS)) {
        png_set_expand(png);
    }
    if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    png_set_bgr(png);
    double fileGamma = 0;
    if (png_get_gAMA(png, info, &fileGamma)) png_set_gamma(png, 2.2, fileGamma);
    png_set_interlace_handling(png);  // Adam7 images are read whole by png_read_image
    // After this the queries describe the converted rows instead of the file's, and the size
    // checks rely on that.
    png_read_update_info(png, info);
    png_get_IHDR(png, info, &width, &height, &depth, &colour, nullptr, nullptr, nullptr);
    const int channels = png_get_channels(png, info);
    const png_size_t rowBytes = png_get_rowbytes(png, info);
    // The width limit keeps a row of 4-byte pixels, and its padded stride, within an int.
    if (depth != 8 || rowBytes != png_size_t(channels) * width ||
        (colour != PNG_COLOR_TYPE_RGB && colour != PNG_COLOR_TYPE_RGB_ALPHA) || width > 0x7FFF0000u / 4 ||
        height > 0x7FFFFFFFu) {
        png_error(png, "unsupported PNG format.");
    }
    state->width = int(width);
    state->height = int(height);
    state->channels = channels;
    // Rounds up to a multiple of 4, as DIB rows require: 5 pixels of 3 bytes take 15, so the
    // stride is 16.
    state->stride = int((rowBytes + 3) & ~png_size_t(3));
    BITMAPINFO bmi;
    std::memset(&bmi, 0, sizeof bmi);
    bmi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bmi.bmiHeader.biWidth = LONG(width);
    // A negative height makes the DIB top-down, matching the order in which libpng delivers rows.
    bmi.bmiHeader.biHeight = -LONG(height);
    bmi.bmiHeader.biPlanes = 1;
    bmi.bmiHeader.biBitCount = WORD(channels * 8);
    bmi.bmiHeader.biCompression = BI_RGB;
    bmi.bmiHeader.biSizeImage = DWORD(uint64_t(state->stride) * height);
    void* bits = nullptr;
    // Stored in the state at once, so the caller can delete it if a later step jumps out.
    state->bitmap = CreateDIBSection(nullptr, &bmi, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!state->bitmap) png_error(png, "DIB creation failed.");
    state->bits = static_cast<BYTE*>(bits);
    state->rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * height));
    if (!state->rows) png_error(png, "PNG loading failed : out of memory");
    // The row pointers lead straight into the DIB, so libpng writes the pixels in place.
    for (png_uint_32 i = 0; i < height; ++i) state->rows[i] = state->bits + size_t(i) * size_t(state->stride);
    png_read_image(png, state->rows);
    png_read_end(png, nullptr);
    return true;
}

}  // namespace

HBITMAP LoadPngBitmap(CRead& reader) {
    BYTE signature[8];
    if (reader.Read(signature, 8) != 8 || png_sig_cmp(signature, 0, 8) != 0) return nullptr;
    DecodeState state;
    std::memset(&state, 0, sizeof state);
    state.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngErrorHandler, PngWarningHandler);
    if (!state.png) return nullptr;
    state.info = png_create_info_struct(state.png);
    if (!state.info) {
        png_destroy_read_struct(&state.png, nullptr, nullptr);
        return nullptr;
    }
    const bool decoded = Decode(&state, &reader);
    // Runs after success and failure alike; rows may still be null, which free accepts.
    png_destroy_read_struct(&state.png, &state.info, nullptr);
    std::free(state.rows);
    if (!decoded) {
        // The sound form: a failed decode leaves nothing allocated, the DIB section included.
        if (state.bitmap) DeleteObject(state.bitmap);
        return nullptr;
    }
    if (state.channels == 4) PremultiplyAlpha(state.bits, state.width, state.height, state.stride);
    return state.bitmap;
}

namespace ui {
namespace {

struct PngCache {
    PngCache() { InitializeCriticalSection(&lock); }
    ~PngCache() { DeleteCriticalSection(&lock); }
    CRITICAL_SECTION lock;
    std::map<std::string, HBITMAP> images;
};

PngCache& TheCache() {
    static PngCache cache;
    return cache;
}

size_t g_decodes = 0;  // guarded by the cache's lock

}  // namespace

// The lock is held through the decode, so two threads asking for the same new name decode it once.
// Using find tells a cached null from a name not yet tried.
HBITMAP LoadPngCached(const std::string& name) {
    PngCache& cache = TheCache();
    EnterCriticalSection(&cache.lock);
    HBITMAP result = nullptr;
    auto found = cache.images.find(name);
    if (found != cache.images.end()) {
        result = found->second;
    } else {
        DWORD size = 0;
        const std::u16string wide = Utf8ToUtf16(name);
        const void* data = LoadResourceData(nullptr, wide.c_str(), "PNG", &size);
        if (data) {
            CReadFromBuffer reader(data, int(size > 0x7FFFFFFF ? 0x7FFFFFFF : size));
            result = LoadPngBitmap(reader);
            // Failed decodes count too; cache hits and missing resources do not.
            ++g_decodes;
            cache.images[name] = result;
        }
    }
    LeaveCriticalSection(&cache.lock);
    return result;
}

size_t PngDecodeCountForTesting() {
    PngCache& cache = TheCache();
    EnterCriticalSection(&cache.lock);
    const size_t count = g_decodes;
    LeaveCriticalSection(&cache.lock);
    return count;
}

void BlitImage(HDC target, HBITMAP image, float dx, float dy, float dw, float dh, float sx, float sy, float sw,
               float sh, BYTE alpha) {
    if (!image) return;
    HDC memory = CreateCompatibleDC(target);
    if (!memory) return;
    HGDIOBJ previous = SelectObject(memory, image);
    // Opaque images are 24-bit: AlphaBlend refuses per-pixel alpha for them, so they blend with
    // the constant alpha only (the sound form; with AC_SRC_ALPHA they would never draw).
    DIBSECTION section{};
    // Only a DIB section fills the whole structure; for another kind of bitmap the returned size
    // is smaller and per-pixel alpha stays off.
    const bool perPixel = GetObjectW(image, sizeof section, &section) == int(sizeof section) &&
                          section.dsBm.bmBitsPixel == 32;
    BLENDFUNCTION blend{AC_SRC_OVER, 0, alpha, BYTE(perPixel ? AC_SRC_ALPHA : 0)};
    AlphaBlend(target, int(dx), int(dy), int(dw), int(dh), memory, int(sx), int(sy), int(sw), int(sh), blend);
    // A bitmap can be selected into only one device context at a time, so the shared image must be
    // released for the next blit.
    SelectObject(memory, previous);
    DeleteDC(memory);
}

void DrawImage(HDC target, HBITMAP image, float x, float y, float w, float h) {
    BlitImage(target, image, x, y, w, h, 0, 0, w, h, 255);
}

}  // namespace ui
