/*
 * Runs BsPatch end to end on files held in memory and compares the result with a new file known
 * beforehand. Apply puts the old file, the patch and a prefilled output behind recording handlers,
 * runs the patcher and returns its status, the output bytes and counts taken from the queries the
 * handlers saw. Some tests expect a byte-for-byte rebuild under several sizes, chunk sizes and
 * triplet plans, others expect E_DATA_ERROR for damaged patches. The query counts show what status
 * and output cannot: that the output was left alone, or that old bytes came through sector reads.
 */
#include "qdl_vesp/include/game/vesp/bs_patch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qdl_base/source/base/diag_recorder_for_tests.h"
#include "qdl_vesp/source/game/encoding/encoding_fixtures_for_tests.h"
#include "qdl_vesp/source/game/patch/bs_patch_fixtures_for_tests.h"

namespace {

using vesp::BsPatchInputFile;
using vesp::BsPatchOutputFile;
using vesp::E_DATA_ERROR;
using vesp::E_SUCCESS;
using vesp::Key;
using vesp::test::BsTriplet;
using vesp::test::Bytes;
using vesp::test::RecordingHandler;

struct Applied {
    vesp::ResultCode status;
    Bytes output;
    size_t outputQueries;
    size_t oldSectorReads;
};

// Applies the patch with an output buffer of capacity bytes (filled with 0xCC first, so bytes the
// patcher did not write show).
Applied Apply(const Bytes& oldFile, const Bytes& patch, size_t capacity, uint64_t chunk = vesp::kBsPatchChunkSize,
              uint64_t readAhead = vesp::kBsPatchReadAheadSize) {
    // The handlers are declared before the file objects that get their raw pointers, so they are
    // destroyed after them.
    Velmora::Lock::RefPtr<RecordingHandler> oldHandler(new RecordingHandler(oldFile));
    Velmora::Lock::RefPtr<RecordingHandler> patchHandler(new RecordingHandler(patch));
    Velmora::Lock::RefPtr<RecordingHandler> outHandler(new RecordingHandler(Bytes(capacity, 0xCC)));
    BsPatchInputFile oldInput(oldHandler.Get(), Key());
    BsPatchInputFile patchInput(patchHandler.Get(), Key());
    BsPatchOutputFile output(outHandler.Get(), Key());
    Applied applied;
    applied.status = vesp::BsPatch(oldInput, patchInput, output, chunk, readAhead).status;
    // Copied whatever the status is, so a refused run also returns capacity bytes; check the
    // status before reading anything into them.
    applied.output.assign(outHandler->Buffer(), outHandler->Buffer() + capacity);
    applied.outputQueries = outHandler->Count();
    applied.oldSectorReads = 0;
    // Each comparison adds 0 or 1: a query counts when its span is exactly 512 bytes long.
    for (const vesp::QueryParams& q : oldHandler->Queries()) applied.oldSectorReads += q.span.size == 512;
    return applied;
}

TEST(BsPatch, RebuildsNewFilesOfEverySize) {
    struct Case {
        size_t oldSize;
        size_t newSize;
    };
    // The pairs cover an empty result, a result with no old file behind it, growth from 90 KiB to
    // 120 KiB, and 10 MiB on both sides.
    for (const Case& c : std::vector<Case>{{0, 0}, {1, 1}, {0, 1}, {100 * 1024, 100 * 1024}, {90 * 1024, 120 * 1024},
                                           {10 << 20, 10 << 20}}) {
        const auto fixture = vesp::test::MakeCase(c.oldSize, c.newSize, static_cast<uint32_t>(c.newSize), false, 1);
        const Applied applied = Apply(fixture.oldFile, fixture.patch, c.newSize);
        ASSERT_EQ(applied.status, E_SUCCESS) << c.newSize;
        EXPECT_TRUE(applied.output == fixture.newFile) << c.oldSize << " -> " << c.newSize;
    }
}

TEST(BsPatch, OldBytesOutsideTheOldFileCountAsZero) {
    // Runs that start before the old file and past its end: every output byte is the diff byte
    // plus the old byte where there is one, never a byte of a buffer that was not read.
    for (uint32_t seed : {1u, 2u, 3u}) {
        const auto fixture = vesp::test::MakeCase(20000, 300000, seed, true);
        // The result must not depend on the chunk size, so each of the three seeds runs with a
        // tiny, a small and the default chunk, nine runs in all.
        for (uint64_t chunk : {uint64_t{7}, uint64_t{300}, vesp::kBsPatchChunkSize}) {
            const Applied applied = Apply(fixture.oldFile, fixture.patch, fixture.newFile.size(), chunk);
            ASSERT_EQ(applied.status, E_SUCCESS) << seed << " " << chunk;
            EXPECT_TRUE(applied.output == fixture.newFile) << seed << " " << chunk;
        }
    }
}

// The new file a plan makes from old bytes alone (every diff byte 0), extra bytes 'x'.
Bytes Follow(const Bytes& oldFile, const std::vector<BsTriplet>& plan) {
    // A plain model of the format to check the patcher against: x bytes are copied from the old
    // position, y bytes are 'x', then z moves the old position. A position outside the old file
    // gives 0.
    Bytes out;
    uint64_t oldPos = 0;
    for (const BsTriplet& t : plan) {
        for (int64_t i = 0; i < t.x; ++i, ++oldPos) out.push_back(oldPos < oldFile.size() ? oldFile[oldPos] : 0);
        out.insert(out.end(), static_cast<size_t>(t.y), 'x');
        // The cast makes a negative z wrap, and the unsigned sum still lands right: 1100 plus the
        // cast of -100 is 1000. A move to before the file wraps to a huge position, which the size
        // test above turns into zeros.
        oldPos += static_cast<uint64_t>(t.z);
    }
    return out;
}

TEST(BsPatch, TripletEdgesAndSectorCache) {
    Bytes oldFile(200000);
    // The i / 256 term makes each 256-byte stretch differ from the one before, so a read from the
    // wrong sector shows: byte 0 is 0, byte 256 is 1, byte 512 is 2.
    for (size_t i = 0; i < oldFile.size(); ++i) oldFile[i] = static_cast<uint8_t>(i * 7 + i / 256);
    // x = y = 0 moves only the old position; a negative z moves it back; 100-byte runs far apart
    // miss the 1 KiB window, are served from the sector cache and cross 512-byte sectors.
    std::vector<BsTriplet> plan = {{0, 0, 1000}, {100, 0, -100}, {100, 3, 150000}};
    // The plan so far leaves the old position at 151100. Each pair of runs then goes down to 91612
    // and back up to 151612, 512 further than before. The low runs start at offset 476 of a
    // sector, so their 100 bytes cross into the next one, where the following low run begins.
    for (int i = 0; i < 12; ++i) plan.push_back({100, 0, i % 2 ? 60000 - 100 : -60000 + 412});
    const Bytes newFile = Follow(oldFile, plan);
    const Bytes patch = vesp::test::WritePatch(oldFile, newFile, plan);
    const Applied applied = Apply(oldFile, patch, newFile.size(), vesp::kBsPatchChunkSize, 1024);
    ASSERT_EQ(applied.status, E_SUCCESS);
    EXPECT_TRUE(applied.output == newFile);
    // Without this check the test would still pass if no run had taken the sector path.
    EXPECT_GT(applied.oldSectorReads, 0u);

    // An extra block of length 0 (not even a stream) is never read while every y is 0.
    const Bytes control = [] {
        Bytes c;
        vesp::test::AppendOffset(c, 3);
        vesp::test::AppendOffset(c, 0);
        vesp::test::AppendOffset(c, 0);
        return vesp::test::ZlibCompress(c);
    }();
    // One triplet with x = 3 and three diff bytes of 1, so each output byte is the old byte plus
    // 1: 0, 7, 14 become 1, 8, 15.
    const Bytes noExtra = vesp::test::AssemblePatch(control, vesp::test::ZlibCompress({1, 1, 1}), {}, 3);
    const Applied small = Apply(oldFile, noExtra, 3);
    ASSERT_EQ(small.status, E_SUCCESS);
    EXPECT_EQ(small.output, (Bytes{static_cast<uint8_t>(oldFile[0] + 1), static_cast<uint8_t>(oldFile[1] + 1),
                                   static_cast<uint8_t>(oldFile[2] + 1)}));
}

TEST(BsPatch, RefusesBadHeadersBeforeOpeningTheOutput) {
    const auto fixture = vesp::test::MakeCase(1000, 1000, 5);
    std::vector<std::pair<std::string, Bytes>> cases;
    // One bit is flipped in one byte at a time, so a check that skipped any of the eight magic
    // bytes would let a case through.
    for (size_t i = 0; i < 8; ++i) {
        Bytes patch = fixture.patch;
        patch[i] ^= 0x20;
        cases.push_back({"magic byte " + std::to_string(i), patch});
    }
    Bytes negative = fixture.patch;
    negative[15] |= 0x80;  // control length negative
    cases.push_back({"negative control length", negative});
    Bytes longDiff = fixture.patch;
    // The diff length becomes the size of the whole patch. As the diff block starts behind the
    // header and the control block, it must then end past the patch.
    vesp::BsPatchWriteOffset(static_cast<int64_t>(fixture.patch.size()), &longDiff[16]);
    cases.push_back({"diff past the patch", longDiff});
    Bytes negativeSize = fixture.patch;
    // Byte 31 is the last byte of the new size and holds its sign, as byte 15 does for the control
    // length.
    negativeSize[31] |= 0x80;
    cases.push_back({"negative new size", negativeSize});
    // One byte less than the 32-byte header.
    cases.push_back({"short", Bytes(fixture.patch.begin(), fixture.patch.begin() + 31)});
    for (const auto& [what, patch] : cases) {
        // A recorder for each case, so the count of 1 below belongs to this patch alone.
        qdl::test_support::DiagRecorder recorder;
        const Applied applied = Apply(fixture.oldFile, patch, 1000);
        EXPECT_EQ(applied.status, E_DATA_ERROR) << what;
        EXPECT_EQ(applied.outputQueries, 0u) << what;
        EXPECT_EQ(recorder.Count("BsPatch: failed to read the patch info: E_DATA_ERROR"), 1u) << what;
    }
    // A patch whose new size is not the size the caller expects is refused the same way.
    Velmora::Lock::RefPtr<RecordingHandler> oldHandler(new RecordingHandler(fixture.oldFile));
    Velmora::Lock::RefPtr<RecordingHandler> patchHandler(new RecordingHandler(fixture.patch));
    Velmora::Lock::RefPtr<RecordingHandler> outHandler(new RecordingHandler(Bytes(1000)));
    BsPatchOutputFile output(outHandler.Get(), Key());
    qdl::test_support::DiagRecorder recorder;
    // Apply passes no expected size, so this call is spelled out with 999 as the last argument;
    // the patch itself is intact and declares 1000.
    EXPECT_EQ(vesp::BsPatch(BsPatchInputFile(oldHandler.Get(), Key()), BsPatchInputFile(patchHandler.Get(), Key()),
                            output, vesp::kBsPatchChunkSize, vesp::kBsPatchReadAheadSize, 999)
                  .status,
              E_DATA_ERROR);
    EXPECT_EQ(outHandler->Count(), 0u);
    EXPECT_EQ(recorder.Count("BsPatch: new size 1000 differs from the expected size 999"), 1u);
}

TEST(BsPatch, RefusesRunsPastTheNewSizeAndBrokenStreams) {
    const Bytes oldFile(64, 1);
    // Builds the three streams independently of each other, so that a plan can disagree with the
    // number of diff or extra bytes supplied. The fixtures' WritePatch derives them from real
    // files instead.
    const auto patchOf = [](std::vector<BsTriplet> plan, Bytes diff, Bytes extra, int64_t newSize) {
        Bytes control;
        for (const BsTriplet& t : plan) {
            vesp::test::AppendOffset(control, t.x);
            vesp::test::AppendOffset(control, t.y);
            vesp::test::AppendOffset(control, t.z);
        }
        return vesp::test::AssemblePatch(vesp::test::ZlibCompress(control), vesp::test::ZlibCompress(diff),
                                         vesp::test::ZlibCompress(extra), newSize);
    };
    // The oversized runs come with enough stream bytes, nine diff bytes for x = 9 and four plus
    // five for y, so a short stream cannot be the reason for their refusal. In the short control
    // case the single triplet makes 4 of 8 bytes and the stream ends before the next one.
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"negative x", patchOf({{-1, 0, 0}}, {}, {}, 8)},
        {"x past the new size", patchOf({{9, 0, 0}}, Bytes(9, 0), {}, 8)},
        {"y past the new size", patchOf({{4, 5, 0}}, Bytes(4, 0), Bytes(5, 0), 8)},
        {"diff stream short", patchOf({{8, 0, 0}}, Bytes(7, 0), {}, 8)},
        {"control stream short", patchOf({{4, 0, 0}}, Bytes(8, 0), {}, 8)},
        {"not zlib", vesp::test::AssemblePatch(Bytes(10, 0xAB), Bytes(), Bytes(), 8)},
    };
    for (const auto& [what, patch] : cases) {
        const Applied applied = Apply(oldFile, patch, 8);
        EXPECT_EQ(applied.status, E_DATA_ERROR) << what;
    }
    // A new size of 0: an opened, flushed, empty output; no triplet is read.
    const Applied empty = Apply(oldFile, vesp::test::AssemblePatch({}, {}, {}, 0), 0);
    EXPECT_EQ(empty.status, E_SUCCESS);
    // The single query sets this apart from a refused header, which leaves the count at 0.
    EXPECT_EQ(empty.outputQueries, 1u);
}

}  // namespace
