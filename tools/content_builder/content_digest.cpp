#include "tools/content_builder/content_digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace thalgrim::content_builder {

Digest Md5(const void* data, size_t size) {
    Digest digest{};
    unsigned int length = 0;
    if (!EVP_Digest(data, size, digest.data(), &length, EVP_md5(), nullptr) || length != digest.size())
        throw std::runtime_error("MD5 is not available");
    return digest;
}

std::string Hex(const uint8_t* data, size_t size) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * size);
    for (size_t i = 0; i < size; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 15];
    }
    return out;
}

std::string KeyPath(const Digest& key) {
    const std::string hex = Hex(key);
    return hex.substr(0, 2) + "/" + hex.substr(2, 2) + "/" + hex;
}

void AppendBigEndian(Bytes& out, uint64_t value, uint32_t width) {
    for (uint32_t i = width; i > 0; --i) out.push_back(static_cast<uint8_t>(i > 8 ? 0 : value >> (8 * (i - 1))));
}

void AppendLittleEndian(Bytes& out, uint64_t value, uint32_t width) {
    for (uint32_t i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(i >= 8 ? 0 : value >> (8 * i)));
}

}  // namespace thalgrim::content_builder
