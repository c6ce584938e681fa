/*
 * Checks how an archive's lookup tables are loaded, searched, rebuilt and refused, using fixture
 * archives and packed tables built in memory. The archive tests open a fixture through Opened,
 * take its ArchiveRecord and inspect the entries, flags and messages left there by the load. That
 * load runs inside the open when the load flag is given, and otherwise when the test calls
 * InitializeTables, which leaves room to alter the header in between. The packed-table object
 * tests need no archive: they build a HET and a BET, save them, patch bytes and parse them again.
 * In the archive tests the ScopedWorld is declared before any Opened, so the archive is closed
 * while that world still exists.
 */
#include "legacy/archive/archive_tables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/file.h"
#include "foundation/memory.h"
#include "legacy/archive/archive_format.h"
#include "legacy/archive/little_endian.h"
#include "legacy/archive/name_list.h"
#include "legacy/archive/packed_tables.h"
#include "legacy/archive/table_cipher.h"
#include "legacy/legacy_fixtures_for_tests.h"
#include "legacy/tarvex_api.h"
#include "testing/world.h"

namespace {

using namespace System_ZFile;
using legacy_test::FixturePath;

std::string LastMessage() { return legacy_test::Last().message; }

// The archive opened with the flags (tables not loaded unless 0x800 is among them).
struct Opened {
    // A failed open is not reported here: ok turns false and the test decides, since several tests
    // expect the failure.
    explicit Opened(const std::string& relative, uint32_t flags = 0) {
        ok = ZFileOpenArchive(FixturePath(relative).c_str(), 1, flags, &handle);
    }
    // The handle starts at 0, so an open that fails without setting it leaves nothing to close.
    ~Opened() {
        if (handle) ZFileCloseArchive(handle);
    }
    // The record is looked up again from the handle at each call and is not owned here, so the
    // pointers taken from it must not outlive this object.
    ArchiveRecord* record() const { return GetArchivePtr(false, handle); }
    bool ok = false;
    ZFileArchiveHandle handle = 0;
};

// Goes from the name to its hash slot and from there to the block index, or gives -1 when no slot
// answers. It reads the classic hash entries, so it does not suit an archive whose HET has
// replaced them.
int64_t BlockOf(ArchiveRecord* record, const char* name) {
    const int64_t slot = FindHashEntry(record, name, true);
    return slot < 0 ? -1 : int64_t(record->hashEntries[size_t(slot)].blockIndex);
}

TEST(ArchiveTables, ClassicTablesLoadInEveryLayout) {
    thalgrim::testing::ScopedWorld world;
    for (const char* fixture : {"v0", "v1", "v2", "v2_44", "v3", "compressed_tables", "compressed_hash_table_only",
                                "compressed_block_table_only", "v1_high_table"}) {
        const std::string file = std::string("archives/") + fixture + ".tvx";
        const legacy_test::Record description = legacy_test::FixtureRecord("archives", file);
        Opened archive(file);
        ASSERT_TRUE(archive.ok) << fixture << ": " << LastMessage();
        ArchiveRecord* record = archive.record();
        ASSERT_TRUE(InitializeTables(record)) << fixture;
        // A failed load also ends with tables marked ready, so this flag is what tells really
        // loaded tables from the emptied ones.
        EXPECT_FALSE(record->tablesReset);
        EXPECT_EQ(record->hashEntries.size(), legacy_test::Number(description, "hash_count")) << fixture;
        EXPECT_EQ(BlockEntryCount(record), legacy_test::Number(description, "block_count")) << fixture;
        const auto names = legacy_test::SplitList(description.at("names"));
        // The fixture's description lists names in block order, so name i must lead to block i.
        // That checks the hash table and the block numbering together.
        for (size_t i = 0; i < names.size(); ++i) {
            // These two entries belong to a particular locale and platform. A lookup with the
            // record's default locale does not find them, as OnlyNeutralOrCurrentLocalesAnswer
            // shows.
            if (names[i] == "Locale\\enUS.txt" || names[i] == "Platform\\tool.bin") continue;
            EXPECT_EQ(BlockOf(record, names[i].c_str()), int64_t(i)) << fixture << " " << names[i];
        }
        // The expected value follows the hash table: the fixture where the block table alone is
        // compressed must leave tablesStoredCompressed at 0.
        const bool compressed = std::string(fixture) == "compressed_tables" ||
                                std::string(fixture) == "compressed_hash_table_only";
        EXPECT_EQ(record->tablesStoredCompressed != 0, compressed) << fixture;
    }
}

TEST(ArchiveTables, TheHighTableMovesPositionsAbove4GiB) {
    thalgrim::testing::ScopedWorld world;
    Opened archive("large/above4g.tvx", ZFILE_OPEN_LOAD_TABLES);
    ASSERT_TRUE(archive.ok) << LastMessage();
    BlockEntry entry;
    ASSERT_TRUE(GetBlockEntry(archive.record(), &entry, 0));
    // The sum is 0x100001000. A 32-bit position holds just the low part, 0x1000, so the 1 above it
    // has to come from the high-position table.
    EXPECT_EQ(entry.position, (uint64_t(1) << 32) + 4096);
    void* data = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(ZFileReadWholeFile("Far.txt", &data, archive.handle, &size, 0)) << LastMessage();
    EXPECT_EQ(std::string(static_cast<char*>(data), size), "data above four gibibytes\n");
    // The buffer from ZFileReadWholeFile belongs to the caller and goes back through the Memory
    // functions, not through free or delete.
    Velmora::Memory::FreeEx(data, 0, nullptr);
}

TEST(ArchiveTables, UnreadableTablesLeaveAnEmptyArchive) {
    thalgrim::testing::ScopedWorld world;
    const struct {
        const char* fixture;
        const char* message;
    } cases[] = {
        {"block_index_equals_count", "Unable to read archive hash table: \""},
        {"stored_deleted_slot", "Unable to read archive hash table: \""},
    };
    for (const auto& c : cases) {
        const std::string file = std::string("archives/") + c.fixture + ".tvx";
        // Opening with 0x800 fails on them.
        Opened strict(file, ZFILE_OPEN_LOAD_TABLES);
        // With the load flag a bad table fails the open itself. Without the flag the same archive
        // opens, and the failure shows at InitializeTables below.
        EXPECT_FALSE(strict.ok) << c.fixture;
        EXPECT_EQ(LastMessage(), "OpenArchive - INIT TABLE ERROR - " + FixturePath(file));
        Opened archive(file);
        ASSERT_TRUE(archive.ok) << c.fixture;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(InitializeTables(archive.record())) << c.fixture;
        const std::string printed = testing::internal::GetCapturedStderr();
        // rfind with position 0 can match at the start alone, so this is a "starts with" check.
        // The message goes on with text that differs by fixture, which is why it is not compared
        // whole.
        EXPECT_EQ(printed.rfind(c.message, 0), 0u) << c.fixture << ": " << printed;
        // Ready and empty: no name is found, and nothing is loaded again.
        ArchiveRecord* record = archive.record();
        EXPECT_TRUE(record->tablesReady);
        EXPECT_TRUE(record->tablesReset);
        EXPECT_EQ(record->hashEntries.size(), 1u);
        EXPECT_EQ(BlockEntryCount(record), 0u);
        EXPECT_EQ(FindHashEntry(record, "Readme.txt", true), -1);
        // The second call succeeds because the failed load left the tables marked ready. Later
        // callers therefore see success, and tablesReset is what still records that the archive
        // was emptied.
        EXPECT_TRUE(InitializeTables(record));
        EXPECT_EQ(ZFileFileExists("Readme.txt", archive.handle), 0);
    }
}

TEST(ArchiveTables, AnEmptyHashTableIsAnError) {
    thalgrim::testing::ScopedWorld world;
    Opened archive("archives/v1.tvx");
    ArchiveRecord* record = archive.record();
    // The archive was opened without the load flag, so its tables are not read yet and the changed
    // count is the one the load sees.
    record->header.hashEntryCount = 0;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(InitializeTables(record));
    // A count of zero has its own message, naming "hash/block table", while a table that cannot be
    // read is reported as "hash table" or "block table".
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Unable to read archive hash/block table: \"" + FixturePath("archives/v1.tvx") + "\"\n");
    EXPECT_TRUE(record->tablesReset);
    EXPECT_EQ(ZFileFileExists("Readme.txt", archive.handle), 0);
}

TEST(ArchiveTables, TableMd5MismatchFailsWithoutRepair) {
    thalgrim::testing::ScopedWorld world;
    Opened archive("archives/v3_table_md5_mismatch.tvx");
    ASSERT_TRUE(archive.ok);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(InitializeTables(archive.record()));
    // The text is searched for anywhere in the output, so other lines may be printed before it.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Unable to read archive hash table"), std::string::npos);
}

TEST(ArchiveTables, CollidingNamesSurviveTheRemovalOfTheFirst) {
    thalgrim::testing::ScopedWorld world;
    const legacy_test::Record description = legacy_test::FixtureRecord("archives", "archives/collision.tvx");
    const auto pair = legacy_test::SplitList(description.at("collision"));
    Opened archive("archives/collision.tvx", ZFILE_OPEN_LOAD_TABLES);
    ASSERT_TRUE(archive.ok);
    ArchiveRecord* record = archive.record();
    const int64_t first = FindHashEntry(record, pair[0].c_str(), true);
    const int64_t second = FindHashEntry(record, pair[1].c_str(), true);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    // Masking with 15 picks one of 16 slots. Equal results mean both names start probing at the
    // same slot, without which the removal below would prove nothing.
    EXPECT_EQ(HashString(pair[0].c_str(), HASH_HOME_SLOT) & 15, HashString(pair[1].c_str(), HASH_HOME_SLOT) & 15);
    // The removal marks the slot deleted (the next one in probe order is taken).
    record->hashEntries[size_t(first)].blockIndex = kHashSlotDeleted;
    // The first name must be gone although its slot still holds its other fields: the deleted mark
    // in blockIndex is enough to stop it from matching.
    EXPECT_EQ(FindHashEntry(record, pair[0].c_str(), true), -1);
    // A deleted slot must not end a probe the way an empty one does. If it did, the second name,
    // which shares the home slot, could become unreachable once the first is removed.
    EXPECT_EQ(FindHashEntry(record, pair[1].c_str(), true), second);
}

TEST(ArchiveTables, OnlyNeutralOrCurrentLocalesAnswer) {
    thalgrim::testing::ScopedWorld world;
    Opened archive("archives/v1.tvx", ZFILE_OPEN_LOAD_TABLES);
    ArchiveRecord* record = archive.record();
    // Fallback is allowed here, yet it accepts neutral or current entries only. An entry of some
    // other locale or platform stays hidden.
    EXPECT_EQ(FindHashEntry(record, "Locale\\enUS.txt", true), -1);
    EXPECT_EQ(FindHashEntry(record, "Platform\\tool.bin", true), -1);
    // Changing the record's current locale takes effect at the next lookup, with no reload of the
    // tables. The enUS entry now matches exactly, even with fallback off.
    record->currentLocale = 0x409;
    EXPECT_GE(FindHashEntry(record, "Locale\\enUS.txt", false), 0);
    // A neutral entry answers a lookup in another locale only as a fallback.
    EXPECT_EQ(FindHashEntry(record, "Readme.txt", false), -1);
    EXPECT_GE(FindHashEntry(record, "Readme.txt", true), 0);
    record->currentLocale = 0;
}

TEST(ArchiveTables, PackedTablesLoadWithFlag0x400) {
    thalgrim::testing::ScopedWorld world;
    for (const char* fixture : {"het_bet", "het_bet_compressed", "het_bet_attributes", "bet_single_flag"}) {
        const std::string file = std::string("archives/") + fixture + ".tvx";
        const legacy_test::Record description = legacy_test::FixtureRecord("archives", file);
        Opened archive(file, OPEN_LOAD_TABLES | OPEN_PACKED_TABLES);
        ASSERT_TRUE(archive.ok) << fixture;
        ArchiveRecord* record = archive.record();
        ASSERT_NE(record->het, nullptr) << fixture;
        ASSERT_NE(record->bet, nullptr) << fixture;
        // Once the packed tables are in use the classic entries are not kept beside them, so code
        // that indexes hashEntries or blockEntries directly must first know which form the record
        // holds.
        EXPECT_TRUE(record->hashEntries.empty());
        EXPECT_TRUE(record->blockEntries.empty());
        EXPECT_EQ(record->tablesStoredCompressed != 0, std::string(fixture) == "het_bet_compressed");
        const auto names = legacy_test::SplitList(description.at("names"));
        for (size_t i = 0; i < names.size(); ++i) {
            // Find needs the BET as well as the HET, because the HET holds just part of each name
            // hash and the rest is compared with the BET's tail for that entry. The result is the
            // file's index, again in the order of the description's names.
            EXPECT_EQ(record->het->Find(HetNameHash(names[i].c_str()), *record->bet), int64_t(i)) << names[i];
        }
        // The BET stores each distinct flags value once, so an archive whose files all share the
        // same flags has a list of one.
        EXPECT_EQ(record->bet->FlagValues().size() == 1, std::string(fixture) == "bet_single_flag");
    }
}

TEST(ArchiveTables, OverflowingPackedTablesFallBackToTheClassicOnes) {
    thalgrim::testing::ScopedWorld world;
    for (const char* fixture : {"het_count_overflow", "bet_count_overflow"}) {
        Opened archive(std::string("archives/") + fixture + ".tvx", OPEN_LOAD_TABLES | OPEN_PACKED_TABLES);
        ASSERT_TRUE(archive.ok) << fixture;
        ArchiveRecord* record = archive.record();
        // The HET must be absent for both fixtures, also for the one named after its BET, since a
        // HET cannot be searched without the BET that goes with it.
        EXPECT_EQ(record->het, nullptr) << fixture;
        EXPECT_EQ(ZFileFileExists("Readme.txt", archive.handle), 1) << fixture;
    }
}

// Built from the classic tables when the archive has none of its own: with a complete
// "(listfile)" the HET replaces the hash entries; without one the classic entries stay in use.
TEST(ArchiveTables, PackedTablesAreBuiltOnlyFromCompleteNames) {
    thalgrim::testing::ScopedWorld world;
    {
        Opened archive("specials/listfile_standard.tvx", OPEN_LOAD_TABLES | OPEN_PACKED_TABLES);
        ArchiveRecord* record = archive.record();
        ASSERT_NE(record->bet, nullptr);
        ASSERT_NE(record->het, nullptr);
        EXPECT_TRUE(record->hashEntries.empty());
        EXPECT_TRUE(record->blockEntries.empty());
        // The hash entries are gone by now, so this lookup and the next are answered by the tables
        // that were just built. The second shows that a special file's name is reachable in them
        // too.
        EXPECT_EQ(ZFileFileExists("Data\\plain.txt", archive.handle), 1);
        EXPECT_EQ(ZFileFileExists("(listfile)", archive.handle), 1);
    }
    {
        // A listed name only another locale has fails the build: the classic entries stay.
        Opened archive("archives/v1.tvx", OPEN_LOAD_TABLES | OPEN_PACKED_TABLES);
        EXPECT_EQ(archive.record()->het, nullptr);
        EXPECT_EQ(ZFileFileExists("Data\\checked.bin", archive.handle), 1);
    }
    Opened archive("reads/no_listfile_v3.tvx", OPEN_LOAD_TABLES | OPEN_PACKED_TABLES);
    ASSERT_TRUE(archive.ok) << LastMessage();
    ArchiveRecord* record = archive.record();
    // With no "(listfile)" there are no names to hash into a HET. The classic hash entries must
    // therefore be kept, and they answer the four lookups below.
    EXPECT_EQ(record->het, nullptr);
    EXPECT_FALSE(record->hashEntries.empty());
    for (const char* name : {"Readme.txt", "Data\\compressed.bin", "Data\\encrypted.bin", "Data\\adjusted.bin"}) {
        EXPECT_EQ(ZFileFileExists(name, archive.handle), 1) << name;
    }
}

TEST(ArchiveTables, AttributesFillTheBlockEntries) {
    thalgrim::testing::ScopedWorld world;
    // The loop covers each combination of the four attribute bits. The fixture's name ends in that
    // number as a hex digit, so flags 10 opens attributes_a.
    for (uint32_t flags = 0; flags < 16; ++flags) {
        char file[64];
        std::snprintf(file, sizeof file, "specials/attributes_%x.tvx", flags);
        // The capture starts before the open because the load flag makes the open read the
        // attributes too.
        testing::internal::CaptureStderr();
        Opened archive(file, ZFILE_OPEN_LOAD_TABLES);
        // Every form reads, also the 8-byte one without kinds.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << file;
        ASSERT_TRUE(archive.ok) << file;
        ArchiveRecord* record = archive.record();
        EXPECT_EQ(record->attributeKinds, flags) << file;
        BlockEntry readme;
        ASSERT_TRUE(GetBlockEntry(record, &readme, 0));
        // Each of the three low bits controls one field. For flags 5 (1 + 4) the CRC and the MD5
        // must be filled and the time must stay 0, so a kind that is absent must not shift the
        // reading of those after it.
        EXPECT_EQ(readme.crc32 != 0, (flags & 1) != 0) << file;
        EXPECT_EQ(readme.fileTime != 0, (flags & 2) != 0) << file;
        EXPECT_EQ(readme.md5[0] != 0 || readme.md5[1] != 0, (flags & 4) != 0) << file;
    }
    for (const char* bad : {"specials/attributes_short.tvx", "specials/attributes_long.tvx"}) {
        testing::internal::CaptureStderr();
        Opened archive(bad, ZFILE_OPEN_LOAD_TABLES);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Unable to read extra attributes: \""), std::string::npos);
        // Attributes of the wrong length are not fatal: a message is printed, the archive still
        // opens with its other tables, and attributeKinds of 0 tells callers that no attributes
        // were taken.
        ASSERT_TRUE(archive.ok);
        EXPECT_EQ(archive.record()->attributeKinds, 0u);
    }
}

TEST(ArchiveTables, SpecialFileOffsetsAndMd5PieceTables) {
    thalgrim::testing::ScopedWorld world;
    Opened archive("specials/signature.tvx", ZFILE_OPEN_LOAD_TABLES);
    ArchiveRecord* record = archive.record();
    const int64_t listfile = GetSpecialFileOffset(record, "(listfile)");
    const int64_t signature = GetSpecialFileOffset(record, "(signature)");
    // An absent special file gives the largest signed 64-bit value, so it drops out of a minimum
    // without a separate check. That is why the next line compares just the other two.
    EXPECT_EQ(GetSpecialFileOffset(record, "(attributes)"), 0x7FFFFFFFFFFFFFFFll);
    EXPECT_EQ(GetFirstSpecialFileOffset(record), std::min(listfile, signature));
    record->header.md5PieceSize = 4096;
    // Each piece of stored data has a 16-byte MD5, and a partial piece counts as a whole one. With
    // pieces of 4096 bytes, 4096 bytes need 1 piece (16 bytes), 4097 need 2 (32 bytes) and 0 need
    // none.
    EXPECT_EQ(MD5PieceTableSize(record, 4096), 16u);
    EXPECT_EQ(MD5PieceTableSize(record, 4097), 32u);
    EXPECT_EQ(MD5PieceTableSize(record, 0), 0u);
    // Here the division rounds down: 8191 / 4096 is 1, so the position lies in the second piece,
    // whose MD5 starts at byte 16.
    EXPECT_EQ(MD5PieceTableOffset(record, 8191), 16u);
    record->header.md5PieceSize = 0;
    // A piece size of 0 means the archive has no MD5 pieces, and it must be caught before it is
    // used as a divisor.
    EXPECT_EQ(MD5PieceTableSize(record, 4096), 0u);
}

// ---- the packed-table objects ----

TEST(PackedTableObjects, SizesFlagsAndProbes) {
    HashEntryTable het;
    ASSERT_TRUE(het.Create(3, 64));
    // Three entries get 4 slots, leaving one free, and 2 bits are enough to hold the indexes 0 to
    // 2.
    EXPECT_EQ(het.SlotCount(), 4u);
    EXPECT_EQ(het.IndexWidth(), 2u);
    // A table for no entries is refused. So is an 8-bit hash in the next line: one byte of the
    // hash is kept in the HET, so 8 bits would leave nothing for the tail.
    EXPECT_FALSE(HashEntryTable().Create(0, 64));
    EXPECT_FALSE(HashEntryTable().Create(3, 8));

    std::vector<BlockEntry> entries(3);
    for (uint32_t i = 0; i < 3; ++i) {
        std::memset(&entries[i], 0, sizeof entries[i]);
        entries[i].position = 0x100 * (i + 1);
        entries[i].fileSize = entries[i].storedSize = 10 + i;
        entries[i].flags = BLOCK_EXISTS;
    }
    BlockEntryTable bet;
    ASSERT_TRUE(bet.Build(entries.data(), 3, 0));
    EXPECT_EQ(bet.FlagValues().size(), 1u);
    // With a single flags value there is nothing to choose between, so the entry's index into the
    // list of flags takes 0 bits.
    EXPECT_EQ(bet.EntryLayout().Width(3), 0u);
    // The tail is the 64-bit hash less the 8 bits kept in the HET, which makes 56. The width is
    // set before the first Insert, because Insert stores the tail in the BET.
    bet.SetTailWidth(56);
    EXPECT_TRUE(het.Insert(HetNameHash("a.txt"), 0, &bet));
    // The name hash ignores case, so this is the same name again. A duplicate is refused even
    // though it comes with another index, and the entry from the first insert stays, as the Find
    // below shows.
    EXPECT_FALSE(het.Insert(HetNameHash("A.TXT"), 1, &bet));
    EXPECT_TRUE(het.Insert(HetNameHash("b.txt"), 1, &bet));
    EXPECT_EQ(het.Find(HetNameHash("a.txt"), bet), 0);
    EXPECT_EQ(het.Find(HetNameHash("b.txt"), bet), 1);
    // A name with the same home slot and name byte but another tail probes on and is not found.
    const uint64_t a = HetNameHash("a.txt");
    EXPECT_EQ(het.Find(a ^ 1, bet), -1);
    BlockEntry read;
    ASSERT_TRUE(bet.GetEntry(2, &read));
    EXPECT_EQ(read.position, 0x300u);
    EXPECT_EQ(read.flags, BLOCK_EXISTS);
    // Three entries have the indexes 0 to 2, so 3 is the first one past the end.
    EXPECT_FALSE(bet.GetEntry(3, &read));

    // A serialised pair parses back to the same answers.
    std::vector<uint8_t> hetBytes = het.Save(), betBytes = bet.Save();
    // Parse returns a new object that the caller owns, or null when it refuses the data, so the
    // results go straight into unique_ptr.
    std::unique_ptr<HashEntryTable> hetCopy(HashEntryTable::Parse(hetBytes.data(), hetBytes.size()));
    std::unique_ptr<BlockEntryTable> betCopy(BlockEntryTable::Parse(betBytes.data(), betBytes.size(), 0));
    ASSERT_TRUE(hetCopy && betCopy);
    // The answer needs both copies: the index comes from the HET's bytes and the tail it is
    // checked against comes from the BET's.
    EXPECT_EQ(hetCopy->Find(HetNameHash("b.txt"), *betCopy), 1);
}

TEST(PackedTableObjects, CraftedPayloadsAreRefused) {
    HashEntryTable het;
    ASSERT_TRUE(het.Create(5, 64));
    std::vector<BlockEntry> entries(5);
    for (uint32_t i = 0; i < 5; ++i) {
        std::memset(&entries[i], 0, sizeof entries[i]);
        entries[i].position = 64 + i;
        // Alternating flags give two distinct values, entries 0, 2 and 4 having one and entries 1
        // and 3 the other, so the saved BET has a real list of flags for the cases below to
        // damage.
        entries[i].flags = i % 2 ? BLOCK_EXISTS : BLOCK_EXISTS | 0x200;
    }
    BlockEntryTable bet;
    ASSERT_TRUE(bet.Build(entries.data(), 5, 0));
    const std::vector<uint8_t> goodHet = het.Save(), goodBet = bet.Save();
    // The bytes are taken by value, so each case patches its own copy and the good payload stays
    // intact. Calls can be nested to change two fields, as in the first case, where clearing both
    // counts leaves the zero itself as the reason to refuse.
    const auto patched = [](std::vector<uint8_t> bytes, size_t at, uint32_t value) {
        LittleEndian::Put32(bytes.data() + at, value);
        return bytes;
    };
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
    } hets[] = {
        {"slot count 0", patched(patched(goodHet, 4, 0), 8, 0)},
        {"slot count not that of the entries", patched(goodHet, 8, 7)},
        {"8 hash bits", patched(goodHet, 12, 8)},
        {"65 hash bits", patched(goodHet, 12, 65)},
        {"index bytes beyond the payload", patched(goodHet, 28, 0x7FFFFFF0)},
        {"index record wider than its field", patched(goodHet, 16, 0xF6000002)},
        {"size beyond the data", patched(goodHet, 0, uint32_t(goodHet.size() + 1))},
        {"short", std::vector<uint8_t>(goodHet.begin(), goodHet.begin() + 31)},
    };
    // The unpatched payload must parse. Without this check the refusals below could come from a
    // payload that was bad from the start.
    ASSERT_NE(std::unique_ptr<HashEntryTable>(HashEntryTable::Parse(goodHet.data(), goodHet.size())), nullptr);
    for (const auto& c : hets) {
        EXPECT_EQ(std::unique_ptr<HashEntryTable>(HashEntryTable::Parse(c.bytes.data(), c.bytes.size())), nullptr)
            << c.what;
    }
    // Each BET case changes one 32-bit field. The total is patched to the real sum of the field
    // widths plus 1, so it is wrong by the least possible amount and must still be refused.
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
    } bets[] = {
        {"field width 65", patched(goodBet, 36, 65)},
        {"total other than the sum", patched(goodBet, 12, bet.EntryLayout().TotalBits() + 1)},
        {"no flag values", patched(goodBet, 72, 0)},
        {"flag values beyond the payload", patched(goodBet, 72, 0x40000000)},
        {"entries beyond the payload", patched(goodBet, 4, 0x10000000)},
        {"tail bytes beyond the payload", patched(goodBet, 68, 0x7FFFFFF0)},
        {"tail record wider than its field", patched(goodBet, 56, 0x7FFFFFF0)},
    };
    // Shows, as for the HET, that the payload is good before it is patched.
    ASSERT_NE(std::unique_ptr<BlockEntryTable>(BlockEntryTable::Parse(goodBet.data(), goodBet.size(), 0)), nullptr);
    for (const auto& c : bets) {
        EXPECT_EQ(std::unique_ptr<BlockEntryTable>(BlockEntryTable::Parse(c.bytes.data(), c.bytes.size(), 0)), nullptr)
            << c.what;
    }
}

}  // namespace

namespace {

// Header counts and positions a few changed bytes can give: each is refused before anything is
// allocated for it, with the message of the table it names, and the archive then opens no file.
TEST(ArchiveTables, SizesTheArchiveCannotHoldFailTheLoad) {
    thalgrim::testing::ScopedWorld world;
    // A hash entry takes 16 bytes, so 0x04000000 entries would need 1 GiB, far above the 4 MiB
    // bound. For 0xFFFFFFF0 entries the byte count no longer fits in 32 bits, so it has to be
    // worked out in 64 bits to be refused. A bad position of the high table is reported as a block
    // table failure.
    const struct {
        const char* fixture;
        void (*damage)(ArchiveHeader*);
        const char* message;
    } cases[] = {
        {"v1", [](ArchiveHeader* h) { h->hashEntryCount = 0xFFFFFFF0u; }, "Unable to read archive hash table: \""},
        {"v1", [](ArchiveHeader* h) { h->hashEntryCount = 0x04000000u; }, "Unable to read archive hash table: \""},
        {"compressed_tables", [](ArchiveHeader* h) { h->hashEntryCount = 0x04000000u; },
         "Unable to read archive hash table: \""},
        {"v1", [](ArchiveHeader* h) { h->blockEntryCount = 0x04000000u; }, "Unable to read archive block table: \""},
        {"v3", [](ArchiveHeader* h) { h->hashTablePositionLow = 0xFFFFFF00u; }, "Unable to read archive hash table: \""},
        {"v1_high_table", [](ArchiveHeader* h) { h->highPositionTablePosition = 0xFFFFFFFFF0ull; },
         "Unable to read archive block table: \""},
    };
    for (const auto& c : cases) {
        const std::string file = std::string("archives/") + c.fixture + ".tvx";
        Opened archive(file);
        ASSERT_TRUE(archive.ok) << c.fixture;
        ArchiveRecord* record = archive.record();
        // Changes the header in memory between the open and the load. The open has already
        // accepted the real header, so the checks met here are those of the table loading.
        c.damage(&record->header);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(InitializeTables(record)) << c.fixture;
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(printed.rfind(c.message, 0), 0u) << c.fixture << ": " << printed;
        EXPECT_TRUE(record->tablesReset);
        EXPECT_EQ(ZFileFileExists("Readme.txt", archive.handle), 0) << c.fixture;
    }
}

// Packed tables whose stored or unpacked size the archive cannot hold are not read; the classic
// tables of the same archive still answer.
TEST(ArchiveTables, PackedTablesTheArchiveCannotHoldAreNotRead) {
    thalgrim::testing::ScopedWorld world;
    const struct {
        const char* fixture;
        void (*damage)(ArchiveHeader*);
    } cases[] = {
        {"het_bet", [](ArchiveHeader* h) { h->betTableStoredSize = 0xFFFFFFF0ull; }},
        {"het_bet", [](ArchiveHeader* h) { h->hetTablePosition = 0xFFFFFFFFFF00ull; }},
        {"het_bet_compressed", [](ArchiveHeader* h) { h->hetTableStoredSize = 0x7FFFFFFFull; }},
    };
    for (const auto& c : cases) {
        // Asks for packed tables but not for loading them during the open, so the header can still
        // be changed before InitializeTables runs.
        Opened archive(std::string("archives/") + c.fixture + ".tvx", OPEN_PACKED_TABLES);
        ASSERT_TRUE(archive.ok) << c.fixture;
        ArchiveRecord* record = archive.record();
        c.damage(&record->header);
        testing::internal::CaptureStderr();
        // The result is kept and tested after the capture has ended, so that a failing check
        // prints its text normally. What the load itself prints is discarded and not checked.
        const bool loaded = InitializeTables(record);
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(loaded) << c.fixture;
        EXPECT_EQ(ZFileFileExists("Readme.txt", archive.handle), 1) << c.fixture;
    }
    // A BET head counting more entries than its payload has bytes.
    std::unique_ptr<BlockEntryTable> built(new BlockEntryTable());
    std::vector<BlockEntry> blocks(3);
    for (uint32_t i = 0; i < 3; ++i) {
        std::memset(&blocks[i], 0, sizeof blocks[i]);
        blocks[i].position = i * 100ull + 64;
        blocks[i].storedSize = blocks[i].fileSize = 10;
        blocks[i].flags = 0x80000000u;
    }
    ASSERT_TRUE(built->Build(blocks.data(), 3, 0));
    std::vector<uint8_t> payload = built->Save();
    // The entry count is at byte 4 of the payload. A payload of n bytes is made to claim n + 1
    // entries, more than one per byte, which must be refused before room is made for them.
    LittleEndian::Put32(payload.data() + 4, uint32_t(payload.size()) + 1);
    EXPECT_EQ(BlockEntryTable::Parse(payload.data(), payload.size(), OPEN_KEEP_MD5), nullptr);
}

// A file whose block entry claims bytes beyond the archive, or a "(listfile)" longer than the
// names the tables can hold, is not read: the open fails instead of allocating what it claims.
TEST(ArchiveTables, FilesClaimingMoreThanTheArchiveAreNotRead) {
    thalgrim::testing::ScopedWorld world;
    Opened archive("archives/v1.tvx", ZFILE_OPEN_LOAD_TABLES);
    ASSERT_TRUE(archive.ok) << LastMessage();
    ArchiveRecord* record = archive.record();
    const int64_t listfile = BlockOf(record, "(listfile)");
    const int64_t readme = BlockOf(record, "Readme.txt");
    ASSERT_GE(listfile, 0);
    ASSERT_GE(readme, 0);
    // The size is changed in the loaded block entry, not in the archive, and it claims 3.75 GiB
    // for a list of names.
    record->blockEntries[size_t(listfile)].fileSize = 0xF0000000ull;
    ListfileNames names;
    EXPECT_FALSE(LoadListfile(&names, archive.handle));
    EXPECT_TRUE(names.names.empty());
    // The unary plus turns each lambda into a plain function pointer. Without it the three would
    // have different types and the loop could not deduce one for the list.
    for (auto damage : {+[](BlockEntry* e) { e->storedSize = 0xF0000000ull; },
                        +[](BlockEntry* e) { e->position = 0xFFFFFFFFF0ull; },
                        +[](BlockEntry* e) { e->fileSize = 0xF0000000ull; e->flags |= 0x01000200u; }}) {
        // The entry is saved and put back on each round, so the three kinds of damage are tested
        // one at a time and do not add up.
        BlockEntry saved = record->blockEntries[size_t(readme)];
        damage(&record->blockEntries[size_t(readme)]);
        void* data = nullptr;
        uint32_t size = 0;
        EXPECT_FALSE(ZFileReadWholeFile("Readme.txt", &data, archive.handle, &size, 0));
        // A refused read must leave the pointer null, so a caller has nothing to free after a
        // failure.
        EXPECT_EQ(data, nullptr);
        record->blockEntries[size_t(readme)] = saved;
    }
    void* data = nullptr;
    uint32_t size = 0;
    // With the entry restored the same file reads again, which shows that the refused reads left
    // nothing behind in the record that blocks later ones.
    ASSERT_TRUE(ZFileReadWholeFile("Readme.txt", &data, archive.handle, &size, 0)) << LastMessage();
    Velmora::Memory::FreeEx(data, 0, nullptr);
}

}  // namespace
