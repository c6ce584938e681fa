/*
 * Checks the decoder from end to end: encoded frames and single blocks are fed in varied pieces
 * with varied output room, and the bytes, result codes, offsets and logged messages are compared.
 * The Decoding fixture holds a key ring and one seven-block frame with its decoded form, which its
 * tests feed, damage or seek in. Keys and settings such as retain go to a decoder before its input
 * does. The later tests stand without the fixture and cover key assignment, malformed headers, LZ4
 * stream faults and frames of many small zlib blocks.
 */
#include "qdl_vesp/source/game/encoding/block_fixtures_for_tests.h"

#include "qdl_vesp/include/game/vesp/decoder.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <random>
#include <string>
#include <vector>

#include "qdl_base/source/base/diag_recorder_for_tests.h"
#include "qdl_vesp/include/game/vesp/key_ring.h"
#include "qdl_vesp/source/game/encoding/decoder_stages.h"

namespace {

using namespace vesp::fixtures;
using qdl::test_support::DiagRecorder;

// Joins the recorded messages into one text for a failing assertion, so that the decoder's own
// reason shows next to the wrong result.
std::string Records(const DiagRecorder& recorder) {
    std::string out;
    for (const auto& record : recorder.records) out += "\n[" + record.channel + "] " + record.text;
    return out;
}

const std::string kKeyName1("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
const std::string kKey1 = "0123456789abcdef";
const std::string kKeyName2("\xa1\xa2\xa3\xa4", 4);
const std::string kKey2 = "fedcba98";
// The values are the hex form of kKey1 (16 bytes) and kKey2 (8 bytes), so the blocks built with
// those strings decode through this ring. The two entries also use both separators, a blank and an
// equals sign.
const char kRingText[] =
    "# the test ring\n"
    "key-0102030405060708 30313233343536373839616263646566\n"
    "key-a1a2a3a4 = 6665646362613938\n";

class Decoding : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(ring_.Load(kRingText, sizeof kRingText - 1), vesp::E_SUCCESS);
        // Every kind of block, each encrypted one for its own place in the frame.
        const std::string nestedText = Sample(30000, 7);
        // The last argument of Encrypted has to equal the block's position here: 3, 4 and 6. The
        // one inside the nested frame has 2, its position in the inner frame. Moving a block means
        // changing its number too. The decoded sizes add up to 403500 bytes, and the header takes
        // 12 + 24 * 7 = 180.
        blocks_ = {
            Plain(Sample(1000, 1)),
            Zlib(Sample(50000, 2)),
            Lz4(Sample(200000, 3), 16),
            Encrypted(Zlib(Sample(40000, 4)), kKeyName1, kKey1, "ivbytes!", 'S', 3),
            Encrypted(Lz4(Sample(70000, 5), 12), kKeyName2, kKey2, "iv4b", 'A', 4),
            Nested({Plain(Sample(500, 6)), Zlib(nestedText),
                    Encrypted(Plain(Sample(9000, 8)), kKeyName1, kKey1, "x", 'S', 2)}),
            Encrypted(Plain(Sample(3000, 9)), kKeyName2, kKey2, "", 'A', 6),
        };
        frame_ = Frame(blocks_);
        decoded_ = Decoded(blocks_);
    }

    // Gives the decoder the frame's key and both sizes. The decoded size comes from the fixture
    // and not from the argument, so the frame passed in has to decode to as many bytes as frame_
    // does.
    std::unique_ptr<vesp::Decoder> Keyed(const std::string& frame) {
        auto decoder = std::make_unique<vesp::Decoder>(&ring_, 0);
        EXPECT_EQ(decoder->SetEKey(Ref(FrameKey(frame)), frame.size(), decoded_.size()), vesp::E_SUCCESS);
        return decoder;
    }

    vesp::KeyRing ring_;
    std::vector<Block> blocks_;
    // The encoded form of blocks_: a 12-byte header, 24 table bytes per block, then the blocks'
    // bytes in order. The tests compute their offsets from this layout.
    std::string frame_;
    std::string decoded_;
};

TEST_F(Decoding, AnyFeedingGivesTheSameBytes) {
    struct Feeding {
        uint32_t input;
        uint32_t output;
        bool random;
    };
    // A size of 0 sets no limit, so the first case hands over the whole input with room for the
    // whole output; {1, 1} moves single bytes both ways. The random cases vary the sizes from call
    // to call.
    const Feeding feedings[] = {{0, 0, false}, {1, 0, false}, {1, 1, false}, {4096, 7000, true}, {70000, 300, true}};
    uint32_t seed = 1;
    for (const Feeding& feeding : feedings) {
        for (uint32_t flags : {0u, uint32_t(vesp::DECODE_VERIFY)}) {
            // The seed advances with each run, so the pieces differ between runs but repeat from
            // one execution to the next.
            std::mt19937 random(seed++);
            auto decoder = Keyed(frame_);
            DiagRecorder recorder;
            const Outcome outcome =
                Feed(*decoder, frame_, feeding.input, feeding.output, flags, feeding.random ? &random : nullptr);
            ASSERT_EQ(outcome.result, vesp::E_SUCCESS) << feeding.input << "/" << feeding.output << " flags " << flags
                                                       << " " << Records(recorder);
            ASSERT_TRUE(outcome.output == decoded_) << feeding.input << "/" << feeding.output << " flags " << flags;
            // The call that completed the data released the stage.
            uint64_t in = 1;
            uint64_t out = 1;
            // Both offsets start at 1, so the zeros below show that the call wrote them.
            EXPECT_EQ(decoder->GetOffsets(&in, &out), vesp::E_SUCCESS);
            EXPECT_EQ(in, 0u);
            EXPECT_EQ(out, 0u);
            EXPECT_FALSE(decoder->HasStage());
        }
    }
    // Without a key the same bytes come out; asked to verify, it says it could not.
    vesp::Decoder plain(&ring_, 0);
    const Outcome unkeyed = Feed(plain, frame_, 0, 0, vesp::DECODE_VERIFY);
    EXPECT_TRUE(unkeyed.output == decoded_);
    EXPECT_EQ(unkeyed.result, vesp::E_SUCCESS);
    uint64_t from = 1;
    // The result only tells that there was no key to verify against; the seek itself still takes
    // place. Decoded offset 0 lies at 12 + 24 * 7 = 180, the first block's start, so the header
    // need not be fed again.
    EXPECT_EQ(plain.Seek(&from, 0, vesp::DECODE_VERIFY), vesp::E_NOT_VERIFIED);
    EXPECT_EQ(from, 12 + 24 * blocks_.size());
}

TEST_F(Decoding, ChangedHeaderByteFailsBeforeAnyOutput) {
    // The offsets hit different header fields: 9 the block count, 12 the first block's encoded
    // size, 20 the first byte of its digest, 12 + 24 * 3 + 5 = 89 the decoded size of block 3, and
    // 179 the last digest byte of the table.
    for (size_t at : {size_t(9), size_t(12), size_t(20), size_t(12 + 24 * 3 + 5), size_t(12 + 24 * 7 - 1)}) {
        std::string changed = frame_;
        changed[at] ^= 0x10;
        auto decoder = Keyed(frame_);
        DiagRecorder recorder;
        const Outcome outcome = Feed(*decoder, changed, 1, 0);
        EXPECT_EQ(outcome.result, vesp::E_DATA_ERROR) << at;
        EXPECT_TRUE(outcome.output.empty()) << at;
        // A frame's key is the MD5 of its header and table, here 180 bytes. From offset 12 on, the
        // change leaves a header that can still be parsed, so the hash is what gives it away, and
        // the message has to name both digests. Offset 9 makes the block count disagree with the
        // header size, so no hash message is demanded there.
        if (at >= 12) {
            EXPECT_EQ(recorder.Count("hash verification failed (expected " + Hex(FrameKey(frame_)) + ", actual " +
                                     Hex(Md5(changed.substr(0, 12 + 24 * 7))) + ")"),
                      1u)
                << at;
        }
        // A failed decoder returns its result without taking anything.
        uint32_t in = 10;
        uint32_t out = 10;
        uint8_t room[10];
        // Unchanged input is offered this time, which shows that the error sticks to the decoder
        // and does not depend on the bytes.
        EXPECT_EQ(decoder->Process(reinterpret_cast<const uint8_t*>(frame_.data()), &in, room, &out, 0),
                  vesp::E_DATA_ERROR);
        EXPECT_EQ(in, 0u);
        EXPECT_EQ(out, 0u);
    }
}

TEST_F(Decoding, NoVerifyPassesEveryCheck) {
    // A changed block digest in the table breaks both the header's and the block's check.
    std::string changed = frame_;
    // Table entries start at 12 with two 4-byte sizes, so + 8 is the first digest byte of block 0.
    // The block's own bytes stay as they were, which is why the full output is still expected once
    // checks are off.
    changed[12 + 8] ^= 0x01;
    auto checked = Keyed(frame_);
    EXPECT_EQ(Feed(*checked, changed, 0, 0).result, vesp::E_DATA_ERROR);
    auto decoder = Keyed(frame_);
    decoder->SetNoVerify();
    // DECODE_VERIFY is passed on purpose: SetNoVerify has to win over the flag.
    const Outcome outcome = Feed(*decoder, changed, 0, 0, vesp::DECODE_VERIFY);
    EXPECT_EQ(outcome.result, vesp::E_SUCCESS);
    EXPECT_TRUE(outcome.output == decoded_);
}

TEST_F(Decoding, ChangedBlockByteFailsThatBlock) {
    for (size_t block : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(4), size_t(5)}) {
        // Finds the block's first encoded byte: the header and table, then the sizes of the blocks
        // before it. The change goes to the middle of the block, away from its mode byte.
        size_t at = 12 + 24 * blocks_.size();
        for (size_t i = 0; i < block; ++i) at += blocks_[i].encoded.size();
        std::string changed = frame_;
        changed[at + blocks_[block].encoded.size() / 2] ^= 0x01;
        auto decoder = Keyed(frame_);
        DiagRecorder recorder;
        const Outcome outcome = Feed(*decoder, changed, 0, 0, vesp::DECODE_VERIFY);
        EXPECT_EQ(outcome.result, vesp::E_DATA_ERROR) << block;
        // Block 0 is plain, so changed bytes would still decode and the digest is what catches
        // them. For the other kinds just the result is checked, since a damaged stream may fail
        // for a reason of its own.
        if (block == 0) {
            EXPECT_EQ(recorder.Count("hash verification failed"), 1u);
        }
    }
}

TEST_F(Decoding, SeekToEveryFourKiBReproducesTheTail) {
    vesp::Decoder decoder(&ring_, 0);
    decoder.SetRetain(true);
    ASSERT_TRUE(Feed(decoder, frame_, 0, 0).output == decoded_);
    std::mt19937 random(3);
    std::vector<uint64_t> targets;
    // 403500 bytes give 99 targets, from 0 to 98 * 4096 = 401408. They fall into each of the
    // larger blocks many times.
    for (uint64_t t = 0; t < decoded_.size(); t += 4096) targets.push_back(t);
    // The shuffle makes the one decoder jump both forwards and backwards, so state left from an
    // earlier seek would show in a later tail.
    std::shuffle(targets.begin(), targets.end(), random);
    for (uint64_t target : targets) {
        uint64_t from = 0;
        ASSERT_EQ(decoder.Seek(&from, target, 0), vesp::E_SUCCESS) << target;
        ASSERT_LE(from, frame_.size());
        // The last argument is where feeding starts in the frame. It has to be the position the
        // seek returned, which may lie before the target: the decoder then drops the decoded bytes
        // in between.
        const Outcome tail = Feed(decoder, frame_, 0, 0, 0, nullptr, from);
        ASSERT_EQ(tail.result, vesp::E_SUCCESS) << target;
        ASSERT_TRUE(tail.output == decoded_.substr(target)) << target << " from " << from;
    }
    uint64_t from = 0;
    // The end itself is a legal target, one past the last byte. From there a final call without
    // input succeeds with no output, and a target one higher is refused below.
    EXPECT_EQ(decoder.Seek(&from, decoded_.size(), 0), vesp::E_SUCCESS);
    EXPECT_EQ(from, frame_.size()) << "the end of the frame stands at its total encoded size";
    uint32_t in = 0;
    uint32_t out = 100;
    uint8_t room[100];
    EXPECT_EQ(decoder.Process(nullptr, &in, room, &out, vesp::DECODE_FINAL), vesp::E_SUCCESS);
    EXPECT_EQ(out, 0u);

    // Created after the successful seeks, so that records.at(0) is the message of the refused one.
    DiagRecorder recorder;
    EXPECT_EQ(decoder.Seek(&from, decoded_.size() + 1, 0), vesp::E_INVALID_ARGUMENT);
    EXPECT_EQ(recorder.Count("Invalid offset: " + std::to_string(decoded_.size() + 1) + ">" +
                             std::to_string(decoded_.size())),
              1u);
    EXPECT_EQ(recorder.records.at(0).channel, "DecoderFrame");
}

TEST_F(Decoding, SeekBehindAStreamBlockReturnsTheBlockStart) {
    // The zlib block is blocks_[1], the ARC4 block blocks_[4].
    for (size_t block : {size_t(1), size_t(2), size_t(4)}) {
        uint64_t encodedBase = 12 + 24 * blocks_.size();
        uint64_t decodedBase = 0;
        for (size_t i = 0; i < block; ++i) {
            encodedBase += blocks_[i].encoded.size();
            decodedBase += blocks_[i].decoded.size();
        }
        vesp::Decoder decoder(&ring_, 0);
        decoder.SetRetain(true);
        ASSERT_TRUE(Feed(decoder, frame_, 0, 0).output == decoded_);
        uint64_t from = 0;
        // The middle of the block: for block 1, which starts at decoded offset 1000, this is 1000
        // + 25000 = 26000. The seek to target + 10 comes first so that the second one has to go
        // back, if just by 10 bytes, and cannot continue from where the stream stands.
        const uint64_t target = decodedBase + blocks_[block].decoded.size() / 2;
        ASSERT_EQ(decoder.Seek(&from, target + 10, 0), vesp::E_SUCCESS);
        ASSERT_EQ(decoder.Seek(&from, target, 0), vesp::E_SUCCESS);
        // The stream starts over after the block's own header (its mode byte, or the
        // encryption header), which the block decoder keeps.
        const uint64_t header = blocks_[block].encoded[0] == 'E' ? 4 + blocks_[block].encoded[1] +
                                                                       blocks_[block].encoded[2 + blocks_[block].encoded[1]]
                                                                 : 1;
        // For block 4 the header is 4 + 4 + 4 = 12 bytes (a 4-byte name and a 4-byte IV), so
        // feeding resumes at the encrypted mode byte of the inner LZ4 block. For blocks 1 and 2 it
        // is the single mode byte.
        EXPECT_EQ(from, encodedBase + header) << block;
        const Outcome tail = Feed(decoder, frame_, 0, 0, 0, nullptr, from);
        EXPECT_TRUE(tail.output == decoded_.substr(target)) << block;
    }
}

TEST_F(Decoding, VerifiedSeeksOfAKeyedBlockRehashFromTheStart) {
    const Block& block = blocks_[3];  // Salsa20 over zlib
    vesp::Decoder decoder(vesp::Decoder::BlockTag{}, &ring_, 0);
    // A single block's key is the MD5 of its whole encoded form, header bytes included. That is
    // why a verified seek has to see the input from offset 0 again.
    ASSERT_EQ(decoder.SetEKey(Ref(Md5(block.encoded)), block.encoded.size(), block.decoded.size()), vesp::E_SUCCESS);
    decoder.SetBlockIndex(3);
    decoder.SetRetain(true);
    // Half the input, then a seek behind: input offset 0, the bytes before the target skipped.
    uint32_t in = static_cast<uint32_t>(block.encoded.size() / 2);
    std::vector<uint8_t> room(block.decoded.size());
    uint32_t out = static_cast<uint32_t>(room.size());
    ASSERT_EQ(decoder.Process(reinterpret_cast<const uint8_t*>(block.encoded.data()), &in, room.data(), &out, 0),
              vesp::E_SUCCESS);
    // Makes sure that 1000 really lies behind the decoded position; otherwise the next seek would
    // be a forward one and test something else.
    ASSERT_GT(out, 1000u);
    // 99 is neither the expected offset nor a likely default, so the 0 below must have been
    // written by Seek.
    uint64_t from = 99;
    ASSERT_EQ(decoder.Seek(&from, 1000, vesp::DECODE_VERIFY), vesp::E_SUCCESS);
    EXPECT_EQ(from, 0u);
    // A forward one continues from the current input offset.
    ASSERT_EQ(decoder.Seek(&from, 1500, vesp::DECODE_VERIFY), vesp::E_SUCCESS);
    EXPECT_EQ(from, 0u);
    Outcome tail = Feed(decoder, block.encoded, 0, 0, vesp::DECODE_VERIFY);
    EXPECT_EQ(tail.result, vesp::E_SUCCESS);
    EXPECT_TRUE(tail.output == block.decoded.substr(1500));

    // Without VERIFY a seek goes straight to the Salsa20 inner decoder and nothing is verified.
    vesp::Decoder unverified(vesp::Decoder::BlockTag{}, &ring_, 0);
    unverified.SetBlockIndex(3);
    unverified.SetRetain(true);
    ASSERT_TRUE(Feed(unverified, block.encoded, 0, 0).output == block.decoded);
    // With no digest to rebuild, the block's encryption header need not be fed again, so the
    // returned offset is above 0.
    ASSERT_EQ(unverified.Seek(&from, 20000, 0), vesp::E_SUCCESS);
    EXPECT_GT(from, 0u);
    tail = Feed(unverified, block.encoded, 0, 0, 0, nullptr, from);
    EXPECT_TRUE(tail.output == block.decoded.substr(20000));
    // Salsa20 over a plain block enters it exactly at the target: nothing before it is fed.
    const Block salsa = Encrypted(Plain(Sample(5000, 12)), kKeyName1, kKey1, "nonce", 'S', 0);
    vesp::Decoder direct(vesp::Decoder::BlockTag{}, &ring_, 0);
    // 20 bytes cover the 17-byte encryption header (4 + 8 + 5), the inner mode byte and two bytes
    // of data. With no output room, the call sets up the stages and delivers nothing.
    uint32_t headerIn = 20;
    uint32_t none = 0;
    ASSERT_EQ(direct.Process(reinterpret_cast<const uint8_t*>(salsa.encoded.data()), &headerIn, nullptr, &none, 0),
              vesp::E_SUCCESS);
    ASSERT_EQ(direct.Seek(&from, 3333, 0), vesp::E_SUCCESS);
    const uint64_t header = 4 + kKeyName1.size() + 5;
    // 17 + 1 + 3333 = 3351: encryption header, inner mode byte, then one encoded byte for each
    // decoded one. Salsa20 can produce its key stream from a chosen position, so the bytes before
    // the target are not needed.
    EXPECT_EQ(from, header + 1 + 3333);
    tail = Feed(direct, salsa.encoded, 0, 0, 0, nullptr, from);
    EXPECT_TRUE(tail.output == salsa.decoded.substr(3333));
}

TEST_F(Decoding, AlignedCallsMustEndOnBlockBoundaries) {
    auto decoder = Keyed(frame_);
    const uint32_t header = static_cast<uint32_t>(12 + 24 * blocks_.size());
    std::vector<uint8_t> room(decoded_.size());
    // The header alone ends on a boundary.
    uint32_t in = header;
    uint32_t out = static_cast<uint32_t>(room.size());
    EXPECT_EQ(decoder->Process(reinterpret_cast<const uint8_t*>(frame_.data()), &in, room.data(), &out,
                               vesp::DECODE_ALIGNED),
              vesp::E_SUCCESS);
    EXPECT_EQ(in, header);
    // The whole first block, then half of the second.
    in = static_cast<uint32_t>(blocks_[0].encoded.size());
    out = static_cast<uint32_t>(room.size());
    EXPECT_EQ(decoder->Process(reinterpret_cast<const uint8_t*>(frame_.data()) + header, &in, room.data(), &out,
                               vesp::DECODE_ALIGNED),
              vesp::E_SUCCESS);
    EXPECT_EQ(out, blocks_[0].decoded.size());
    in = static_cast<uint32_t>(blocks_[1].encoded.size() / 2);
    // Half of block 1 leaves the decoder inside it, so the call has to report E_NOT_ALIGNED even
    // though the data is good.
    out = static_cast<uint32_t>(room.size());
    EXPECT_EQ(decoder->Process(reinterpret_cast<const uint8_t*>(frame_.data()) + header + blocks_[0].encoded.size(),
                               &in, room.data(), &out, vesp::DECODE_ALIGNED),
              vesp::E_NOT_ALIGNED);
}

TEST_F(Decoding, UnsizedFrameIsOneBlock) {
    const Block encrypted = Encrypted(Zlib(Sample(40000, 4)), kKeyName2, kKey2, "ivbytes!", 'A', 0);
    // Plain, LZ4 and encrypted zlib. The encrypted block is built for index 0 because it is the
    // sole block of its frame; the fixture's own encrypted blocks are built for other positions
    // and would not do here.
    for (const Block& block : {blocks_[0], blocks_[2], encrypted}) {
        const std::string frame = Unsized(block);
        vesp::Decoder decoder(&ring_, 0);
        // Without a table there are no block digests, so the key is the MD5 of the whole frame.
        // ~0ull stands for a decoded size that is not known.
        ASSERT_EQ(decoder.SetEKey(Ref(Md5(frame)), frame.size(), ~0ull), vesp::E_SUCCESS);
        std::mt19937 random(5);
        DiagRecorder recorder;
        const Outcome outcome = Feed(decoder, frame, 3000, 3000, vesp::DECODE_VERIFY, &random);
        EXPECT_EQ(outcome.result, vesp::E_SUCCESS) << block.encoded[0] << Records(recorder);
        EXPECT_TRUE(outcome.output == block.decoded);
        // A sized, keyed decoder drops its stage once its data is complete. This one has to keep
        // it, and both totals read as ~0ull because the frame carries no table to sum up.
        auto* stage = static_cast<vesp::DecoderFrame*>(decoder.Stage());
        ASSERT_NE(stage, nullptr) << "no decoded size: the decoder cannot know it is done";
        EXPECT_EQ(stage->GetTotalRawSize(), ~0ull);
        EXPECT_EQ(stage->GetTotalLogicalSize(), ~0ull);

        std::string changed = frame;
        // The last byte is changed, so the fault can come to light only at the end of the input,
        // when the digest of the whole frame is complete.
        changed.back() ^= 1;
        vesp::Decoder checked(&ring_, 0);
        ASSERT_EQ(checked.SetEKey(Ref(Md5(frame)), frame.size(), ~0ull), vesp::E_SUCCESS);
        EXPECT_EQ(Feed(checked, changed, 0, 0).result, vesp::E_DATA_ERROR);
    }
}

TEST_F(Decoding, BlockSizesThatDisagreeWithTheTable) {
    struct Case {
        uint32_t logical;
        const char* message;
    };
    // The encoded block is a mode byte and "abc", 4 bytes in all. Claiming 5 decoded bytes uses up
    // the input at offset 4 with 2 still owed; claiming 2 fills the output at offset 3 with a byte
    // left over.
    for (const Case& c : {Case{5, "long block at input offset 4"}, Case{2, "short block at input offset 3"}}) {
        Block block = Plain("abc");
        std::string frame = Frame({block});
        // Offset 16 is the first table entry's decoded size: 12 header bytes, then 4 of encoded
        // size. The decoder has no key, so the changed table is not caught by the header's hash
        // and the size check is reached.
        frame.replace(16, 4, Be32(c.logical));
        vesp::Decoder decoder(nullptr, 0);
        DiagRecorder recorder;
        EXPECT_EQ(Feed(decoder, frame, 0, 0).result, vesp::E_DATA_ERROR);
        EXPECT_EQ(recorder.Count(c.message), 1u) << c.message << Records(recorder);
    }
}

TEST_F(Decoding, MissingKeyStopsAtTheEncryptedBlock) {
    vesp::KeyRing empty;
    vesp::Decoder decoder(&empty, 0);
    // blocks_[3] was encrypted for position 3 and stands at 1 here. That does not matter, because
    // its key is missing and its data is not decrypted.
    const std::vector<Block> blocks = {Plain("before"), blocks_[3], Plain("after")};
    const std::string frame = Frame(blocks);
    const Outcome outcome = Feed(decoder, frame, 0, 0);
    EXPECT_EQ(outcome.result, vesp::E_MISSING_CRYPTKEY);
    EXPECT_EQ(outcome.output, "before");
    uint64_t in = 0;
    uint64_t out = 0;
    ASSERT_EQ(decoder.GetOffsets(&in, &out), vesp::E_SUCCESS);
    // 12 + 24 * 3 + 7 is the offset where the encrypted block starts, the 7 being the mode byte
    // and "before". Adding the block's size gives its end, which the input offset must stay short
    // of.
    EXPECT_LT(in, 12 + 24 * 3 + 7 + blocks_[3].encoded.size()) << "the encrypted bytes are not consumed";
}

TEST_F(Decoding, HugeClaimedHeaderIsRefusedWithoutAllocating) {
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    // The claimed size fits the claimed count, 12 + 24 * 16777215 = 402653172, so the size
    // comparison cannot refuse it; the limit on header size has to.
    std::string header = std::string("VRBK") + Be32(12 + 24 * 0xFFFFFFu) + "\x0F\xFF\xFF\xFF";
    for (bool keyed : {false, true}) {
        vesp::Decoder decoder(nullptr, 0);
        if (keyed) {
            // The encoded size of 1 << 30 is larger than the claimed header, so that the general
            // limit is met here and not the one set by the object's size, which is tested further
            // down.
            ASSERT_EQ(decoder.SetEKey(Ref(Md5(header)), 1u << 30, ~0ull), vesp::E_SUCCESS);
        }
        DiagRecorder recorder;
        // Split, so that the header would have to be collected.
        uint32_t in = 10;
        uint32_t out = 0;
        EXPECT_EQ(decoder.Process(reinterpret_cast<const uint8_t*>(header.data()), &in, nullptr, &out, 0),
                  vesp::E_SUCCESS);
        in = 2;
        EXPECT_EQ(decoder.Process(reinterpret_cast<const uint8_t*>(header.data()) + 10, &in, nullptr, &out, 0),
                  vesp::E_DATA_ERROR);
        EXPECT_EQ(recorder.Count("header size 402653172 too large"), 1u) << Records(recorder);
    }
    // A header larger than the object the key names is refused too.
    const std::string frame = Frame({Plain("x"), Plain("y")});
    vesp::Decoder decoder(nullptr, 0);
    ASSERT_EQ(decoder.SetEKey(Ref(FrameKey(frame)), 40, 2), vesp::E_SUCCESS);
    EXPECT_EQ(Feed(decoder, frame, 1, 0).result, vesp::E_DATA_ERROR);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    // ru_maxrss is the process's peak memory, in kilobytes on Linux, so the bound is 64 MiB.
    // Collecting the claimed header would take about 384 MiB.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "kilobytes of peak growth";
}

TEST(DecoderKey, SetEKeyRefusals) {
    const std::string key(16, 'k');
    const std::string longKey(20, 'k');
    DiagRecorder recorder;
    vesp::Decoder decoder(nullptr, 0);
    // The size field is 17 while the memory behind it holds 20 bytes, so the refusal is about the
    // length alone. 9 is within the limit but is not a full 16-byte key.
    EXPECT_EQ(decoder.SetEKey(vesp::KeyRef{reinterpret_cast<const uint8_t*>(longKey.data()), 17}, 10, 10),
              vesp::E_INVALID_ARGUMENT);
    EXPECT_EQ(decoder.SetEKey(vesp::KeyRef{reinterpret_cast<const uint8_t*>(key.data()), 9}, 10, 10),
              vesp::E_INVALID_ARGUMENT);
    EXPECT_EQ(decoder.SetEKey(Ref(key), 0, 10), vesp::E_INVALID_ARGUMENT);
    ASSERT_EQ(decoder.SetEKey(Ref(key), 10, 0), vesp::E_SUCCESS);
    // Setting the same key again is allowed to fill in a decoded size that was 0. Once it is 7 it
    // is fixed: the 8 below and the different key after it are both refused, which gives the two
    // "assigned already" records.
    EXPECT_EQ(decoder.SetEKey(Ref(key), 10, 7), vesp::E_SUCCESS) << "a decoded size of 0 may be given later";
    EXPECT_EQ(decoder.SetEKey(Ref(key), 10, 8), vesp::E_INVALID_ARGUMENT);
    EXPECT_EQ(decoder.SetEKey(Ref(std::string(16, 'j')), 10, 7), vesp::E_INVALID_ARGUMENT);
    for (const char* message :
         {"SetEKey error - size = 17", "SetEKey error - size: 9!=16", "SetEKey error - eSize is zero"}) {
        EXPECT_EQ(recorder.Count(message), 1u) << message;
    }
    EXPECT_EQ(recorder.Count("SetEKey error - The decoder key has been assigned already"), 2u);

    vesp::Decoder fed(nullptr, 0);
    uint32_t in = 5;
    uint32_t out = 0;
    // Five bytes are too few for a frame header, so the decoder has to hold them in its buffer. A
    // key can no longer be set then, and the message gives the count, 5>0.
    fed.Process(reinterpret_cast<const uint8_t*>("VRBK\0"), &in, nullptr, &out, 0);
    EXPECT_EQ(fed.SetEKey(Ref(key), 10, 0), vesp::E_INVALID_ARGUMENT);
    EXPECT_EQ(recorder.Count("SetEKey error - m_headerBufferSize: 5>0"), 1u);
}

TEST(DecoderHeader, BadHeadersAndModes) {
    struct Case {
        std::string data;
        bool block;
        const char* message;
    };
    // The header strings pass their length because they contain zero bytes. The sizes in them are
    // chosen to reach one check at a time: 0x24 = 36 fits one table entry (12 + 24), so with a
    // count of 2, which needs 60, it is a mismatch. An empty table is reported as a bad format
    // too.
    const Case cases[] = {
        {std::string("VRBX\0\0\0\0Nabc", 12), false, "frame header mismatch (bad VRBK file)"},
        {std::string("VRBK\0\0\0\x24\x0E\0\0\x01", 12) + std::string(24, '\0'), false, "bad table format 0xe"},
        {std::string("VRBK\0\0\0\x24\x0F\0\0\x02", 12) + std::string(48, '\0'), false, "header size mismatch"},
        {std::string("VRBK\0\0\0\x0C\x0F\0\0\0", 12), false, "bad table format 0xf"},
        {"Qdata", true, "unrecognized encoding type for E-key "},
        {std::string("VRBK\0\0\0\x24\x0F\0", 10), false, "truncated header for E-key "},
    };
    for (const Case& c : cases) {
        DiagRecorder recorder;
        // "Qdata" goes to a decoder for a single block, where the first byte is the mode; the
        // others go to one that expects a frame header.
        std::unique_ptr<vesp::Decoder> decoder =
            c.block ? std::make_unique<vesp::Decoder>(vesp::Decoder::BlockTag{}, nullptr, 0)
                    : std::make_unique<vesp::Decoder>(nullptr, 0);
        EXPECT_EQ(Feed(*decoder, std::string(c.data), 1, 0).result, vesp::E_DATA_ERROR) << c.message;
        EXPECT_EQ(recorder.Count(c.message), 1u) << c.message;
        // A header that is cut off has its own message; the general "bad frame header" record
        // belongs to frames whose header arrived and was refused.
        if (!c.block && std::string(c.message).find("truncated") == std::string::npos) {
            EXPECT_EQ(recorder.Count("bad frame header for E-key"), 1u) << c.message;
        }
    }
}

TEST(DecoderHeader, LzFourStreamFaultsThroughTheDecoder) {
    const std::string data = Sample(5000, 11);
    struct Case {
        std::string stream;
        const char* message;
    };
    std::string cut = Lz4Stream(data, 10);
    // The stream's header still claims 5000 bytes, so the missing 30 bytes show up in the last LZ4
    // block.
    cut.resize(cut.size() - 30);
    // Block sizes run from shift 10 to 16; 9 and 17 lie just outside, and 32 is refused as a shift
    // before it becomes a size. The third argument overrides the claimed total: 5000 bytes leave
    // 904 after four blocks of 1024, so 5001 expects 905. A total of 4000 expects 928 after three
    // blocks, but the fourth holds 1024.
    const Case cases[] = {
        {Lz4Stream(data, 9), "invalid LZ4 block size 512"},
        {Lz4Stream(data, 32), "invalid LZ4 block size shift value 32"},
        {Lz4Stream(data, 17), "invalid LZ4 block size 131072"},
        {"\x02" + Lz4Stream(data, 12).substr(1), "unsupported LZ4 stream version 2"},
        {Lz4Stream(data, 10, 5001), "output block size mismatch (expected 905, actual 904)"},
        {Lz4Stream(data, 10, 4000), "output block size mismatch (expected 928, actual 1024)"},
        {"\x01\x00\x00", "truncated LZ4 stream"},
    };
    for (const Case& c : cases) {
        DiagRecorder recorder;
        vesp::Decoder decoder(vesp::Decoder::BlockTag{}, nullptr, 0);
        EXPECT_EQ(Feed(decoder, "4" + c.stream, 0, 0).result, vesp::E_DATA_ERROR) << c.message;
        EXPECT_EQ(recorder.Count(c.message), 1u) << c.message;
        for (const auto& record : recorder.records) EXPECT_EQ(record.channel, "LZ4");
    }
    // Cut short: the last block fails to decode or decodes short.
    DiagRecorder recorder;
    vesp::Decoder decoder(vesp::Decoder::BlockTag{}, nullptr, 0);
    EXPECT_EQ(Feed(decoder, "4" + cut, 0, 0).result, vesp::E_DATA_ERROR);
    // Where the cut falls decides which message appears, so the two counts are added and must give
    // exactly one.
    EXPECT_EQ(recorder.Count("LZ4 decompression error (") + recorder.Count("output block size mismatch"), 1u);
    // Shift 16 and a short last block decode.
    for (uint32_t shift : {10u, 16u}) {
        vesp::Decoder decoder(vesp::Decoder::BlockTag{}, nullptr, 0);
        const Outcome outcome = Feed(decoder, "4" + Lz4Stream(data, shift), 0, 1);
        EXPECT_EQ(outcome.result, vesp::E_SUCCESS);
        EXPECT_TRUE(outcome.output == data) << shift;
    }
}

}  // namespace

namespace {

// Repeats of every short period, long matches, runs near each block's end and matches that reach
// back into the block before: the shapes the stage copies in fixed steps.
std::string RepeatHeavy() {
    // A fixed seed keeps the data the same from run to run, so a failure can be repeated.
    std::mt19937 random(29);
    std::string out;
    // At least 300000 bytes, so that even with blocks of 65536 the stream has five of them and
    // matches can cross from one to the next.
    while (out.size() < 300000) {
        const uint32_t kind = random() % 4;
        // The first 3000 bytes come from the repeating kind regardless of the draw, so that the
        // copying branch has text to refer back to.
        if (kind == 0 || out.size() < 3000) {
            const uint32_t period = 1 + random() % 20;
            std::string pattern;
            for (uint32_t i = 0; i < period; ++i) pattern += char(random());
            const size_t length = 4 + random() % 400;
            for (size_t i = 0; i < length; ++i) out += pattern[i % period];
        } else if (kind == 1) {
            const size_t length = 4 + random() % 3000;
            // The divisor is kept at 1 or more. With 3000 bytes and a length of 3003 it is 3000 -
            // 2999 = 1, so from is 0 and substr stops at the end of the text, giving 3000 bytes.
            const size_t from = random() % (out.size() - std::min(out.size() - 1, length));
            out += out.substr(from, length);
        } else {
            // Runs of 1 to 40 random bytes, which hardly compress and so break up the matches with
            // literals. The start value is drawn once, when the loop begins.
            for (uint32_t i = 1 + random() % 40; i > 0; --i) out += char(random());
        }
    }
    return out;
}

TEST(DecoderHeader, LzFourStreamDecodesTheSameWhateverThePiecesAndRoom) {
    const std::string data = RepeatHeavy();
    struct Case {
        uint32_t shift;
        uint32_t inputPiece;
        uint32_t outputRoom;
        bool random;
    };
    // The sizes matter relative to the block: 65536 is 2^16 and 4095 is one less than 2^12. Rooms
    // that fit, just miss or exceed a block make the stage deliver it in one call or keep part of
    // it for the next.
    const Case cases[] = {
        {16, 0, 0, false},          // all input at once, room for all of it
        {16, 0, 65536, false},      // room for exactly one block a call
        {16, 4096, 0, false},       // input in small pieces
        {16, 70000, 70000, true},   // pieces and room of any size
        {10, 9, 1500, true},        // small blocks, tiny pieces
        {12, 0, 4095, false},       // room one byte short of a block
    };
    for (const Case& c : cases) {
        std::mt19937 random(c.shift * 1000 + c.inputPiece);
        vesp::Decoder decoder(vesp::Decoder::BlockTag{}, nullptr, 0);
        const Outcome outcome =
            Feed(decoder, "4" + Lz4Stream(data, c.shift), c.inputPiece, c.outputRoom, 0, c.random ? &random : nullptr);
        EXPECT_EQ(outcome.result, vesp::E_SUCCESS) << c.shift << " " << c.inputPiece << " " << c.outputRoom;
        EXPECT_TRUE(outcome.output == data) << c.shift << " " << c.inputPiece << " " << c.outputRoom;
    }
}

}  // namespace

namespace {

// A frame of many small zlib blocks, as the content is built, with one of them changed at `at`
// bytes from its end (a negative count from the end of the block), its table digest either
// taken over the changed bytes or left as the original's.
struct ChangedZlibFrame {
    std::string frame;
    // What the blocks were built from. The change touches encoded bytes only, so this is the
    // output expected wherever the change does no harm.
    std::string decoded;
};
// fromEnd counts from 1 for the last byte. digestOfChanged chooses whether the table accepts the
// changed block or exposes it.
ChangedZlibFrame ZlibFrameWithChange(size_t changedBlock, size_t fromEnd, bool digestOfChanged) {
    std::vector<Block> blocks;
    for (uint32_t i = 0; i < 40; ++i) blocks.push_back(Zlib(Sample(4096 + 37 * i, 100 + i)));
    // Copied before the change, so the table made from it carries the digests of the unchanged
    // blocks unless the line below replaces it. Flipping a bit keeps the sizes equal, so the
    // table's sizes fit either way.
    std::vector<Block> tabled = blocks;
    std::string& changed = blocks[changedBlock].encoded;
    changed[changed.size() - fromEnd] ^= 0x01;
    if (digestOfChanged) tabled = blocks;
    std::string frame = Frame(tabled);
    // The blocks' bytes as changed, behind a table of the chosen digests.
    frame.resize(12 + 24 * blocks.size());
    for (const Block& block : blocks) frame += block.encoded;
    return {frame, Decoded(blocks)};
}

}  // namespace

// The digests of blocks that arrive whole are taken side by side before the blocks decode: a
// changed block fails as it would fed byte by byte, and the blocks before it come out whole.
TEST(DecoderWholeBlocks, ChangedBlockFailsHoweverItArrives) {
    // The first block, one in the middle and the last, since each leaves a different number of
    // good blocks in front of the change.
    for (size_t changedBlock : {size_t(0), size_t(9), size_t(39)}) {
        const ChangedZlibFrame changed = ZlibFrameWithChange(changedBlock, 100, false);
        size_t before = 0;
        // The decoded size of the blocks before the changed one, from the sizes used in building
        // them. For block 9 that is 9 * 4096 + 37 * 36 = 38196.
        for (size_t i = 0; i < changedBlock; ++i) before += 4096 + 37 * i;
        for (uint32_t piece : {0u, 1u, 5000u}) {
            vesp::Decoder decoder(nullptr, 0);
            DiagRecorder recorder;
            const Outcome outcome = Feed(decoder, changed.frame, piece, 0, vesp::DECODE_VERIFY);
            EXPECT_EQ(outcome.result, vesp::E_DATA_ERROR) << changedBlock << "/" << piece;
            EXPECT_EQ(recorder.Count("hash verification failed"), 1u) << changedBlock << "/" << piece;
            // At least, not exactly: fed in pieces, part of the changed block may come out before
            // its digest is complete. This also has to hold before the comparison below reads that
            // many bytes.
            ASSERT_GE(outcome.output.size(), before) << changedBlock << "/" << piece;
            EXPECT_TRUE(outcome.output.compare(0, before, changed.decoded, 0, before) == 0)
                << changedBlock << "/" << piece;
        }
    }
}

// A keyed zlib block is checked by its digest, which covers the stream's Adler-32 value too: the
// stream's own check is not computed again, whole or in pieces. Its header is still checked, and
// a block without a key still has its stream checked.
TEST(DecoderWholeBlocks, KeyedZlibBlocksLeaveTheStreamCheckToTheDigest) {
    for (uint32_t piece : {0u, 1u, 5000u}) {
        // A zlib stream ends in its 4-byte Adler-32 value, so 2 from the end changes that value
        // and none of the compressed data. The table holds the digest of the changed bytes, so the
        // block passes.
        const ChangedZlibFrame trailer = ZlibFrameWithChange(7, 2, true);
        vesp::Decoder decoder(nullptr, 0);
        const Outcome outcome = Feed(decoder, trailer.frame, piece, 0, vesp::DECODE_VERIFY);
        EXPECT_EQ(outcome.result, vesp::E_SUCCESS) << piece;
        EXPECT_TRUE(outcome.output == trailer.decoded) << piece;
    }
    // The zlib header of block 3 changed to a dictionary request, digest matching.
    std::vector<Block> blocks;
    for (uint32_t i = 0; i < 6; ++i) blocks.push_back(Zlib(Sample(5000, 200 + i)));
    // encoded[1] and [2] are zlib's two header bytes, behind the mode byte; bit 0x20 of the second
    // asks for a preset dictionary.
    blocks[3].encoded[2] |= 0x20;
    // Renews the low five check bits so that the two bytes are a multiple of 31 again and the
    // dictionary request is the one thing wrong. For 78 9C: 0x78A0 leaves 4, 31 - 4 = 27 = 0x1B,
    // so the second byte becomes 0xBB and 0x78BB = 31 * 997. The outer % 31 turns a 31 into 0.
    blocks[3].encoded[2] = static_cast<char>((blocks[3].encoded[2] & 0xE0) |
                                              (31 - ((uint8_t(blocks[3].encoded[1]) << 8 |
                                                      (uint8_t(blocks[3].encoded[2]) & 0xE0)) % 31)) % 31);
    vesp::Decoder decoder(nullptr, 0);
    EXPECT_EQ(Feed(decoder, Frame(blocks), 0, 0, vesp::DECODE_VERIFY).result, vesp::E_DATA_ERROR);
    // No key: the changed check value fails the stream.
    const Block plainBlock = Zlib(Sample(5000, 300));
    std::string changed = plainBlock.encoded;
    changed[changed.size() - 2] ^= 0x01;
    vesp::Decoder unkeyed(vesp::Decoder::BlockTag{}, nullptr, 0);
    EXPECT_EQ(Feed(unkeyed, changed, 0, 0).result, vesp::E_DATA_ERROR);
    vesp::Decoder keyed(vesp::Decoder::BlockTag{}, nullptr, 0);
    // The key is taken over the changed bytes, so the digest agrees with them. The same input that
    // failed just above now has to pass, because the key replaces the stream's own check.
    ASSERT_EQ(keyed.SetEKey(Ref(Md5(changed)), changed.size(), 5000), vesp::E_SUCCESS);
    const Outcome outcome = Feed(keyed, changed, 0, 0, vesp::DECODE_VERIFY);
    EXPECT_EQ(outcome.result, vesp::E_SUCCESS);
    EXPECT_TRUE(outcome.output == plainBlock.decoded);
}
