/*
 * Checks EncodingTable lookups, caching and error handling against encoding files built in memory.
 * A fixture describes the pages and E-specs, Build turns it into bytes, and Table serves those
 * bytes through a RecordingHandler while it runs Create. The tests then compare answers with the
 * fixture's own entries. They also compare the handler's query count before and after a call,
 * which shows whether an answer needed a read or came from memory. Create has to succeed before
 * the table pointer is used, so the lookup tests assert on the result first.
 */
#include "qdl_vesp/include/game/vesp/encoding_table.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/qdl_md5.h"
#include "qdl_base/source/base/diag_recorder_for_tests.h"
#include "qdl_vesp/source/game/encoding/encoding_fixtures_for_tests.h"

namespace {

using vesp::E_DATA_ERROR;
using vesp::E_INSUFFICIENT_CAPACITY;
using vesp::E_INTERNAL_DATA_ERROR;
using vesp::E_NOT_FOUND;
using vesp::E_SUCCESS;
using vesp::EncodingTable;
using vesp::Key;
using vesp::test::Bytes;
using vesp::test::CKey;
using vesp::test::EKey;
using vesp::test::EncodingFixture;
using vesp::test::RecordingHandler;

// 3 C/E pages and 2 E pages of 4 KiB. C/E page p holds the keys CKey(16p + 1 .. 16p + 3); key
// CKey(2) has three encoded keys, the others one. Every EKey has its E-spec.
EncodingFixture ThreePageFixture() {
    EncodingFixture fixture;
    fixture.eSpecs = {"z", "b:{256K*=z,*=n}"};
    // One byte long, so the creation test expects a 1-byte read at the very end of the file.
    fixture.ownESpec = "n";
    for (uint8_t p = 0; p < 3; ++p) {
        std::vector<EncodingFixture::CE> page;
        for (uint8_t i = 1; i <= 3; ++i) {
            // Page 1 with i = 2 gives id 18, so CKey(18) has size 1018 and the single encoded key
            // EKey(18).
            const uint8_t id = static_cast<uint8_t>(16 * p + i);
            EncodingFixture::CE entry{CKey(id), 1000u + id, {EKey(id)}};
            if (id == 2) entry.eKeys = {EKey(2), EKey(102), EKey(103)};
            page.push_back(entry);
        }
        fixture.cePages.push_back(page);
    }
    std::vector<EncodingFixture::E> all;
    // Ids ascend, and the E-spec index is the id's parity: EKey(1) uses index 1 with size 501,
    // EKey(2) uses index 0 with size 502. The split below puts five entries on the first page and
    // six on the second.
    for (uint8_t id : {1, 2, 3, 17, 18, 19, 33, 34, 35, 102, 103}) all.push_back({EKey(id), id % 2u, 500u + id});
    fixture.ePages = {std::vector<EncodingFixture::E>(all.begin(), all.begin() + 5),
                      std::vector<EncodingFixture::E>(all.begin() + 5, all.end())};
    return fixture;
}

// Runs Create in the constructor and keeps its result, so a test can look at a failure as well as
// a success. The handler is declared before the table, so the table is destroyed first, while this
// reference to the handler is still held.
struct Table {
    explicit Table(const Bytes& bytes) : handler(new RecordingHandler(bytes)) {
        result = EncodingTable::Create(&table, handler.Get(), Key(Bytes(16, 0xEE).data(), 16),
                                       Key(Bytes(16, 0xDD).data(), 16));
    }
    Velmora::Lock::RefPtr<RecordingHandler> handler;
    std::unique_ptr<EncodingTable> table;
    vesp::ResultCode result;
};

// Takes the expected values from the fixture, so a change to its entries needs no change in the
// two loops.
TEST(EncodingTable, AnswersEveryKeyOfTheFixture) {
    const EncodingFixture fixture = ThreePageFixture();
    Table t(fixture.Build());
    ASSERT_EQ(t.result, E_SUCCESS);
    for (const auto& page : fixture.cePages) {
        for (const auto& entry : page) {
            Key keys[4];
            uint64_t size = 0;
            uint32_t count = 0;
            ASSERT_EQ(t.table->GetEKeys(entry.cKey, &size, keys, 4, &count), E_SUCCESS);
            EXPECT_EQ(size, entry.size);
            // This has to stop the test on a mismatch, because count bounds the loop that indexes
            // both arrays below. With too little capacity the reported count is larger than the
            // number of keys written.
            ASSERT_EQ(count, entry.eKeys.size());
            for (uint32_t i = 0; i < count; ++i) EXPECT_EQ(keys[i], entry.eKeys[i]);
        }
    }
    for (const auto& page : fixture.ePages) {
        for (const auto& entry : page) {
            char text[64];
            uint32_t length = 0;
            uint64_t size = 0;
            ASSERT_EQ(t.table->GetESpec(entry.eKey, text, sizeof text, &length, &size), E_SUCCESS);
            EXPECT_EQ(std::string(text), fixture.eSpecs[entry.eSpec]);
            // The length leaves out the terminator, while the comparison above relies on one being
            // there.
            EXPECT_EQ(length, fixture.eSpecs[entry.eSpec].size());
            EXPECT_EQ(size, entry.size);
        }
    }
    // Below the first page: no page read. Above the last first key: the last page, not found.
    const size_t queries = t.handler->Count();
    uint64_t size = 0;
    // Starts at a nonzero value so that the check for 0 proves the failed lookup wrote it.
    uint32_t count = 7;
    Key key;
    EXPECT_EQ(t.table->GetEKeys(CKey(0), &size, &key, 1, &count), E_NOT_FOUND);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(t.handler->Count(), queries);
    EXPECT_EQ(t.table->GetEKeys(CKey(200), &size, &key, 1, &count), E_NOT_FOUND);
    EXPECT_EQ(t.handler->Count(), queries + 1);
    // The table's own key from its fixed entry: its encoded key and the file's size.
    ASSERT_EQ(t.table->GetEKeys(Key(Bytes(16, 0xEE).data(), 16), &size, &key, 1, &count), E_SUCCESS);
    EXPECT_EQ(key, Key(Bytes(16, 0xDD).data(), 16));
    EXPECT_EQ(size, t.handler->Size());
    EXPECT_EQ(t.table->GetOwnESpec(), "n");
}

// Pins the exact sequence of queries Create sends. No read of the E-page index or the E-spec table
// is among them, so damage there can't show up until a later lookup.
TEST(EncodingTable, CreationQueriesAndTheirOptions) {
    const EncodingFixture fixture = ThreePageFixture();
    Table t(fixture.Build());
    ASSERT_EQ(t.result, E_SUCCESS);
    using Q = vesp::QueryParams;
    const Key ownEKey(Bytes(16, 0xDD).data(), 16);
    struct Expected {
        uint32_t flags;
        uint64_t offset;
        uint64_t size;
        uint32_t option;
        bool byEncodedKey;
    };
    const uint64_t ownESpec = t.handler->Size() - 1;
    // In order: the 22-byte header along with the total size, the encoded size asked for by
    // encoded key, the header again, the C/E index of three 32-byte entries, and the table's own
    // E-spec.
    const std::vector<Expected> expected = {
        {Q::QUERY_READ | Q::QUERY_TOTAL_SIZE, 0, 22, EncodingTable::kOptionSection, false},
        {Q::QUERY_TOTAL_SIZE, 0, 0, EncodingTable::kOptionSize, true},
        {Q::QUERY_READ, 0, 22, EncodingTable::kOptionSection, false},
        {Q::QUERY_READ, fixture.CEIndexOffset(), 3 * 32, EncodingTable::kOptionSection, false},
        {Q::QUERY_READ, ownESpec, 1, EncodingTable::kOptionSection, false},
    };
    const std::vector<vesp::QueryParams> queries = t.handler->Queries();
    ASSERT_EQ(queries.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(queries[i].flags, expected[i].flags) << i;
        EXPECT_EQ(queries[i].span.offset, expected[i].offset) << i;
        EXPECT_EQ(queries[i].span.size, expected[i].size) << i;
        EXPECT_EQ(queries[i].option, expected[i].option) << i;
        EXPECT_EQ(queries[i].key, expected[i].byEncodedKey ? ownEKey : Key(Bytes(16, 0xEE).data(), 16)) << i;
        EXPECT_NE(queries[i].context, nullptr) << i;
    }
    // The size query's answer is the table's own encoded size.
    uint64_t size = 0;
    ASSERT_EQ(t.table->GetESize(ownEKey, &size), E_SUCCESS);
    EXPECT_EQ(size, t.handler->Size());
}

TEST(EncodingTable, ResultCacheHoldsFourAnswersByInsertion) {
    Table t(ThreePageFixture().Build());
    ASSERT_EQ(t.result, E_SUCCESS);
    Key keys[4];
    uint64_t size = 0;
    uint32_t count = 0;
    // Three keys with capacity 1: count 3, one key, not cached.
    ASSERT_EQ(t.table->GetEKeys(CKey(2), &size, keys, 1, &count), E_SUCCESS);
    EXPECT_EQ(count, 3u);
    size_t before = t.handler->Count();
    ASSERT_EQ(t.table->GetEKeys(CKey(2), &size, keys, 4, &count), E_SUCCESS);
    EXPECT_EQ(t.handler->Count(), before + 1);
    before = t.handler->Count();
    ASSERT_EQ(t.table->GetEKeys(CKey(2), &size, keys, 4, &count), E_SUCCESS);
    EXPECT_EQ(t.handler->Count(), before);
    EXPECT_EQ(keys[2], EKey(103));
    // Four more keys: the fifth insertion replaces CKey(2) even though CKey(2) was just used.
    for (uint8_t id : {1, 3, 17, 18}) ASSERT_EQ(t.table->GetEKeys(CKey(id), &size, keys, 4, &count), E_SUCCESS);
    before = t.handler->Count();
    // CKey(1) has to be checked before CKey(2), since the miss on CKey(2) inserts an answer and
    // pushes out the oldest one, CKey(1).
    ASSERT_EQ(t.table->GetEKeys(CKey(1), &size, keys, 4, &count), E_SUCCESS);
    EXPECT_EQ(t.handler->Count(), before);
    ASSERT_EQ(t.table->GetEKeys(CKey(2), &size, keys, 4, &count), E_SUCCESS);
    EXPECT_EQ(t.handler->Count(), before + 1);
}

// Create still succeeds because it reads no C/E page; the damage is found when a lookup loads the
// page.
TEST(EncodingTable, ChangedPageByteFailsEveryLookupIntoIt) {
    const EncodingFixture fixture = ThreePageFixture();
    Bytes bytes = fixture.Build();
    const uint64_t page2 = fixture.CEPageOffset(1);
    // An entry starts with a count byte and a 5-byte size, so byte 10 is inside the first entry's
    // C-key. The entries for CKey(18) and CKey(19) are intact, yet their lookups must fail too.
    bytes[page2 + 10] ^= 0x01;
    Table t(bytes);
    ASSERT_EQ(t.result, E_SUCCESS);
    qdl::test_support::DiagRecorder recorder;
    // The 32 'e' digits are the table's key of sixteen 0xEE bytes in hex. The text stops at
    // "hash1=" so that the test doesn't depend on hash values.
    const std::string expected = "|action=make_non_resident|key=" + std::string(32, 'e') +
                                 "|span={offset=" + std::to_string(page2) + ",size=4096}|hash1=";
    for (int round = 1; round <= 3; ++round) {
        Key key;
        uint64_t size = 0;
        uint32_t count = 0;
        EXPECT_EQ(t.table->GetEKeys(CKey(static_cast<uint8_t>(16 + round)), &size, &key, 1, &count), E_DATA_ERROR);
        // One more drop and one more record per round show that the bad page is fetched and
        // rejected anew each time.
        EXPECT_EQ(t.handler->Drops(), static_cast<size_t>(round));
        EXPECT_EQ(recorder.Count(expected), static_cast<size_t>(round));
    }
    EXPECT_EQ(recorder.Count("|hash2="), 3u);
    // The drop goes through the handler as a query of its own and is the last one sent, covering
    // exactly the damaged 4 KiB page.
    const vesp::QueryParams drop = t.handler->Queries().back();
    EXPECT_EQ(drop.flags, vesp::QueryParams::QUERY_WRITE);
    EXPECT_EQ(drop.span.offset, page2);
    EXPECT_EQ(drop.span.size, 4096u);
    EXPECT_EQ(drop.option, EncodingTable::kOptionDrop);
    // The other pages still answer.
    Key key;
    uint64_t size = 0;
    uint32_t count = 0;
    EXPECT_EQ(t.table->GetEKeys(CKey(33), &size, &key, 1, &count), E_SUCCESS);
    EXPECT_EQ(t.handler->Drops(), 3u);
}

TEST(EncodingTable, ESpecCapacityAndESize) {
    Table t(ThreePageFixture().Build());
    ASSERT_EQ(t.result, E_SUCCESS);
    const std::string eSpec = "b:{256K*=z,*=n}";  // EKey(1)'s E-spec
    std::vector<char> text(eSpec.size() + 1, 'x');
    uint32_t length = 0;
    uint64_t size = 0;
    // The text has 15 characters and needs 16 bytes with its terminator. Capacity 15 fails but
    // still reports the length and the size, so a caller can allocate length + 1 and retry.
    EXPECT_EQ(t.table->GetESpec(EKey(1), text.data(), static_cast<uint32_t>(eSpec.size()), &length, &size),
              E_INSUFFICIENT_CAPACITY);
    EXPECT_EQ(length, eSpec.size());
    EXPECT_EQ(size, 501u);
    EXPECT_EQ(t.table->GetESpec(EKey(1), text.data(), static_cast<uint32_t>(eSpec.size() + 1), &length, &size),
              E_SUCCESS);
    EXPECT_EQ(std::string(text.data()), eSpec);
    size = 0;
    EXPECT_EQ(t.table->GetESize(EKey(1), &size), E_SUCCESS);
    EXPECT_EQ(size, 501u);
    EXPECT_EQ(t.table->GetESize(EKey(99), &size), E_NOT_FOUND);
}

TEST(EncodingTable, RefusesBadHeadersAndSections) {
    const EncodingFixture fixture = ThreePageFixture();
    const Bytes good = fixture.Build();
    struct Case {
        const char* what;
        size_t offset;
        uint8_t value;
    };
    const std::vector<Case> cases = {
        {"version 2", 2, 2}, {"byte 17", 17, 1},    {"C-key size 0", 3, 0},   {"E-key size 33", 4, 33},
        {"E-key size 24", 4, 24}, {"magic", 0, 'e'}, {"no C/E pages", 12, 0}, {"E pages past the end", 16, 9},
    };
    for (const Case& c : cases) {
        Bytes bytes = good;
        bytes[c.offset] = c.value;
        // The C/E page count takes up bytes 9 to 12, so all four are cleared to make it zero.
        if (c.offset == 12) std::memset(&bytes[9], 0, 4);
        Table t(bytes);
        EXPECT_EQ(t.result, E_INTERNAL_DATA_ERROR) << c.what;
        EXPECT_FALSE(t.table) << c.what;
    }
    // First keys of the C/E index out of order.
    Bytes swapped = good;
    const uint64_t index = fixture.CEIndexOffset();
    // Index entries are 32 bytes and begin with a 16-byte first key, so this exchanges the last
    // key byte of entries 0 and 1.
    std::swap(swapped[index + 15], swapped[index + 32 + 15]);
    EXPECT_EQ(Table(swapped).result, E_INTERNAL_DATA_ERROR);
    // Short of 22 bytes.
    EXPECT_EQ(Table(Bytes(good.begin(), good.begin() + 21)).result, E_INTERNAL_DATA_ERROR);
}

// Create succeeds because it doesn't read the E-spec table. The second call must return the same
// error, so a failed load may not be remembered as a finished one.
TEST(EncodingTable, DoubleTerminatorInTheESpecTableFailsEachTime) {
    EncodingFixture fixture = ThreePageFixture();
    fixture.eSpecs = {"z", "", "n"};
    Table t(fixture.Build());
    ASSERT_EQ(t.result, E_SUCCESS);
    uint64_t size = 0;
    for (int i = 0; i < 2; ++i) EXPECT_EQ(t.table->GetESize(EKey(1), &size), E_INTERNAL_DATA_ERROR);
}

TEST(EncodingTable, PageFilledExactlyIsScannedToItsEnd) {
    // 512 entries of 1 + 5 + 16 + 16 = 38 bytes fill a 19 KiB page with no count byte 0 after them.
    EncodingFixture fixture;
    fixture.pageKiB = 19;
    fixture.eSpecs = {"n"};
    std::vector<EncodingFixture::CE> page;
    for (uint32_t i = 0; i < 512; ++i) {
        Bytes key(16, 0);
        // The index is spread over two bytes, high byte first, which keeps the keys ascending past
        // 255: entry 511 ends in 0x01 0xFF.
        key[14] = static_cast<uint8_t>(i >> 8);
        key[15] = static_cast<uint8_t>(i);
        page.push_back({Key(key.data(), 16), i, {EKey(1)}});
    }
    fixture.cePages = {page};
    fixture.ePages = {{{EKey(1), 0, 1}}};
    const Bytes bytes = fixture.Build();
    // Guards the premise: 512 * 38 = 19456 = 19 * 1024. With any slack the scan could end on a
    // zero count byte and the case would go untested.
    ASSERT_EQ(fixture.CEPageUsed(0), 19u * 1024);
    Table t(bytes);
    ASSERT_EQ(t.result, E_SUCCESS);
    Key key;
    uint64_t size = 0;
    uint32_t count = 0;
    // The last entry is reached only if the scan passes the 511 before it, and its size equals its
    // index.
    EXPECT_EQ(t.table->GetEKeys(page.back().cKey, &size, &key, 1, &count), E_SUCCESS);
    EXPECT_EQ(size, 511u);
}

TEST(EncodingTable, ConcurrentLookupsShareTheTablesAndBuffers) {
    const EncodingFixture fixture = ThreePageFixture();
    Table t(fixture.Build());
    ASSERT_EQ(t.result, E_SUCCESS);
    // Eight threads race for the first E-table load, the spare page buffers, the cache and the
    // context slots; every answer must still be the fixture's.
    std::vector<std::thread> threads;
    // One counter per thread, so the threads never write to the same element; the main thread
    // reads them only after the joins.
    std::vector<int> wrong(8, 0);
    for (int n = 0; n < 8; ++n) {
        // n is captured by value because the loop changes it while threads run. The rest is
        // captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, n] {
            for (int round = 0; round < 200; ++round) {
                // Nine keys compete for four cached answers, so lookups keep evicting and
                // reloading throughout the 200 rounds.
                for (const auto& page : fixture.cePages) {
                    for (const auto& entry : page) {
                        Key keys[4];
                        uint64_t size = 0;
                        uint32_t count = 0;
                        if (t.table->GetEKeys(entry.cKey, &size, keys, 4, &count) != E_SUCCESS || size != entry.size ||
                            keys[0] != entry.eKeys[0]) {
                            ++wrong[n];
                        }
                        uint64_t eSize = 0;
                        // Encoded sizes in the fixture start at 501, so a 0 here means no real
                        // size was delivered.
                        if (t.table->GetESize(entry.eKeys[0], &eSize) != E_SUCCESS || eSize == 0) ++wrong[n];
                    }
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

}  // namespace
