/*
 * Builds archive indices with the content builder's writer and checks how StaticArchiveIndex loads
 * and searches them. Entries come from MakeEntries, pass through WriteArchiveIndex, and are loaded
 * either from memory or from a file stored under its own key; lookups are then compared with the
 * entries that went in. A bad footer or table of contents has to stop the load, while damage
 * inside a block has to surface only when that block is read. A load has to succeed before lookups
 * mean anything, so the tests assert it and merely expect the rest.
 */
#include "qdl_vesp/include/game/vesp/static_archive_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <thread>

#include "qdl_base/source/base/diag_recorder_for_tests.h"
#include "qdl_vesp/source/game/static_archive/archive_index_test_support.h"
#include "testing/world.h"

namespace {

namespace cb = thalgrim::content_builder;
using vesp::Key;
using vesp::Span;
using vesp::StaticArchiveIndex;
using vesp::test_support::LoadFromMemory;
using vesp::test_support::MakeEntries;
using vesp::test_support::ToKey;

// 4096 / 24 rounds down to 170 entries, which fill 4080 bytes of a block. The block arithmetic in
// the tests holds only for the default format; other key widths give other counts.
constexpr uint32_t kPerBlock = 4096 / 24;  // 16-byte keys, 4-byte sizes and offsets

// Takes its argument by value, so the caller's entries keep their order. Tests that compute a
// block from an entry's position need key order: entry i is then in block i / kPerBlock.
std::vector<cb::IndexEntry> Sorted(std::vector<cb::IndexEntry> entries) {
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    return entries;
}

class ArchiveIndex : public ::testing::Test {
protected:
    std::string Folder() const { return "C:/indices"; }
    // The same folder as Folder(), as a path the test can write to directly. The folder is created
    // first because the index file is written straight into it.
    std::string Native(const std::string& name) const {
        std::filesystem::create_directories(world_.NativePath(u"C:\\indices"));
        return world_.NativePath(u"C:\\indices") + "/" + name;
    }
    // The index written where Load looks for it; its key.
    Key Publish(const cb::Bytes& bytes) {
        // The file name is the hex form of the key plus ".index". A load with the returned key
        // finds the file only if both sides build the name this way.
        const cb::Digest key = cb::IndexKey(bytes);
        vesp::test_support::WriteNative(Native(cb::Hex(key) + ".index"), bytes);
        return ToKey(key);
    }

    thalgrim::testing::ScopedWorld world_;
};

TEST_F(ArchiveIndex, FindsEveryEntryFromMemoryAndFromDisk) {
    const auto entries = MakeEntries(1000, "every");
    const cb::Bytes bytes = cb::WriteArchiveIndex(entries, {});
    const Key key = Publish(bytes);
    vmr::intrusive_ptr<StaticArchiveIndex> fromMemory(new StaticArchiveIndex());
    vmr::intrusive_ptr<StaticArchiveIndex> fromDisk(new StaticArchiveIndex());
    ASSERT_EQ(LoadFromMemory(*fromMemory, bytes, key), vesp::E_SUCCESS);
    ASSERT_EQ(fromDisk->Load(Folder().c_str(), key), vesp::E_SUCCESS);
    EXPECT_EQ(fromDisk->GetLayout().count, 1000u);
    // Rounds up: (1000 + 169) / 170 = 6 blocks, five full ones and a last one with 150 entries.
    EXPECT_EQ(fromDisk->GetLayout().blockCount, (1000 + kPerBlock - 1) / kPerBlock);
    // Both sources go through the same checks, so a difference between reading memory and reading
    // the file shows up here.
    for (StaticArchiveIndex* index : {fromMemory.Get(), fromDisk.Get()}) {
        for (const auto& entry : entries) {
            Span location;
            Key stored;
            ASSERT_EQ(index->FindKey(&location, ToKey(entry.key, 16), &stored), vesp::E_SUCCESS);
            EXPECT_EQ(location.offset, entry.offset);
            EXPECT_EQ(location.size, entry.size);
            EXPECT_EQ(stored, ToKey(entry.key, 16));
        }
        Span location;
        // A loaded index reports an absent key as not found. After Unload below, even a key that
        // was present gives a different code, so callers can tell a missing entry from a missing
        // index.
        EXPECT_EQ(index->FindKey(&location, ToKey(cb::Md5(std::string("absent")))), vesp::E_NOT_FOUND);
    }
    fromDisk->Unload();
    Span location;
    EXPECT_EQ(fromDisk->FindKey(&location, ToKey(entries[0].key, 16)), vesp::E_NOT_AVAILABLE);
}

// An index without entries is its digest and tail only (28 bytes); it loads from memory, the way
// the update loads every index, as well as from disk.
TEST_F(ArchiveIndex, EmptyIndexLoadsFromMemoryAndFromDisk) {
    const cb::Bytes bytes = cb::WriteArchiveIndex({}, {});
    ASSERT_EQ(bytes.size(), 28u);
    const Key key = Publish(bytes);
    vmr::intrusive_ptr<StaticArchiveIndex> fromMemory(new StaticArchiveIndex());
    vmr::intrusive_ptr<StaticArchiveIndex> fromDisk(new StaticArchiveIndex());
    ASSERT_EQ(LoadFromMemory(*fromMemory, bytes, key), vesp::E_SUCCESS);
    ASSERT_EQ(fromDisk->Load(Folder().c_str(), key), vesp::E_SUCCESS);
    for (StaticArchiveIndex* index : {fromMemory.Get(), fromDisk.Get()}) {
        EXPECT_EQ(index->GetLayout().blockCount, 0u);
        Span location;
        // With no blocks there is nothing to search, yet a well-formed key must still get a plain
        // "not found" and not an error. The index's own key serves as a convenient 16-byte value.
        EXPECT_EQ(index->FindKey(&location, key), vesp::E_NOT_FOUND);
    }
}

TEST_F(ArchiveIndex, RefusesFootersThatDoNotCheck) {
    const cb::Bytes good = cb::WriteArchiveIndex(MakeEntries(50, "footer"), {});
    cb::IndexFormat version2;
    // These two formats are written out in full by the writer, so the refusal has to come from the
    // format fields and not from damaged bytes.
    version2.version = 2;
    cb::IndexFormat wideSize;
    wideSize.sizeBytes = 9;
    struct Case {
        const char* what;
        cb::Bytes bytes;
        bool ownKey;  // looked up with the key of the bytes as they are
    };
    // The last byte is part of the tail. The key is computed again from the changed bytes below,
    // so a key mismatch cannot be what refuses this case.
    cb::Bytes flipped = good;
    flipped[flipped.size() - 1] ^= 0x01;
    // Dropping the first byte leaves the last 28 bytes, and so the key, unchanged. Only the total
    // length no longer fits.
    cb::Bytes truncated(good.begin() + 1, good.end());
    cb::Bytes tocBroken = good;
    // The last 28 bytes are the 8-byte digest of the table of contents and the 20-byte tail. The
    // byte just before them belongs to the table itself, so the key stays the same and only the
    // table's digest disagrees.
    tocBroken[tocBroken.size() - 20 - 8 - 1] ^= 0x80;  // the last block digest
    const std::vector<Case> cases = {
        {"23 bytes", cb::Bytes(good.end() - 23, good.end()), true},
        {"version 2", cb::WriteArchiveIndex(MakeEntries(50, "footer"), version2), true},
        {"checksum bit", flipped, true},
        {"another index's key", good, false},
        {"one byte short", truncated, true},
        {"table of contents digest", tocBroken, true},
        {"size wider than 64 bits", cb::WriteArchiveIndex(MakeEntries(3, "w"), wideSize), true},
    };
    const Key other = ToKey(cb::Md5(std::string("other")));
    for (const Case& c : cases) {
        // The key is the MD5 of the last 28 bytes. The 23-byte case has fewer, so the minimum
        // keeps the start pointer inside the buffer and hashes all 23.
        const Key key = c.ownKey ? ToKey(cb::Md5(c.bytes.data() + c.bytes.size() - std::min<size_t>(c.bytes.size(), 28),
                                                 std::min<size_t>(c.bytes.size(), 28)))
                                 : other;
        vmr::intrusive_ptr<StaticArchiveIndex> index(new StaticArchiveIndex());
        EXPECT_EQ(LoadFromMemory(*index, c.bytes, key), vesp::E_NOT_AVAILABLE) << c.what;
        EXPECT_FALSE(index->IsLoaded()) << c.what;
    }

    qdl::test_support::DiagRecorder recorder;
    vmr::intrusive_ptr<StaticArchiveIndex> index(new StaticArchiveIndex());
    // An 8-byte key is refused as an argument, before any question of whether a file exists; the
    // full-width key on the next load gets as far as finding no file.
    EXPECT_EQ(index->Load(Folder().c_str(), Key(other.data, 8)), vesp::E_INVALID_ARGUMENT);
    EXPECT_EQ(recorder.Count("Failed to load the index file - " + cb::Hex(other.data, 8)), 1u);
    EXPECT_EQ(index->Load(Folder().c_str(), other), vesp::E_NOT_FOUND);
    // 250 characters of folder, a separator, 32 hex digits and ".index" make 289 characters, too
    // long for a path buffer of 260.
    EXPECT_EQ(index->Load(std::string(250, 'x').c_str(), other), vesp::E_INVALID_ARGUMENT);
    EXPECT_EQ(recorder.Count("The path concatenation failed - "), 1u);
}

// Lookups compare min(lookup key, stored key) bytes: 9-byte stored keys answer 16-byte lookups
// and the other way round; fewer than 9 bytes are no key at all.
TEST_F(ArchiveIndex, ComparesTheShorterOfTheTwoKeyWidths) {
    const auto entries = MakeEntries(400, "widths");
    cb::IndexFormat nine;
    nine.keyBytes = 9;
    for (const cb::IndexFormat& format : {cb::IndexFormat{}, nine}) {
        const cb::Bytes bytes = cb::WriteArchiveIndex(entries, format);
        vmr::intrusive_ptr<StaticArchiveIndex> index(new StaticArchiveIndex());
        ASSERT_EQ(LoadFromMemory(*index, bytes, ToKey(cb::IndexKey(bytes))), vesp::E_SUCCESS);
        for (size_t width : {size_t{9}, size_t{16}}) {
            // A step of 37 samples 11 of the 400 entries, from index 0 to 370, spread over the
            // whole index.
            for (size_t i = 0; i < entries.size(); i += 37) {
                Span location;
                Key stored;
                ASSERT_EQ(index->FindKey(&location, ToKey(entries[i].key, width), &stored), vesp::E_SUCCESS)
                    << format.keyBytes << " " << width;
                EXPECT_EQ(location.offset, entries[i].offset);
                // The key handed back has the width stored in the index, not the width of the
                // lookup: a 16-byte lookup in the 9-byte index returns 9 bytes.
                EXPECT_EQ(stored, ToKey(entries[i].key, format.keyBytes));
            }
        }
        Span location;
        EXPECT_EQ(index->FindKey(&location, ToKey(entries[0].key, 8)), vesp::E_INVALID_KEY_FORMAT);
    }
}

// The table of contents picks the block: the last key of block 3 is in block 3, a key just above
// it in block 4. A byte of block 4's padding flipped makes block 4 fail its digest, and only it.
TEST_F(ArchiveIndex, TableOfContentsChoosesTheOneBlockToRead) {
    const auto entries = Sorted(MakeEntries(1000, "blocks"));
    cb::Bytes bytes = cb::WriteArchiveIndex(entries, {});
    // Index 4 * 170 - 1 = 679 is the last entry of block 3, counting blocks from 0; entry 680
    // opens block 4.
    const cb::Bytes& lastOfBlock3 = entries[4 * kPerBlock - 1].key;
    cb::Bytes above = lastOfBlock3;
    // Adds one to the key as a big-endian number. The carry moves left only while a byte wraps to
    // zero, so an ending of 12 ff becomes 13 00.
    for (size_t i = above.size(); i-- > 0 && ++above[i] == 0;) {
    }
    // The new key must fall in the gap between the two blocks. If it reached the first key of
    // block 4, the lookups below would no longer test an absent key.
    ASSERT_LT(above, entries[4 * kPerBlock].key);
    cb::Bytes beyond(16, 0xff);

    vmr::intrusive_ptr<StaticArchiveIndex> index(new StaticArchiveIndex());
    ASSERT_EQ(LoadFromMemory(*index, bytes, ToKey(cb::IndexKey(bytes))), vesp::E_SUCCESS);
    Span location;
    EXPECT_EQ(index->FindKey(&location, ToKey(lastOfBlock3, 16)), vesp::E_SUCCESS);
    EXPECT_EQ(location.offset, entries[4 * kPerBlock - 1].offset);
    EXPECT_EQ(index->FindKey(&location, ToKey(above, 16)), vesp::E_NOT_FOUND);

    // Offset 4090 lies past the 4080 bytes of entries, so no key or location changes. The load
    // below still succeeds because a block's digest is checked when the block is read.
    bytes[4 * 4096 + 4090] ^= 0x40;  // 170 entries of 24 bytes leave 16 bytes of padding
    index = new StaticArchiveIndex();
    ASSERT_EQ(LoadFromMemory(*index, bytes, ToKey(cb::IndexKey(bytes))), vesp::E_SUCCESS);
    EXPECT_EQ(index->FindKey(&location, ToKey(lastOfBlock3, 16)), vesp::E_SUCCESS);
    // The data error is the proof of the choice: had block 3 been searched, the answer would have
    // been "not found".
    EXPECT_EQ(index->FindKey(&location, ToKey(above, 16)), vesp::E_DATA_ERROR) << "looked for in block 4";
    EXPECT_EQ(index->FindKey(&location, ToKey(entries[4 * kPerBlock + 5].key, 16)), vesp::E_DATA_ERROR);
    EXPECT_EQ(index->FindKey(&location, ToKey(entries[5 * kPerBlock + 5].key, 16)), vesp::E_SUCCESS);
    // Sixteen 0xff bytes sort above every stored key, so the table of contents alone settles the
    // answer.
    EXPECT_EQ(index->FindKey(&location, ToKey(beyond, 16)), vesp::E_NOT_FOUND) << "no block read";

    // Room for a full block, the most entries one call can return in this format.
    std::vector<Span> locations(kPerBlock);
    std::vector<Key> keys(kPerBlock);
    EXPECT_EQ(index->GetBlockEntries(4, locations.data(), keys.data()), 0u);
    // Block 5 is the last and only partly filled: 1000 - 850 = 150 entries. The damaged block 4
    // gives 0, and so does block 6, which is past the end.
    ASSERT_EQ(index->GetBlockEntries(5, locations.data(), keys.data()), 1000 - 5 * kPerBlock);
    EXPECT_EQ(keys[0], ToKey(entries[5 * kPerBlock].key, 16));
    EXPECT_EQ(index->GetBlockEntries(6, locations.data(), keys.data()), 0u);
}

// Lookups on several threads share one file position: each block's seek and read stay a unit.
TEST_F(ArchiveIndex, ConcurrentLookupsOnOneFile) {
    const auto entries = MakeEntries(2000, "threads");
    const Key key = Publish(cb::WriteArchiveIndex(entries, {}));
    vmr::intrusive_ptr<StaticArchiveIndex> index(new StaticArchiveIndex());
    ASSERT_EQ(index->Load(Folder().c_str(), key), vesp::E_SUCCESS);
    // Each thread writes only its own slot, so no lock is needed, and the slots are read after
    // every thread has been joined.
    std::vector<int> failures(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Starts of 0 to 3 with a step of 3 cover every entry. Threads 0 and 3 walk the same
            // entries from index 3 on, so equal keys are also looked up at the same time.
            for (size_t i = t; i < entries.size(); i += 3) {
                Span location;
                if (index->FindKey(&location, ToKey(entries[i].key, 16)) != vesp::E_SUCCESS ||
                    location.offset != entries[i].offset)
                    ++failures[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
