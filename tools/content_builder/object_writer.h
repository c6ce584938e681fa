// Encoded objects as the content servers store them: VRBK frames of plain ('N'), zlib ('Z') and
// LZ4 ('4') blocks, with a block table (each block's sizes and digest) or unsized, and the EKey
// that names them (the digest of the frame header, or of all bytes of an unsized frame).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "tools/content_builder/cipher_writer.h"
#include "tools/content_builder/content_digest.h"

namespace thalgrim::content_builder {

struct Encoding {
    char mode = 'N';          // 'N', 'Z' or '4'
    bool framed = true;       // with a block table; unsized frames hold one block
    size_t blockSize = 16384; // decoded bytes per block of a framed object
    // Each block wrapped in an 'E' block under this key (its block number in the frame, 0 for an
    // unsized frame).
    std::optional<BlockKey> key;
};

struct EncodedObject {
    Bytes bytes;
    Digest ekey{};
    uint64_t decodedSize = 0;
    std::string espec;  // the E-spec string the encoding table records
};

// One block: the mode byte and the data in that mode.
Bytes EncodeBlock(char mode, const uint8_t* data, size_t size);
EncodedObject EncodeObject(const Bytes& content, const Encoding& encoding);
// The EKey rule applied to stored bytes; false when they are no VRBK frame.
bool EncodedKeyOf(const Bytes& stored, Digest* out);

}  // namespace thalgrim::content_builder
