/*
 * Feeds small pipe-separated tables, built as strings, to the version, CDN and installation tables
 * and checks what loading makes of them. Each first line declares the columns as name, type and
 * size, and the lines after it are rows. Accepted tables are examined through their rows and
 * lookups, refused ones through the false from Load and the message that a DiagRecorder collected.
 * The installation tests go on to change loaded rows, and the last test checks the timestamp text
 * on its own.
 */
#include "qdl_vesp/include/game/vesp/info_tables.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "qdl_base/source/base/diag_recorder_for_tests.h"

namespace {

// 32 hex digits make the 16 bytes that a HEX:16 column declares. The second key is the first with
// its digits reversed, so a mix-up of the two columns shows in the comparisons.
const char* const kBuild = "0123456789abcdef0123456789abcdef";
const char* const kCdn = "fedcba9876543210fedcba9876543210";

TEST(VersionInfo, CrlfTableWithoutBuildIdLoadsWithBuildIdZero) {
    vesp::VersionInfo table;
    // The header has no BuildId column and the lines end in CRLF. A carriage return left on the
    // last cell would spoil the CDNConfig comparison.
    std::istringstream in(std::string("Region!STRING:0|BuildConfig!HEX:16|CDNConfig!HEX:16\r\n") + "eu|" + kBuild + "|" +
                          kCdn + "\r\n" + "us|" + kCdn + "|" + kBuild + "\r\n");
    ASSERT_TRUE(table.Load(in));
    ASSERT_EQ(table.Rows().size(), 2u);
    const vesp::VersionInfoEntry& eu = table.Rows().front();
    EXPECT_EQ(eu.Region, "eu");
    EXPECT_EQ(eu.BuildConfig.ToHexString(), kBuild);
    EXPECT_EQ(eu.CDNConfig.ToHexString(), kCdn);
    EXPECT_EQ(eu.BuildId, 0u);
    EXPECT_EQ(table.Rows().back().BuildId, 0u);
}

TEST(VersionInfo, BadKeyCellNamesTableLineAndColumn) {
    qdl::test_support::DiagRecorder recorder;
    vesp::VersionInfo table;
    table.SetName("versions");
    std::istringstream in(std::string("Region!STRING:0|BuildConfig!HEX:16|CDNConfig!HEX:16|BuildId!DEC:4\r\n") +
                          "eu|abc|" + kCdn + "|12\r\n");
    EXPECT_FALSE(table.Load(in));
    EXPECT_EQ(recorder.Count("in PSV file 'versions', line 2: bad data for column 'BuildConfig' (index 1)"), 1u);

    // No name is set on this table, so its message carries the placeholder '(unknown)'.
    std::istringstream missing("Region!STRING:0|BuildConfig!HEX:16\n");
    vesp::VersionInfo other;
    EXPECT_FALSE(other.Load(missing));
    EXPECT_EQ(recorder.Count("in PSV file '(unknown)': missing required column 'CDNConfig'"), 1u);
}

TEST(CDNInfo, ServersTakePrecedenceOverHostsAsAWhole) {
    qdl::test_support::DiagRecorder recorder;
    vesp::CDNInfo table;
    // The eu row has both hosts and servers, and one of its two servers is malformed. The us row
    // leaves Servers empty.
    std::istringstream in(
        "Name!STRING:0|Path!STRING:0|Hosts!STRING:0|Servers!STRING:0\n"
        "eu|tpr/game|h1.example h2.example|http://s1.example/?maxhosts=4 ::nonsense::\n"
        "us|tpr/game|h1.example h2.example|\n");
    ASSERT_TRUE(table.Load(in));
    const vesp::CDNInfoEntry* eu = table.FindEntry("eu");
    ASSERT_NE(eu, nullptr);
    const auto urls = eu->GetServerUrls();
    // One URL remains: the bad server is dropped with a message, and the two hosts don't fill in
    // for it.
    ASSERT_EQ(urls.size(), 1u);
    // rfind with position 0 is a starts-with test, so the part after the slash is left open.
    EXPECT_EQ(urls[0].rfind("http://s1.example/", 0), 0u) << urls[0];
    EXPECT_EQ(recorder.Count("invalid CDN server '::nonsense::' in CDN info entry for branch 'eu'"), 1u);

    const vesp::CDNInfoEntry* us = table.FindEntry("us");
    ASSERT_NE(us, nullptr);
    EXPECT_EQ(us->GetServerUrls(), (std::vector<std::string>{"http://h1.example", "http://h2.example"}));
    EXPECT_EQ(table.FindEntry("EU"), nullptr);
}

TEST(InstallationInfo, ActivatingABranchKeepsTheOthersStamps) {
    vesp::InstallationInfo info;
    std::istringstream in(std::string(
                              "Branch!STRING:0|Active!DEC:1|Build Key!HEX:16|CDN Key!HEX:16|Install Key!HEX:16|"
                              "CDN Path!STRING:0|Tags!STRING:0|Pangolet!STRING:0|Last Activated!STRING:0\n") +
                          "a|1|" + kBuild + "|" + kCdn + "||tpr/game|||2016-03-01T09:05:07Z\n" + "b|0|" + kBuild +
                          "|" + kCdn + "||tpr/game|||\n");
    ASSERT_TRUE(info.Load(in));
    ASSERT_NE(info.FindEntry(""), nullptr);
    // Branch a is both the first and the active row here; an empty name and a null one both lead
    // to it.
    EXPECT_EQ(info.FindEntry("")->Branch, "a");
    EXPECT_EQ(info.FindEntry(nullptr)->Branch, "a");

    info.ActivateBranch("b");
    const vesp::InstallInfoEntry* a = info.FindEntry("a");
    const vesp::InstallInfoEntry* b = info.FindEntry("b");
    EXPECT_FALSE(a->Active);
    EXPECT_EQ(a->LastActivated, "2016-03-01T09:05:07Z");
    EXPECT_TRUE(b->Active);
    // The new stamp comes from the clock, so its shape is checked instead of its value: 20
    // characters with the T at index 10.
    ASSERT_EQ(b->LastActivated.size(), 20u);
    EXPECT_EQ(b->LastActivated[10], 'T');
    EXPECT_EQ(info.FindActiveEntry(), b);

    vesp::InstallInfoEntry unnamed;
    info.AddOrUpdateEntry(unnamed);
    info.AddOrUpdateEntry(unnamed);
    // Two loaded rows plus the same unnamed entry added twice make four.
    EXPECT_EQ(info.Rows().size(), 4u) << "an empty branch always appends";
    vesp::InstallInfoEntry replacement = *a;
    replacement.CDNPath = "other";
    // The branch name matches an existing row, so that row is replaced and the count stays at
    // four.
    info.AddOrUpdateEntry(replacement);
    EXPECT_EQ(info.Rows().size(), 4u);
    EXPECT_EQ(info.FindEntry("a")->CDNPath, "other");
}

TEST(InstallationInfo, ActiveCellsAndRequiredColumns) {
    const std::string header =
        "Branch!STRING:0|Active!STRING:0|Build Key!HEX:16|CDN Key!HEX:16|Install Key!HEX:16|CDN Path!STRING:0|"
        "Tags!STRING:0|Pangolet!STRING:0|Last Activated!STRING:0\n";
    vesp::InstallationInfo info;
    // Active is declared as a string in this table: the word "true" reads as active and an empty
    // cell as inactive.
    std::istringstream in(header + "a|true|" + kBuild + "|" + kCdn + "||||| \n" + "b||" + kBuild + "|" + kCdn +
                          "|||||\n");
    ASSERT_TRUE(info.Load(in));
    EXPECT_TRUE(info.FindEntry("a")->Active);
    EXPECT_FALSE(info.FindEntry("b")->Active);

    qdl::test_support::DiagRecorder recorder;
    vesp::InstallationInfo lacking;
    std::istringstream noTags("Branch!STRING:0|Build Key!HEX:16|CDN Key!HEX:16|Install Key!HEX:16|CDN Path!STRING:0\n");
    EXPECT_FALSE(lacking.Load(noTags));
    EXPECT_EQ(recorder.Count("missing required column 'Tags'"), 1u);
}

TEST(FormatUtcTimestamp, ZeroPaddedFields) {
    // 20 characters and the terminating null.
    char text[21];
    // Month, day, hour, minute and second are all single digits here, so a missing zero in one of
    // them would show.
    EXPECT_STREQ(vesp::FormatUtcTimestamp(1456823107, text), "2016-03-01T09:05:07Z");
    EXPECT_STREQ(vesp::FormatUtcTimestamp(0, text), "1970-01-01T00:00:00Z");
}

}  // namespace
