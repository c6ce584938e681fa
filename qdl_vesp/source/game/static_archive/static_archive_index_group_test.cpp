/*
 * Tests the merge of several archive indices into one group index, and the lookups that then give
 * back an archive and a place in it. Expected keys and index bytes come from the content builder,
 * so the merged result is compared with a second source and not with itself. Publish makes a
 * build; the memory tests load its indices through LoadAll and hand them to Create as sources,
 * while the file tests write them to a folder with Serve and pass no sources. ExpectFindsAll then
 * looks up each published entry. The failure tests tell apart the step that refused by its result
 * code, the recorded log text and the files left in the folder.
 */
#include "qdl_vesp/include/game/vesp/static_archive_index_group.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>

#include "platform/core/faults.h"
#include "qdl_base/source/base/diag_recorder_for_tests.h"
#include "qdl_vesp/source/game/static_archive/archive_index_test_support.h"
#include "testing/world.h"

namespace {

namespace cb = thalgrim::content_builder;
namespace fs = std::filesystem;
using vesp::Key;
using vesp::Span;
using vesp::StaticArchiveIndex;
using vesp::StaticArchiveIndexGroup;
using vesp::test_support::MakeEntries;
using vesp::test_support::ToKey;

// Archives as a build publishes them: each one's index bytes and key, and the group key the
// builder computes over them.
struct Published {
    // Publish fills archives, indices and keys in step: position i is the archive number that the
    // merge writes above the in-archive offset, so reordering one list alone would make lookups
    // name the wrong archive.
    std::vector<cb::GroupArchive> archives;
    std::vector<cb::Bytes> indices;
    std::vector<Key> keys;
    Key groupKey;
};

Published Publish(std::vector<cb::GroupArchive> archives) {
    Published out;
    for (const auto& archive : archives) {
        out.indices.push_back(cb::WriteArchiveIndex(archive.entries, archive.format));
        out.keys.push_back(ToKey(cb::IndexKey(out.indices.back())));
    }
    // The group key must be computed before the next line moves archives away.
    out.groupKey = ToKey(cb::GroupKey(archives));
    out.archives = std::move(archives);
    return out;
}

// The served indices loaded into memory, as the update holds them.
struct Loaded {
    // Keeps the indices alive while pointers is in use; pointers only borrows them. Returning
    // Loaded by value does not disturb the pointers, because they name the index objects and not
    // the vector's slots.
    std::vector<vmr::intrusive_ptr<StaticArchiveIndex>> owned;
    std::vector<StaticArchiveIndex*> pointers;
};

Loaded LoadAll(const Published& build) {
    Loaded loaded;
    for (size_t i = 0; i < build.indices.size(); ++i) {
        loaded.owned.emplace_back(new StaticArchiveIndex());
        // A load that fails here marks the test as failed but does not stop it, so Create may
        // still be called with an index that is not loaded; the merge answers that with
        // E_DATA_ERROR.
        EXPECT_EQ(vesp::test_support::LoadFromMemory(*loaded.owned.back(), build.indices[i], build.keys[i]),
                  vesp::E_SUCCESS);
        loaded.pointers.push_back(loaded.owned.back().Get());
    }
    return loaded;
}

// Makes a memory group over the whole build. The out pointer is overwritten on failure too, with
// null, because Create clears its result before any check; a group left from an earlier call is
// therefore not mistaken for the new one.
vesp::ResultCode CreateInMemory(vmr::intrusive_ptr<StaticArchiveIndexGroup>* out, const Published& build,
                                const Key& groupKey) {
    // The sources have to live only until Create returns: the merge copies their entries into a
    // buffer of its own, and Find reads the merged index and the group's own list of keys.
    Loaded loaded = LoadAll(build);
    StaticArchiveIndexGroup* group = nullptr;
    const vesp::ResultCode result = StaticArchiveIndexGroup::Create(
        &group, groupKey, build.keys.data(), static_cast<uint32_t>(build.keys.size()), loaded.pointers.data());
    *out = group;
    return result;
}

// Every entry of every archive is found in its own archive; the first archive wins a shared key.
void ExpectFindsAll(StaticArchiveIndexGroup& group, const Published& build) {
    for (size_t a = 0; a < build.archives.size(); ++a) {
        for (const auto& entry : build.archives[a].entries) {
            Span location;
            Key archive;
            // ASSERT leaves only this helper, not the calling test, so the first key that is not
            // found ends the checks of this build.
            ASSERT_EQ(group.Find(&location, &archive, ToKey(entry.key, 16)), vesp::E_SUCCESS);
            // The owner is the lowest archive number that holds the key. This mirrors the merge,
            // whose heap puts the lower archive first among equal keys.
            size_t owner = a;
            for (size_t b = 0; b < a; ++b)
                for (const auto& other : build.archives[b].entries)
                    if (other.key == entry.key) owner = std::min(owner, b);
            EXPECT_EQ(archive, build.keys[owner]);
            // For a later copy of a shared key the location belongs to the owner's entry, so only
            // the archive can be compared. With a key in archives 0 and 2, the pass for archive 0
            // checks offset and size, and the pass for archive 2 checks only that archive 0 is
            // named.
            if (owner == a) {
                EXPECT_EQ(location.offset, entry.offset);
                EXPECT_EQ(location.size, entry.size);
            }
        }
    }
}

// The field widths matter to the merge: the group takes the widest offset and the widest size
// among its archives, so tests vary them per archive to see which one decides.
cb::GroupArchive Archive(size_t count, const std::string& seed, uint32_t offsetBytes = 4, uint32_t sizeBytes = 4) {
    cb::GroupArchive archive;
    archive.format.offsetBytes = offsetBytes;
    archive.format.sizeBytes = sizeBytes;
    archive.entries = MakeEntries(count, seed);
    return archive;
}

TEST(ArchiveGroup, MemoryGroupFindsEveryKeyUnderThePublishedGroupKey) {
    std::vector<cb::GroupArchive> archives = {Archive(700, "a"), Archive(1, "b", 5, 3), Archive(300, "c", 3, 2)};
    archives[2].entries.push_back(archives[0].entries[10]);  // one object in two archives
    // The second copy gets its own offset, so a lookup that mixed archive 0 with the location from
    // archive 2 could be noticed.
    archives[2].entries.back().offset = 77;
    const Published build = Publish(archives);
    vmr::intrusive_ptr<StaticArchiveIndexGroup> group;
    ASSERT_EQ(CreateInMemory(&group, build, build.groupKey), vesp::E_SUCCESS);
    // The offsets are 4, 5 and 3 bytes wide, so the merged field is 5 + 1 = 6 bytes, and Find
    // splits it at bit 40. The size field takes the widest of 4, 3 and 2. The count is 700 + 1 +
    // 301 = 1002, since the merge does not drop equal keys.
    EXPECT_EQ(group->GetLayout().offsetBytes, 6u) << "the widest offset and one byte of archive number";
    EXPECT_EQ(group->GetLayout().sizeBytes, 4u);
    EXPECT_EQ(group->GetLayout().count, 1002u) << "both copies of the shared key";
    EXPECT_EQ(group->GetLocationBytes(), 5u);
    ExpectFindsAll(*group, build);
    Span location;
    Key archive;
    EXPECT_EQ(group->Find(&location, &archive, ToKey(cb::Md5(std::string("absent")))), vesp::E_NOT_FOUND);
}

// One changed byte of one served index: if it still checks, the merge names another key and the
// group fails to load; if it does not, the merge cannot read it.
TEST(ArchiveGroup, ChangedIndexMakesCreationFail) {
    const std::vector<cb::GroupArchive> archives = {Archive(500, "x"), Archive(500, "y")};
    const Published good = Publish(archives);
    std::vector<cb::GroupArchive> changed = archives;
    // The changed archive is published again, so its bytes and its key agree and it loads without
    // complaint; only the key of the whole group differs from the good build's.
    changed[1].entries[42].size += 1;
    Published served = Publish(changed);
    vmr::intrusive_ptr<StaticArchiveIndexGroup> group;
    // A memory merge does not compare its digest with the group key; that check belongs to the
    // file path. The mismatch therefore appears when the merged buffer is loaded, which is why the
    // code is E_NOT_AVAILABLE and not the E_FAILURE of file mode.
    EXPECT_EQ(CreateInMemory(&group, served, good.groupKey), vesp::E_NOT_AVAILABLE);
    EXPECT_FALSE(group);
    served = good;
    // The key list stays the good one and the flipped byte lies in the entry data. Loading does
    // not notice it, as LoadAll expects success; the merge does when it asks for the first block's
    // entries and gets none.
    served.indices[1][100] ^= 0x01;
    {
        qdl::test_support::DiagRecorder recorder;
        Loaded loaded = LoadAll(served);
        StaticArchiveIndexGroup* raw = nullptr;
        EXPECT_EQ(StaticArchiveIndexGroup::Create(&raw, good.groupKey, served.keys.data(), 2, loaded.pointers.data()),
                  vesp::E_DATA_ERROR);
        EXPECT_EQ(raw, nullptr);
        EXPECT_EQ(recorder.Count("merge: error reading entry from index '" + served.keys[1].ToHexString()), 1u);
    }
    // In memory mode the merge itself succeeds, but the load that follows refuses an empty key.
    // File mode differs: there the merge fills in the key from its own digest first.
    EXPECT_EQ(CreateInMemory(&group, good, Key()), vesp::E_FAILURE) << "empty group key";
}

// 256 archives take one byte of archive number, 257 two; every archive number comes back.
TEST(ArchiveGroup, ArchiveNumberWidthFollowsTheArchiveCount) {
    for (size_t count : {size_t{256}, size_t{257}}) {
        std::vector<cb::GroupArchive> archives;
        // The seed holds both the count and the archive number, so each archive is made from a
        // different seed.
        for (size_t i = 0; i < count; ++i) archives.push_back(Archive(3, std::to_string(count) + "/" + std::to_string(i)));
        const Published build = Publish(archives);
        vmr::intrusive_ptr<StaticArchiveIndexGroup> group;
        ASSERT_EQ(CreateInMemory(&group, build, build.groupKey), vesp::E_SUCCESS) << count;
        // Numbers 0 to 255 fit one byte, so 256 archives give 4 + 1 = 5 offset bytes; the 257th
        // has number 256 and needs two, giving 4 + 2 = 6. The in-archive part stays 4 bytes in
        // both cases.
        EXPECT_EQ(group->GetLayout().offsetBytes, count == 256 ? 5u : 6u);
        EXPECT_EQ(group->GetLocationBytes(), 4u);
        ExpectFindsAll(*group, build);
    }
}

// An archive without entries is a valid index: it adds no entries, but its widths count, so the
// key stays the publisher's.
TEST(ArchiveGroup, EmptyArchiveCountsInTheLayoutOnly) {
    const Published build = Publish({Archive(20, "e"), Archive(0, "none", 6, 5), Archive(20, "f")});
    vmr::intrusive_ptr<StaticArchiveIndexGroup> group;
    ASSERT_EQ(CreateInMemory(&group, build, build.groupKey), vesp::E_SUCCESS);
    // Both widths come from the archive without entries: its 6 offset bytes plus one for the
    // archive number make 7, and its 5 size bytes exceed the others' 4. Skipping it in the layout
    // would change the tail and with it the merged key.
    EXPECT_EQ(group->GetLayout().offsetBytes, 7u);
    EXPECT_EQ(group->GetLayout().sizeBytes, 5u);
    ExpectFindsAll(*group, build);
    // A group of empty archives only is the empty index: no blocks, loaded from memory.
    const Published empty = Publish({Archive(0, "none")});
    ASSERT_EQ(CreateInMemory(&group, empty, empty.groupKey), vesp::E_SUCCESS);
    // With no blocks the merge writes no entry data and an empty table of contents, leaving only
    // the footer, and a lookup must report a plain miss rather than an error.
    EXPECT_EQ(group->GetLayout().blockCount, 0u);
    Span location;
    Key archive;
    EXPECT_EQ(group->Find(&location, &archive, ToKey(cb::Md5(std::string("any")))), vesp::E_NOT_FOUND);
}

TEST(ArchiveGroup, RefusesBadArgumentsAndMixedKeyWidths) {
    qdl::test_support::DiagRecorder recorder;
    StaticArchiveIndexGroup* group = nullptr;
    Key keys[2] = {ToKey(cb::Md5(std::string("1"))), Key()};
    EXPECT_EQ(StaticArchiveIndexGroup::Create(&group, Key(), keys, 0, nullptr), vesp::E_INVALID_ARGUMENT);
    EXPECT_EQ(StaticArchiveIndexGroup::Create(&group, Key(), keys, 2, nullptr), vesp::E_INVALID_ARGUMENT);
    EXPECT_EQ(recorder.Count("invalid index key; indexKeys[1] = "), 1u);
    const uint8_t long17[17] = {};
    // The count of 1 keeps the empty second key out of the check, so the call gets as far as the
    // group key, which is refused for being longer than 16 bytes.
    EXPECT_EQ(StaticArchiveIndexGroup::Create(&group, Key(long17, 17), keys, 1, nullptr), vesp::E_INVALID_ARGUMENT);
    EXPECT_EQ(recorder.Count("invalid group key '"), 1u);
    // The array holds just two keys, yet this count is harmless: Create tests the count before it
    // reads a key. Moving that test below the key loop would make this call read past the array.
    EXPECT_EQ(StaticArchiveIndexGroup::Create(&group, Key(), keys, StaticArchiveIndexGroup::MAX_ARCHIVES + 1, nullptr),
              vesp::E_INVALID_ARGUMENT);

    cb::GroupArchive nine = Archive(10, "nine");
    nine.format.keyBytes = 9;
    const std::vector<cb::GroupArchive> archives = {Archive(10, "sixteen"), nine};
    // The build is assembled by hand, without a group key. The merge stops while planning the
    // layout, at the second archive's different key width, so the first archive's key passed as
    // the group key is never compared.
    Published build;
    for (const auto& archive : archives) {
        build.indices.push_back(cb::WriteArchiveIndex(archive.entries, archive.format));
        build.keys.push_back(ToKey(cb::IndexKey(build.indices.back())));
    }
    vmr::intrusive_ptr<StaticArchiveIndexGroup> made;
    EXPECT_EQ(CreateInMemory(&made, build, build.keys[0]), vesp::E_DATA_ERROR);
    EXPECT_EQ(recorder.Count("merge: key size mismatch for index '" + build.keys[1].ToHexString()), 1u);
    // The two are the count of 0 and the count above MAX_ARCHIVES; the bad index key and the bad
    // group key have messages of their own.
    EXPECT_EQ(recorder.Count("invalid argument in 'Create()'"), 2u);
}

// File mode works in the current directory; each test has a world and a folder of its own.
class ArchiveGroupFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder must exist before it can become the current directory. Native gives its path
        // for the standard file functions, while the code under test reaches it as the current
        // directory.
        fs::create_directories(Native(""));
        ASSERT_TRUE(SetCurrentDirectoryW(u"C:\\work"));
    }
    // Drops a fault armed by a test, so that it cannot fail calls in the tests that run after it
    // in the same process.
    void TearDown() override { platform::faults::Clear(); }
    std::string Native(const std::string& name) const { return world_.NativePath(u"C:\\work") + "/" + name; }
    // The names follow the pattern the merge looks for, the key in hex and then ".index"; an index
    // under another name would count as missing.
    void Serve(const Published& build) const {
        for (size_t i = 0; i < build.indices.size(); ++i)
            vesp::test_support::WriteNative(Native(build.keys[i].ToHexString() + ".index"), build.indices[i]);
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(Native(""))) names.push_back(entry.path().filename().string());
        // Directory order is unspecified, so the names are sorted to let tests compare whole
        // lists.
        std::sort(names.begin(), names.end());
        return names;
    }
    // Passing no sources selects file mode: Create first tries the group's own file, and merges
    // the served indices only when that load fails.
    vesp::ResultCode CreateFromFiles(vmr::intrusive_ptr<StaticArchiveIndexGroup>* out, const Published& build,
                                     const Key& groupKey) const {
        StaticArchiveIndexGroup* group = nullptr;
        const vesp::ResultCode result = StaticArchiveIndexGroup::Create(
            &group, groupKey, build.keys.data(), static_cast<uint32_t>(build.keys.size()), nullptr);
        *out = group;
        return result;
    }

    thalgrim::testing::ScopedWorld world_;
};

// A memory group touches no file: "<group key>.index" in the current directory stays as it was,
// whether the group is made or refused.
TEST_F(ArchiveGroupFiles, MemoryGroupLeavesTheCurrentDirectoryAlone) {
    const Published build = Publish({Archive(30, "m1"), Archive(30, "m2")});
    const std::string sentinel = Native(build.groupKey.ToHexString() + ".index");
    std::ofstream(sentinel) << "sentinel";
    vmr::intrusive_ptr<StaticArchiveIndexGroup> group;
    ASSERT_EQ(CreateInMemory(&group, build, build.groupKey), vesp::E_SUCCESS);
    const Key wrong = ToKey(cb::Md5(std::string("wrong")));
    std::ofstream(Native(wrong.ToHexString() + ".index")) << "sentinel";
    // The merge succeeds and the load then refuses the key. In file mode a failed load deletes the
    // file at that path; here the second sentinel must survive it.
    EXPECT_EQ(CreateInMemory(&group, build, wrong), vesp::E_NOT_AVAILABLE);
    for (const Key& key : {build.groupKey, wrong}) {
        std::ifstream in(Native(key.ToHexString() + ".index"));
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "sentinel");
    }
    EXPECT_EQ(Names().size(), 2u);
}

// Without a group key the merge names the file after its own digest; with it, the next group
// loads that file without merging again.
TEST_F(ArchiveGroupFiles, FileModeKeepsTheMergedIndex) {
    const Published build = Publish({Archive(400, "f1"), Archive(200, "f2", 5, 4)});
    Serve(build);
    vmr::intrusive_ptr<StaticArchiveIndexGroup> group;
    // The first load fails on the empty key, the merge then stores its digest as the group key,
    // and the second load finds the renamed file by that key.
    ASSERT_EQ(CreateFromFiles(&group, build, Key()), vesp::E_SUCCESS);
    EXPECT_EQ(group->GetGroupKey(), build.groupKey);
    EXPECT_TRUE(fs::exists(Native(build.groupKey.ToHexString() + ".index")));
    ExpectFindsAll(*group, build);
    // The recorder starts only now, because the first creation does log a re-merge; the second
    // must not.
    qdl::test_support::DiagRecorder recorder;
    ASSERT_EQ(CreateFromFiles(&group, build, build.groupKey), vesp::E_SUCCESS);
    EXPECT_EQ(recorder.Count("re-merging"), 0u);
    ExpectFindsAll(*group, build);
    // Two archive indices and the merged one.
    EXPECT_EQ(Names().size(), 3u) << "no temporary file is left";
}

TEST_F(ArchiveGroupFiles, FileModeReportsEveryMissingOrBadIndex) {
    const Published build = Publish({Archive(10, "g1"), Archive(10, "g2"), Archive(10, "g3")});
    Serve(build);
    qdl::test_support::DiagRecorder recorder;
    vmr::intrusive_ptr<StaticArchiveIndexGroup> group;
    const Key wrong = ToKey(cb::Md5(std::string("wrong")));
    // The merge runs to its end and writes the temporary file, but the key is compared before the
    // rename, so the file never gets a final name and the writer deletes it on the way out.
    EXPECT_EQ(CreateFromFiles(&group, build, wrong), vesp::E_FAILURE);
    EXPECT_EQ(recorder.Count("merge: group index key mismatch (actual = '" + build.groupKey.ToHexString() +
                             "', expected = '" + wrong.ToHexString() + "')"),
              1u);
    EXPECT_EQ(Names().size(), 3u) << "the refused merge leaves no file";

    fs::remove(Native(build.keys[0].ToHexString() + ".index"));
    EXPECT_EQ(CreateFromFiles(&group, build, build.groupKey), vesp::E_NOT_FOUND);
    const std::string corrupt = Native(build.keys[2].ToHexString() + ".index");
    {
        std::fstream file(corrupt, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(-1, std::ios::end);
        file.put('\x7f');
    }
    // Index 0 is still missing and index 2 is now damaged. The merge tries each one before it
    // decides, and a bad index outranks a missing one, so the result changes from E_NOT_FOUND to
    // E_DATA_ERROR.
    EXPECT_EQ(CreateFromFiles(&group, build, build.groupKey), vesp::E_DATA_ERROR);
    EXPECT_EQ(recorder.Count("merge: base index '" + build.keys[2].ToHexString()), 1u);
    EXPECT_FALSE(fs::exists(corrupt));
    // The damaged index has been deleted by the merge, so only the intact one remains.
    EXPECT_EQ(Names(), std::vector<std::string>{build.keys[1].ToHexString() + ".index"});
}

TEST_F(ArchiveGroupFiles, FailedRenameLeavesNoTemporaryFile) {
    const Published build = Publish({Archive(10, "r1")});
    Serve(build);
    platform::faults::Arm("MoveFileExW", 0, ERROR_ACCESS_DENIED);
    qdl::test_support::DiagRecorder recorder;
    vmr::intrusive_ptr<StaticArchiveIndexGroup> group;
    // Nothing exists at the final path, so the failed rename cannot be taken for another merge's
    // success and is reported as a failure.
    EXPECT_EQ(CreateFromFiles(&group, build, build.groupKey), vesp::E_FAILURE);
    EXPECT_EQ(recorder.Count("merge: failed to rename group index file 'index_group."), 1u);
    EXPECT_EQ(Names(), std::vector<std::string>{build.keys[0].ToHexString() + ".index"});
}

// A rename that fails onto a final path that exists counts as another merge's win: no rename
// error, no temporary file. (A folder stands in for the winner's file here, so the load after
// the merge fails and tells nothing more.)
TEST_F(ArchiveGroupFiles, RenameLosingToAnExistingFileIsNoError) {
    const Published build = Publish({Archive(10, "w1")});
    Serve(build);
    fs::create_directories(Native(build.groupKey.ToHexString() + ".index"));
    qdl::test_support::DiagRecorder recorder;
    vmr::intrusive_ptr<StaticArchiveIndexGroup> group;
    EXPECT_NE(CreateFromFiles(&group, build, build.groupKey), vesp::E_SUCCESS);
    EXPECT_EQ(recorder.Count("merge: failed to rename"), 0u);
    // Create merges at most once, so there are two load attempts. The "': " at the end matters:
    // Create's own message starts with the same words but goes on with "', re-merging indices" and
    // must not be counted.
    EXPECT_EQ(recorder.Count("failed to load group index '" + build.groupKey.ToHexString() + "': "), 2u)
        << "before the merge and after it";
    for (const std::string& name : Names()) EXPECT_EQ(name.find("index_group."), std::string::npos) << name;
}

// Links planted at the merge's foreseeable temporary names ("index_group.<pid>.<n>") are taken
// away as themselves: the merge writes a new file of its own and what they point to stays.
TEST_F(ArchiveGroupFiles, MergeFileIsNewNeverWrittenThroughALinkAtItsName) {
    const Published build = Publish({Archive(40, "l1"), Archive(40, "l2")});
    Serve(build);
    const std::string outside = world_.NativePath(u"C:\\outside.txt");
    std::ofstream(outside, std::ios::binary) << "the outside file's own";
    const std::string pid = std::to_string(GetCurrentProcessId());
    // The number comes from a counter shared by the whole process, starting at 1 and rising with
    // each merge that gets as far as opening its file. Earlier tests may have used some numbers,
    // so a range is covered instead of a single name.
    for (int n = 1; n <= 32; ++n) fs::create_symlink(outside, Native("index_group." + pid + "." + std::to_string(n)));
    vmr::intrusive_ptr<StaticArchiveIndexGroup> group;
    ASSERT_EQ(CreateFromFiles(&group, build, build.groupKey), vesp::E_SUCCESS);
    ExpectFindsAll(*group, build);
    std::ifstream in(outside, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the outside file's own");
    // Renaming a link would keep it a link, so this shows that the published index is a file of
    // its own.
    EXPECT_FALSE(fs::is_symlink(Native(build.groupKey.ToHexString() + ".index")));
}

// A group index that names an archive beyond the group's list is damaged, not a location.
TEST_F(ArchiveGroupFiles, ArchiveNumberBeyondTheListIsADataError) {
    const Published three = Publish({Archive(5, "n1"), Archive(5, "n2"), Archive(5, "n3")});
    const cb::Bytes groupIndex = cb::WriteGroupIndex(three.archives);
    vesp::test_support::WriteNative(Native(three.groupKey.ToHexString() + ".index"), groupIndex);
    Published two = three;
    // The file still describes three archives while the group lists two. Both counts use one byte
    // of archive number, so the load accepts the index and only a lookup can notice. No archive
    // index is served, so creation has to succeed from this file alone.
    two.keys.pop_back();
    vmr::intrusive_ptr<StaticArchiveIndexGroup> group;
    ASSERT_EQ(CreateFromFiles(&group, two, three.groupKey), vesp::E_SUCCESS);
    Span location;
    Key archive;
    EXPECT_EQ(group->Find(&location, &archive, ToKey(three.archives[1].entries[0].key, 16)), vesp::E_SUCCESS);
    EXPECT_EQ(archive, three.keys[1]);
    // The entry carries archive number 2, and a list of two keys ends at number 1, so Find refuses
    // it before reading the list; number 1 just above still resolves.
    EXPECT_EQ(group->Find(&location, &archive, ToKey(three.archives[2].entries[0].key, 16)), vesp::E_DATA_ERROR);
}

}  // namespace
