// Golden images: a picture the program drew held against the reviewed one committed beside its
// test. Shared by the user interface's tests (ui/testdata) and the end-to-end runs (tests/golden).
#pragma once

#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace thalgrim::testing {

// The PNG as 8-bit blue, green, red pixels (alpha dropped, composited over black); false when it
// cannot be read.
inline bool ReadBgrPng(const std::string& path, int& width, int& height, std::vector<uint8_t>& bgr) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    image.format = PNG_FORMAT_BGR;
    bgr.resize(PNG_IMAGE_SIZE(image));
    width = int(image.width);
    height = int(image.height);
    return png_image_finish_read(&image, nullptr, bgr.data(), 0, nullptr) != 0;
}

// Compares pixels (blue, green, red first in each of `bytesPerPixel` bytes) with the golden PNG.
// The tolerance: a pixel differs when a channel is off by more than 2, and at most one pixel in a
// thousand may differ (font rasterisation may move a grey level between library versions; a
// changed text or layout moves far more). `written` is the same picture as a file, for review;
// with THALGRIM_UPDATE_GOLDENS set in the environment it replaces the golden first, so that a
// deliberate change of the look refreshes them (look at each before committing).
inline ::testing::AssertionResult MatchesGoldenPixels(const uint8_t* pixels, int bytesPerPixel, int width, int height,
                                                      const std::string& golden, const std::string& written) {
    if (std::getenv("THALGRIM_UPDATE_GOLDENS")) {
        std::error_code error;
        std::filesystem::copy_file(written, golden, std::filesystem::copy_options::overwrite_existing, error);
        if (error) return ::testing::AssertionFailure() << "cannot write " << golden << ": " << error.message();
    }
    int w = 0, h = 0;
    std::vector<uint8_t> expected;
    if (!ReadBgrPng(golden, w, h, expected))
        return ::testing::AssertionFailure() << "no golden " << golden << "; the image is " << written;
    if (w != width || h != height)
        return ::testing::AssertionFailure() << golden << " is " << w << "x" << h << ", the image " << width << "x" << height;
    size_t off = 0;
    const size_t count = size_t(width) * size_t(height);
    for (size_t i = 0; i < count; ++i) {
        for (int c = 0; c < 3; ++c) {
            if (std::abs(int(expected[i * 3 + c]) - int(pixels[i * size_t(bytesPerPixel) + c])) > 2) {
                ++off;
                break;
            }
        }
    }
    if (off > count / 1000)
        return ::testing::AssertionFailure() << off << " pixels differ: compare " << written << " with " << golden;
    return ::testing::AssertionSuccess();
}

// The PNG file `image` held against the golden PNG.
inline ::testing::AssertionResult MatchesGoldenFile(const std::string& image, const std::string& golden) {
    int width = 0, height = 0;
    std::vector<uint8_t> bgr;
    if (!ReadBgrPng(image, width, height, bgr)) return ::testing::AssertionFailure() << "cannot read " << image;
    return MatchesGoldenPixels(bgr.data(), 3, width, height, golden, image);
}

}  // namespace thalgrim::testing
