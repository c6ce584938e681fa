// Reading a small text file of the setup's surroundings (a locale file, a media settings file, a
// game's configuration file) whole, in one read.
#pragma once

#include <cstdint>
#include <string>

namespace Bootstrapper {

// Files larger than this are not read: no settings or locale file comes near it, and a larger
// one is not worth the memory.
constexpr uint64_t kMaxWholeFileSize = 16u * 1024u * 1024u;

// Opens the existing file at path (UTF-8, either separator) for reading and reads exactly as
// many bytes as its description gives into out. False (out empty) when it cannot be opened, its
// size cannot be read, the size is above maxSize, or fewer bytes could be read. A file of size 0
// reads as true and empty. Never throws.
bool ReadWholeFile(const std::string& path, std::string& out, uint64_t maxSize = kMaxWholeFileSize);

}  // namespace Bootstrapper
