// Encoded content is outside input: whatever the bytes, the decoder consumes and produces no more
// than it was given room for, and fails or finishes. The first byte chooses the decoder (frame or
// block), whether a key ring answers encryption stages, whether the object's key is set (the
// MD5 of the rest, so digests are checked and pass), and the piece sizes; the second byte a
// seek target after the first pass.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/qdl_md5.h"
#include "qdl_vesp/include/game/vesp/decoder.h"
#include "qdl_vesp/include/game/vesp/key_ring.h"

namespace {

// The seeds' keys.
const char kRing[] =
    "key-0102030405060708 30313233343536373839616263646566\n"
    "key-a1a2a3a4 6665646362613938\n";

// Bounds of one run: decoded bytes, and calls (one-byte output room makes a call per byte).
constexpr uint64_t kMaxOutput = 8u << 20;
constexpr int kMaxCalls = 1 << 16;

void Run(vesp::Decoder& decoder, const uint8_t* data, size_t size, size_t from, uint32_t piece, uint32_t room,
         uint32_t flags) {
    std::vector<uint8_t> out(room);
    uint64_t produced = 0;
    size_t at = from;
    for (int idle = 0, calls = 0; idle < 3 && produced < kMaxOutput && calls < kMaxCalls; ++calls) {
        const size_t rest = size - at;
        uint32_t in = static_cast<uint32_t>(rest < piece ? rest : piece);
        if (idle) in = static_cast<uint32_t>(rest);
        uint32_t outSize = room;
        const uint32_t given = in;
        const uint32_t callFlags = flags | (in == rest ? uint32_t(vesp::DECODE_FINAL) : 0u);
        const vesp::ResultCode result = decoder.Process(data + at, &in, (flags & 0x100) ? nullptr : out.data(),
                                                        &outSize, callFlags & 0xFF);
        if (in > given || outSize > room) std::abort();
        at += in;
        produced += outSize;
        if (vesp::IsFatalResult(result)) return;
        if (in == 0 && outSize == 0) ++idle;
        else idle = 0;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t control = data[0];
    const uint8_t seekByte = data[1];
    data += 2;
    size -= 2;

    vesp::KeyRing ring;
    ring.Load(kRing, sizeof kRing - 1);
    vesp::IKeyService* keys = (control & 1) ? &ring : nullptr;
    std::unique_ptr<vesp::Decoder> decoder = (control & 2)
                                                 ? std::make_unique<vesp::Decoder>(vesp::Decoder::BlockTag{}, keys, 0)
                                                 : std::make_unique<vesp::Decoder>(keys, 0);
    if ((control & 4) && size > 0) {
        uint8_t digest[16];
        qdl_md5(digest, data, static_cast<uint32_t>(size));
        decoder->SetEKey(vesp::KeyRef{digest, 16}, size, ~0ull);
    }
    if (control & 8) decoder->SetRetain(true);
    static const uint32_t pieces[] = {1, 7, 100, 70000};
    const uint32_t piece = pieces[(control >> 4) & 3];
    const uint32_t room = (control & 0x40) ? 1 : 4096;
    const uint32_t flags = (control & 0x80) ? uint32_t(vesp::DECODE_VERIFY) : 0u;
    Run(*decoder, data, size, 0, piece, room, flags);

    uint64_t from = 0;
    const vesp::ResultCode sought = decoder->Seek(&from, uint64_t(seekByte) * 97, flags);
    if (!vesp::IsFatalResult(sought)) {
        if (from > size) return 0;
        Run(*decoder, data, size, static_cast<size_t>(from), piece, room, flags | 0x100);
    }
    return 0;
}
