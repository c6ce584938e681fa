// Digests, hex and key paths of the content builder: OpenSSL's MD5, so a build's names never
// depend on the digest code of the library that reads them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace thalgrim::content_builder {

using Bytes = std::vector<uint8_t>;
using Digest = std::array<uint8_t, 16>;

Digest Md5(const void* data, size_t size);
inline Digest Md5(const Bytes& data) { return Md5(data.data(), data.size()); }
inline Digest Md5(const std::string& data) { return Md5(data.data(), data.size()); }

std::string Hex(const uint8_t* data, size_t size);
inline std::string Hex(const Digest& digest) { return Hex(digest.data(), digest.size()); }
inline std::string Hex(const Bytes& data) { return Hex(data.data(), data.size()); }
// 32 hex digits (either case) as a key; false for anything else.
bool ParseKeyHex(const std::string& text, Digest* out);
// "ab/cd/abcd..." of a key's hex.
std::string KeyPath(const Digest& key);

void AppendBigEndian(Bytes& out, uint64_t value, uint32_t width);
void AppendLittleEndian(Bytes& out, uint64_t value, uint32_t width);

}  // namespace thalgrim::content_builder
