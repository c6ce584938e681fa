/*
 * Checks key loading and the cipher against real files in a scoped test world and against Salsa20
 * driven directly. The fixture writes key files under the world's C: drive, and the tests then
 * load them through Windows-style paths. Loading is covered for good, damaged, oversized, absent
 * and badly named files, and encryption for split, reordered and repeated calls with both key
 * lengths.
 */
#include "qdl_vesp/include/game/vesp/pangolet.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/qdl_md5.h"
#include "qdl_base/source/base/diag_recorder_for_tests.h"
#include "qdl_vesp/include/game/vesp/coder_crypt.h"
#include "testing/world.h"

namespace {

class Pangolet : public ::testing::Test {
protected:
    // The stream is a temporary, so it is flushed and closed when the statement ends and the file
    // is complete before any load reads it.
    void Put(const std::string& name, const std::string& data) const {
        std::ofstream(world_.NativePath(u"C:\\") + "/" + name, std::ios::binary) << data;
    }
    // Builds the accepted layout, key then the first 4 digest bytes: a 32-byte key becomes a
    // 36-byte file.
    static std::string WithCheck(const std::string& key) {
        uint8_t digest[16];
        qdl_md5(digest, key.data(), static_cast<uint32_t>(key.size()));
        return key + std::string(reinterpret_cast<char*>(digest), 4);
    }
    thalgrim::testing::ScopedWorld world_;
};

TEST_F(Pangolet, LoadsKeysAndRefusesBadFiles) {
    const std::string key32(32, '\x42');
    Put("long.pk", WithCheck(key32));
    Put("short.pk", WithCheck(std::string(16, '\x17')));
    std::string broken = WithCheck(std::string(16, '\x17'));
    // Flips one bit of a check byte, so the length stays at the accepted 20 and only the digest
    // comparison can refuse the file.
    broken.back() ^= 1;
    Put("broken.pk", broken);
    // Load reads at most 64 bytes, which is why the message expected below says length 64 and not
    // 100.
    Put("big.pk", std::string(100, 'x'));

    vesp::PangoletKey key;
    EXPECT_EQ(vesp::PangoletKey::Load(&key, "", "C:"), vesp::E_SUCCESS);
    EXPECT_EQ(key.m_size, 0u) << "an empty name loads no key";
    ASSERT_EQ(vesp::PangoletKey::Load(&key, "long", "C:\\"), vesp::E_SUCCESS) << "no '/' after a trailing '\\'";
    EXPECT_EQ(key.m_size, 32u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(key.m_key), 32), key32);
    ASSERT_EQ(vesp::PangoletKey::Load(&key, "short", "C:"), vesp::E_SUCCESS);
    EXPECT_EQ(key.m_size, 16u);

    qdl::test_support::DiagRecorder recorder;
    EXPECT_EQ(vesp::PangoletKey::Load(&key, "broken", "C:"), vesp::E_INVALID_PANGOLETKEY);
    EXPECT_EQ(recorder.Count("Broken Pangolet Key - C:/broken.pk"), 1u);
    EXPECT_EQ(vesp::PangoletKey::Load(&key, "big", "C:/"), vesp::E_INVALID_PANGOLETKEY);
    EXPECT_EQ(recorder.Count("Unsupported Pangolet Key - C:/big.pk: length 64"), 1u);
    EXPECT_EQ(vesp::PangoletKey::Load(&key, "none", "C:"), vesp::E_INVALID_PANGOLETKEY);
    EXPECT_EQ(recorder.Count("Failed to open Pangolet Key - C:/none.pk"), 1u);
    // The 16 bytes are still those of "short": none of the three refusals reaches the assignment
    // to the key.
    EXPECT_EQ(key.m_size, 16u) << "a failed load leaves the key as it was";
    for (const auto& record : recorder.records) EXPECT_EQ(record.channel, "PangoletKey");
}

TEST_F(Pangolet, NamesThatLeaveTheFolderAreRefused) {
    // Placed in the parent of the folder passed to Load, so that "../long" would find a valid key
    // if the name were let through.
    Put("long.pk", WithCheck(std::string(32, '\x42')));
    std::filesystem::create_directories(world_.NativePath(u"C:\\") + "/sub");
    // Names Windows would take for a device, cut or read otherwise, each with a file on Linux.
    for (const char* name : {"sub/CON.pk", "sub/long..pk", "sub/lo\nng.pk"}) Put(name, WithCheck(std::string(32, '\x42')));
    vesp::PangoletKey key;
    for (const char* name : {"../long", "sub/../long", "..\\long", "C:long", "sub\\..\\long", "..", "CON", "long.",
                             "lo\nng"}) {
        EXPECT_EQ(vesp::PangoletKey::Load(&key, name, "C:/sub"), vesp::E_INVALID_PANGOLETKEY) << name;
    }
    EXPECT_EQ(key.m_size, 0u);
}

TEST_F(Pangolet, CryptIsItsOwnInverseUnderAnySplit) {
    const vesp::PangoletKey userKey(reinterpret_cast<const uint8_t*>("0123456789abcdef0123456789abcdef"), 32);
    const vesp::PangoletCoder coder(userKey);
    uint8_t keyBytes[16];
    // Distinct byte values, so taking the nonce from the wrong half of the key would change the
    // result.
    for (int i = 0; i < 16; ++i) keyBytes[i] = uint8_t(i * 7);
    const vesp::Key fileKey(keyBytes, 16);
    // At 100 bytes the data covers one whole 64-byte Salsa20 block and part of a second, so the
    // block counter has to advance.
    std::string plain(100, '\0');
    for (int i = 0; i < 100; ++i) plain[i] = char(i);

    std::string whole = plain;
    coder.Crypt(reinterpret_cast<uint8_t*>(whole.data()), fileKey, 0, 100);
    EXPECT_NE(whole, plain);
    // 256-bit Salsa20 with the last 8 key bytes as nonce, counter from the offset.
    vesp::Salsa20State state;
    state.SetKey(userKey.m_key, 256);
    state.SetNonce(keyBytes + 8);
    std::string expected = plain;
    state.CryptAt(reinterpret_cast<uint8_t*>(expected.data()), 0, 100);
    EXPECT_EQ(whole, expected);

    // This split falls on a block boundary, so the second call starts at block 1.
    std::string two = plain;
    coder.Crypt(reinterpret_cast<uint8_t*>(two.data()), fileKey, 0, 64);
    coder.Crypt(reinterpret_cast<uint8_t*>(two.data()) + 64, fileKey, 64, 36);
    EXPECT_EQ(two, whole);
    // Here the cut is inside a block and the later piece goes first, so the keystream position
    // must come from the offset argument and not from earlier calls.
    std::string reversed = plain;
    coder.Crypt(reinterpret_cast<uint8_t*>(reversed.data()) + 10, fileKey, 10, 90);
    coder.Crypt(reinterpret_cast<uint8_t*>(reversed.data()), fileKey, 0, 10);
    EXPECT_EQ(reversed, whole);
    // The same key, nonce and offset give the same keystream, and a second XOR with it restores
    // the plain bytes.
    coder.Crypt(reinterpret_cast<uint8_t*>(whole.data()), fileKey, 0, 100);
    EXPECT_EQ(whole, plain);

    // A 16-byte key is the 128-bit form.
    const vesp::PangoletKey shortKey(reinterpret_cast<const uint8_t*>("0123456789abcdef"), 16);
    std::string small = plain;
    vesp::PangoletCoder(shortKey).Crypt(reinterpret_cast<uint8_t*>(small.data()), fileKey, 0, 100);
    state.SetKey(shortKey.m_key, 128);
    state.SetNonce(keyBytes + 8);
    expected = plain;
    state.CryptAt(reinterpret_cast<uint8_t*>(expected.data()), 0, 100);
    EXPECT_EQ(small, expected);
}

}  // namespace
