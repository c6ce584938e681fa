// UTF-8 from outside (archive entry names, install manifests, the agent's replies) becomes UTF-16
// for the wide file calls. Whatever the bytes, decoding stays within the text and its output,
// never makes an ASCII byte that the input did not hold as that byte (no overlong separators or
// dots), and re-encoding then decoding again changes nothing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/utf.h"

namespace {

void Fail(const char* what) {
    std::fprintf(stderr, "utf8 invariant broken: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A terminated copy of exactly the input's length: reading past it would be caught.
    std::unique_ptr<char[]> text(new char[size + 1]);
    // An empty input may come as a null pointer, which memcpy must never be given.
    if (size > 0) std::memcpy(text.get(), data, size);
    text[size] = 0;
    const size_t length = std::strlen(text.get());

    std::vector<char16_t> units(length + 1);
    if (Velmora::String::Utf8ToUtf16(units.data(), units.size(), text.get()) != 0) Fail("one unit per byte must fit");

    size_t asciiIn[128] = {};
    size_t asciiOut[128] = {};
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 128) ++asciiIn[c];
    }
    size_t count = 0;
    for (; units[count] != 0; ++count) {
        if (units[count] < 128) ++asciiOut[units[count]];
    }
    if (std::memcmp(asciiIn, asciiOut, sizeof asciiIn) != 0) Fail("ASCII appeared or vanished");

    // A small buffer must stop cleanly too.
    if (length > 0) {
        std::vector<char16_t> small(length / 2 + 1);
        Velmora::String::Utf8ToUtf16(small.data(), small.size(), text.get());
    }

    std::vector<char> bytes(count * 3 + 1);
    size_t written = 0;
    if (Velmora::String::Utf16ToUtf8(bytes.data(), bytes.size(), units.data(), -1, &written) != 0) Fail("re-encoding must fit");
    std::vector<char16_t> again(written + 1);
    if (Velmora::String::Utf8ToUtf16(again.data(), again.size(), bytes.data()) != 0) Fail("second decoding must fit");
    if (std::memcmp(again.data(), units.data(), (count + 1) * sizeof(char16_t)) != 0) Fail("round trip changed the text");

    // Counted input of arbitrary units, into a buffer that may be too small.
    std::vector<char16_t> raw(size / 2);
    if (!raw.empty()) std::memcpy(raw.data(), data, raw.size() * sizeof(char16_t));
    char out[16];
    const int r = Velmora::String::Utf16ToUtf8(out, sizeof out, raw.data(), int(raw.size()), &written);
    if (std::memchr(out, 0, sizeof out) == nullptr) Fail("output not terminated");
    if (r < -1 || r > 4) Fail("result out of range");
    return 0;
}
