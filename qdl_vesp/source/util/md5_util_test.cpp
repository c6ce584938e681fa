/*
 * Checks file hashing against known digests, at several chunk sizes, and on its cancel and failure
 * paths. The fixture's Put writes input files into the C: drive of a scoped world, the tests name
 * them by Windows-style paths, and digests are compared as lower-case hex text.
 */
#include "qdl_vesp/include/game/vesp/md5_util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "foundation/qdl_md5.h"
#include "qdl_base/source/base/text_utils.h"
#include "testing/world.h"

namespace {

class FileDigest : public ::testing::Test {
protected:
    void Put(const std::string& name, const std::string& data) const {
        // The temporary stream closes at the end of this statement, so the data is on file before
        // a test hashes it.
        std::ofstream(world_.NativePath(u"C:\\") + "/" + name, std::ios::binary) << data;
    }
    thalgrim::testing::ScopedWorld world_;
};

std::string Hex(const uint8_t digest[16]) {
    char text[33];
    // 16 bytes make 32 digits, so the terminator takes the last of the 33 places.
    text[qdl::BytesToHex(digest, 16, text)] = '\0';
    return text;
}

TEST_F(FileDigest, DigestsOfKnownTextsInAnyChunking) {
    Put("abc", "abc");
    Put("empty", "");
    vesp::Key key;
    ASSERT_EQ(vesp::MD5Util::FileMd5Key(&key, "C:/abc"), vesp::E_SUCCESS);
    EXPECT_EQ(key.ToHexString(), "900150983cd24fb0d6963f7d28e17f72");
    uint8_t digest[16];
    ASSERT_EQ(vesp::MD5Util::FileMd5(digest, "C:/abc", 1, nullptr), vesp::E_SUCCESS);
    EXPECT_EQ(Hex(digest), "900150983cd24fb0d6963f7d28e17f72");
    ASSERT_EQ(vesp::MD5Util::FileMd5(digest, "C:/empty", 4096, nullptr), vesp::E_SUCCESS);
    EXPECT_EQ(Hex(digest), "d41d8cd98f00b204e9800998ecf8427e");

    const std::string big(300000, 'q');
    Put("big", big);
    uint8_t expected[16];
    qdl_md5(expected, big.data(), static_cast<uint32_t>(big.size()));
    // 300000 bytes are read as four chunks of 65536 and a last one of 37856.
    ASSERT_EQ(vesp::MD5Util::FileMd5(digest, "C:/big", 65536, nullptr), vesp::E_SUCCESS);
    EXPECT_EQ(Hex(digest), Hex(expected));
}

TEST_F(FileDigest, CancelMissingFileAndZeroChunk) {
    Put("abc", "abc");
    // Set before the call, yet one chunk is still hashed.
    const bool cancel = true;
    uint8_t digest[16];
    ASSERT_EQ(vesp::MD5Util::FileMd5(digest, "C:/abc", 1, &cancel), vesp::E_CANCEL);
    uint8_t first[16];
    qdl_md5(first, "a", 1);
    EXPECT_EQ(Hex(digest), Hex(first)) << "stops after the first chunk";

    vesp::Key key;
    key.ParseHex("aa", 2);
    EXPECT_EQ(vesp::MD5Util::FileMd5Key(&key, "C:/none"), vesp::E_FAILURE);
    EXPECT_EQ(key.ToHexString(), "aa") << "the key is untouched on failure";
    EXPECT_EQ(vesp::MD5Util::FileMd5(digest, "C:/abc", 0, nullptr), vesp::E_INVALID_ARGUMENT);
}

}  // namespace
