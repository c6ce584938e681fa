/*
 * Checks the block ciphers against published Salsa20 vectors, against OpenSSL's RC4 and against
 * themselves when the data is split in other ways. Most checks encrypt zeros, which lays the
 * keystream bare for comparison. Keystream builds a fresh Salsa20 state for each call, while Coder
 * builds a CoderCrypt with a fixed key and IV, so that its results differ by algorithm and block
 * index alone.
 */
#include "qdl_vesp/source/game/encoding/block_fixtures_for_tests.h"

#include "qdl_vesp/include/game/vesp/coder_crypt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>


namespace {

using namespace vesp::fixtures;

// XOR with zeros leaves the keystream itself. The nonce is zero, and a key of any length but 32 is
// taken as 128 bits.
std::string Keystream(const std::string& key, uint64_t offset, size_t size) {
    vesp::Salsa20State state;
    state.SetKey(reinterpret_cast<const uint8_t*>(key.data()), key.size() == 32 ? 256 : 128);
    const uint8_t nonce[8] = {};
    state.SetNonce(nonce);
    std::string data(size, '\0');
    state.CryptAt(reinterpret_cast<uint8_t*>(data.data()), offset, static_cast<uint32_t>(size));
    return data;
}

// eSTREAM Salsa20/20, set 1, vector 0: key 80 00.., IV 0.
TEST(Salsa20, MatchesThePublishedVectors) {
    const std::string key16 = std::string("\x80", 1) + std::string(15, '\0');
    EXPECT_EQ(Hex(Keystream(key16, 0, 64)),
              "4dfa5e481da23ea09a31022050859936da52fcee218005164f267cb65f5cfd7f"
              "2b4f97e0ff16924a52df269515110a07f9e460bc65ef95da58f740b7d1dbb0aa");
    // Offset 192 is the start of block 3, so this also checks that CryptAt derives the counter
    // from the offset.
    EXPECT_EQ(Hex(Keystream(key16, 192, 64)),
              "da9c1581f429e0a00f7d67e23b730676783b262e8eb43a25f55fb90b3e753aef"
              "8c6713ec66c51881111593ccb3e8cb8f8de124080501eeeb389c4bcb6977cf95");
    const std::string key32 = std::string("\x80", 1) + std::string(31, '\0');
    EXPECT_EQ(Hex(Keystream(key32, 0, 64)),
              "e3be8fdd8beca2e3ea8ef9475b29a6e7003951e1097a5c38d23b7a5fad9f6844"
              "b22c97559e2723c7cbbd3fe4fc8d9a0744652a83e72a9c461876af4d7ef1a117");
}

TEST(Salsa20, AnySplitAndOffsetGivesTheSameStream) {
    const std::string key16 = "0123456789abcdef";
    const std::string whole = Keystream(key16, 0, 300);
    // Partial blocks advance the counter: a second Crypt after 30 bytes starts a new block.
    vesp::Salsa20State state;
    state.SetKey(reinterpret_cast<const uint8_t*>(key16.data()), 128);
    const uint8_t nonce[8] = {};
    state.SetNonce(nonce);
    std::string first(30, '\0');
    state.Crypt(reinterpret_cast<uint8_t*>(first.data()), 30);
    EXPECT_EQ(state.Counter(), 1u);
    // The offsets lie inside the first block, on both sides of the boundary at 64, and at 200,
    // which is byte 8 of block 3.
    for (uint64_t at : {0u, 1u, 30u, 63u, 64u, 65u, 200u}) {
        EXPECT_EQ(Keystream(key16, at, 300 - at), whole.substr(at)) << at;
    }
}

// Long runs take four blocks at a time; each block must be the one the counter names, also where
// the counter's low word carries into its high word.
TEST(Salsa20, LongRunsMatchTheStreamBlockByBlock) {
    const std::string key16 = "0123456789abcdef";
    // The second start is counter 0xFFFFFFFD: the fourth block of the first CryptFour has counter
    // 0x100000000, so the carry falls within one vector run.
    for (const uint64_t start : {uint64_t{0}, (uint64_t{0xFFFFFFFF} - 2) * 64}) {
        // 1105 bytes go through every path of Crypt: four runs of four blocks, one whole block and
        // a 17-byte tail.
        const std::string run = Keystream(key16, start, 1024 + 64 + 17);
        for (size_t at = 0; at < run.size(); at += 64) {
            const size_t size = std::min<size_t>(64, run.size() - at);
            // Pieces of at most 64 bytes do not reach CryptFour, so the one-block path serves as
            // the reference for the vector path.
            EXPECT_EQ(Keystream(key16, start + at, size), run.substr(at, size)) << start << " + " << at;
        }
    }
}

// The 9-byte IV is longer than either cipher uses (8 bytes for Salsa20, 4 for ARC4), so the cut is
// covered too. ResetArc4 comes last because it reads the fields set above; for SALSA20 it does
// nothing.
vesp::CoderCrypt Coder(vesp::CoderAlgorithm algorithm, size_t blockIndex) {
    vesp::CoderCrypt coder;
    std::memcpy(coder.m_key, "sixteen byte key", 16);
    coder.m_keyLength = 16;
    std::memcpy(coder.m_iv, "\x01\x02\x03\x04\x05\x06\x07\x08\x09", 9);
    coder.m_ivLength = 9;
    coder.m_algorithm = algorithm;
    coder.m_blockIndex = blockIndex;
    coder.ResetArc4();
    return coder;
}

TEST(CoderCrypt, Salsa20DecryptsAnyOffsetAndBlocksDiffer) {
    std::string whole(100, 'x');
    Coder(vesp::SALSA20, 1).DecryptSalsa20(reinterpret_cast<uint8_t*>(whole.data()), 0, 100);
    std::string split(100, 'x');
    const vesp::CoderCrypt coder = Coder(vesp::SALSA20, 1);
    coder.DecryptSalsa20(reinterpret_cast<uint8_t*>(split.data()), 0, 30);
    // Starts at byte 30 of block 0 and runs on into block 1, on a const coder: no state is carried
    // over from the call before.
    coder.DecryptSalsa20(reinterpret_cast<uint8_t*>(split.data()) + 30, 30, 70);
    EXPECT_EQ(split, whole);

    std::string other(100, 'x');
    Coder(vesp::SALSA20, 2).DecryptSalsa20(reinterpret_cast<uint8_t*>(other.data()), 0, 100);
    EXPECT_NE(other, whole);

    // The nonce is the IV's first 8 bytes with the block index XORed into the first four.
    vesp::Salsa20State state;
    state.SetKey(reinterpret_cast<const uint8_t*>("sixteen byte key"), 128);
    // 0x01 ^ 1 makes the first byte 0, and the IV's ninth byte, 0x09, has no part in the nonce.
    const uint8_t nonce[8] = {0x01 ^ 1, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    state.SetNonce(nonce);
    std::string expected(100, 'x');
    state.CryptAt(reinterpret_cast<uint8_t*>(expected.data()), 0, 100);
    EXPECT_EQ(whole, expected);
}

TEST(CoderCrypt, Arc4MatchesOpenSslRc4AfterTheDrop) {
    for (uint32_t index : {0u, 1u, 2u}) {
        std::string data(1000, '\0');
        vesp::CoderCrypt coder = Coder(vesp::ARC4, index);
        ASSERT_TRUE(coder.DecryptArc4(reinterpret_cast<uint8_t*>(data.data()), 0, 400));
        ASSERT_TRUE(coder.DecryptArc4(reinterpret_cast<uint8_t*>(data.data()) + 400, 400, 600));
        // The coder stands at offset 1000 by now. The refused call leaves data as it was, so the
        // comparison below still holds.
        EXPECT_FALSE(coder.DecryptArc4(reinterpret_cast<uint8_t*>(data.data()), 0, 1)) << "strictly in order";
        const Block oracle = Encrypted(Block{std::string(1000, '\0'), ""}, "k", "sixteen byte key",
                                       "\x01\x02\x03\x04\x05\x06\x07\x08\x09", 'A', index);
        // The fixture puts the 'E' header in front of the body, so the keystream is the last 1000
        // bytes.
        EXPECT_EQ(Hex(data), Hex(oracle.encoded.substr(oracle.encoded.size() - 1000))) << index;
    }
    std::string one(64, '\0');
    std::string two(64, '\0');
    Coder(vesp::ARC4, 1).DecryptArc4(reinterpret_cast<uint8_t*>(one.data()), 0, 64);
    Coder(vesp::ARC4, 2).DecryptArc4(reinterpret_cast<uint8_t*>(two.data()), 0, 64);
    // The index is part of the MD5 input that gives the RC4 key, so neighbouring blocks get
    // unrelated streams.
    EXPECT_NE(one, two);
}

TEST(CoderCrypt, ShortKeysArePaddedAndSkipMatchesCrypt) {
    vesp::CoderCrypt coder;
    std::memcpy(coder.m_key, "abc", 3);
    coder.m_keyLength = 3;
    coder.m_algorithm = vesp::ARC4;
    coder.m_blockIndex = 7;
    coder.ResetArc4();
    // The copy is taken after ResetArc4, so both states stand just past the dropped bytes.
    // Skipping 10 and then encrypting 10 must give bytes 10..19 of the other stream.
    vesp::Arc4State skipped = coder.m_arc4;
    skipped.Skip(10);
    std::string stream(20, '\0');
    coder.DecryptArc4(reinterpret_cast<uint8_t*>(stream.data()), 0, 20);
    std::string after(10, '\0');
    skipped.Crypt(reinterpret_cast<uint8_t*>(after.data()), 10);
    EXPECT_EQ(after, stream.substr(10));
    // The fixture pads the 3-byte key and the empty IV with zeros on its own, which checks the
    // padding in ResetArc4.
    const Block oracle = Encrypted(Block{std::string(20, '\0'), ""}, "k", "abc", "", 'A', 7);
    EXPECT_EQ(Hex(stream), Hex(oracle.encoded.substr(oracle.encoded.size() - 20)));
}

}  // namespace
