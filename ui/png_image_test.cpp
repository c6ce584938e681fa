/*
 * Runs the PNG loader, its cache and the drawing calls on real bitmaps and checks the resulting
 * bytes. Images go in by resource name through LoadPngCached, or as raw bytes through
 * CReadFromBuffer and LoadPngBitmap, and come out as DIB sections whose pixels the tests read
 * directly. The drawing tests then blit into a 32-bit Canvas and look at single pixels. The cache
 * and its decode counter are shared across the process, so the tests compare counts taken before
 * and after instead of fixed numbers.
 */
#include "ui/png_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ui/bitmap.h"
#include "ui/ui_test_support.h"

namespace {

using ui::testing::Canvas;

// Colour bytes run blue, green, red and are multiplied by alpha: a blue of 200 at alpha 128 is
// stored as 200 * 128 / 255 = 100. The grey and plain RGB images come out at 24 bits, without an
// alpha byte.
TEST(PngImage, DecodesToPremultipliedBgraOrBgr) {
    struct Case {
        const char* name;
        int width, height, bpp;
        std::vector<BYTE> firstRow;  // the top row's bytes, padding excluded
    } cases[] = {
        {"rgba.png", 3, 1, 32, {100, 50, 25, 128, 0, 0, 0, 0, 200, 100, 50, 255}},
        {"grey8.png", 2, 2, 24, {0, 0, 0, 255, 255, 255}},
        {"palette_trns.png", 2, 1, 32, {0, 0, 255, 255, 128, 0, 0, 128}},
        {"opaque_rgb.png", 4, 2, 24, {0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 255}},
        {"rgba16.png", 1, 1, 32, {0x9a, 0x56, 0x12, 0xff}},
        {"interlaced.png", 3, 3, 32, {200, 0, 0, 255, 200, 0, 50, 255, 200, 0, 100, 255}},
    };
    for (const Case& c : cases) {
        HBITMAP image = ui::LoadPngCached(c.name);
        ASSERT_NE(image, nullptr) << c.name;
        DIBSECTION ds{};
        // GetObjectW fills a whole DIBSECTION for a DIB section but just a BITMAP for other
        // bitmaps, so the returned size shows that dsBmih below holds real values.
        ASSERT_EQ(GetObjectW(image, sizeof ds, &ds), int(sizeof ds));
        EXPECT_EQ(ds.dsBm.bmWidth, c.width) << c.name;
        EXPECT_EQ(ds.dsBm.bmHeight, c.height) << c.name;
        EXPECT_EQ(ds.dsBm.bmBitsPixel, c.bpp) << c.name;
        // A negative height puts the top row first in memory, which the comparison of firstRow
        // with the start of the bits relies on.
        EXPECT_EQ(ds.dsBmih.biHeight, -c.height) << c.name << ": top-down";
        EXPECT_EQ(ds.dsBm.bmWidthBytes % 4, 0) << c.name;
        const BYTE* bits = static_cast<const BYTE*>(ds.dsBm.bmBits);
        EXPECT_EQ(std::vector<BYTE>(bits, bits + c.firstRow.size()), c.firstRow) << c.name;
    }
    // The interlaced image's last row: (R 50x, G 100, B 200).
    DIBSECTION interlaced{};
    GetObjectW(ui::LoadPngCached("interlaced.png"), sizeof interlaced, &interlaced);
    const BYTE* last = static_cast<const BYTE*>(interlaced.dsBm.bmBits) + 2 * interlaced.dsBm.bmWidthBytes;
    EXPECT_EQ(std::vector<BYTE>(last, last + 12), (std::vector<BYTE>{200, 100, 0, 255, 200, 100, 50, 255, 200, 100, 100, 255}));
    // The grey image's second row (128, 64) follows at the padded stride.
    DIBSECTION grey{};
    GetObjectW(ui::LoadPngCached("grey8.png"), sizeof grey, &grey);
    // Two 3-byte pixels take 6 bytes and are padded to 8, so the second row's pixels sit at
    // offsets 8 and 8 + 3 = 11.
    EXPECT_EQ(grey.dsBm.bmWidthBytes, 8);
    EXPECT_EQ(static_cast<const BYTE*>(grey.dsBm.bmBits)[8], 128);
    EXPECT_EQ(static_cast<const BYTE*>(grey.dsBm.bmBits)[11], 64);
}

TEST(PngImage, FailuresGiveNullAreDecodedOnceAndLeaveNothingAllocated) {
    for (const char* name : {"not_png.png", "truncated.png"}) {
        // Taken before the first load, so that a bitmap left over from the failed decode would
        // show in the count at the end of the loop body.
        const size_t objects = platform::gdi::ObjectCountForTesting();
        const size_t decodes = ui::PngDecodeCountForTesting();
        EXPECT_EQ(ui::LoadPngCached(name), nullptr) << name;
        // Decoded now, or by an earlier run of this test in this process: the cache is the process's.
        const size_t decoded = ui::PngDecodeCountForTesting();
        EXPECT_LE(decoded, decodes + 1) << name;
        EXPECT_EQ(ui::LoadPngCached(name), nullptr) << name;
        EXPECT_EQ(ui::PngDecodeCountForTesting(), decoded) << name << ": the null result is cached";
        EXPECT_EQ(platform::gdi::ObjectCountForTesting(), objects) << name << ": no DIB section left behind";
    }
    const size_t decodes = ui::PngDecodeCountForTesting();
    EXPECT_EQ(ui::LoadPngCached("absent.png"), nullptr);
    EXPECT_EQ(ui::LoadPngCached("ABSENT.PNG"), nullptr);
    EXPECT_EQ(ui::PngDecodeCountForTesting(), decodes) << "a missing resource is not decoded";
}

TEST(PngImage, ReaderOverABufferAndEveryTruncation) {
    DWORD size = 0;
    const void* data = ui::LoadResourceData(nullptr, u"rgba.png", "png", &size);
    ASSERT_NE(data, nullptr);
    const size_t objects = platform::gdi::ObjectCountForTesting();
    // Every prefix shorter than the file fails cleanly; the whole file decodes.
    for (DWORD cut = 0; cut < size; ++cut) {
        CReadFromBuffer reader(data, int(cut));
        EXPECT_EQ(LoadPngBitmap(reader), nullptr) << cut;
    }
    EXPECT_EQ(platform::gdi::ObjectCountForTesting(), objects);
    CReadFromBuffer reader(data, int(size));
    HBITMAP whole = LoadPngBitmap(reader);
    EXPECT_NE(whole, nullptr);
    // This bitmap belongs to the caller, unlike the cached handles, which the tests leave alone.
    DeleteObject(whole);
    char buffer[4];
    CReadFromBuffer closed(data, int(size));
    closed.Close();
    // A closed reader answers -1 although its buffer still holds unread bytes.
    EXPECT_EQ(closed.Read(buffer, 4), -1);
}

TEST(PngImage, BlitDrawsOpaqueImagesAndRefusesSourcesBeyondTheImage) {
    HBITMAP opaque = ui::LoadPngCached("opaque_rgb.png");  // 4 x 2, 24 bits: red row, blue row
    Canvas canvas(10, 10);
    // Covers x 1 to 4 and y 1 to 2: (1, 1) is the first red pixel, (4, 2) the last blue one, and
    // (5, 1) lies just outside.
    ui::DrawImage(canvas.dc, opaque, 1, 1, 4, 2);
    EXPECT_EQ(std::vector<BYTE>(canvas.At(1, 1), canvas.At(1, 1) + 4), (std::vector<BYTE>{0, 0, 255, 255}));
    EXPECT_EQ(std::vector<BYTE>(canvas.At(4, 2), canvas.At(4, 2) + 4), (std::vector<BYTE>{255, 0, 0, 255}));
    EXPECT_EQ(canvas.At(5, 1)[3], 0);
    // A widget larger than its image draws nothing of it (the layer's rule, as for the small
    // button images on the Cancel button).
    Canvas other(10, 10);
    ui::DrawImage(other.dc, opaque, 0, 0, 8, 8);
    for (int i = 0; i < 400; ++i) ASSERT_EQ(other.bits[i], 0);
    // Per-pixel alpha with a constant alpha.
    Canvas blended(4, 1);
    // The source is already premultiplied and the canvas starts at 0, so a constant alpha of 255
    // passes the bytes through unchanged.
    ui::BlitImage(blended.dc, ui::LoadPngCached("rgba.png"), 0, 0, 3, 1, 0, 0, 3, 1, 255);
    EXPECT_EQ(std::vector<BYTE>(blended.At(0, 0), blended.At(0, 0) + 4), (std::vector<BYTE>{100, 50, 25, 128}));
}

TEST(Bitmap, ClearZeroesTheWholeBitmap) {
    HDC dc = CreateCompatibleDC(nullptr);
    Bitmap bitmap(dc, 100, 50);
    ASSERT_NE(bitmap.Handle(), nullptr);
    EXPECT_EQ(bitmap.Width(), 100);
    EXPECT_EQ(bitmap.Height(), 50);
    // 100 x 50 pixels of 4 bytes make 20000; the non-zero fill makes sure that the zeros come from
    // Clear.
    std::memset(bitmap.Bits(), 0xAB, 20000);
    bitmap.Clear();
    for (int i = 0; i < 20000; ++i) ASSERT_EQ(bitmap.Bits()[i], 0) << i;
    // Draw: 32 bits, so per-pixel alpha; fully transparent pixels leave the target alone.
    Canvas target(100, 50);
    std::memset(target.bits, 7, 20000);
    // With source alpha 0 the blend gives 0 + 7 * (255 - 0) / 255 = 7.
    bitmap.Draw(target.dc, 0, 0, 255);
    EXPECT_EQ(target.bits[0], 7);
    DeleteDC(dc);
}

}  // namespace
