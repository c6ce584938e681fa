// The Pangolet layer: content wrapped as a whole in Salsa20 under a user key from a local key
// file "<folder>/<name>.pk" (the key, then the first four bytes of its MD5). Every downloaded
// byte is decrypted in place at its offset in the object, before any decoding.
#pragma once

#include <cstdint>
#include <string>

#include "qdl_vesp/include/game/vesp/key.h"

namespace vesp {

struct PangoletKey {
    uint8_t m_key[32] = {};
    uint32_t m_size = 0;

    PangoletKey() = default;
    // A size IsValidSize refuses is a programming error: the key stays empty.
    PangoletKey(const uint8_t* bytes, uint32_t size);
    PangoletKey(const PangoletKey&) = default;
    PangoletKey& operator=(const PangoletKey&) = default;
    ~PangoletKey() { Clear(); }

    static bool IsValidSize(uint32_t size) { return size == 0 || size == 16 || size == 32; }
    void Clear();

    // An empty name: an empty key and E_SUCCESS, no file read. A name that is not a plain file
    // name (a separator, a drive colon or "..") is refused like a file that cannot be opened.
    // Failures (channel "PangoletKey") return E_INVALID_PANGOLETKEY and leave out as it was.
    static ResultCode Load(PangoletKey* out, const std::string& name, const std::string& folder);
};

class PangoletCoder {
public:
    // From a key of 16 or 32 bytes.
    explicit PangoletCoder(const PangoletKey& key) : m_userKey(key) {}
    PangoletCoder(const PangoletCoder&) = delete;
    PangoletCoder& operator=(const PangoletCoder&) = delete;
    ~PangoletCoder() { m_userKey.Clear(); }

    // Encrypts or decrypts size bytes in place: Salsa20 under the user key with the last 8
    // bytes of fileKey (the object's key in its URL, at least 8 bytes) as nonce, from the
    // keystream position offset (the bytes' place in the whole object). Any split of an object,
    // in any order, gives the same bytes.
    void Crypt(uint8_t* data, const Key& fileKey, uint64_t offset, uint32_t size) const;

private:
    PangoletKey m_userKey;
};

}  // namespace vesp
