// A small PNG encoder for window captures and frame dumps: 8-bit grey, RGB or RGBA, zlib stream
// of stored blocks (no compression library needed; the files are exact and readable by any PNG
// reader).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::user32 {

// `channels` 1 (grey), 3 (RGB) or 4 (RGBA); rows top-down, tightly packed. The encoded file.
std::vector<uint8_t> EncodePng(int width, int height, int channels, const uint8_t* pixels);
// Writes the file through a temporary name and a rename, so no half-written PNG remains.
bool WritePngFile(const std::string& path, int width, int height, int channels, const uint8_t* pixels);

}  // namespace platform::user32
