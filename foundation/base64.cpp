/*
 * Turns bytes into Base64 text. The pointer form checks the capacity before it writes, packs each
 * three bytes into a 24-bit group and looks up its four 6-bit parts in the alphabet, then pads the
 * remainder. The string form sizes its result with Base64EncodedLength and hands the work to the
 * pointer form.
 */
#include "foundation/base64.h"

#include <cstdint>

namespace Velmora::String {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

bool Base64Encode(char* output, std::size_t& length, const unsigned char* input, std::size_t inputLength) {
  if (inputLength > SIZE_MAX / 4 * 3 - 2) return false;  // the encoded length would not fit
  const std::size_t needed = Base64EncodedLength(inputLength);
  if (length < needed) return false;
  char* out = output;
  std::size_t i = 0;
  for (; i + 3 <= inputLength; i += 3) {
    std::uint32_t group = static_cast<std::uint32_t>(input[i]) << 16 |
                          static_cast<std::uint32_t>(input[i + 1]) << 8 | input[i + 2];
    *out++ = kAlphabet[group >> 18 & 0x3F];
    *out++ = kAlphabet[group >> 12 & 0x3F];
    *out++ = kAlphabet[group >> 6 & 0x3F];
    *out++ = kAlphabet[group & 0x3F];
  }
  const std::size_t rest = inputLength - i;
  if (rest != 0) {
    // The one or two bytes left sit at the top of the group with zero bits below: "ab" gives
    // 0x616200, whose indexes 24, 22 and 8 make "YWI=".
    std::uint32_t group = static_cast<std::uint32_t>(input[i]) << 16;
    if (rest == 2) group |= static_cast<std::uint32_t>(input[i + 1]) << 8;
    *out++ = kAlphabet[group >> 18 & 0x3F];
    *out++ = kAlphabet[group >> 12 & 0x3F];
    *out++ = rest == 2 ? kAlphabet[group >> 6 & 0x3F] : '=';
    *out++ = '=';
  }
  length = needed;
  return true;
}

std::string Base64Encode(const std::string& input) {
  std::string text(Base64EncodedLength(input.size()), '\0');
  std::size_t length = text.size();
  Base64Encode(text.data(), length, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  text.resize(length);
  return text;
}

}  // namespace Velmora::String
