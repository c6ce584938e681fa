// The two cipher layers of served content, from nettle's Salsa20 and ARC4 (not the library's):
// the per-block encryption stage of an 'E' block, and the Pangolet wrapping of whole stored
// objects under a user key kept in a "<name>.pk" file.
#pragma once

#include <string>

#include "tools/content_builder/content_digest.h"

namespace thalgrim::content_builder {

struct BlockKey {
    char cipher = 'S';  // 'S' Salsa20, 'A' ARC4
    Bytes keyId;        // 4 to 16 bytes: the key ring's id
    Bytes key;          // 1 to 16 bytes
    Bytes iv;           // 0 to 16 bytes
};

// The 'E' block around an inner block (its mode byte and data), for block `blockIndex` of its frame.
Bytes EncryptBlock(const Bytes& inner, const BlockKey& key, uint32_t blockIndex);
// "key-<id> = <value>" as the update's key ring text reads it.
std::string KeyRingLine(const BlockKey& key);

// The key file: the user key (16 or 32 bytes) and the first 4 bytes of its MD5.
Bytes PangoletKeyFile(const Bytes& userKey);
// The stored object's bytes from `offset` on, wrapped (or unwrapped: the same operation) for the
// key that names it in its URL.
void PangoletCrypt(Bytes& data, const Bytes& userKey, const Digest& urlKey, uint64_t offset);
// A copy of the tree below cdnFolder in outFolder with every object of "data", "config" and
// "patch" wrapped under its URL key (an index under its archive's key).
void PangoletWrapTree(const std::string& cdnFolder, const std::string& outFolder, const Bytes& userKey);

}  // namespace thalgrim::content_builder
