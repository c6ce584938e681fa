/*
 * Exercises the decoder's stages and what they share: encryption headers offered a byte at a time,
 * a cipher over compressed data with very little output room, zlib streams that end wrongly, and
 * the pools behind the stages. The fixture loads a key ring first; block builders supply encoded
 * data with its expected decoded form, and a feeding helper pushes it through a decoder in chosen
 * pieces. Slot and chunk counts belong to the whole process, so the tests that read them depend on
 * earlier decoders being gone.
 */
#include "qdl_vesp/source/game/encoding/block_fixtures_for_tests.h"

#include "qdl_vesp/source/game/encoding/decoder_stages.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <string>
#include <vector>

#include "qdl_vesp/include/game/vesp/key_ring.h"

namespace {

using namespace vesp::fixtures;

const char kRingText[] = "key-0a0b0c0d 00112233445566778899aabbccddeeff\n";
const std::string kKeyName("\x0a\x0b\x0c\x0d", 4);
// The key begins with a zero byte, so its length is passed: built from the literal alone, the
// string would be empty.
const std::string kKey("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);

class Stages : public ::testing::Test {
protected:
    // sizeof counts the literal's closing NUL, hence the - 1. If the ring does not load, the fatal
    // ASSERT keeps gtest from running the test body.
    void SetUp() override { ASSERT_EQ(ring_.Load(kRingText, sizeof kRingText - 1), vesp::E_SUCCESS); }
    vesp::KeyRing ring_;
};

TEST_F(Stages, CryptHeaderAsksForWhatItNeeds) {
    const Block block = Encrypted(Plain("secret"), kKeyName, kKey, "0123456789", 'S', 0);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(block.encoded.data());
    std::vector<uint32_t> asked;
    // Offers one byte more each round, starting with none. The loop has no bound of its own: it
    // ends when a stage comes back or an ASSERT fails.
    for (uint32_t count = 0;; ++count) {
        vesp::DecoderCrypt* stage = nullptr;
        uint32_t headerSize = 0;
        uint32_t needed = 0;
        ASSERT_EQ(vesp::DecoderCrypt::ParseCryptHeader(bytes, count, &stage, &headerSize, &needed, &ring_, 0),
                  vesp::E_SUCCESS);
        if (stage) {
            // 'E', the name length, 4 name bytes, the IV length, 10 IV bytes and the algorithm
            // letter make 18 bytes; the stage has to appear at exactly that count.
            EXPECT_EQ(headerSize, 4u + 4 + 10);
            EXPECT_EQ(count, headerSize);
            stage->Release();
            break;
        }
        if (asked.empty() || asked.back() != needed) asked.push_back(needed);
    }
    // The request grows as lengths become known: 3 at first, then 7 to reach the IV length behind
    // the 4 name bytes, then 18 for the whole header. Equal requests in a row were collapsed
    // above.
    EXPECT_EQ(asked, (std::vector<uint32_t>{3, 4 + 3, 4 + 10 + 4}));

    struct Bad {
        std::string header;
        vesp::ResultCode result;
    };
    // In order: a name length of 0, a first byte other than 'E', an IV length of 0x11 = 17, and an
    // unknown algorithm letter.
    const Bad bad[] = {
        {std::string("E\0xx", 4), vesp::E_DATA_ERROR},
        {"F\x01k\x00S", vesp::E_DATA_ERROR},
        {std::string("E\x01k\x11") + std::string(17, 'i') + "S", vesp::E_DATA_ERROR},
        {std::string("E\x01k\x00X", 5), vesp::E_DATA_ERROR},
    };
    for (const Bad& b : bad) {
        vesp::DecoderCrypt* stage = nullptr;
        uint32_t headerSize = 0;
        uint32_t needed = 0;
        EXPECT_EQ(vesp::DecoderCrypt::ParseCryptHeader(reinterpret_cast<const uint8_t*>(b.header.data()),
                                                       static_cast<uint32_t>(b.header.size()), &stage, &headerSize,
                                                       &needed, &ring_, 0),
                  b.result);
        EXPECT_EQ(stage, nullptr);
    }
}

// A key service that claims a key longer than any cipher takes.
class OversizedKeys : public vesp::IKeyService {
public:
    // Fills the buffer up to its capacity yet reports 32 bytes, so the caller has to judge by the
    // returned length.
    uint32_t GetKey(const uint8_t*, uint32_t, uint8_t* out, uint32_t capacity, uint32_t) override {
        if (out) std::memset(out, 1, capacity);
        return 32;
    }
};

TEST_F(Stages, MissingAndOversizedKeys) {
    const Block block = Encrypted(Plain("secret"), "nokey", kKey, "", 'A', 0);
    vesp::DecoderCrypt* stage = nullptr;
    uint32_t headerSize = 0;
    uint32_t needed = 0;
    // The ring has no key of this name. A stage is handed out along with the error, so the caller
    // still has to release it.
    ASSERT_EQ(vesp::DecoderCrypt::ParseCryptHeader(reinterpret_cast<const uint8_t*>(block.encoded.data()),
                                                   static_cast<uint32_t>(block.encoded.size()), &stage, &headerSize,
                                                   &needed, &ring_, 0),
              vesp::E_MISSING_CRYPTKEY);
    ASSERT_NE(stage, nullptr);
    uint32_t in = 5;
    uint32_t out = 5;
    uint8_t room[5];
    EXPECT_EQ(stage->Process(reinterpret_cast<const uint8_t*>(block.encoded.data()) + headerSize, &in, room, &out, 0),
              vesp::E_MISSING_CRYPTKEY);
    EXPECT_EQ(in, 0u);
    stage->Release();

    OversizedKeys oversized;
    EXPECT_EQ(vesp::DecoderCrypt::ParseCryptHeader(reinterpret_cast<const uint8_t*>(block.encoded.data()),
                                                   static_cast<uint32_t>(block.encoded.size()), &stage, &headerSize,
                                                   &needed, &oversized, 0),
              vesp::E_FAILURE);
    // stage held the pointer released above, so this also shows that the failed parse clears it.
    EXPECT_EQ(stage, nullptr);
}

TEST_F(Stages, EncryptedBlocksUnderTinyOutputRoom) {
    // ARC4 over an LZ4 stream whose blocks refer back into the one before.
    const std::string data = Sample(10000, 21);
    for (char algorithm : {'A', 'S'}) {
        const Block block = Encrypted(Lz4(data, 10), kKeyName, kKey, "ivivivivivivivi!", algorithm, 5);
        vesp::Decoder decoder(vesp::Decoder::BlockTag{}, &ring_, 0);
        // The index must match the 5 the block was encrypted for, since a block is encrypted for
        // its place in the frame.
        decoder.SetBlockIndex(5);
        // At shift 10 the 10000 bytes are nine blocks of 1024 and one of 784. With one byte of
        // room a call, decoded bytes have to wait inside the stages between calls.
        const Outcome single = Feed(decoder, block.encoded, 0, 1);
        EXPECT_EQ(single.result, vesp::E_SUCCESS) << algorithm;
        EXPECT_TRUE(single.output == data) << algorithm;
        vesp::Decoder pieces(vesp::Decoder::BlockTag{}, &ring_, 0);
        pieces.SetBlockIndex(5);
        std::mt19937 random(algorithm);
        EXPECT_TRUE(Feed(pieces, block.encoded, 700, 50, 0, &random).output == data) << algorithm;
    }
}

TEST_F(Stages, ZlibTrailingBytesAndEarlyEnd) {
    const Block block = Zlib(Sample(3000, 2));
    vesp::Decoder trailing(vesp::Decoder::BlockTag{}, nullptr, 0);
    EXPECT_EQ(Feed(trailing, block.encoded + "junk", 0, 0).result, vesp::E_DATA_ERROR);
    // The stream's end without the final input is an error too.
    vesp::DecoderZ* stage = vesp::DecoderZ::Pool().Alloc(vesp::DECOMPRESS_ZLIB);
    std::vector<uint8_t> out(4000);
    uint32_t in = static_cast<uint32_t>(block.encoded.size() - 1);
    uint32_t room = static_cast<uint32_t>(out.size());
    // The stage is entered behind the block's mode byte, hence the + 1 and the size less one.
    // Flags of 0 do not mark the input as final, although the zlib stream ends in it.
    EXPECT_EQ(stage->Process(reinterpret_cast<const uint8_t*>(block.encoded.data()) + 1, &in, out.data(), &room, 0),
              vesp::E_DATA_ERROR);
    stage->Release();
    // Corrupt data.
    std::string corrupt = block.encoded;
    // Byte 0 is the mode byte, so this flips zlib's first header byte: the method nibble 8 becomes
    // 7, which inflate refuses.
    corrupt[1] ^= 0xff;
    vesp::Decoder bad(vesp::Decoder::BlockTag{}, nullptr, 0);
    EXPECT_EQ(Feed(bad, corrupt, 0, 0).result, vesp::E_DATA_ERROR);
}

TEST_F(Stages, FifthZlibWindowComesFromTheHeap) {
    const Block block = Zlib(Sample(100000, 3));
    ASSERT_EQ(vesp::ZlibSlotsInUse(32768), 0u);
    std::vector<std::unique_ptr<vesp::Decoder>> open;
    for (int i = 0; i < 5; ++i) {
        open.push_back(std::make_unique<vesp::Decoder>(vesp::Decoder::BlockTag{}, nullptr, 0));
        uint32_t in = 1000;
        uint8_t room[100];
        uint32_t out = sizeof room;
        // 1000 bytes in and 100 bytes of room leave the stream unfinished, so its window stays
        // allocated as long as the decoder lives.
        ASSERT_EQ(open.back()->Process(reinterpret_cast<const uint8_t*>(block.encoded.data()), &in, room, &out, 0),
                  vesp::E_SUCCESS);
        EXPECT_EQ(vesp::ZlibSlotsInUse(32768), std::min(i + 1, 4)) << i;
    }
    open.erase(open.begin() + 4);
    EXPECT_EQ(vesp::ZlibSlotsInUse(32768), 4u) << "the heap window's stream does not free a slot";
    open.erase(open.begin());
    EXPECT_EQ(vesp::ZlibSlotsInUse(32768), 3u);
    open.clear();
    EXPECT_EQ(vesp::ZlibSlotsInUse(32768), 0u);
    // Other sizes come from the heap and go back there.
    void* p = vesp::DecoderZAlloc(nullptr, 3, 100);
    vesp::DecoderZFree(nullptr, p);
    void* big = vesp::DecoderZAlloc(nullptr, 1, 65536);
    EXPECT_EQ(vesp::ZlibSlotsInUse(65536), 1u);
    vesp::DecoderZFree(nullptr, big);
    EXPECT_EQ(vesp::ZlibSlotsInUse(65536), 0u);
}

// The pools and the zlib slot areas are shared by every decoder of the process.
TEST_F(Stages, ConcurrentDecodersShareThePools) {
    const std::vector<Block> blocks = {Zlib(Sample(20000, 1)), Lz4(Sample(30000, 2), 12),
                                       Encrypted(Zlib(Sample(5000, 3)), kKeyName, kKey, "iv", 'A', 2),
                                       Nested({Zlib(Sample(3000, 4)), Plain("tail")})};
    const std::string frame = Frame(blocks);
    const std::string decoded = Decoded(blocks);
    std::vector<std::thread> threads;
    // Each thread writes its own element, so the vector needs no lock.
    std::vector<int> good(6, 0);
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 4; ++round) {
                vesp::Decoder decoder(&ring_, 0);
                std::mt19937 random(t * 10 + round);
                good[t] += Feed(decoder, frame, 5000, 5000, vesp::DECODE_VERIFY, &random).output == decoded;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < 6; ++t) EXPECT_EQ(good[t], 4) << t;
    EXPECT_EQ(vesp::ZlibSlotsInUse(32768), 0u);
    // A chunk is freed with its last element, so zero chunks means that no thread left a stage
    // behind.
    EXPECT_EQ(vesp::DecoderZ::Pool().ChunkCount(), 0u);
    EXPECT_EQ(vesp::DecoderFrame::Pool().ChunkCount(), 0u);
}

TEST(FreeList, ChunksComeAndGoWithTheirElements) {
    struct Element {
        explicit Element(int v) : value(v) {}
        int value;
        char payload[40];
    };
    vesp::FreeList<Element> pool;
    std::vector<Element*> held;
    // A chunk has 32 slots, so the 33rd element opens a second chunk and is alone in it.
    for (int i = 0; i < 33; ++i) held.push_back(pool.Alloc(i));
    EXPECT_EQ(pool.ChunkCount(), 2u);
    for (int i = 0; i < 33; ++i) EXPECT_EQ(held[i]->value, i);
    pool.Free(held.back());
    held.pop_back();
    EXPECT_EQ(pool.ChunkCount(), 1u) << "the chunk of the last element went back";
    Element* again = pool.Alloc(99);
    EXPECT_EQ(pool.ChunkCount(), 2u) << "a fresh chunk for the next element";
    EXPECT_EQ(again->value, 99);
    pool.Free(again);
    for (Element* e : held) pool.Free(e);
    EXPECT_EQ(pool.ChunkCount(), 0u);
    // Reuse inside one chunk.
    Element* a = pool.Alloc(1);
    Element* b = pool.Alloc(2);
    // b keeps the chunk in use, so a's slot goes to the head of the free list and the next Alloc
    // takes it. Without b the chunk would go back to the heap here.
    pool.Free(a);
    Element* c = pool.Alloc(3);
    EXPECT_EQ(c, a);
    pool.Free(b);
    pool.Free(c);
}

TEST(Lz4Block, ReportsTheBlockLengthWithinLongerInput) {
    const std::string data = Sample(3000, 4);
    std::string compressed(LZ4_compressBound(3000), '\0');
    const int size = LZ4_compress_default(data.data(), compressed.data(), 3000, static_cast<int>(compressed.size()));
    compressed.resize(size);
    const std::string input = compressed + "following bytes of the next block";
    std::vector<uint8_t> out(65536);
    uint32_t consumed = 0;
    // The capacity is 3000 although out is larger, and the input runs past the block: the function
    // has to find the block's end itself.
    EXPECT_EQ(vesp::LZ4DecodeBlock(nullptr, 0, reinterpret_cast<const uint8_t*>(input.data()),
                                   static_cast<uint32_t>(input.size()), out.data(), 3000, &consumed),
              3000);
    EXPECT_EQ(consumed, static_cast<uint32_t>(size));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), 3000), data);
    // A match that reaches before the dictionary is malformed.
    const uint8_t bad[] = {0x10, 'a', 0x05, 0x00, 0x50, 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
    // Token 0x10 means one literal and a match of 4. The offset bytes 05 00 reach 5 back when 1
    // byte is written and the dictionary is empty.
    EXPECT_LT(vesp::LZ4DecodeBlock(nullptr, 0, bad, sizeof bad, out.data(), 1000, &consumed), 0);
}

}  // namespace
