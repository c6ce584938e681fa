/*
 * Runs the patch library over fixture patches and over small patches built in memory. One test
 * walks the generator's manifest, whose records say whether Create must succeed, with which error
 * it fails and whether Apply then yields the target's digest. The BSDIFF40 tests build their input
 * with Bsdiff and Word, so that one header value or block length can be wrong while the rest
 * holds. A patch keeps pointing at the bytes it was created from, so the tests keep that vector
 * alive next to the patch.
 */
#include "legacy/patch/patch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/file.h"
#include "foundation/md5.h"
#include "legacy/archive/md5_digest.h"
#include "legacy/legacy_fixtures_for_tests.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace Velmora::Patch;

// ToHex fills 32 digits and a terminator, hence 33 characters. The digits are lowered so that they
// compare equal to manifest digests written in lower case.
std::string Md5Hex(const Bytes& data) {
    uint8_t digest[16];
    Velmora::Hash::MD5(digest, data.data(), uint32_t(data.size()));
    char hex[33];
    Velmora::MD5Digest::ToHex(digest, hex);
    std::string text(hex);
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

TEST(Patch, GeneratorPatchesApplyOrFailAsWritten) {
    const auto patches = legacy_test::Manifest("patches");
    // Without a minimum, an empty or cut manifest would let the loop pass with nothing tested.
    ASSERT_GE(patches.size(), 12u);
    const Bytes source = legacy_test::ReadFixture("patches/source.bin");
    for (const auto& record : patches) {
        const Bytes bytes = legacy_test::ReadFixture(record.at("file"));
        std::string error;
        std::unique_ptr<Patch> patch(Patch::Create(bytes.data(), uint32_t(bytes.size()), &error));
        // A record that must not create a patch is finished here: the result is null, and the
        // error text has to match exactly.
        if (record.at("creates") == "0") {
            EXPECT_FALSE(patch) << record.at("file");
            EXPECT_EQ(error, record.at("error")) << record.at("file");
            continue;
        }
        ASSERT_TRUE(patch) << record.at("file") << ": " << error;
        // A record without a target checks creation alone.
        if (record.count("target") == 0) continue;
        const Bytes target = legacy_test::ReadFixture(record.at("target"));
        // The 0xEE fill makes a byte that Apply reports as done but never wrote show up in the
        // digest.
        Bytes output(patch->GetTargetSize(), 0xEE);
        const bool applied = patch->Apply(source.data(), uint32_t(source.size()), output.data(), uint32_t(output.size()));
        if (record.at("applies") == "1") {
            ASSERT_TRUE(applied) << record.at("file");
            EXPECT_EQ(Md5Hex(output), record.at("target_md5")) << record.at("file");
            EXPECT_TRUE(patch->VerifySource(source.data(), uint32_t(source.size()), &error)) << error;
        } else {
            EXPECT_FALSE(applied) << record.at("file");
        }
    }
}

TEST(Patch, ContainersReportTheirFields) {
    const Bytes bytes = legacy_test::ReadFixture("patches/ptch_bsdp.bin");
    std::unique_ptr<Patch> v2(Patch::Create(bytes.data(), uint32_t(bytes.size())));
    ASSERT_TRUE(v2);
    EXPECT_STREQ(v2->GetName(), "v2patch");
    EXPECT_EQ(v2->GetTransformType(), kTagBsdp);
    EXPECT_EQ(v2->GetSourceSize(), legacy_test::ReadFixture("patches/source.bin").size());
    EXPECT_EQ(v2->GetTargetSize(), legacy_test::ReadFixture("patches/target.bin").size());
    // The transform's data starts behind the PTCH chunk, the MD5_ chunk and the 12-byte XFRM
    // header: 68 bytes in.
    EXPECT_EQ(v2->GetHeaderSize(), 16u + 40u + 12u);
    const Bytes legacy = legacy_test::ReadFixture("patches/legacy_bsd0.bin");
    std::unique_ptr<Patch> old(Patch::Create(legacy.data(), uint32_t(legacy.size())));
    ASSERT_TRUE(old);
    EXPECT_STREQ(old->GetName(), "legacy");
    EXPECT_EQ(old->GetTransformType(), kTagBsd0);
    EXPECT_EQ(old->GetHeaderSize(), 24u);
    // A wrong source is named by its digest or checksum.
    Bytes wrong = legacy_test::ReadFixture("patches/source.bin");
    // One flipped bit keeps the size the same, so only the digest or the checksum can tell the
    // sources apart.
    wrong[0] ^= 1;
    std::string error;
    EXPECT_FALSE(v2->VerifySource(wrong.data(), uint32_t(wrong.size()), &error));
    // rfind with position 0 matches at the start only, so this is a prefix test; the two digests
    // after it are left unchecked.
    EXPECT_EQ(error.rfind("(MD5 mismatch: expected 0x", 0), 0u) << error;
    // VerifySource appends to the text, so the MD5 message must go before the CRC message can be
    // tested as a prefix.
    error.clear();
    EXPECT_FALSE(old->VerifySource(wrong.data(), uint32_t(wrong.size()), &error));
    EXPECT_EQ(error.rfind("(CRC mismatch: expected 0x", 0), 0u) << error;
    // The legacy appliers check the source themselves.
    Bytes out(old->GetTargetSize());
    EXPECT_FALSE(old->Apply(wrong.data(), uint32_t(wrong.size()), out.data(), uint32_t(out.size())));
}

TEST(Patch, CopiesCopyTheirOwnBytesOrTheSource) {
    const Bytes source = legacy_test::ReadFixture("patches/source.bin");
    const Bytes legacy = legacy_test::ReadFixture("patches/legacy_copy.bin");
    std::unique_ptr<Patch> own(Patch::Create(legacy.data(), uint32_t(legacy.size())));
    ASSERT_TRUE(own);
    Bytes out(9);
    // This patch brings its own 9 bytes of data; the source passed in leaves no trace in the
    // output.
    ASSERT_TRUE(own->Apply(source.data(), uint32_t(source.size()), out.data(), 9));
    EXPECT_EQ(std::string(out.begin(), out.end()), "own bytes");
    const Bytes v2 = legacy_test::ReadFixture("patches/ptch_copy.bin");
    std::unique_ptr<Patch> copy(Patch::Create(v2.data(), uint32_t(v2.size())));
    ASSERT_TRUE(copy);
    Bytes same(source.size());
    ASSERT_TRUE(copy->Apply(source.data(), uint32_t(source.size()), same.data(), uint32_t(same.size())));
    EXPECT_EQ(same, source);
    // Room for one byte less than the copy needs has to fail rather than give a shortened copy.
    Bytes shorter(source.size() - 1);
    EXPECT_FALSE(copy->Apply(source.data(), uint32_t(source.size()), shorter.data(), uint32_t(shorter.size())));
    EXPECT_EQ(Velmora::File::GetErrorRecord()->code, kApplyPatchError);
}

TEST(Patch, EmptyCopiesTouchNoMemory) {
    // A legacy "COPY" with no data of its own into an empty output, from an empty source.
    Bytes legacy = {24, 0, 4, 1};
    // The patch ends with its 24-byte header, so no data follows that could be copied.
    legacy.resize(24, 0);
    std::unique_ptr<Patch> copy(Patch::Create(legacy.data(), uint32_t(legacy.size())));
    ASSERT_TRUE(copy);
    // With null pointers, touching a single byte would crash; success shows that zero sizes are
    // handled before the memory is used.
    EXPECT_TRUE(copy->Apply(nullptr, 0, nullptr, 0));
    const Bytes empty = Bytes{'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
    Bytes header = empty;
    // With control, diff and target sizes all 0, the 32-byte header is a complete patch and
    // nothing is left to consume.
    header.resize(32, 0);
    EXPECT_TRUE(ApplyBsdiff40(header.data(), uint32_t(header.size()), nullptr, 0, nullptr, 0));
}

TEST(ZeroRuns, RunsOfLiteralsAndZeros) {
    // The size word is 5. 0x81 brings (1) + 1 = 2 literals, A and B, and 0x02 stands for 2 + 1 = 3
    // zeros, which makes 5.
    const Bytes packed = {5, 0, 0, 0, 0x81, 'A', 'B', 0x02};
    Bytes out;
    ASSERT_TRUE(UnpackZeroRuns(packed.data(), uint32_t(packed.size()), 0, &out));
    EXPECT_EQ(out, (Bytes{'A', 'B', 0, 0, 0}));
    // The allowance is taken off the size word; runs are cut to the space left.
    const Bytes allowance = {24 + 3, 0, 0, 0, 0x81, 'A', 'B', 0x7F};
    // 27 - 24 leaves 3 bytes: two literals, then 0x7F asks for 128 zeros and is cut to 1.
    ASSERT_TRUE(UnpackZeroRuns(allowance.data(), uint32_t(allowance.size()), 24, &out));
    EXPECT_EQ(out, (Bytes{'A', 'B', 0}));
    // Literals past the data, a size below the allowance, a size no runs could fill.
    const Bytes past = {5, 0, 0, 0, 0x84, 'A'};
    // 0x84 announces 5 literals, but one byte follows.
    EXPECT_FALSE(UnpackZeroRuns(past.data(), uint32_t(past.size()), 0, &out));
    EXPECT_FALSE(UnpackZeroRuns(packed.data(), uint32_t(packed.size()), 24, &out));
    // The size word is 0x7FFFFFFF, while the single packed byte behind it could give 128 bytes at
    // most.
    const Bytes huge = {0xFF, 0xFF, 0xFF, 0x7F, 0x00};
    EXPECT_FALSE(UnpackZeroRuns(huge.data(), uint32_t(huge.size()), 0, &out));
}

// Low byte first, the order in which the patch formats store their numbers.
Bytes Word(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// Builds a BSDIFF40 patch: magic, three 8-byte fields, then the control, diff and extra blocks.
// The extra block's length is not in the header, since it is whatever follows the diff block. The
// target size is written as given and not compared with the blocks, which lets a test make them
// disagree.
Bytes Bsdiff(const std::vector<uint32_t>& control, const Bytes& diff, const Bytes& extra, uint32_t target) {
    Bytes p = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
    // The upper four bytes of a field do not count for the reader and are written as zeros.
    auto field = [&](uint32_t v) {
        Bytes w = Word(v);
        p.insert(p.end(), w.begin(), w.end());
        p.insert(p.end(), 4, 0);
    };
    // The header wants bytes, not numbers: one triple is 3 * 4 = 12.
    field(uint32_t(control.size() * 4));
    field(uint32_t(diff.size()));
    field(target);
    for (uint32_t v : control) {
        Bytes w = Word(v);
        p.insert(p.end(), w.begin(), w.end());
    }
    p.insert(p.end(), diff.begin(), diff.end());
    p.insert(p.end(), extra.begin(), extra.end());
    return p;
}

TEST(Bsdiff, SignMagnitudeSeeksBack) {
    EXPECT_EQ(SignMagnitude(0x80000005u), -5);
    EXPECT_EQ(SignMagnitude(5u), 5);
    // A sign bit without magnitude is plain 0, so it seeks nowhere.
    EXPECT_EQ(SignMagnitude(0x80000000u), 0);
    const Bytes source = {10, 20, 30, 40, 50, 60, 70, 80};
    // 6 bytes over source[0..5], 2 extra bytes, back 5 to source[1], then 2 more diff bytes.
    const Bytes patch = Bsdiff({6, 2, 0x80000005u, 2, 0, 0}, {1, 1, 1, 1, 1, 1, 0, 0}, {'x', 'y'}, 10);
    Bytes out(10);
    ASSERT_TRUE(ApplyBsdiff40(patch.data(), uint32_t(patch.size()), out.data(), 10, source.data(), 8));
    // Diff bytes are added to source bytes: 10 + 1 = 11 up to 60 + 1 = 61. The seek of -5 then
    // takes the source position from 6 to 1, and two diff bytes of 0 give 20 and 30 unchanged.
    EXPECT_EQ(out, (Bytes{11, 21, 31, 41, 51, 61, 'x', 'y', 20, 30}));
}

TEST(Bsdiff, EveryBlockIsBoundedAndConsumed) {
    const Bytes source(8, 1);
    Bytes out(8);
    // outputSize stands apart from the target size inside the patch so that the two can differ, as
    // with 8 against 7. It must not exceed the 8 bytes of out.
    struct Case {
        const char* what;
        Bytes patch;
        uint32_t outputSize;
    } cases[] = {
        {"partial triple", Bsdiff({8, 0, 0, 0}, Bytes(8, 0), {}, 8), 8},
        {"diff run past its block", Bsdiff({8, 0, 0}, Bytes(7, 0), {}, 8), 8},
        {"extra run past its block", Bsdiff({4, 4, 0}, Bytes(4, 0), {1}, 8), 8},
        {"run past the output", Bsdiff({9, 0, 0}, Bytes(9, 0), {}, 8), 8},
        {"unused diff bytes", Bsdiff({8, 0, 0}, Bytes(9, 0), {}, 8), 8},
        {"unused control", Bsdiff({8, 0, 0, 0, 0, 0}, Bytes(8, 0), {}, 8), 8},
        {"negative copy", Bsdiff({0x80000001u, 0, 0}, {}, {}, 8), 8},
        {"target size differs", Bsdiff({8, 0, 0}, Bytes(8, 0), {}, 8), 7},
        {"short", Bytes{'B', 'S', 'D', 'I', 'F', 'F', '4', '0'}, 8},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(ApplyBsdiff40(c.patch.data(), uint32_t(c.patch.size()), out.data(), c.outputSize, source.data(), 8))
            << c.what;
    }
    // The well-formed counterpart from the same builder: it shows that the failures above come
    // from the spoiled part. Here 1 + 2 = 3 in all 8 bytes.
    const Bytes good = Bsdiff({8, 0, 0}, Bytes(8, 2), {}, 8);
    ASSERT_TRUE(ApplyBsdiff40(good.data(), uint32_t(good.size()), out.data(), 8, source.data(), 8));
    EXPECT_EQ(out, Bytes(8, 3));
}

TEST(Chunks, SearchContinuesAndStopsAtZeroSizes) {
    Bytes bytes;
    // The size word and the real body length are separate arguments, so a chunk can lie about its
    // size. The range tag to tag + 4 leaves out the string's terminator.
    auto chunk = [&](const char* tag, uint32_t size, size_t body) {
        bytes.insert(bytes.end(), tag, tag + 4);
        Bytes w = Word(size);
        bytes.insert(bytes.end(), w.begin(), w.end());
        bytes.insert(bytes.end(), body, 0);
    };
    chunk("PTCH", 0, 8);   // always 16 bytes, whatever its size word
    chunk("ABCD", 12, 4);
    chunk("MD5_", 40, 32);
    chunk("ZERO", 0, 0);
    chunk("XFRM", 12, 4);
    PatchBuffer buffer;
    buffer.bytes = bytes.data();
    // loaded equal to size marks the patch as wholly in memory; the stream stays null and must not
    // be needed.
    buffer.loaded = buffer.size = uint32_t(bytes.size());
    uint64_t at = 0;
    ASSERT_TRUE(FindChunk(buffer, &at, kTagMd5));
    // 16 bytes for PTCH plus 12 for ABCD.
    EXPECT_EQ(at, 28u);
    // Searching on from there meets the zero-size chunk first.
    EXPECT_FALSE(FindChunk(buffer, &at, kTagTransform));
    // The buffer is 88 bytes long, so this start lies past its end.
    at = 200;
    EXPECT_FALSE(FindChunk(buffer, &at, kTagMd5));
}

}  // namespace
