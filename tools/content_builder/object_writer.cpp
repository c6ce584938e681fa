/*
 * Turns file content into a stored object of one or more blocks, and recomputes the key of a
 * stored object from its bytes. Each block is a mode byte and an encoded body; encryption, when
 * asked for, is applied to both. An unframed object is keyed by all its bytes, a framed one by its
 * header alone, which pins the blocks through their digests. EncodedKeyOf has to keep to the
 * layout and key rule of EncodeObject, so the two must change together.
 */
#include "tools/content_builder/object_writer.h"

#include <lz4.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace thalgrim::content_builder {

namespace {

constexpr uint32_t kLz4BlockShift = 16;

Bytes Deflate(const uint8_t* data, size_t size) {
    // On input capacity is the room in the buffer; compress2 replaces it with the number of bytes
    // written, which the resize below depends on.
    uLongf capacity = compressBound(static_cast<uLong>(size));
    Bytes out(capacity);
    if (compress2(out.data(), &capacity, data, static_cast<uLong>(size), 6) != Z_OK)
        throw std::runtime_error("zlib compression failed");
    out.resize(capacity);
    return out;
}

// Version 1, the total size, the block shift, then each 64 KiB of data as an LZ4 block of its own.
Bytes Lz4Stream(const uint8_t* data, size_t size) {
    Bytes out{1};
    AppendBigEndian(out, size, 8);
    out.push_back(kLz4BlockShift);
    const size_t block = size_t{1} << kLz4BlockShift;
    Bytes scratch(static_cast<size_t>(LZ4_compressBound(static_cast<int>(block))));
    // 150000 bytes give chunks of 65536, 65536 and 18928. No compressed length is written between
    // them, and empty data leaves just the ten header bytes.
    for (size_t at = 0; at < size; at += block) {
        const int chunk = static_cast<int>(std::min(block, size - at));
        const int written = LZ4_compress_default(reinterpret_cast<const char*>(data + at),
                                                 reinterpret_cast<char*>(scratch.data()), chunk,
                                                 static_cast<int>(scratch.size()));
        if (written <= 0) throw std::runtime_error("LZ4 compression failed");
        out.insert(out.end(), scratch.begin(), scratch.begin() + written);
    }
    return out;
}

const char* EspecOf(char mode) {
    switch (mode) {
    case 'N': return "n";
    case 'Z': return "z";
    case '4': return "4";
    }
    throw std::invalid_argument("unknown block mode");
}

}  // namespace

Bytes EncodeBlock(char mode, const uint8_t* data, size_t size) {
    Bytes out{static_cast<uint8_t>(mode)};
    Bytes body;
    switch (mode) {
    case 'N': body.assign(data, data + size); break;
    case 'Z': body = Deflate(data, size); break;
    case '4': body = Lz4Stream(data, size); break;
    default: throw std::invalid_argument("unknown block mode");
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

EncodedObject EncodeObject(const Bytes& content, const Encoding& encoding) {
    EncodedObject object;
    object.decodedSize = content.size();
    const std::string blockSpec = EspecOf(encoding.mode);
    object.bytes = {'V', 'R', 'B', 'K'};
    if (!encoding.framed) {
        // A header size of zero marks the unframed form, and EncodedKeyOf chooses the key rule by
        // it.
        AppendBigEndian(object.bytes, 0, 4);
        Bytes block = EncodeBlock(encoding.mode, content.data(), content.size());
        if (encoding.key) block = EncryptBlock(block, *encoding.key, 0);
        object.bytes.insert(object.bytes.end(), block.begin(), block.end());
        object.ekey = Md5(object.bytes);
        object.espec = encoding.key ? "e:{" + Hex(encoding.key->keyId) + "," + Hex(encoding.key->iv) + "," + blockSpec + "}"
                                    : blockSpec;
        return object;
    }
    const size_t step = std::max<size_t>(encoding.blockSize, 1);
    std::vector<Bytes> blocks;
    std::vector<size_t> decoded;
    // 40000 bytes in steps of 16384 give blocks of 16384, 16384 and 7232. Empty content still gets
    // one block, as EncodedKeyOf rejects a count of zero.
    for (size_t at = 0; at < content.size() || blocks.empty(); at += step) {
        const size_t size = std::min(step, content.size() - at);
        blocks.push_back(EncodeBlock(encoding.mode, content.data() + at, size));
        if (encoding.key) blocks.back() = EncryptBlock(blocks.back(), *encoding.key, static_cast<uint32_t>(blocks.size() - 1));
        decoded.push_back(size);
        if (content.empty()) break;
    }
    if (blocks.size() > 0xFFFFFF) throw std::invalid_argument("too many blocks");
    // Twelve fixed bytes, then 24 per block: stored size, decoded size and a 16-byte MD5. Three
    // blocks make a header of 84.
    AppendBigEndian(object.bytes, 12 + 24 * blocks.size(), 4);
    object.bytes.push_back(0x0F);
    AppendBigEndian(object.bytes, blocks.size(), 3);
    for (size_t i = 0; i < blocks.size(); ++i) {
        AppendBigEndian(object.bytes, blocks[i].size(), 4);
        AppendBigEndian(object.bytes, decoded[i], 4);
        const Digest digest = Md5(blocks[i]);
        object.bytes.insert(object.bytes.end(), digest.begin(), digest.end());
    }
    // Has to come before the blocks are appended, because the key covers the header only.
    object.ekey = Md5(object.bytes);
    for (const Bytes& block : blocks) object.bytes.insert(object.bytes.end(), block.begin(), block.end());
    const std::string inner = encoding.key ? "e:{" + Hex(encoding.key->keyId) + "," + Hex(encoding.key->iv) + "," + blockSpec + "}"
                                           : blockSpec;
    object.espec = "b:{" + std::to_string(step) + "*=" + inner + "}";
    return object;
}

bool EncodedKeyOf(const Bytes& stored, Digest* out) {
    if (stored.size() < 8 || std::memcmp(stored.data(), "VRBK", 4) != 0) return false;
    const uint32_t header = uint32_t{stored[4]} << 24 | uint32_t{stored[5]} << 16 | uint32_t{stored[6]} << 8 | stored[7];
    if (header == 0) {
        *out = Md5(stored);
        return stored.size() > 8;
    }
    // A header of at least twelve bytes that fits the input also makes the reads of the marker and
    // count valid.
    if (header < 12 || header > stored.size() || stored[8] != 0x0F) return false;
    const uint32_t count = uint32_t{stored[9]} << 16 | uint32_t{stored[10]} << 8 | stored[11];
    if (count == 0 || header != 12 + 24ull * count) return false;
    // The blocks must fill the rest exactly, each matching its digest.
    uint64_t at = header;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* entry = stored.data() + 12 + 24 * i;
        const uint32_t size = uint32_t{entry[0]} << 24 | uint32_t{entry[1]} << 16 | uint32_t{entry[2]} << 8 | entry[3];
        // An encoded block holds at least its mode byte, so a size of zero is invalid.
        if (size == 0 || at + size > stored.size()) return false;
        const Digest digest = Md5(stored.data() + at, size);
        if (std::memcmp(digest.data(), entry + 8, 16) != 0) return false;
        at += size;
    }
    // Bytes left after the last block would not be covered by any digest.
    if (at != stored.size()) return false;
    *out = Md5(stored.data(), header);
    return true;
}

}  // namespace thalgrim::content_builder
