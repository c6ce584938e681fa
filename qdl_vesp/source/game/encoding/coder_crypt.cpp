/*
 * Generates keystream with two ciphers, Salsa20 and RC4, and XORs it over the bytes of an
 * encrypted block. CoderCrypt derives the per-block cipher input from its key, IV and block index,
 * then hands the data to Salsa20State or Arc4State. Salsa20 is set up again on each call and can
 * start at any byte offset. RC4 carries its state from call to call, so ResetArc4 must run once
 * key, IV, algorithm and block index are set, and the data must then come in order. Since XOR
 * undoes itself, the same calls also encrypt.
 */
#include "qdl_vesp/include/game/vesp/coder_crypt.h"

#include <algorithm>
#include <cstring>

#include "foundation/qdl_md5.h"
#include "qdl_base/source/base/assertion.h"
#include "qdl_vesp/include/game/vesp/key_ring.h"

namespace vesp {

namespace {

// Little-endian whatever the host's byte order, and p needs no alignment.
inline uint32_t Load32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

inline void Store32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// n must lie in 1..31: a shift by 32 would be undefined.
inline uint32_t Rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// Four consecutive keystream blocks side by side: lane j of every word belongs to block j, so each
// quarter round runs on four blocks in one vector operation.
typedef uint32_t Lanes __attribute__((vector_size(16)));

inline Lanes Rotl(Lanes v, int n) { return (v << n) | (v >> (32 - n)); }

// The cipher's ten double rounds, on one block's words or on four blocks' lanes.
template <typename Word>
inline void TwentyRounds(Word x[16]) {
// A macro, so that one text serves plain words and vector lanes. The four lines must keep their
// order, as each one reads the word updated by the line before it.
#define QR(a, b, c, d)            \
    x[b] ^= Rotl(x[a] + x[d], 7);  \
    x[c] ^= Rotl(x[b] + x[a], 9);  \
    x[d] ^= Rotl(x[c] + x[b], 13); \
    x[a] ^= Rotl(x[d] + x[c], 18)
    for (int round = 0; round < 10; ++round) {
        // The first four quarter rounds mix the columns of the 4x4 word matrix, the next four its
        // rows.
        QR(0, 4, 8, 12);
        QR(5, 9, 13, 1);
        QR(10, 14, 2, 6);
        QR(15, 3, 7, 11);
        QR(0, 1, 2, 3);
        QR(5, 6, 7, 4);
        QR(10, 11, 8, 9);
        QR(15, 12, 13, 14);
    }
#undef QR
}

constexpr uint32_t kArc4Drop = 768;

}  // namespace

// Puts the constants on the matrix diagonal and the key in words 1-4 and 11-14. Any keyBits other
// than 256 takes the 16-byte path, which reads 16 key bytes and uses them twice. Nonce and counter
// words stay as they were.
void Salsa20State::SetKey(const uint8_t* key, uint32_t keyBits) {
    const bool wide = keyBits == 256;
    const char* sigma = wide ? "expand 32-byte k" : "expand 16-byte k";
    const uint8_t* constants = reinterpret_cast<const uint8_t*>(sigma);
    m_words[0] = Load32(constants);
    m_words[5] = Load32(constants + 4);
    m_words[10] = Load32(constants + 8);
    m_words[15] = Load32(constants + 12);
    for (int i = 0; i < 4; ++i) m_words[1 + i] = Load32(key + 4 * i);
    const uint8_t* second = wide ? key + 16 : key;
    for (int i = 0; i < 4; ++i) m_words[11 + i] = Load32(second + 4 * i);
}

void Salsa20State::SetNonce(const uint8_t nonce[8]) {
    m_words[6] = Load32(nonce);
    m_words[7] = Load32(nonce + 4);
}

void Salsa20State::SetCounter(uint64_t counter) {
    m_words[8] = uint32_t(counter);
    m_words[9] = uint32_t(counter >> 32);
}

// Adding the input words after the rounds makes the result irreversible without the key. The
// 64-bit counter then moves on by one, carrying by hand from word 8 into word 9.
void Salsa20State::Block(uint8_t out[64]) {
    uint32_t x[16];
    std::memcpy(x, m_words, sizeof x);
    TwentyRounds(x);
    for (int i = 0; i < 16; ++i) Store32(out + 4 * i, x[i] + m_words[i]);
    SecureWipe(x, sizeof x);
    if (++m_words[8] == 0) ++m_words[9];
}

void Salsa20State::CryptFour(uint8_t* data) {
    Lanes input[16];
    Lanes x[16];
    for (int i = 0; i < 16; ++i) input[i] = Lanes{m_words[i], m_words[i], m_words[i], m_words[i]};
    // The counter is added up in 64 bits before it is split, so a carry lands in the right lane:
    // from 0xFFFFFFFE the low words are FFFFFFFE, FFFFFFFF, 0, 1 and the high words 0, 0, 1, 1.
    const uint64_t counter = Counter();
    for (int j = 0; j < 4; ++j) {
        input[8][j] = uint32_t(counter + j);
        input[9][j] = uint32_t((counter + j) >> 32);
    }
    std::memcpy(x, input, sizeof x);
    TwentyRounds(x);
    for (int i = 0; i < 16; ++i) x[i] += input[i];
    for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 16; ++i) {
            uint8_t* word = data + 64 * j + 4 * i;
            Store32(word, Load32(word) ^ x[i][j]);
        }
    }
    SecureWipe(x, sizeof x);
    SecureWipe(input, sizeof input);
    SetCounter(counter + 4);
}

// Starts at a block boundary, at the current counter. A tail uses up a whole block: 300 bytes take
// one CryptFour and a 44-byte tail, and the counter moves by 5.
void Salsa20State::Crypt(uint8_t* data, uint32_t size) {
    while (size >= 256) {
        CryptFour(data);
        data += 256;
        size -= 256;
    }
    uint8_t stream[64];
    while (size >= 64) {
        Block(stream);
        for (int i = 0; i < 64; ++i) data[i] ^= stream[i];
        data += 64;
        size -= 64;
    }
    if (size > 0) {
        // The final partial block goes through a whole scratch block.
        uint8_t scratch[64] = {};
        std::memcpy(scratch, data, size);
        Block(stream);
        for (int i = 0; i < 64; ++i) scratch[i] ^= stream[i];
        std::memcpy(data, scratch, size);
        SecureWipe(scratch, sizeof scratch);
    }
    SecureWipe(stream, sizeof stream);
}

// Offset 70 with size 100 sets counter 1 and s = 6. The first 58 bytes pass through scratch at
// position 6, so that they meet keystream bytes 6..63, and the other 42 start block 2.
void Salsa20State::CryptAt(uint8_t* data, uint64_t offset, uint32_t size) {
    if (size == 0) return;
    SetCounter(offset / 64);
    const uint32_t s = static_cast<uint32_t>(offset % 64);
    if (s != 0) {
        uint8_t scratch[64] = {};
        const uint32_t head = std::min<uint32_t>(size, 64 - s);
        std::memcpy(scratch + s, data, head);
        Crypt(scratch, 64);
        std::memcpy(data, scratch + s, head);
        SecureWipe(scratch, sizeof scratch);
        data += head;
        size -= head;
    }
    if (size > 0) Crypt(data, size);
}

void Salsa20State::Wipe() { SecureWipe(m_words, sizeof m_words); }

// The RC4 key is the MD5 of 28 bytes: the block index in big-endian order, four IV bytes and the
// 16 bytes of m_key, which must be filled in beforehand.
void Arc4State::KeySchedule(const uint8_t iv4[4], uint64_t blockIndex) {
    uint8_t message[28];
    for (int i = 0; i < 8; ++i) message[i] = uint8_t(blockIndex >> (56 - 8 * i));
    std::memcpy(message + 8, iv4, 4);
    std::memcpy(message + 12, m_key, 16);
    uint8_t k[16];
    qdl_md5(k, message, sizeof message);
    for (int n = 0; n < 256; ++n) m_s[n] = uint8_t(n);
    uint8_t j = 0;
    for (int n = 0; n < 256; ++n) {
        j = uint8_t(j + m_s[n] + k[n % 16]);
        std::swap(m_s[n], m_s[j]);
    }
    m_i = 0;
    m_j = 0;
    SecureWipe(message, sizeof message);
    SecureWipe(k, sizeof k);
    // Must follow the zeroing of m_i and m_j, because Skip goes on from them.
    Skip(kArc4Drop);
}

// After the swap, si and m_s[i] are the two exchanged values, and their sum picks the keystream
// byte.
void Arc4State::Crypt(uint8_t* data, uint32_t size) {
    uint8_t i = m_i;
    uint8_t j = m_j;
    for (uint32_t n = 0; n < size; ++n) {
        i = uint8_t(i + 1);
        const uint8_t si = m_s[i];
        j = uint8_t(j + si);
        m_s[i] = m_s[j];
        m_s[j] = si;
        data[n] ^= m_s[uint8_t(si + m_s[i])];
    }
    m_i = i;
    m_j = j;
}

// Makes the same state changes as Crypt without producing bytes; the two loops must stay in step.
void Arc4State::Skip(uint32_t count) {
    uint8_t i = m_i;
    uint8_t j = m_j;
    for (uint32_t n = 0; n < count; ++n) {
        i = uint8_t(i + 1);
        j = uint8_t(j + m_s[i]);
        std::swap(m_s[i], m_s[j]);
    }
    m_i = i;
    m_j = j;
}

// The nonce is up to 8 IV bytes, zero-padded, with the index XORed in low byte first, unlike the
// big-endian order used for RC4.
bool CoderCrypt::DecryptSalsa20(uint8_t* data, uint64_t offset, uint32_t size) const {
    if (size == 0) return true;
    // Without an index, blocks under one key and IV would share a keystream.
    if (!QDL_CHECK(m_blockIndex != NO_BLOCK)) return false;
    uint8_t nonce[8] = {};
    std::memcpy(nonce, m_iv, std::min<uint32_t>(m_ivLength, 8));
    for (int k = 0; k < 4; ++k) nonce[k] ^= uint8_t(m_blockIndex >> (8 * k));
    Salsa20State state;
    state.SetKey(m_key, 8 * m_keyLength);
    state.SetNonce(nonce);
    state.CryptAt(data, offset, size);
    state.Wipe();
    return true;
}

bool CoderCrypt::DecryptArc4(uint8_t* data, uint64_t offset, uint32_t size) {
    if (size == 0) return true;
    // The RC4 state cannot step back or jump, so an offset other than the next one is refused with
    // the data untouched.
    if (!QDL_CHECK(m_blockIndex != NO_BLOCK) || !QDL_CHECK(offset == m_arc4Offset)) return false;
    m_arc4.Crypt(data, size);
    m_arc4Offset += size;
    return true;
}

// Does nothing for other algorithms. Key and IV shorter than 16 and 4 bytes are padded with zeros,
// longer ones cut.
void CoderCrypt::ResetArc4() {
    if (m_algorithm != ARC4) return;
    uint8_t iv4[4] = {};
    std::memcpy(iv4, m_iv, std::min<uint32_t>(m_ivLength, 4));
    std::memset(m_arc4.m_key, 0, sizeof m_arc4.m_key);
    std::memcpy(m_arc4.m_key, m_key, std::min<uint32_t>(m_keyLength, 16));
    m_arc4.KeySchedule(iv4, m_blockIndex);
    m_arc4Offset = 0;
}

void CoderCrypt::Wipe() {
    SecureWipe(m_iv, sizeof m_iv);
    SecureWipe(m_key, sizeof m_key);
    SecureWipe(&m_arc4, sizeof m_arc4);
}

}  // namespace vesp
