/*
 * Exercises a TagSet along both ways of filling it, manifest header lines and a binary tag
 * section, and then the questions it answers about entries. The header tests check the messages,
 * group ids and tag numbering that text definitions produce. The binary tests check that
 * ReadBinary returns the number of bytes it consumed, and 0 for a section it refuses. The query
 * tests share one six-entry set whose bitmaps are small enough to work out by hand. A diagnostic
 * recorder counts log records wherever the wording of a message matters.
 */
#include "qdl_vesp/include/tools/vesp/tags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qdl_base/source/base/diag_recorder_for_tests.h"
#include "qdl_vesp/include/game/vesp/psv.h"
#include "qdl_vesp/include/tools/vesp/bit_array.h"
#include "qdl_vesp/source/tools/manifest_fixtures_for_tests.h"

namespace {

using vesp::PSVHeader;
using vesp::TagQuery;
using vesp::TagSet;
using vesp::test::Bytes;
using vesp::test::FixtureTag;

// A line the parser rejects is reported with its text but does not stop the loop, so the remaining
// lines still reach the header.
PSVHeader Header(const std::vector<std::string>& lines) {
    PSVHeader header;
    for (const std::string& line : lines) EXPECT_TRUE(header.ParseLine(line.c_str())) << line;
    return header;
}

// Walks the ids in order, so a name's position in the result is its tag id.
std::vector<std::string> TagNames(const TagSet& set) {
    std::vector<std::string> names;
    for (uint32_t id = 0; id < set.GetNumTags(); ++id) names.push_back(set.GetTag(id).GetName());
    return names;
}

TEST(TagDefinitions, HeaderFormsAndMessages) {
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        bool ok;
        const char* message;  // a record the case must write, or ""
    };
    // The first two cases differ by one hyphen: with it the name is present but empty, without it
    // there is no name, and each has its own message. The last two are accepted: a group may have
    // no values, and an entry count of 0 only writes a record.
    const std::vector<Case> cases = {
        {"empty group name", {"## tag-group- = A"}, false, "invalid tag group name ''"},
        {"no group name", {"## tag-group = A"}, false, "missing tag group name in tag definition 'tag-group'"},
        {"keyword case", {"## tag-Group-X = A"}, false, "unrecognized tag group type 'Group'"},
        {"digit-first tag", {"## tag-group-P = 1A"}, false, "invalid tags specified for tag group 'P'"},
        {"tag in two groups", {"## tag-group-P = A", "## tag-group-Q = A"}, false, "error allocating tag IDs"},
        {"no values", {"## tag-group-P ="}, true, ""},
        {"num-entries 0", {"## tag-group-P = A", "## num-entries = 0"}, true,
         "value 0 for 'num-entries' in manifest header"},
    };
    // Recorder and set are new for each case, so a count of 1 means this case wrote the message
    // exactly once. An empty message leaves the log unchecked.
    for (const Case& c : cases) {
        qdl::test_support::DiagRecorder recorder;
        TagSet set;
        EXPECT_EQ(set.InitFromHeader(Header(c.lines)), c.ok) << c.what;
        if (*c.message) {
            EXPECT_EQ(recorder.Count(c.message), 1u) << c.what;
        }
    }
}

// Groups merge when both type and name agree. The tag-group and tag-include lines for P become one
// group, and B A plus C A gives A, B, C with the repeated A dropped. The xgroup line is also named
// P but is an exclusion group, so it stays apart. Ids count up separately for each type: inclusion
// from 1, exclusion from 16384.
TEST(TagDefinitions, MergesByTypeAndNameAndNumbersTags) {
    TagSet set;
    ASSERT_TRUE(set.InitFromHeader(Header({"## tag-group-P = B A", "## tag-include-P = C A", "## tag-xgroup-P = X",
                                           "## tag-exclude-Q = Z Y", "## num-entries = 12"})));
    ASSERT_EQ(set.GetNumGroups(), 3u);
    EXPECT_EQ(set.GetGroup(0).GetTagNames(), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(set.GetGroup(0).GetId(), 1u);
    EXPECT_EQ(set.GetGroup(1).GetType(), vesp::TG_EXCLUSION);
    EXPECT_EQ(set.GetGroup(1).GetId(), 16384u);
    EXPECT_EQ(set.GetGroup(2).GetId(), 16385u);
    // Creation order of the groups, then sorted names.
    EXPECT_EQ(TagNames(set), (std::vector<std::string>{"A", "B", "C", "X", "Y", "Z"}));
    EXPECT_EQ(set.GetNumEntries(), 12u);
    // Tag 5 is Z, the last one, so the header's entry count has reached the tags of the last group
    // too.
    EXPECT_EQ(set.GetTag(5).GetNumEntries(), 12u);
}

// A bad count does not fail the header, it leaves 0: 12x has trailing characters, and 4294967296
// is one more than a uint32_t can hold. Of two values, 7 8, the first is used.
TEST(TagDefinitions, EntryCountForms) {
    const std::vector<std::pair<const char*, uint32_t>> cases = {
        {"", 0}, {"## num-entries = 12x", 0}, {"## num-entries = 4294967296", 0}, {"## num-entries = 7 8", 7}};
    for (const auto& [line, expected] : cases) {
        std::vector<std::string> lines = {"## tag-group-P = A"};
        if (*line) lines.push_back(line);
        TagSet set;
        ASSERT_TRUE(set.InitFromHeader(Header(lines))) << line;
        EXPECT_EQ(set.GetNumEntries(), expected) << line;
    }
}

TEST(TagBinary, ReadsGroupsAndRefusesMalformedSections) {
    {
        TagSet set;
        // Each fixture tag is a name, a group id and the entries whose bits are set. Ids follow
        // the order in the section: Windows 0, Mac 1, deDE 2, enUS 3, HD 4.
        const Bytes section = vesp::test::TagSection(
            {{"Windows", 1, {0}}, {"Mac", 1, {1}}, {"deDE", 2, {1}}, {"enUS", 2, {0}}, {"HD", 16384, {2}}}, 3);
        EXPECT_EQ(set.ReadBinary(section.data(), section.size(), 5, 3), section.size());
        ASSERT_EQ(set.GetNumGroups(), 3u);
        // These group names are made from the type and the id in hexadecimal, so 16384 appears as
        // 4000.
        EXPECT_EQ(set.GetGroup(0).GetName(), "i-id-1");
        EXPECT_EQ(set.GetGroup(2).GetName(), "x-id-4000");
        EXPECT_EQ(set.GetGroup(0).GetTagNames(), (std::vector<std::string>{"Mac", "Windows"}));
        // The names are sorted but the ids keep their section order, so Mac comes first with id 1.
        EXPECT_EQ(set.GetGroup(0).GetTagIds(), (std::vector<uint32_t>{1, 0}));
        EXPECT_EQ(set.FindTag("enUS"), 3u);
    }
    struct Case {
        const char* what;
        std::vector<FixtureTag> tags;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"repeated name in a group", {{"A", 1, {}}, {"A", 1, {}}}, "duplicate tag in binary tag set, group 0x1"},
        {"digit-first name", {{"1A", 1, {}}}, "duplicate tag in binary tag set, group 0x1"},
        {"name in two groups", {{"A", 1, {}}, {"A", 2, {}}}, "duplicate tag in binary tag set, tag 'A'"},
        {"group id 0", {{"A", 0, {}}}, ""},
        {"group id above the exclusion range", {{"A", 32768, {}}}, ""},
    };
    for (const Case& c : cases) {
        qdl::test_support::DiagRecorder recorder;
        TagSet set;
        const Bytes section = vesp::test::TagSection(c.tags, 9);
        EXPECT_EQ(set.ReadBinary(section.data(), section.size(), static_cast<uint32_t>(c.tags.size()), 9), 0u) << c.what;
        if (*c.message) {
            EXPECT_EQ(recorder.Count(c.message), 1u) << c.what;
        }
    }
    // Cut anywhere inside the last bitmap, or before the name's NUL: refused.
    const Bytes section = vesp::test::TagSection({{"A", 1, {}}}, 9);
    // Tries each proper prefix, the empty one included. Nine entries need two bitmap bytes, so one
    // of the cuts falls between them.
    for (size_t cut = 0; cut < section.size(); ++cut) {
        TagSet set;
        EXPECT_EQ(set.ReadBinary(section.data(), cut, 1, 9), 0u) << cut;
    }
    TagSet none;
    // With no tags nothing is consumed, so the result is the same 0 as for a refusal;
    // IsInitialized shows that the empty set was accepted.
    EXPECT_EQ(none.ReadBinary(section.data(), section.size(), 0, 9), 0u);
    EXPECT_TRUE(none.IsInitialized());
}

// Entries 0..5 over platform {Windows, Mac}, locale {enUS, deDE} and the feature HD:
// 0 Windows enUS, 1 Mac deDE, 2 Windows (every locale), 3 unrestricted, 4 enUS with HD, 5 Mac enUS.
class TagQueries : public ::testing::Test {
protected:
    void SetUp() override {
        const Bytes section = vesp::test::TagSection({{"Windows", 1, {0, 2, 3, 4}},
                                                      {"Mac", 1, {1, 3, 4, 5}},
                                                      {"enUS", 2, {0, 2, 3, 4, 5}},
                                                      {"deDE", 2, {1, 2, 3}},
                                                      {"HD", 16384, {4}}},
                                                     6);
        ASSERT_EQ(set.ReadBinary(section.data(), section.size(), 5, 6), section.size());
    }
    // The selected entries as a string of digits.
    std::string Select(const char* text) {
        TagQuery query;
        if (!set.ParseQuery(text, &query)) return "refused";
        // The mask starts with alternate bits set, so a bit that Evaluate failed to write would
        // show up in the result.
        uint8_t mask[1] = {0xAA};
        set.Evaluate(query, mask, 6);
        std::string out;
        for (uint32_t i = 0; i < 6; ++i) {
            if (vesp::BitArray::GetBit(mask, i)) out += static_cast<char>('0' + i);
        }
        return out;
    }
    TagSet set;
};

// Within a clause an entry must match every group. Windows enUS leaves 0, 2, 3 and 4, and 4 drops
// out because it carries HD, which was not named. A group that is not named demands all its tags,
// so an empty query selects just entry 3. A colon joins clauses: 1 and 3 from the first, 0, 2 and
// 3 from the second.
TEST_F(TagQueries, ClausesAlternativesAndOptionalWords) {
    // A question mark offers a fallback for an unknown word: Nope?Windows ends up as Windows, and
    // Nope? with nothing behind it is dropped. Once Windows is found, the unknown words after it
    // in the chain do no harm.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"Windows enUS", "023"},
        {"Windows,enUS HD", "0234"},
        {"Mac deDE:Windows enUS", "0123"},
        {"", "3"},
        {" : ,", "3"},
        {"Nope?", "3"},
        {"Nope?Windows enUS", "023"},
        {"Windows enUS Nope?", "023"},
        {"Windows xxXX", "refused"},
        {"Windows:xxXX", "refused"},
        {"Windows?xxXX?yyYY", "23"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(Select(text), expected) << "'" << text << "'";
}

TEST_F(TagQueries, UnknownTagIsNamedInTheWarning) {
    qdl::test_support::DiagRecorder recorder;
    TagQuery query;
    // Filled beforehand to show that a refused query leaves the output as it was, although Windows
    // was recognized before the failure.
    query.clauses = {{1}};
    EXPECT_FALSE(set.ParseQuery("Windows xxXX?zzZZ", &query));
    EXPECT_EQ(recorder.Count("unrecognized tag 'zzZZ'"), 1u);
    EXPECT_EQ(query.clauses, (std::vector<vesp::TagIdList>{{1}}));
}

TEST_F(TagQueries, ImpliedTagsAndEntryTags) {
    uint32_t ids[8];
    ASSERT_EQ(set.GetTagsOfEntry(2, ids, 8), 3u);
    EXPECT_EQ(std::vector<uint32_t>(ids, ids + 3), (std::vector<uint32_t>{0, 2, 3}));
    // Entry 2 is unrestricted in the locale group: removing implied tags leaves Windows.
    EXPECT_EQ(set.RemoveImpliedTags(ids, 3), 1u);
    EXPECT_EQ(ids[0], 0u);
    const uint32_t named[] = {2};
    uint32_t implied[8];
    // Only enUS is named, so the platform group is open and both its tags, 0 and 1, are implied.
    // HD belongs to an exclusion group and is not added.
    EXPECT_EQ(set.GetImpliedTags(named, 1, implied), 2u);
    EXPECT_EQ(std::vector<uint32_t>(implied, implied + 2), (std::vector<uint32_t>{0, 1}));
}

TEST(TagBitmaps, ReserveKeepsBitsAndSetNumEntriesClearsNewOnes) {
    TagSet set;
    const Bytes section = vesp::test::TagSection({{"A", 1, {0, 2}}}, 3);
    ASSERT_EQ(set.ReadBinary(section.data(), section.size(), 1, 3), section.size());
    set.SetNumEntries(20);
    const vesp::Tag& tag = set.GetTag(0);
    // Bit 19 lies in the third byte, so the test stops here rather than let the loop read past a
    // shorter bitmap.
    ASSERT_GE(tag.GetBitmapBytes(), 3u);
    for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(tag.Get(i), i == 0 || i == 2) << i;
}

}  // namespace
