// Chunked response bodies: decoded whole and in pieces with little output room; both splits must
// agree on the payload, and no call may consume or produce more than it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "qdl_dl2/fetcher/chunked_decoder.h"

namespace {

// The payload and whether decoding succeeded, feeding step bytes with room bytes of output.
std::string Decode(const char* bytes, size_t size, size_t step, size_t room, bool* ok) {
    qdl::HTTPChunkedDecoder decoder;
    std::string payload;
    std::string out(room, '\0');
    size_t at = 0;
    *ok = true;
    for (size_t calls = 0; calls < 4 * size + 16; ++calls) {
        const size_t piece = step < size - at ? step : size - at;
        size_t inSize = piece, outSize = room;
        *ok = decoder.Decode(bytes + at, &inSize, out.data(), &outSize, false);
        if (inSize > piece || outSize > room) std::abort();
        payload.append(out.data(), outSize);
        at += inSize;
        if (!*ok || decoder.IsDone()) return payload;
        if (inSize == 0 && outSize == 0 && at + piece == size) return payload;
    }
    std::abort();  // every call either progresses or stops
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    bool wholeOk = false, pieceOk = false;
    const std::string whole = Decode(bytes, size, size, 1 << 16, &wholeOk);
    const std::string pieces = Decode(bytes, size, 3, 5, &pieceOk);
    if (wholeOk && pieceOk && whole != pieces) std::abort();
    return 0;
}
