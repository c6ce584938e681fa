/*
 * Checks the FNV-1a, lookup3, MD5 and CRC-32 functions against fixed values and against OpenSSL
 * and zlib as independent implementations. Digests are compared as hex text, so a mismatch is
 * readable. Other tests feed the same bytes in several calls and require the result of a single
 * call. The generators have fixed seeds, so data and cuts repeat from run to run.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/crc32.h"
#include "foundation/hash.h"
#include "foundation/md5.h"
#include "foundation/qdl_md5.h"

namespace {

using namespace Velmora::Hash;

std::string Hex(const uint8_t* d, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

std::string Md5Hex(const std::string& text) {
    uint8_t d[16];
    MD5(d, text.data(), uint32_t(text.size()));
    return Hex(d, 16);
}

std::string OpenSslMd5(const void* data, size_t n) {
    uint8_t d[16];
    unsigned int len = 0;
    EVP_Digest(data, n, d, &len, EVP_md5(), nullptr);
    return Hex(d, 16);
}

TEST(Hash, PublishedVectors) {
    // Results are widened to 64 bits so that both widths share one table. The "{" in the
    // mixed-case row is the byte right after "z" and must not be folded. A null pointer gives CRC
    // 0 even with 1234 passed in.
    struct Case {
        const char* what;
        uint64_t got;
        uint64_t want;
    } cases[] = {
        {"Fnv1a32(a)", Fnv1a32("a"), 0xE40C292Cu},
        {"Fnv1a32(empty)", Fnv1a32(""), 0x811C9DC5u},
        {"Fnv1a32(null)", Fnv1a32(nullptr), 0x811C9DC5u},
        {"Fnv1a64(a)", Fnv1a64("a", 1), 0xAF63DC4C8601EC8Cull},
        {"Fnv1a64(A)", Fnv1a64("A", 1), 0xAF63FC4C860222ECull},
        {"Fnv1a64Upper(a)", Fnv1a64Upper("a", 1), 0xAF63FC4C860222ECull},
        {"Fnv1a64(empty)", Fnv1a64("", 0), 0xCBF29CE484222325ull},
        {"Fnv1a64Upper(MiXed) == Fnv1a64(MIXED)", Fnv1a64Upper("MiXed{", 6), Fnv1a64("MIXED{", 6)},
        {"Crc32(null, 0)", Crc32(nullptr, 5, 0), 0},
        {"Crc32(null, 1234)", Crc32(nullptr, 5, 1234), 0},
        {"Crc32(abc, 0)", Crc32("abc", 3, 0), 0x352441C2u},
        {"Crc32(123456789)", Crc32("123456789", 9, 0), 0xCBF43926u},
        {"Lookup3Hash64(empty)", Lookup3Hash64("", 0), 0xDEADBEF1DEADBEF2ull},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

    EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    // 80 characters exceed MD5's 64-byte block, so this input needs a second one.
    EXPECT_EQ(Md5Hex("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
              "57edf4a22be3c955ac49da2e2107b67a");
}

// The published results of hashlittle2 (primary, secondary) for other seeds pin the mixing.
TEST(Hash, Lookup3MatchesPublishedSeeds) {
    // Its 30 bytes make two full 12-byte rounds and leave a tail of 6.
    const char* text = "Four score and seven years ago";
    struct Case {
        uint32_t c, b, wantC, wantB;
    } cases[] = {
        {0, 0, 0x17770551u, 0xce7226e6u},
        {0, 1, 0xe3607caeu, 0xbd371de4u},
        {1, 0, 0xcd628161u, 0x6cbea4b3u},
    };
    for (const Case& k : cases) {
        // c and b carry the seeds in and the results out, so each case needs fresh copies.
        uint32_t c = k.c, b = k.b;
        HashLittle2(text, 30, &c, &b);
        EXPECT_EQ(c, k.wantC);
        EXPECT_EQ(b, k.wantB);
    }
    // With no input and zero seeds no mixing takes place, and both results are the bare start
    // constant.
    uint32_t c = 0, b = 0;
    HashLittle2("", 0, &c, &b);
    EXPECT_EQ(c, 0xdeadbeefu);
    EXPECT_EQ(b, 0xdeadbeefu);
}

TEST(Hash, Md5PiecesEqualOneCall) {
    uint8_t data[128];
    // Multiplying by the odd 7 gives 128 different byte values, so a byte dropped, repeated or
    // moved changes the input being hashed.
    for (int i = 0; i < 128; ++i) data[i] = uint8_t(i * 7 + 1);
    uint8_t whole[16], pieces[16], network[16];
    MD5(whole, data, 128);
    MD5Context ctx;
    MD5Init(&ctx);
    // The cuts sit around the 64-byte block: 1 and 63 bytes fill one exactly, an empty piece
    // follows on the boundary, then comes a whole block.
    MD5Update(&ctx, data, 1);
    MD5Update(&ctx, data + 1, 63);
    MD5Update(&ctx, data + 64, 0);
    MD5Update(&ctx, data + 64, 64);
    MD5Final(&ctx, pieces);
    EXPECT_EQ(Hex(whole, 16), Hex(pieces, 16));
    qdl_md5(network, data, 128);
    EXPECT_EQ(Hex(whole, 16), Hex(network, 16));
    EXPECT_EQ(Hex(whole, 16), OpenSslMd5(data, 128));
}

TEST(Hash, Md5Of64MiBInRandomPiecesMatchesOpenSsl) {
    std::vector<uint8_t> data(64u << 20);
    std::mt19937_64 rng(20261218);
    // The size is a multiple of 8, so the last 8-byte copy ends exactly at the end of the vector.
    for (size_t i = 0; i < data.size(); i += 8) {
        const uint64_t v = rng();
        std::memcpy(&data[i], &v, 8);
    }
    MD5Context ctx;
    MD5Init(&ctx);
    size_t at = 0;
    while (at < data.size()) {
        // Pieces run from 0 to 8999 bytes, the last one trimmed to what is left. An empty piece
        // does not advance, but the next draw differs, so the loop still ends.
        size_t n = std::min<size_t>(rng() % 9000, data.size() - at);
        MD5Update(&ctx, data.data() + at, uint32_t(n));
        at += n;
    }
    uint8_t d[16];
    MD5Final(&ctx, d);
    EXPECT_EQ(Hex(d, 16), OpenSslMd5(data.data(), data.size()));
}

TEST(Hash, Crc32MatchesZlibChained) {
    std::vector<uint8_t> data(100000);
    std::mt19937 rng(7);
    for (auto& b : data) b = uint8_t(rng());
    // The CRC of the first 1000 bytes is the starting value for the rest, which must equal zlib's
    // CRC of everything in one call.
    const uint32_t ours = Crc32(data.data() + 1000, data.size() - 1000, Crc32(data.data(), 1000, 0));
    EXPECT_EQ(ours, uint32_t(crc32(0, data.data(), uInt(data.size()))));
    // With a valid pointer and no bytes the running value comes back unchanged, unlike the null
    // case above.
    EXPECT_EQ(Crc32(data.data(), 0, 0xABCDu), 0xABCDu);
}

}  // namespace
