/*
 * Encrypts single content blocks and wraps whole stored files with stream ciphers. EncryptBlock
 * runs an inner block through Salsa20 or ARC4 and puts a header in front of it, while
 * PangoletWrapTree copies a tree and sends the files named by a key through PangoletCrypt. Both
 * Salsa20 paths meet in Salsa20At, which can start at any byte of the keystream. No state is kept
 * between calls, so the same key, nonce and offset applied twice restore the input.
 */
#include "tools/content_builder/cipher_writer.h"

#include <nettle/arcfour.h>
#include <nettle/salsa20.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace thalgrim::content_builder {

namespace fs = std::filesystem;

namespace {

// XORs the Salsa20 keystream that starts at byte `offset` of the stream into data.
void Salsa20At(Bytes& data, const Bytes& key, const uint8_t nonce[8], uint64_t offset) {
    salsa20_ctx context;
    if (key.size() == 32) {
        salsa20_256_set_key(&context, key.data());
    } else {
        uint8_t padded[16] = {};
        // A key shorter than 16 bytes is filled up with zeros at its end, as nettle reads a full
        // 16 bytes here.
        std::copy(key.begin(), key.begin() + std::min<size_t>(key.size(), 16), padded);
        salsa20_128_set_key(&context, padded);
    }
    salsa20_set_nonce(&context, nonce);
    const uint64_t block = offset / 64;
    // Words 8 and 9 of nettle's state hold the 64-bit block counter, low word first. They are set
    // after the nonce because salsa20_set_nonce resets them to zero. Offset 100 gives block 1 and
    // a skip of 36.
    context.input[8] = static_cast<uint32_t>(block);
    context.input[9] = static_cast<uint32_t>(block >> 32);
    // A start inside a keystream block: the bytes before it are encrypted as zeros and dropped.
    const size_t skip = offset % 64;
    Bytes stream(skip, 0);
    stream.insert(stream.end(), data.begin(), data.end());
    if (!stream.empty()) salsa20_crypt(&context, stream.size(), stream.data(), stream.data());
    std::copy(stream.begin() + static_cast<std::ptrdiff_t>(skip), stream.end(), data.begin());
}

}  // namespace

Bytes EncryptBlock(const Bytes& inner, const BlockKey& key, uint32_t blockIndex) {
    if (key.keyId.empty() || key.keyId.size() > 255 || key.key.empty() || key.key.size() > 16 || key.iv.size() > 16)
        throw std::invalid_argument("bad block key");
    Bytes body = inner;
    if (key.cipher == 'S') {
        uint8_t nonce[8] = {};
        std::copy(key.iv.begin(), key.iv.begin() + std::min<size_t>(key.iv.size(), 8), nonce);
        // The block number goes into the first four nonce bytes, lowest byte first: block 0x0102
        // flips nonce[0] by 2 and nonce[1] by 1.
        for (int k = 0; k < 4; ++k) nonce[k] ^= static_cast<uint8_t>(blockIndex >> (8 * k));
        Salsa20At(body, key.key, nonce, 0);
    } else if (key.cipher == 'A') {
        Bytes message;
        // The ARC4 key is the MD5 of 28 bytes: the block number in 8, the IV cut or zero-filled to
        // 4, the key zero-filled to 16.
        AppendBigEndian(message, blockIndex, 8);
        for (size_t i = 0; i < 4; ++i) message.push_back(i < key.iv.size() ? key.iv[i] : 0);
        for (size_t i = 0; i < 16; ++i) message.push_back(i < key.key.size() ? key.key[i] : 0);
        const Digest schedule = Md5(message);
        arcfour_ctx context;
        arcfour_set_key(&context, schedule.size(), schedule.data());
        // The first 768 keystream bytes are thrown away, so the body starts at keystream byte 768;
        // a reader has to drop the same number.
        uint8_t dropped[768] = {};
        arcfour_crypt(&context, sizeof dropped, dropped, dropped);
        if (!body.empty()) arcfour_crypt(&context, body.size(), body.data(), body.data());
    } else {
        throw std::invalid_argument("unknown cipher");
    }
    Bytes out{'E', static_cast<uint8_t>(key.keyId.size())};
    out.insert(out.end(), key.keyId.begin(), key.keyId.end());
    out.push_back(static_cast<uint8_t>(key.iv.size()));
    out.insert(out.end(), key.iv.begin(), key.iv.end());
    out.push_back(static_cast<uint8_t>(key.cipher));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::string KeyRingLine(const BlockKey& key) { return "key-" + Hex(key.keyId) + " = " + Hex(key.key) + "\n"; }

Bytes PangoletKeyFile(const Bytes& userKey) {
    if (userKey.size() != 16 && userKey.size() != 32) throw std::invalid_argument("a Pangolet key is 16 or 32 bytes");
    Bytes out = userKey;
    const Digest check = Md5(userKey);
    out.insert(out.end(), check.begin(), check.begin() + 4);
    return out;
}

void PangoletCrypt(Bytes& data, const Bytes& userKey, const Digest& urlKey, uint64_t offset) {
    // Checked here because Salsa20At would pad or cut another length without an error.
    if (userKey.size() != 16 && userKey.size() != 32) throw std::invalid_argument("a Pangolet key is 16 or 32 bytes");
    Salsa20At(data, userKey, urlKey.data() + 8, offset);
}

void PangoletWrapTree(const std::string& cdnFolder, const std::string& outFolder, const Bytes& userKey) {
    for (const auto& entry : fs::recursive_directory_iterator(cdnFolder)) {
        if (!entry.is_regular_file()) continue;
        const std::string relative = fs::relative(entry.path(), cdnFolder).generic_string();
        std::ifstream in(entry.path(), std::ios::binary);
        Bytes bytes((std::istreambuf_iterator<char>(in)), {});
        std::string name = entry.path().filename().string();
        // Only the name used for the key loses its six-character suffix; the target path keeps it.
        // A file whose name is not 32 hex digits is copied unchanged.
        if (name.ends_with(".index")) name.resize(name.size() - 6);
        Digest key{};
        const bool named = ParseKeyHex(name, &key);
        if (named) PangoletCrypt(bytes, userKey, key, 0);
        const fs::path target = fs::path(outFolder) / relative;
        fs::create_directories(target.parent_path());
        std::ofstream(target, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                      static_cast<std::streamsize>(bytes.size()));
    }
}

}  // namespace thalgrim::content_builder
