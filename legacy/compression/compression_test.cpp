/*
 * Checks the codecs and the dispatcher with round trips, hand-built byte sequences and streams
 * read from fixtures. Pack and Unpack wrap Compress and Decompress for the dispatcher tests, while
 * the codec tests mostly call their codec directly to see its capacity rules and result codes.
 * Sizes are in-out parameters, so a test sets them again before reusing them. The error record and
 * the arena counters belong to the calling thread, so they are read before another call can
 * replace them. Random inputs come from fixed seeds, which lets a failing round be repeated.
 */
#include "legacy/compression/compression.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/file.h"
#include "legacy/compression/codec_arena.h"
#include "legacy/legacy_fixtures_for_tests.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace System_ZComp;

uint32_t LastErrorCode() { return Velmora::File::GetErrorRecord()->code; }
// Reads the first entry of the record's chain. A missing chain or message becomes an empty string,
// so a comparison fails with a readable value instead of crashing.
std::string LastErrorMessage() {
    const Velmora::File::ErrorRecord* record = Velmora::File::GetErrorRecord();
    return record->chain && record->chain->message ? record->chain->message : "";
}

Bytes Sparse(const Bytes& in) {
    // Data without zero runs grows when packed, and SparseCompress succeeds only when its result
    // is smaller than the room. The constant 16 leaves room for the length field and a control
    // byte even when the input is short or empty.
    Bytes out(in.size() + in.size() / 64 + 16);
    uint32_t size = uint32_t(out.size());
    EXPECT_TRUE(SparseCompress(out.data(), &size, in.data(), uint32_t(in.size())));
    out.resize(size);
    return out;
}

// Buffers with runs of zeros of every length between literal stretches of every length.
Bytes SparseIsh(std::mt19937& rng, size_t size) {
    // The vector starts out zeroed, so a zero run is made by just moving the position forward.
    Bytes data(size);
    size_t at = 0;
    while (at < size) {
        const size_t zeros = rng() % 4 == 0 ? rng() % 300 : rng() % 6;
        const size_t literals = rng() % 3 == 0 ? rng() % 260 : rng() % 5;
        // This may step past the end of the buffer. The bound in the next loop then stops any
        // write, and the outer loop ends.
        at += zeros;
        // Literals are 1 to 255, never 0, so they cannot lengthen a neighbouring zero run by
        // chance.
        for (size_t i = 0; i < literals && at < size; ++i) data[at++] = uint8_t(1 + rng() % 255);
    }
    return data;
}

TEST(Sparse, FourThousandZerosPackToThirtySixBytes) {
    const Bytes zeros(4096, 0);
    // The packing opens with the output length as four bytes, high byte first: 0x00001000 is 4096.
    // A control byte below 0x80 stands for its value plus 3 zeros, so 31 times 0x7F gives 31 x 130
    // = 4030, and 0x3F gives the remaining 66. That makes 4 + 31 + 1 = 36 bytes.
    Bytes expected = {0x00, 0x00, 0x10, 0x00};
    expected.insert(expected.end(), 31, 0x7F);
    expected.push_back(0x3F);
    const Bytes packed = Sparse(zeros);
    EXPECT_EQ(packed, expected);
    // The 0xEE filling shows that the decoder writes the zeros itself and does not rely on a
    // cleared buffer.
    Bytes back(4096, 0xEE);
    uint32_t size = 4096;
    ASSERT_TRUE(SparseDecompress(back.data(), &size, packed.data(), uint32_t(packed.size())));
    EXPECT_EQ(size, 4096u);
    EXPECT_EQ(back, zeros);
}

TEST(Sparse, RandomSparseBuffersRoundTrip) {
    std::mt19937 rng(8117);
    for (int round = 0; round < 400; ++round) {
        const Bytes data = SparseIsh(rng, rng() % 3000);
        const Bytes packed = Sparse(data);
        // The length can be 0 here. The extra byte keeps the vector non-empty, so data() still
        // points to storage; the resize below cuts it off again.
        Bytes back(data.size() + 1, 0xEE);
        uint32_t size = uint32_t(data.size());
        ASSERT_TRUE(SparseDecompress(back.data(), &size, packed.data(), uint32_t(packed.size()))) << round;
        back.resize(size);
        ASSERT_EQ(back, data) << "round " << round << " size " << data.size();
    }
}

TEST(Sparse, TailControlsAreClampedAndDamageIsRefused) {
    // "AB" then a zero control of 130 announced, only 3 missing: the output stops at 5 bytes.
    const Bytes tail = {0, 0, 0, 5, 0x81, 'A', 'B', 0x7F};
    Bytes out(8, 0xEE);
    uint32_t size = 8;
    ASSERT_TRUE(SparseDecompress(out.data(), &size, tail.data(), uint32_t(tail.size())));
    EXPECT_EQ(size, 5u);
    // The sixth byte must still be 0xEE, which shows that the clamped zero run wrote nothing
    // behind the announced five bytes.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 6), (Bytes{'A', 'B', 0, 0, 0, 0xEE}));
    // A literal run that reaches past the input, a length beyond the capacity, a short input.
    const Bytes past = {0, 0, 0, 9, 0x88, 'A', 'B'};
    // The control 0x88 asks for 9 literals (0x80 stands for one), but only two bytes follow it.
    size = 9;
    EXPECT_FALSE(SparseDecompress(out.data(), &size, past.data(), uint32_t(past.size())));
    // The same input as the successful call above, now refused because the 5 bytes it announces
    // exceed a room of 4.
    size = 4;
    EXPECT_FALSE(SparseDecompress(out.data(), &size, tail.data(), uint32_t(tail.size())));
    // Only the four length bytes are passed, so there is no control byte to decode.
    size = 8;
    EXPECT_FALSE(SparseDecompress(out.data(), &size, tail.data(), 4));
    // A packing that would reach the capacity fails.
    const Bytes zeros(4096, 0);
    Bytes room(64);
    // The packing takes 36 bytes. Success needs a result strictly below the room, so 36 fails and
    // 37 is the smallest room that works.
    size = 36;
    EXPECT_FALSE(SparseCompress(room.data(), &size, zeros.data(), 4096));
    size = 37;
    EXPECT_TRUE(SparseCompress(room.data(), &size, zeros.data(), 4096));
    EXPECT_EQ(size, 36u);
}

// The outcome of one Compress call. The bytes are either a type byte with the packed data or the
// input as it was; since a packed result is at least one byte shorter than the input in total,
// equal lengths mean stored data.
struct Compressed {
    Bytes bytes;
    uint8_t needsChecksum;
};

Compressed Pack(const Bytes& in, std::vector<uint16_t> methods) {
    Compressed c;
    c.bytes.resize(in.size() + 1);
    uint32_t size = uint32_t(c.bytes.size());
    // EXPECT and not ASSERT, because the fatal form returns without a value and so cannot be used
    // in a function that returns one.
    EXPECT_TRUE(Compress(c.bytes.data(), &size, &c.needsChecksum, in.data(), uint32_t(in.size()),
                         uint32_t(methods.size()), methods.data()));
    c.bytes.resize(size);
    return c;
}

// The expected size serves as both the buffer size and the size given to Decompress. A failure
// gives an empty vector, so a comparison with non-empty data fails even when the caller passes no
// flag; a caller that must tell failure from empty output passes ok.
Bytes Unpack(const Bytes& in, uint32_t expected, bool* ok = nullptr) {
    Bytes out(expected);
    uint32_t size = expected;
    const bool done = Decompress(out.data(), &size, in.data(), uint32_t(in.size()));
    if (ok) *ok = done;
    out.resize(done ? size : 0);
    return out;
}

TEST(Dispatcher, EveryMethodAndChainRoundTrips) {
    std::mt19937 rng(317);
    const std::vector<uint8_t> types = {TYPE_ZLIB, TYPE_BZIP2, TYPE_LZMA, TYPE_SPARSE, TYPE_SPARSE_ZLIB, TYPE_SPARSE_BZIP2};
    for (int round = 0; round < 12; ++round) {
        const Bytes data = SparseIsh(rng, 1000 + rng() % 20000);
        for (uint8_t type : types) {
            const Compressed c = Pack(data, {MakeMethod(type)});
            // Equal length means no result was short enough and the input was stored. There is
            // then no type byte to look at, so the checks below are skipped.
            if (c.bytes.size() == data.size()) {
                // Only the zero-run methods may fail to shrink such data.
                EXPECT_TRUE(type == TYPE_SPARSE || type == TYPE_SPARSE_ZLIB || type == TYPE_SPARSE_BZIP2) << int(type);
                EXPECT_EQ(c.needsChecksum, 1);
                continue;
            }
            EXPECT_EQ(c.bytes[0], type);
            EXPECT_EQ(c.needsChecksum, (type == TYPE_ZLIB || type == TYPE_BZIP2 || type == TYPE_LZMA) ? 0 : 1);
            EXPECT_EQ(Unpack(c.bytes, uint32_t(data.size())), data) << int(type);
        }
        // All together: the smallest wins, and it still decodes.
        const Compressed all = Pack(data, {MakeMethod(TYPE_ZLIB, 1), MakeMethod(TYPE_BZIP2), MakeMethod(TYPE_LZMA),
                                           MakeMethod(TYPE_SPARSE), MakeMethod(TYPE_SPARSE_ZLIB)});
        EXPECT_EQ(Unpack(all.bytes, uint32_t(data.size())), data);
        for (uint8_t type : types) {
            EXPECT_LE(all.bytes.size(), Pack(data, {MakeMethod(type)}).bytes.size());
        }
    }
}

TEST(Dispatcher, AMethodMustSaveTwoBytes) {
    // 20 literals and 8 zeros pack to 26 bytes (28 - 2): stored with the type byte it is 27 and wins.
    Bytes wins(20, 'A');
    wins.insert(wins.end(), 8, 0);
    // The 26 bytes are 4 for the length, 1 control and 20 literals, then 1 control for the zeros.
    // Seven zeros also need one control, so the second input packs to the same 26 bytes while
    // being one byte shorter itself.
    Compressed c = Pack(wins, {MakeMethod(TYPE_SPARSE)});
    EXPECT_EQ(c.bytes.size(), wins.size() - 1);
    EXPECT_EQ(c.bytes[0], TYPE_SPARSE);
    // With 7 zeros the packing is 26 bytes of 27 (input - 1): skipped, stored as it is.
    Bytes loses(20, 'A');
    loses.insert(loses.end(), 7, 0);
    c = Pack(loses, {MakeMethod(TYPE_SPARSE)});
    EXPECT_EQ(c.bytes, loses);
    EXPECT_EQ(c.needsChecksum, 1);
}

TEST(Dispatcher, TiesGoToTheLaterMethod) {
    // zlib at level 9 and at its default level give streams of one size here that differ in the
    // header's level bits, so the winner shows.
    const std::string text = "a short text that both levels compress alike, a short text alike";
    const Bytes data(text.begin(), text.end());
    const Compressed best = Pack(data, {MakeMethod(TYPE_ZLIB, 1)});
    const Compressed normal = Pack(data, {MakeMethod(TYPE_ZLIB, 0)});
    // Both checks are preconditions: with different sizes there would be no tie, and with equal
    // bytes the winner could not be told.
    ASSERT_EQ(best.bytes.size(), normal.bytes.size());
    ASSERT_NE(best.bytes, normal.bytes);
    // Both orders are tried, so the result must follow the position in the list and not the level.
    EXPECT_EQ(Pack(data, {MakeMethod(TYPE_ZLIB, 1), MakeMethod(TYPE_ZLIB, 0)}).bytes, normal.bytes);
    EXPECT_EQ(Pack(data, {MakeMethod(TYPE_ZLIB, 0), MakeMethod(TYPE_ZLIB, 1)}).bytes, best.bytes);
}

TEST(Dispatcher, NoMethodsAndDecodeOnlyMethodsStoreTheInput) {
    // A thousand zeros would shrink under almost any method, so getting them back unchanged shows
    // that no method was applied.
    const Bytes data(1000, 0);
    for (const std::vector<uint16_t>& methods : {std::vector<uint16_t>{}, std::vector<uint16_t>{MakeMethod(TYPE_DCL)}}) {
        const Compressed c = Pack(data, methods);
        EXPECT_EQ(c.bytes, data);
        EXPECT_EQ(c.needsChecksum, 1);
    }
}

TEST(Dispatcher, UnrecognisedTypesFailWithTheirCode) {
    const Bytes data(100, 'x');
    Bytes out(101);
    uint32_t size = uint32_t(out.size());
    uint8_t needs = 0;
    // The valid zlib entry comes first, so the call must fail even though an earlier method could
    // already have given a usable result.
    const uint16_t methods[] = {MakeMethod(TYPE_ZLIB), MakeMethod(0x41)};
    EXPECT_FALSE(Compress(out.data(), &size, &needs, data.data(), 100, 2, methods));
    EXPECT_EQ(LastErrorCode(), 0x41u);
    EXPECT_EQ(LastErrorMessage(), "System_ZComp::Compress - Unrecognized Compression Type");
    bool ok = true;
    // Four bytes against an expected 100, so the size rules do not settle the call and the type
    // byte is read.
    Bytes unknown = {0x41, 1, 2, 3};
    Unpack(unknown, 100, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(LastErrorCode(), 0x41u);
    EXPECT_EQ(LastErrorMessage(), "System_ZComp::Decompress - Unrecognized Compression Type");
}

TEST(Dispatcher, SizesDecideBeforeTheTypeByte) {
    // Equal sizes: stored data, copied whatever its first byte.
    const Bytes stored = {TYPE_ZLIB, 0xFF, 0xFE, 0xFD};
    EXPECT_EQ(Unpack(stored, 4), stored);
    bool ok = true;
    // Now the four input bytes exceed the expected three, which is an error before the type byte
    // matters.
    Unpack(stored, 3, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(LastErrorCode(), kSizeError);
    // rfind with position 0 matches only at the start, so this checks the prefix with the expected
    // and the given size and leaves the rest of the message open.
    EXPECT_EQ(LastErrorMessage().rfind("System_ZComp::Decompress - size error 3 4 ", 0), 0u);
    Unpack(Bytes{}, 10, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(LastErrorCode(), kSizeError);
}

TEST(Dispatcher, DecodesInPlace) {
    std::mt19937 rng(99);
    const Bytes data = SparseIsh(rng, 12000);
    for (uint8_t type : {TYPE_ZLIB, TYPE_SPARSE_ZLIB, TYPE_SPARSE}) {
        const Compressed c = Pack(data, {MakeMethod(type)});
        // Compressed bytes at the start and at the end of the buffer they decode into.
        for (bool atEnd : {false, true}) {
            Bytes buffer(data.size(), 0);
            // At the end, the last packed byte falls on the last byte of the output, the usual
            // layout for decoding in place; at the start, output and input begin at the same
            // address.
            uint8_t* in = buffer.data() + (atEnd ? data.size() - c.bytes.size() : 0);
            std::memcpy(in, c.bytes.data(), c.bytes.size());
            uint32_t size = uint32_t(data.size());
            ASSERT_TRUE(Decompress(buffer.data(), &size, in, uint32_t(c.bytes.size()))) << int(type);
            EXPECT_EQ(buffer, data) << int(type) << " " << atEnd;
        }
        // And compressing into a buffer that overlaps the input.
        Bytes buffer(data.size() * 2, 0);
        std::memcpy(buffer.data() + 100, data.data(), data.size());
        // The full buffer size matters, as Compress uses it to detect the overlap: the output
        // range 0 to 24,000 covers the input at 100 to 12,100. A size of 100 or less would
        // describe ranges that do not meet.
        uint32_t size = uint32_t(buffer.size());
        uint8_t needs = 0;
        const uint16_t method = MakeMethod(type);
        ASSERT_TRUE(Compress(buffer.data(), &size, &needs, buffer.data() + 100, uint32_t(data.size()), 1, &method));
        EXPECT_EQ(Unpack(Bytes(buffer.begin(), buffer.begin() + size), uint32_t(data.size())), data);
    }
}

TEST(Dispatcher, GeneratorSectorsDecode) {
    const auto sectors = legacy_test::Manifest("sectors");
    // Without a minimum count, a missing or empty manifest would let the loop below pass without
    // testing anything.
    ASSERT_GT(sectors.size(), 30u);
    std::map<uint64_t, int> types;
    for (const auto& sector : sectors) {
        const Bytes packed = legacy_test::ReadFixture(sector.at("file"));
        const Bytes source = legacy_test::ReadFixture(sector.at("source"));
        ASSERT_FALSE(packed.empty()) << sector.at("file");
        bool ok = false;
        // The flag is checked separately because a refused sector and a wrongly decoded one both
        // show up here as a mismatch.
        EXPECT_EQ(Unpack(packed, uint32_t(source.size()), &ok), source) << sector.at("file");
        EXPECT_TRUE(ok) << sector.at("file");
        ++types[legacy_test::Number(sector, "type")];
    }
    // Asks that the fixtures cover each of the seven types. This matters most for 0x08, which
    // Compress never produces, so round trips cannot reach it. A type that is absent reads as 0
    // from the map and fails.
    for (uint64_t type : {0x02, 0x08, 0x10, 0x12, 0x20, 0x22, 0x30}) EXPECT_GT(types[type], 0) << type;
}

// Decodes nothing itself: it checks that the manifest lists zlib sectors for all window sizes from
// 8 to 15, while GeneratorSectorsDecode does the decoding. A value outside that range fails the
// comparison too.
TEST(Dispatcher, ZlibSectorsOfEveryWindowDecode) {
    std::set<uint64_t> windows;
    for (const auto& sector : legacy_test::Manifest("sectors")) {
        if (legacy_test::Number(sector, "type") == TYPE_ZLIB) windows.insert(legacy_test::Number(sector, "wbits"));
    }
    EXPECT_EQ(windows, (std::set<uint64_t>{8, 9, 10, 11, 12, 13, 14, 15}));
}

TEST(Dispatcher, ThreadsCodeAtOnceEachInItsOwnArena) {
    std::mt19937 rng(4);
    const Bytes data = SparseIsh(rng, 16384);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        // The loop counter is copied because it changes while the threads run. The rest is
        // captured by reference, which holds because the threads are joined before data and
        // failures go out of scope.
        threads.emplace_back([&, t] {
            const uint8_t type = t % 2 ? TYPE_SPARSE_ZLIB : TYPE_LZMA;
            for (int round = 0; round < 20; ++round) {
                const Compressed c = Pack(data, {MakeMethod(type), MakeMethod(TYPE_ZLIB)});
                if (Unpack(c.bytes, uint32_t(data.size())) != data) ++failures;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(Zlib, WindowFollowsTheInputAndFitsTheArena) {
    EXPECT_EQ(ZlibWindowBits(0), 8);
    EXPECT_EQ(ZlibWindowBits(256), 8);
    // The limits are powers of two and belong to the smaller window: 256 still gives 8, and 257
    // gives 9.
    EXPECT_EQ(ZlibWindowBits(257), 9);
    EXPECT_EQ(ZlibWindowBits(16384), 14);
    EXPECT_EQ(ZlibWindowBits(16385), 15);
    std::mt19937 rng(5);
    const Bytes data = SparseIsh(rng, 100000);
    Bytes out(data.size());
    uint32_t size = uint32_t(out.size());
    ASSERT_TRUE(ZlibCompress(out.data(), &size, data.data(), uint32_t(data.size()), 1));
    // The largest window's working memory comes from the arena alone.
    EXPECT_EQ(CodecArena::FallbackCount(), 0u);
    EXPECT_LT(CodecArena::BytesInUse(), CodecArena::kArenaSize);
    Bytes back(data.size());
    uint32_t backSize = uint32_t(back.size());
    ASSERT_TRUE(ZlibDecompress(back.data(), &backSize, out.data(), size));
    EXPECT_EQ(CodecArena::FallbackCount(), 0u);
    EXPECT_EQ(back, data);
    // A stream cut short is a failure, not a short success.
    backSize = uint32_t(back.size());
    // The four bytes left off are the checksum that closes a zlib stream. All the data may already
    // have been produced by then, so the decoder must insist on the stream's end and not just on
    // the output size.
    EXPECT_FALSE(ZlibDecompress(back.data(), &backSize, out.data(), size - 4));
}

TEST(Lzma, FramingIsCheckedAndTheLengthIgnored) {
    const Bytes data(5000, 'q');
    Compressed c = Pack(data, {MakeMethod(TYPE_LZMA)});
    ASSERT_EQ(c.bytes[0], TYPE_LZMA);
    // Type byte, filter byte, five property bytes and eight length bytes make 15, so this guards
    // the indexed reads below and asks for a raw stream behind them.
    ASSERT_GT(c.bytes.size(), 15u);
    EXPECT_EQ(c.bytes[1], 0);  // filter byte
    uint64_t stored = 0;
    // The length is stored low byte first from index 7: 5000 is 0x1388, so byte 7 is 0x88 and byte
    // 8 is 0x13.
    for (int i = 0; i < 8; ++i) stored |= uint64_t(c.bytes[7 + i]) << (8 * i);
    EXPECT_EQ(stored, data.size());
    // The stored length is not consulted.
    Bytes wrongLength = c.bytes;
    // Turns 0x88 into 0xDD, so the header now claims 5085 bytes while the stream still holds 5000.
    wrongLength[7] ^= 0x55;
    EXPECT_EQ(Unpack(wrongLength, uint32_t(data.size())), data);
    bool ok = true;
    Bytes filtered = c.bytes;
    filtered[1] = 1;
    Unpack(filtered, uint32_t(data.size()), &ok);
    EXPECT_FALSE(ok);
    Bytes out(100);
    for (uint32_t shortSize : {1u, 13u, 14u}) {
        uint32_t size = uint32_t(out.size());
        // The sizes count the type byte, which LzmaDecompress does not take. It therefore gets 0,
        // 12 and 13 bytes, each below the 14 of the frame header.
        EXPECT_FALSE(LzmaDecompress(out.data(), &size, c.bytes.data() + 1, shortSize - 1)) << shortSize;
    }
    EXPECT_EQ(LzmaDictionarySize(0), 1u);
    EXPECT_EQ(LzmaDictionarySize(5000), 8192u);
    // The power of two must lie above the length, so 4096 moves on to 8192 just as 5000 does.
    EXPECT_EQ(LzmaDictionarySize(4096), 8192u);
    EXPECT_EQ(LzmaDictionarySize(1ull << 40), 64u << 20);
}

TEST(Dcl, GeneratorStreamsDecodeOrFail) {
    const auto streams = legacy_test::Manifest("dcl");
    ASSERT_GE(streams.size(), 10u);
    for (const auto& stream : streams) {
        const Bytes packed = legacy_test::ReadFixture(stream.at("file"));
        const uint32_t size = uint32_t(legacy_test::Number(stream, "size"));
        Bytes out(size + 16, 0xEE);
        // The 16 spare bytes let a decoder that produces too much be seen as a mismatch instead of
        // a refusal for lack of room.
        uint32_t produced = size + 16;
        const bool ok = DclDecompress(out.data(), &produced, packed.data(), uint32_t(packed.size()));
        if (stream.at("expect") == "ok") {
            ASSERT_TRUE(ok) << stream.at("file");
            out.resize(produced);
            EXPECT_EQ(out, legacy_test::ReadFixture(stream.at("source"))) << stream.at("file");
            // Through the dispatcher, behind the type byte, with the exact size.
            Bytes typed(packed.size() + 1, TYPE_DCL);
            std::copy(packed.begin(), packed.end(), typed.begin() + 1);
            // Decompress takes an input of exactly the expected size as stored data and refuses a
            // larger one, so only streams that are shorter with their type byte can go this way.
            if (typed.size() < size) {
                EXPECT_EQ(Unpack(typed, size), out) << stream.at("file");
            }
            // One byte of room too few: the writer refuses.
            produced = size - 1;
            EXPECT_FALSE(DclDecompress(out.data(), &produced, packed.data(), uint32_t(packed.size())));
        } else {
            EXPECT_FALSE(ok) << stream.at("file");
        }
    }
}

TEST(Dcl, ResultsNameTheFailure) {
    // Calls ExplodeDcl directly, because DclDecompress turns all its non-zero results into a plain
    // false. The reader returns 0 once the input is used up, and the writer accepts everything, so
    // result 1 cannot occur here.
    auto run = [](const Bytes& in) {
        size_t at = 0;
        Bytes out;
        return ExplodeDcl(
            [&](uint8_t* buffer, uint32_t size) -> uint32_t {
                const uint32_t n = uint32_t(std::min<size_t>(size, in.size() - at));
                std::memcpy(buffer, in.data() + at, n);
                at += n;
                return n;
            },
            [&](const uint8_t* bytes, uint32_t count) {
                out.insert(out.end(), bytes, bytes + count);
                return true;
            });
    };
    EXPECT_EQ(run(legacy_test::ReadFixture("dcl/lit2.bin")), -1);
    EXPECT_EQ(run(legacy_test::ReadFixture("dcl/dict7.bin")), -2);
    EXPECT_EQ(run(legacy_test::ReadFixture("dcl/early_distance.bin")), -3);
    EXPECT_EQ(run(legacy_test::ReadFixture("dcl/lit1_first_six_bit.bin")), 0);
    EXPECT_EQ(run(legacy_test::ReadFixture("dcl/lit1_every_byte.bin")), 0);
    // Result 2 means the reader had nothing left before the end code. That code is a match length
    // of 519, the base 264 plus 255 from eight extra bits.
    EXPECT_EQ(run(legacy_test::ReadFixture("dcl/no_end.bin")), 2);
    EXPECT_EQ(run(legacy_test::ReadFixture("dcl/lit0_dict4.bin")), 0);
}

TEST(Dcl, DecodesInPlace) {
    const Bytes packed = legacy_test::ReadFixture("dcl/lit0_dict6_long.bin");
    const Bytes source = legacy_test::ReadFixture("dcl/lit0_dict6_long.src");
    Bytes buffer(source.size() + packed.size());
    std::memcpy(buffer.data(), packed.data(), packed.size());
    uint32_t size = uint32_t(buffer.size());
    // Input and output start at the same address. DclDecompress sees the overlap, decodes into a
    // scratch buffer and copies the result back; written directly, the growing output could
    // overrun packed bytes not yet read.
    ASSERT_TRUE(DclDecompress(buffer.data(), &size, buffer.data(), uint32_t(packed.size())));
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + size), source);
}

}  // namespace
