// What the tests over builds from the content builder share: reading a host file whole and the
// builder's digests as keys.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "qdl_vesp/include/game/vesp/key.h"
#include "tools/content_builder/content_tree.h"

namespace vesp::test {

inline std::string ReadNative(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline Key ToKey(const thalgrim::content_builder::Digest& digest) { return Key(digest.data(), 16); }

}  // namespace vesp::test
