/*
 * Tests the manifest through both loaders, then through SelectEntries and GetEntryTags. Binary
 * input is built with the fixture writer, so a test can damage single bytes or cut the data short;
 * text input is written out in full. Where a load or a query must fail, a recorder catches the log
 * messages, so the reason is checked as well as the result.
 */
#include "qdl_vesp/include/tools/vesp/install_manifest.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "qdl_base/source/base/diag_recorder_for_tests.h"
#include "qdl_vesp/include/tools/vesp/bit_array.h"
#include "qdl_vesp/source/tools/manifest_fixtures_for_tests.h"

namespace {

using vesp::InstallManifest;
using vesp::test::Bytes;

// Two entries: one tagged Windows, one unrestricted in the platform group.
Bytes TwoEntries() {
    // The bitmaps become 0xC0 for Windows and 0x40 for Mac. The second size is the largest that
    // four bytes hold, to show that it is read as unsigned.
    return vesp::test::BinaryManifest({{"Windows", 1, {0, 1}}, {"Mac", 1, {1}}},
                                      {{"a.exe", Bytes(16, 0xA1), 10}, {"b.dat", Bytes(16, 0xB2), 0xFFFFFFFFu}});
}

TEST(InstallManifestBinary, LoadsEntriesAndIgnoresTrailingBytes) {
    Bytes bytes = TwoEntries();
    const size_t size = bytes.size();
    bytes.insert(bytes.end(), {1, 2, 3});
    InstallManifest manifest;
    // The result is the manifest's own length, without the three bytes added behind it.
    ASSERT_EQ(manifest.LoadBinary(bytes.data(), bytes.size()), size);
    ASSERT_EQ(manifest.m_numEntries, 2u);
    EXPECT_EQ(manifest.m_entries[1].name, "b.dat");
    EXPECT_EQ(manifest.m_entries[1].ordinal, 1u);
    EXPECT_EQ(manifest.m_entries[1].CSize, 4294967295ull);
    EXPECT_EQ(manifest.m_entries[0].CKey, vesp::Key(Bytes(16, 0xA1).data(), 16));
    EXPECT_TRUE(manifest.m_entries[0].EKey.IsEmpty());
}

TEST(InstallManifestBinary, RefusesMalformedForms) {
    const Bytes good = TwoEntries();
    std::vector<std::pair<const char*, Bytes>> cases;
    // Ten bytes are the header alone: it promises two tags, and none follow.
    cases.push_back({"ten bytes", Bytes(good.begin(), good.begin() + 10)});
    cases.push_back({"no tags", vesp::test::BinaryManifest({}, {{"a", Bytes(16, 1), 1}})});
    cases.push_back({"no entries", vesp::test::BinaryManifest({{"A", 1, {}}}, {})});
    cases.push_back({"key of 24 bytes", vesp::test::BinaryManifest({{"A", 1, {}}}, {{"a", Bytes(24, 1), 1}}, 24)});
    Bytes version = good;
    version[2] = 2;
    cases.push_back({"version 2", version});
    Bytes magic = good;
    magic[1] = 'n';
    cases.push_back({"magic", magic});
    Bytes huge = good;
    // Byte 6 is the highest byte of the count, which becomes 0x7F000002. The first tag's bitmap
    // alone would then be longer than the data.
    huge[6] = 0x7F;  // an entry count the data cannot hold
    cases.push_back({"entry count past the data", huge});
    // No shorter piece of a good manifest may load, wherever the cut falls: in a tag, a name, a
    // key or a size.
    for (size_t cut = 10; cut < good.size(); ++cut) cases.push_back({"cut", Bytes(good.begin(), good.begin() + cut)});
    for (const auto& [what, bytes] : cases) {
        InstallManifest manifest;
        EXPECT_EQ(manifest.LoadBinary(bytes.data(), bytes.size()), 0u) << what << " " << bytes.size();
    }
}

TEST(InstallManifestSelect, UnrestrictedEntryAndUnknownTag) {
    const Bytes bytes = TwoEntries();
    InstallManifest manifest;
    ASSERT_NE(manifest.LoadBinary(bytes.data(), bytes.size()), 0u);
    uint8_t mask = 0;
    ASSERT_TRUE(manifest.SelectEntries(&mask, "Windows"));
    // Two entries use the top two bits; the other six belong to no entry and are masked out. Entry
    // 1 has both tags, so it is selected for either platform, while entry 0 needs Windows.
    EXPECT_EQ(mask & 0xC0, 0xC0);
    ASSERT_TRUE(manifest.SelectEntries(&mask, "Mac"));
    EXPECT_EQ(mask & 0xC0, 0x40);
    qdl::test_support::DiagRecorder recorder;
    // A pattern that no earlier query left behind, to show that a failed query does not write the
    // mask.
    mask = 0x5A;
    EXPECT_FALSE(manifest.SelectEntries(&mask, "Windows xxXX"));
    EXPECT_EQ(mask, 0x5A);
    // One failure gives two messages: ParseQuery names the tag, and SelectEntries quotes the whole
    // query.
    EXPECT_EQ(recorder.Count("unrecognized tag 'xxXX'"), 1u);
    EXPECT_EQ(recorder.Count("invalid tag in tag query 'Windows xxXX'"), 1u);
}

TEST(InstallManifestText, TagsColumnRoundTripsThroughTheTagSet) {
    std::istringstream in(
        "CKey!HEX:16|CSize!DEC:8|Tags!STRING:0|Install!STRING:0\n"
        "## tag-group-Platform = Windows Mac\n"
        "## tag-exclude-Feature = HD\n"
        "## num-entries = 3\n"
        "0123456789abcdef0123456789abcdef|10|Windows|a.exe\n"
        "00112233445566778899aabbccddeeff|20||b.dat\n"
        "ffeeddccbbaa99887766554433221100|30|Mac HD|c.dat\n");
    InstallManifest manifest;
    qdl::test_support::DiagRecorder recorder;
    const bool loaded = manifest.LoadText(in);
    // Puts logged messages into the test output, so a failed load shows its cause.
    for (const auto& record : recorder.records) ADD_FAILURE() << record.channel << ": " << record.text;
    ASSERT_TRUE(loaded);
    ASSERT_EQ(manifest.m_numEntries, 3u);
    std::string tags;
    // The row with no tags is stored with both Platform tags, and GetEntryTags drops the complete
    // group again, so it reads back as empty.
    const std::vector<std::string> expected = {"Windows", "", "Mac HD"};
    for (uint32_t i = 0; i < 3; ++i) {
        manifest.GetEntryTags(&tags, manifest.m_entries[i]);
        EXPECT_EQ(tags, expected[i]) << i;
    }
    uint8_t mask = 0;
    ASSERT_TRUE(manifest.SelectEntries(&mask, "Mac"));
    // The selected bit 0x40 is entry 1. Its Platform tags are both set, so it matches Mac, while
    // a.exe has Windows only.
    EXPECT_EQ(mask & 0xE0, 0x40);  // b.dat only: c.dat needs HD
}

TEST(InstallManifestText, RefusesUnknownTagsAndRowsPastTheDeclaredCount) {
    // In order: a tag missing from the header, a second row where one is declared, a count far
    // above the number of lines, and a tag definition with no group name after its type.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"CKey!HEX:16|CSize!DEC:8|Tags!STRING:0|Install!STRING:0\n## tag-group-P = A\n## num-entries = 1\n"
         "0123456789abcdef0123456789abcdef|1|B|a\n",
         "invalid tag 'B' in tagged manifest"},
        {"CKey!HEX:16|CSize!DEC:8|Tags!STRING:0|Install!STRING:0\n## tag-group-P = A\n## num-entries = 1\n"
         "0123456789abcdef0123456789abcdef|1|A|a\n0123456789abcdef0123456789abcdef|1|A|b\n",
         "too many entries in PSV manifest (declared size is 1)"},
        {"CKey!HEX:16|CSize!DEC:8|Install!STRING:0\n## num-entries = 4000000000\n"
         "0123456789abcdef0123456789abcdef|1|a\n",
         "declared size 4000000000 exceeds the 3 lines of the PSV manifest"},
        {"CKey!HEX:16|CSize!DEC:8|Install!STRING:0\n## tag-group = A\n0123456789abcdef0123456789abcdef|1|a\n",
         "invalid tag definitions in PSV Header"},
    };
    for (const auto& [text, message] : cases) {
        // A new recorder for each case keeps messages of earlier cases out of the count.
        qdl::test_support::DiagRecorder recorder;
        std::istringstream in(text);
        InstallManifest manifest;
        EXPECT_FALSE(manifest.LoadText(in)) << message;
        EXPECT_EQ(recorder.Count(message), 1u) << message;
    }
}

}  // namespace
