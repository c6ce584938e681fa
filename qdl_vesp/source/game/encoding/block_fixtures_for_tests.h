// Encoded blocks and frames for the decoder's tests, made independently of the decoder: zlib's
// own deflate, the packaged LZ4 library (linked blocks over two 64 KiB buffers), OpenSSL's RC4
// for ARC4 blocks, and the Salsa20 stream (checked on its own against the published vectors).
#pragma once

#define OPENSSL_SUPPRESS_DEPRECATED
#include <lz4.h>
#include <openssl/evp.h>
#include <openssl/rc4.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qdl_vesp/include/game/vesp/coder_crypt.h"
#include "qdl_vesp/include/game/vesp/decoder.h"

namespace vesp::fixtures {

inline std::string Md5(const std::string& bytes) {
    unsigned char digest[16];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), 16);
}

inline std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline std::string Be32(uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

inline std::string Be64(uint64_t v) { return Be32(uint32_t(v >> 32)) + Be32(uint32_t(v)); }

// Text-like bytes that compress, with some noise.
inline std::string Sample(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    static const char* const words[] = {"thalgrim ", "content ", "block ", "frame ", "decoder ", "\n", "key "};
    std::string out;
    while (out.size() < size) {
        if (random() % 5 == 0) {
            out += char(random());
        } else {
            out += words[random() % 7];
        }
    }
    out.resize(size);
    return out;
}

// One block: its encoded bytes (mode byte first) and what it decodes to.
struct Block {
    std::string encoded;
    std::string decoded;
};

inline Block Plain(const std::string& data) { return {"N" + data, data}; }

inline Block Zlib(const std::string& data, int level = 6) {
    uLongf size = compressBound(data.size());
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()), data.size(),
              level);
    out.resize(size);
    return {"Z" + out, data};
}

// The '4' stream: version 1, total (BE64), shift, then blocks of 2^shift bytes each compressed
// against the one before (double buffer, as the decoder keeps them).
inline std::string Lz4Stream(const std::string& data, uint32_t shift, uint64_t claimedTotal = ~0ull) {
    // A shift the stream format refuses still gets blocks, of the largest size.
    const uint32_t blockSize = 1u << std::min(shift, 16u);
    std::string out = "\x01" + Be64(claimedTotal == ~0ull ? data.size() : claimedTotal) + char(shift);
    LZ4_stream_t* stream = LZ4_createStream();
    static thread_local std::vector<char> buffers;
    buffers.assign(2 * 65536, 0);
    std::vector<char> compressed(LZ4_compressBound(blockSize));
    int index = 0;
    for (size_t at = 0; at < data.size(); at += blockSize) {
        const int n = static_cast<int>(std::min<size_t>(blockSize, data.size() - at));
        char* buffer = buffers.data() + index * 65536;
        std::memcpy(buffer, data.data() + at, n);
        const int size = LZ4_compress_fast_continue(stream, buffer, compressed.data(), n,
                                                    static_cast<int>(compressed.size()), 1);
        out.append(compressed.data(), size);
        index ^= 1;
    }
    LZ4_freeStream(stream);
    return out;
}

inline Block Lz4(const std::string& data, uint32_t shift = 16) { return {"4" + Lz4Stream(data, shift), data}; }

// An 'E' block around an inner block, for its place blockIndex in the frame.
inline Block Encrypted(const Block& inner, const std::string& keyName, const std::string& key,
                       const std::string& iv, char algorithm, uint32_t blockIndex) {
    std::string body = inner.encoded;
    CoderCrypt coder;
    std::memcpy(coder.m_key, key.data(), key.size());
    coder.m_keyLength = static_cast<uint32_t>(key.size());
    std::memcpy(coder.m_iv, iv.data(), iv.size());
    coder.m_ivLength = static_cast<uint32_t>(iv.size());
    coder.m_blockIndex = blockIndex;
    if (algorithm == 'S') {
        coder.DecryptSalsa20(reinterpret_cast<uint8_t*>(body.data()), 0, static_cast<uint32_t>(body.size()));
    } else {
        // OpenSSL's RC4 over MD5(index BE64 || iv4 || key16), 768 bytes dropped.
        std::string iv4 = iv.substr(0, 4);
        iv4.resize(4, '\0');
        std::string key16 = key.substr(0, 16);
        key16.resize(16, '\0');
        const std::string k = Md5(Be64(blockIndex) + iv4 + key16);
        RC4_KEY rc4;
        RC4_set_key(&rc4, 16, reinterpret_cast<const unsigned char*>(k.data()));
        std::string drop(768, '\0');
        RC4(&rc4, drop.size(), reinterpret_cast<unsigned char*>(drop.data()),
            reinterpret_cast<unsigned char*>(drop.data()));
        RC4(&rc4, body.size(), reinterpret_cast<unsigned char*>(body.data()),
            reinterpret_cast<unsigned char*>(body.data()));
    }
    std::string header = "E";
    header += char(keyName.size());
    header += keyName;
    header += char(iv.size());
    header += iv;
    header += algorithm;
    return {header + body, inner.decoded};
}

// A VRBK frame with a block table.
inline std::string Frame(const std::vector<Block>& blocks) {
    std::string header = "VRBK" + Be32(static_cast<uint32_t>(12 + 24 * blocks.size()));
    header += '\x0F';
    header += Be32(static_cast<uint32_t>(blocks.size())).substr(1);
    std::string body;
    for (const Block& block : blocks) {
        header += Be32(static_cast<uint32_t>(block.encoded.size())) + Be32(static_cast<uint32_t>(block.decoded.size())) +
                  Md5(block.encoded);
        body += block.encoded;
    }
    return header + body;
}

inline std::string Decoded(const std::vector<Block>& blocks) {
    std::string out;
    for (const Block& block : blocks) out += block.decoded;
    return out;
}

inline Block Nested(const std::vector<Block>& blocks) { return {"F" + Frame(blocks), Decoded(blocks)}; }

// A frame without a table: one block at offset 8.
inline std::string Unsized(const Block& block) { return std::string("VRBK\0\0\0\0", 8) + block.encoded; }

// The E-key of a framed object: the MD5 of its header.
inline std::string FrameKey(const std::string& frame) {
    const uint32_t h = uint32_t(uint8_t(frame[4])) << 24 | uint32_t(uint8_t(frame[5])) << 16 |
                       uint32_t(uint8_t(frame[6])) << 8 | uint8_t(frame[7]);
    return Md5(h ? frame.substr(0, h) : frame);
}

inline KeyRef Ref(const std::string& digest) { return KeyRef{reinterpret_cast<const uint8_t*>(digest.data()), 16}; }

struct Outcome {
    ResultCode result = E_SUCCESS;     // the first fatal result, else the last non-zero one
    std::string output;
    bool sawNotVerified = false;
};

// Feeds encoded from `from` to its end: pieces of inputPiece bytes (0: the rest at once; a
// random size up to it when random is given) and output room of outputRoom (likewise). A call
// that moves nothing is offered more input; decoding ends at the end of the input or at a fatal
// result.
inline Outcome Feed(Decoder& decoder, const std::string& encoded, uint32_t inputPiece, uint32_t outputRoom,
                    uint32_t flags = 0, std::mt19937* random = nullptr, size_t from = 0) {
    Outcome outcome;
    size_t at = from;
    std::vector<uint8_t> room;
    uint32_t extra = 0;
    for (int idle = 0; idle < 4;) {
        const size_t rest = encoded.size() - at;
        uint32_t piece = inputPiece == 0 ? uint32_t(rest) : (random ? 1 + (*random)() % inputPiece : inputPiece);
        piece = static_cast<uint32_t>(std::min<size_t>(rest, size_t(piece) + extra));
        uint32_t out = outputRoom == 0 ? 1u << 20 : (random ? 1 + (*random)() % outputRoom : outputRoom);
        room.resize(out);
        uint32_t in = piece;
        const uint32_t callFlags = flags | (at + piece == encoded.size() ? uint32_t(DECODE_FINAL) : 0u);
        const ResultCode result =
            decoder.Process(reinterpret_cast<const uint8_t*>(encoded.data()) + at, &in, room.data(), &out, callFlags);
        outcome.output.append(reinterpret_cast<const char*>(room.data()), out);
        at += in;
        if (result == E_NOT_VERIFIED) outcome.sawNotVerified = true;
        if (result != E_SUCCESS) outcome.result = result;
        if (IsFatalResult(result)) break;
        if (in == 0 && out == 0) {
            if (piece == rest) ++idle;
            extra = extra ? 2 * extra : 1;
        } else {
            idle = 0;
            extra = 0;
        }
    }
    return outcome;
}

}  // namespace vesp::fixtures
