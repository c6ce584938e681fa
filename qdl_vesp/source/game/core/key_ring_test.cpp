/*
 * Loads small key texts into a vesp::KeyRing and checks the result code, the number of entries
 * left and the diagnostics written along the way. A table of cases drives the loader, and the
 * plain tests cover lookup, direct insertion and clearing. A DiagRecorder is created before the
 * calls whose messages it must count, and its records are read once they have returned.
 */
#include "qdl_vesp/include/game/vesp/key_ring.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "qdl_base/source/base/diag_recorder_for_tests.h"

namespace {

struct RingCase {
    const char* name;
    std::string text;
    vesp::ResultCode result;
    // Entries left in the ring after the load. This can be non-zero for a failing case, because
    // lines accepted before the bad one stay.
    size_t entries;
    std::vector<std::string> messages;  // each must be logged
};

void PrintTo(const RingCase& c, std::ostream* out) { *out << c.name; }

class KeyRingLoad : public ::testing::TestWithParam<RingCase> {};

TEST_P(KeyRingLoad, LoadsLinesAndReportsTheFirstBadOne) {
    const RingCase& c = GetParam();
    qdl::test_support::DiagRecorder recorder;
    vesp::KeyRing ring;
    EXPECT_EQ(ring.Load(c.text.data(), static_cast<uint32_t>(c.text.size())), c.result);
    EXPECT_EQ(ring.Size(), c.entries);
    // A message logged twice fails just as a missing one does. Messages that a case does not list
    // are tolerated.
    for (const std::string& message : c.messages) EXPECT_EQ(recorder.Count(message), 1u) << message;
    // No key value ever reaches a record.
    for (const auto& record : recorder.records) {
        // The two literals are the leading digits of the values used in the case table. A new case
        // with a different value is covered only if its digits are searched for here too.
        EXPECT_EQ(record.text.find("00112233"), std::string::npos) << record.text;
        EXPECT_EQ(record.text.find("a0b0c0d0"), std::string::npos) << record.text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyRingLoad,
    ::testing::Values(
        RingCase{"CommentsOnly", "# a ring\n\n   \t\n## # also a comment\n##\n", vesp::E_SUCCESS, 0, {}},
        RingCase{"FourSeparators",
                 "key-01020304=00112233\nkey-01020305 = 00112233\nkey-01020306==00112233\nkey-01020307 00112233",
                 vesp::E_SUCCESS, 4, {}},
        RingCase{"DoubleHashPrefixedLine", "##key-01020304 00112233\r\n", vesp::E_SUCCESS, 1, {}},
        RingCase{"TrailingNonHexValue", "key-01020304 a0b0c0d0zz9", vesp::E_SUCCESS, 1, {}},
        RingCase{"OddIdDigitsGivesLineNumber",
                 "key-01020304 00112233\nkey-0102030 a0b0c0d0\nkey-01020306 00112233\n",
                 vesp::E_DATA_ERROR,
                 1,
                 {"failed to parse keyring at line '2'"}},
        RingCase{"ThreeByteId",
                 "key-010203 00112233",
                 vesp::E_DATA_ERROR,
                 0,
                 {"failed to load key-id, length = 3", "failed to add key to keyring"}},
        RingCase{"SeventeenByteValue",
                 "key-01020304 0011223344556677889900112233445566",
                 vesp::E_DATA_ERROR,
                 0,
                 {"failed to load key-value, length = 17"}},
        RingCase{"DuplicateSameValue", "key-01020304 00112233\nkey-01020304=00112233\n", vesp::E_SUCCESS, 1,
                 {"duplicate key entry ignored for keyring"}},
        RingCase{"DuplicateOtherValue",
                 "key-01020304 00112233\nkey-01020304 a0b0c0d0\n",
                 vesp::E_DATA_ERROR,
                 1,
                 {"duplicate key-id detected with diffent key-values", "failed to add key to keyring"}},
        RingCase{"NoValue", "key-01020304 = \n", vesp::E_DATA_ERROR, 0,
                 {"failed to locate key-value before finding EOL", "failed to parse keyring at line '1'"}},
        RingCase{"NotAKeyId", "Key-01020304 00112233\n", vesp::E_DATA_ERROR, 0,
                 {"failed to parse key-id field"}}),
    [](const ::testing::TestParamInfo<RingCase>& info) { return info.param.name; });

TEST(KeyRing, GetKeyReportsFullLengthAndCopiesWhatFits) {
    vesp::KeyRing ring;
    const std::string text = "key-0a0b0c0d00 00112233445566778899aabbccddeeff\n";
    ASSERT_EQ(ring.Load(text.data(), static_cast<uint32_t>(text.size())), vesp::E_SUCCESS);
    const uint8_t id[] = {0x0a, 0x0b, 0x0c, 0x0d, 0x00};
    uint8_t out[16] = {};
    // The return value is the stored length, 16, although the capacity of 8 limits the copy to
    // out[0] through out[7]. A caller can therefore ask with a null buffer and capacity 0 first.
    EXPECT_EQ(ring.GetKey(id, 5, out, 8, 0), 16u);
    EXPECT_EQ(out[7], 0x77);
    EXPECT_EQ(out[8], 0) << "only outCapacity bytes are copied";
    EXPECT_EQ(ring.GetKey(id, 5, nullptr, 0, 0), 16u);
    // The stored id ends in a zero byte, so a lookup that padded the four-byte id with zeros would
    // wrongly match.
    EXPECT_EQ(ring.GetKey(id, 4, out, 16, 0), 0u) << "ids compare by length too";

    qdl::test_support::DiagRecorder recorder;
    EXPECT_EQ(ring.GetKey(id, 3, out, 16, 0), 0u);
    // The id array holds five bytes, so a length of 17 has to be refused before the id is read.
    EXPECT_EQ(ring.GetKey(id, 17, out, 16, 0), 0u);
    EXPECT_EQ(recorder.Count("invalid key-id requested"), 2u);

    vesp::IKeyService& service = ring;
    EXPECT_EQ(service.Query(1, 2, 3, 4), vesp::E_UNSUPPORTED_QUERY_TYPE);
}

TEST(KeyRing, ManyEntriesStayFindableAcrossGrowth) {
    vesp::KeyRing ring;
    for (uint32_t i = 0; i < 100; ++i) {
        // Only the last byte differs between these ids, since i stays below 256 and i >> 8 is 0.
        uint8_t id[4] = {1, 2, uint8_t(i >> 8), uint8_t(i)};
        uint8_t value[2] = {uint8_t(i), 0x5a};
        ASSERT_TRUE(ring.AddKey(vesp::Key(id, 4), vesp::Key(value, 2)));
    }
    for (uint32_t i = 0; i < 100; ++i) {
        uint8_t id[4] = {1, 2, uint8_t(i >> 8), uint8_t(i)};
        uint8_t value[2] = {};
        ASSERT_EQ(ring.GetKey(id, 4, value, 2, 0), 2u);
        EXPECT_EQ(value[0], uint8_t(i));
    }
    ring.Clear();
    EXPECT_EQ(ring.Size(), 0u);
}

}  // namespace
