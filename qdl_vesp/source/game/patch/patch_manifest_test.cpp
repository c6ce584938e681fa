/*
 * Builds manifests with PatchManifestFixture, loads them through a recording handler and walks
 * them. WalkAll turns a walk into lists that the tests compare with the records they wrote. Damage
 * is applied to the built bytes, or to the fixture before building when the key has to match the
 * faulty header. Besides the result, the tests check the logged message and whether the handler
 * was told to drop the manifest.
 */
#include "qdl_vesp/include/game/vesp/patch_manifest.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/qdl_md5.h"
#include "qdl_base/source/base/diag_recorder_for_tests.h"
#include "qdl_vesp/source/game/encoding/encoding_fixtures_for_tests.h"
#include "qdl_vesp/source/game/patch/patch_fixtures_for_tests.h"

namespace {

using vesp::ClientPatchManifest;
using vesp::Key;
using vesp::test::Bytes;
using vesp::test::PatchManifestFixture;
using vesp::test::RecordingHandler;

struct Walk {
    std::vector<std::string> files;  // "<first file key byte>:<patch count>"
    std::vector<vesp::PatchEntry> patches;
};

Walk WalkAll(const ClientPatchManifest& manifest) {
    Walk walk;
    for (auto it = manifest.begin(); it != manifest.end(); it.Advance()) {
        walk.files.push_back(std::to_string(it.FileKey().data[0]) + ":" + std::to_string(it.PatchCount()));
        // The pointers go into the iterator's block buffer, so the patches are decoded before
        // it.Advance() can replace its contents.
        for (const uint8_t* p = it.PatchesBegin(); p < it.PatchesEnd(); p += it.PatchStride()) {
            walk.patches.push_back(manifest.ReadPatchEntry(p));
        }
    }
    return walk;
}

TEST(PatchManifest, WalksRecordsOfEveryBlock) {
    PatchManifestFixture fixture;
    // A record is file key, file size and its patches; a patch is old key, old size, patch key,
    // patch size and last byte. The two blocks hold 1 + 2 and 1 patches, so patches[3] below comes
    // from the second block.
    fixture.blocks = {{{1, 100, {{11, 90, 21, 7, 0x5A}}}, {2, 200, {{12, 1, 22, 8, 0}, {13, 2, 23, 9, 1}}}},
                      {{3, 300, {{14, 3, 24, 10, 2}}}}};
    const Bytes bytes = fixture.Build();
    Velmora::Lock::RefPtr<RecordingHandler> handler(new RecordingHandler(bytes));
    // HeaderKey hashes the header left by the Build call above, so the order matters.
    auto manifest = ClientPatchManifest::Load(handler.Get(), fixture.HeaderKey());
    ASSERT_TRUE(manifest);
    const Walk walk = WalkAll(*manifest);
    EXPECT_EQ(walk.files, (std::vector<std::string>{"1:1", "2:2", "3:1"}));
    ASSERT_EQ(walk.patches.size(), 4u);
    EXPECT_EQ(walk.patches[0].oldKey.data[0], 11);
    EXPECT_EQ(walk.patches[0].oldSize, 90u);
    EXPECT_EQ(walk.patches[0].patchKey.size, fixture.patchKeySize);
    EXPECT_EQ(walk.patches[0].patchKey.data[0], 21);
    EXPECT_EQ(walk.patches[0].patchSize, 7u);
    EXPECT_EQ(walk.patches[0].lastByte, 0x5A);
    EXPECT_EQ(walk.patches[3].patchKey.data[0], 24);
    EXPECT_EQ(handler->Drops(), 0u);
}

TEST(PatchManifest, CorruptBlockYieldsNoneOfItsRecords) {
    PatchManifestFixture fixture;
    fixture.blocks = {{{1, 100, {{11, 90, 21, 7, 0}}}, {2, 200, {{12, 1, 22, 8, 0}}}}, {{3, 300, {{14, 3, 24, 10, 2}}}}};
    for (size_t block = 0; block < 2; ++block) {
        // Rebuilt in each round, so only one block is damaged at a time.
        Bytes bytes = fixture.Build();
        // Byte 0 of the block is the patch count and bytes 1 to 16 are the file key. The record
        // still parses, and only the digest gives the change away.
        bytes[fixture.BlockOffset(block) + 3] ^= 0x40;  // inside the first record's file key
        Velmora::Lock::RefPtr<RecordingHandler> handler(new RecordingHandler(bytes));
        auto manifest = ClientPatchManifest::Load(handler.Get(), fixture.HeaderKey());
        // The key covers the header alone, so Load succeeds and the damage first shows in the
        // walk.
        ASSERT_TRUE(manifest) << block;
        const Walk walk = WalkAll(*manifest);
        // With block 0 damaged even the intact block 1 is not reached; with block 1 damaged both
        // records of block 0 have already been walked.
        const std::vector<std::string> expected =
            block == 0 ? std::vector<std::string>{} : std::vector<std::string>{"1:1", "2:1"};
        EXPECT_EQ(walk.files, expected);
    }
}

TEST(PatchManifest, FullBlockAndMalformedRecords) {
    PatchManifestFixture fixture;
    fixture.blockShift = 12;
    // Records of 1 + 16 + 5 + 42 = 64 bytes: 64 of them fill 4096 bytes with no terminator.
    std::vector<PatchManifestFixture::Record> full;
    for (uint8_t i = 0; i < 64; ++i) full.push_back({i, i, {{1, 1, 1, 1, 0}}});
    fixture.blocks = {full, {{200, 1, {{1, 1, 1, 1, 0}}}}};
    {
        const Bytes bytes = fixture.Build();
        ASSERT_EQ(fixture.BlockOffset(1) - fixture.BlockOffset(0), 4096u);
        Velmora::Lock::RefPtr<RecordingHandler> handler(new RecordingHandler(bytes));
        auto manifest = ClientPatchManifest::Load(handler.Get(), fixture.HeaderKey());
        ASSERT_TRUE(manifest);
        // 64 records plus the one in the second block: the walk must move on from a block that has
        // no terminator.
        EXPECT_EQ(WalkAll(*manifest).files.size(), 65u);
    }
    // A patch count of 17 makes the block unreadable: the walk ends before its records.
    fixture.blocks = {{{1, 1, {{1, 1, 1, 1, 0}}}, {2, 1, std::vector<PatchManifestFixture::Patch>(17, {1, 1, 1, 1, 0})}}};
    const Bytes bytes = fixture.Build();
    Velmora::Lock::RefPtr<RecordingHandler> handler(new RecordingHandler(bytes));
    auto manifest = ClientPatchManifest::Load(handler.Get(), fixture.HeaderKey());
    ASSERT_TRUE(manifest);
    // The record with 17 patches takes 22 + 17 * 42 = 736 bytes, so it fits, and its digest is
    // right; the count alone is at fault. The sound record before it is lost too, because a block
    // is measured to its end before any record is used.
    EXPECT_TRUE(WalkAll(*manifest).files.empty());
}

TEST(PatchManifest, HeaderChecksInOrder) {
    PatchManifestFixture base;
    // Two blocks, so that the order of table keys can be tested.
    base.blocks = {{{1, 100, {{11, 90, 21, 7, 0}}}}, {{2, 100, {{11, 90, 21, 7, 0}}}}};
    struct Case {
        const char* what;
        // Called twice for each case, first with the fixture to build and then with the built
        // bytes. A change should touch one of its arguments, and byte indexes must stay below 64,
        // the size of the scratch bytes in the first call.
        std::function<void(PatchManifestFixture&, Bytes&)> change;
        bool loads;
        // The start of the expected message; an empty string skips that check.
        const char* message;
    };
    // Changes to the fixture come before the key is computed, so the hash matches and the check
    // named by the case must catch them. The ten-byte case passes the short-read check, then one
    // block needs 10 + 36 = 46 bytes. The changed byte 12 lies in the first table key, where only
    // the hash notices it.
    const std::vector<Case> cases = {
        {"version 2", [](PatchManifestFixture& f, Bytes&) { f.version = 2; }, true, ""},
        {"version 3", [](PatchManifestFixture& f, Bytes&) { f.version = 3; }, false,
         "unsupported patch manifest version 3 for '"},
        {"plain data", [](PatchManifestFixture& f, Bytes&) { f.flags = 1; }, true, "plain-data mode patch manifest '"},
        {"extended header", [](PatchManifestFixture& f, Bytes&) { f.flags = 2; f.extendedText = "note"; }, true, ""},
        {"C-key size 17", [](PatchManifestFixture& f, Bytes&) { f.keySize = 17; }, false,
         "invalid C-key size 17 for patch manifest '"},
        {"patch key size 0", [](PatchManifestFixture& f, Bytes&) { f.patchKeySize = 0; }, false,
         "invalid patch key size 0 for patch manifest '"},
        {"block shift 25", [](PatchManifestFixture& f, Bytes&) { f.blockShift = 25; }, false,
         "invalid block size for patch manifest '"},
        {"equal table keys", [](PatchManifestFixture& f, Bytes&) { f.tableKeys = {5, 5}; }, true, ""},
        {"decreasing table keys", [](PatchManifestFixture& f, Bytes&) { f.tableKeys = {6, 5}; }, false,
         "block table not sorted for patch manifest '"},
        {"header byte changed", [](PatchManifestFixture&, Bytes& b) { b[12] ^= 1; }, false,
         "key mismatch for patch manifest '"},
        {"ten bytes, one block", [](PatchManifestFixture&, Bytes& b) { b.resize(10); b[8] = 1; }, false,
         "truncated patch manifest '"},
        {"short", [](PatchManifestFixture&, Bytes& b) { b.resize(9); }, false, "short read on patch manifest '"},
        {"magic", [](PatchManifestFixture&, Bytes& b) { b[0] = 'p'; }, false, "not a patch manifest: '"},
    };
    for (const Case& c : cases) {
        PatchManifestFixture fixture = base;
        Bytes bytes(64, 0);  // a scratch copy for the changes of the bytes; the first call is for the fixture
        c.change(fixture, bytes);
        // For block shift 25 this really lays out two blocks of 32 MiB.
        bytes = fixture.Build();
        const Key key = fixture.HeaderKey();
        PatchManifestFixture scratch;
        c.change(scratch, bytes);  // byte changes apply to the built manifest, after its key
        qdl::test_support::DiagRecorder recorder;
        Velmora::Lock::RefPtr<RecordingHandler> handler(new RecordingHandler(bytes));
        auto manifest = ClientPatchManifest::Load(handler.Get(), key);
        EXPECT_EQ(static_cast<bool>(manifest), c.loads) << c.what;
        // A refused header is dropped exactly once, and a loaded manifest never.
        EXPECT_EQ(handler->Drops(), c.loads ? 0u : 1u) << c.what;
        if (*c.message) {
            EXPECT_EQ(recorder.Count(c.message), 1u) << c.what;
        }
        if (!manifest) continue;
        EXPECT_EQ(manifest->IsPlainData(), fixture.flags == 1) << c.what;
        EXPECT_EQ(manifest->GetExtendedText(), fixture.flags == 2 ? "note" : "") << c.what;
        EXPECT_EQ(WalkAll(*manifest).files.size(), 2u) << c.what;
    }
}

TEST(PatchManifest, KeyMismatchNamesBothDigests) {
    PatchManifestFixture fixture;
    fixture.blocks = {{{1, 100, {{11, 90, 21, 7, 0}}}}};
    Bytes bytes = fixture.Build();
    const Key key = fixture.HeaderKey();
    // Index 45, the last byte of the 46-byte header: the low byte of the block's offset in the
    // table.
    bytes[10 + fixture.keySize + 16 + 3] ^= 1;
    uint8_t digest[16];
    // The hash that Load should compute from the changed header, to be named in the message beside
    // the requested key.
    qdl_md5(digest, bytes.data(), static_cast<uint32_t>(10 + fixture.keySize + 20));
    qdl::test_support::DiagRecorder recorder;
    Velmora::Lock::RefPtr<RecordingHandler> handler(new RecordingHandler(bytes));
    EXPECT_FALSE(ClientPatchManifest::Load(handler.Get(), key));
    EXPECT_EQ(recorder.Count("key mismatch for patch manifest '" + key.ToHexString() + "' (header hash '" +
                             Key(digest, 16).ToHexString() + "')"),
              1u);
    // A failed fetch invalidates nothing.
    Velmora::Lock::RefPtr<RecordingHandler> failing(new RecordingHandler(bytes));
    failing->failWith = vesp::E_NOT_FOUND;
    EXPECT_FALSE(ClientPatchManifest::Load(failing.Get(), key));
    EXPECT_EQ(recorder.Count("error fetching patch manifest '" + key.ToHexString() + "': E_NOT_FOUND"), 1u);
    // An error from the handler says nothing about the stored bytes, so they must be kept.
    EXPECT_EQ(failing->Drops(), 0u);
}

}  // namespace
