// The two stream ciphers of encrypted blocks and the per-stage cipher state. Salsa20/20 is keyed
// per block with a nonce made from the stage's IV and the block's index, and can start at any byte
// offset; ARC4 is keyed per block through an MD5 of the block index, IV and key, drops its first
// 768 bytes and runs strictly in order. Both are the stored format of the content and stay as
// they are, weak as ARC4 and its MD5 key derivation are.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vesp {

class Salsa20State {
public:
    // 256 selects the 32-byte key form ("expand 32-byte k"); every other value the 16-byte form.
    void SetKey(const uint8_t* key, uint32_t keyBits);
    void SetNonce(const uint8_t nonce[8]);
    void SetCounter(uint64_t counter);
    uint64_t Counter() const { return (uint64_t(m_words[9]) << 32) | m_words[8]; }
    // XORs the keystream into data; the counter goes up after every block, a partial one too.
    void Crypt(uint8_t* data, uint32_t size);
    // The keystream at offset (any byte position) of the stream XORed into size bytes of data.
    void CryptAt(uint8_t* data, uint64_t offset, uint32_t size);
    void Wipe();

private:
    void Block(uint8_t out[64]);
    // XORs the next four keystream blocks into 256 bytes of data and moves the counter past them.
    void CryptFour(uint8_t* data);

    uint32_t m_words[16] = {};
};

class Arc4State {
public:
    // The state for one block: S keyed with MD5(blockIndex BE64 || iv4 || key copy), 768
    // keystream bytes dropped. The key copy must be set first.
    void KeySchedule(const uint8_t iv4[4], uint64_t blockIndex);
    void Crypt(uint8_t* data, uint32_t size);
    void Skip(uint32_t count);

    uint8_t m_key[16] = {};
    uint8_t m_s[256] = {};
    uint8_t m_i = 0;
    uint8_t m_j = 0;
};

enum CoderAlgorithm : uint32_t {
    SALSA20 = 0,  // stage byte 'S'
    ARC4 = 1,     // stage byte 'A'
};

struct CoderCrypt {
    static constexpr size_t NO_BLOCK = ~size_t{0};

    uint8_t m_iv[16] = {};
    uint32_t m_ivLength = 0;
    uint8_t m_key[16] = {};  // zero after the key's length
    uint32_t m_keyLength = 0;
    size_t m_blockIndex = NO_BLOCK;
    CoderAlgorithm m_algorithm = SALSA20;
    Arc4State m_arc4;
    uint64_t m_arc4Offset = 0;

    CoderCrypt() = default;
    CoderCrypt(const CoderCrypt&) = default;
    CoderCrypt& operator=(const CoderCrypt&) = default;
    ~CoderCrypt() { Wipe(); }

    // Both need the block index set; false (nothing decrypted) otherwise, and for ARC4 when
    // offset is not where its keystream stands.
    bool DecryptSalsa20(uint8_t* data, uint64_t offset, uint32_t size) const;
    bool DecryptArc4(uint8_t* data, uint64_t offset, uint32_t size);
    // Re-keys ARC4 for the current block index; nothing for Salsa20.
    void ResetArc4();
    void Wipe();
};

}  // namespace vesp
