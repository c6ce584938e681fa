/*
 * Checks the encoder in three ways: against fixed vectors that cover each padding length, against
 * a buffer one character too small, and against a second, bit-by-bit encoder on about a mebibyte
 * of random bytes.
 */
#include "foundation/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace Velmora::String {
namespace {

// An encoder written the other way round, as a stream of bits read six at a time, to check the
// real one against on large inputs.
std::string ReferenceBase64(const std::vector<unsigned char>& bytes) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Holds the bits not yet written, count of them; after the inner loop 0, 2 or 4 remain for the
  // next byte.
  unsigned bits = 0;
  int count = 0;
  for (unsigned char byte : bytes) {
    bits = (bits << 8) | byte;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += alphabet[(bits >> count) & 63];
    }
    bits &= (1u << count) - 1;
  }
  // The left-over bits move up to fill six: "a" writes index 24 ('Y') and leaves 01, which becomes
  // 010000, index 16 ('Q').
  if (count > 0) out += alphabet[(bits << (6 - count)) & 63];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

TEST(Base64Test, Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="}, {"", ""}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& c : cases) {
    char buffer[16] = {};
    std::size_t length = sizeof(buffer);
    ASSERT_TRUE(Base64Encode(buffer, length, reinterpret_cast<const unsigned char*>(c.first.data()), c.first.size()));
    EXPECT_EQ(std::string(buffer, length), c.second);
    EXPECT_EQ(buffer[length], '\0');  // nothing written past the text
  }
}

TEST(Base64Test, CapacityIsCheckedBeforeWriting) {
  char buffer[4] = {'x', 'x', 'x', 'x'};
  std::size_t length = 3;
  // Three bytes need four characters, so this capacity is one short, and both length and buffer
  // must come back unchanged.
  EXPECT_FALSE(Base64Encode(buffer, length, reinterpret_cast<const unsigned char*>("abc"), 3));
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(std::string(buffer, 4), "xxxx");
  length = 4;
  EXPECT_TRUE(Base64Encode(buffer, length, reinterpret_cast<const unsigned char*>("abc"), 3));
  EXPECT_EQ(length, 4u);
}

TEST(Base64Test, OneMebibyteOfRandomBytes) {
  std::mt19937 random(20261218);
  // 2^20 leaves remainder 1 when divided by 3, so the three sizes end in "==", "=" and no padding.
  for (std::size_t size : {std::size_t{1} << 20, (std::size_t{1} << 20) + 1, (std::size_t{1} << 20) + 2}) {
    std::vector<unsigned char> bytes(size);
    for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(random());
    std::string text(Base64EncodedLength(size), '\0');
    std::size_t length = text.size();
    ASSERT_TRUE(Base64Encode(text.data(), length, bytes.data(), bytes.size()));
    EXPECT_EQ(length, text.size());
    EXPECT_TRUE(text == ReferenceBase64(bytes)) << size;
  }
}

}  // namespace
}  // namespace Velmora::String
