// Base64 (RFC 4648, standard alphabet, "=" padding): the worker passes the embedded metadata on
// in this form, and the streaming transport sends its basic credentials in it.
#pragma once

#include <cstddef>
#include <string>

namespace Velmora::String {

// The number of characters that Base64Encode writes for inputLength bytes.
constexpr std::size_t Base64EncodedLength(std::size_t inputLength) {
  return (inputLength + 2) / 3 * 4;
}

// Encodes input into output. length is the capacity of output on entry and the number of
// characters written on return. False, with nothing written, when the capacity is too small. No
// terminating NUL is written.
bool Base64Encode(char* output, std::size_t& length, const unsigned char* input, std::size_t inputLength);

// Convenience form returning the text.
std::string Base64Encode(const std::string& input);

}  // namespace Velmora::String
