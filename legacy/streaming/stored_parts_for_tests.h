// Test fixtures of the stored form of files with block checks: the file's bytes cut into blocks,
// each followed by the 32 hex characters of its MD5, and that stream cut into part files of
// partSize + (partSize / blockSize) x 32 bytes ("<path>.<n>"). Written with OpenSSL's MD5, so
// that a fault of the transport's check is not mirrored by the fixture.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace thalgrim::testing {

inline std::string StoredStream(const std::string& data, int32_t blockSize) {
    std::string stored;
    for (size_t at = 0; at < data.size(); at += static_cast<size_t>(blockSize)) {
        const std::string block = data.substr(at, static_cast<size_t>(blockSize));
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_Digest(block.data(), block.size(), digest, &length, EVP_md5(), nullptr);
        char hex[33];
        for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        stored += block;
        stored.append(hex, 32);
    }
    return stored;
}

// The part files, in order.
inline std::vector<std::string> StoredParts(const std::string& data, int32_t blockSize, int32_t partSize) {
    const std::string stored = StoredStream(data, blockSize);
    const size_t part = static_cast<size_t>(partSize) + static_cast<size_t>(partSize / blockSize) * 32;
    std::vector<std::string> parts;
    for (size_t at = 0; at < stored.size(); at += part) parts.push_back(stored.substr(at, part));
    return parts;
}

// Bytes of a test file: a pattern that differs from block to block.
inline std::string PatternData(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return data;
}

}  // namespace thalgrim::testing
