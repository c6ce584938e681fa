/*
 * Computes MD5 digests through OpenSSL and turns keys and integers into the text and byte forms
 * that the builder writes. The functions keep no state; the Append functions add to the end of the
 * caller's buffer.
 */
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

// Takes upper and lower case. On false, out may already hold the digits parsed before the bad one,
// so use it only after true.
bool ParseKeyHex(const std::string& text, Digest* out) {
    if (text.size() != 32) return false;
    auto digit = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < 16; ++i) {
        const int high = digit(text[2 * i]);
        const int low = digit(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        (*out)[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

std::string KeyPath(const Digest& key) {
    const std::string hex = Hex(key);
    return hex.substr(0, 2) + "/" + hex.substr(2, 2) + "/" + hex;
}

void AppendBigEndian(Bytes& out, uint64_t value, uint32_t width) {
    // Value 0x0102 in width 4 gives 00 00 01 02; a width too small drops the high bytes. Positions
    // past the eighth are written as zero, because shifting by 64 or more is undefined.
    for (uint32_t i = width; i > 0; --i) out.push_back(static_cast<uint8_t>(i > 8 ? 0 : value >> (8 * (i - 1))));
}

void AppendLittleEndian(Bytes& out, uint64_t value, uint32_t width) {
    for (uint32_t i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(i >= 8 ? 0 : value >> (8 * i)));
}

}  // namespace thalgrim::content_builder
