/*
 * Tests the reading of build and CDN configuration text made of "name = value value" lines. The
 * Config tests call the static readers directly on raw character ranges, while the BuildConfig and
 * CdnConfig tests parse whole texts through small helper structs. Such a struct keeps the parse
 * result, the filled configuration and a diagnostics recorder together, so a test can check both
 * the outcome and the exact message. Refusals are listed in tables, where each row pairs one
 * faulty text with the message it must produce once.
 */
#include "qdl_vesp/include/game/vesp/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qdl_base/source/base/diag_recorder_for_tests.h"

namespace {

using vesp::BuildConfig;
using vesp::CdnConfig;

// Three distinct keys of 32 hex digits, so that a value landing in the wrong field or in the wrong
// order shows up in a comparison.
const std::string kA = "0123456789abcdef0123456789abcdef";
const std::string kB = "fedcba9876543210fedcba9876543210";
const std::string kC = "00112233445566778899aabbccddeeff";

// Eight hex digits give a short key of four bytes. It is the 'aabbccdd' quoted in the expected
// messages, so changing it means changing those texts too.
vesp::Key ConfigKey() {
    vesp::Key key;
    key.ParseHex("aabbccdd", 8);
    return key;
}

// The recorder is a member, so it already exists when ParseBuild runs and can catch what the parse
// reports. Use a fresh Parsed for each text, or the counts of several parses add up.
struct Parsed {
    bool ok;
    BuildConfig config;
    qdl::test_support::DiagRecorder recorder;
};

void ParseBuild(const std::string& text, Parsed* out) { out->ok = out->config.Parse(text.data(), text.size(), ConfigKey()); }

TEST(Config, ReadersOverAnUnterminatedRange) {
    // Mixes the forms the readers must cope with: a comment, a blank line, a tab before '=', a CR
    // LF ending, a repeated name and a name without values.
    const std::string text = "# comment\n\nencoding\t= " + kA + " " + kB + "\r\nencoding = " + kC + "\nempty =\nz=1";
    const char* value;
    size_t length;
    // The range stops before "z=1" ends: the reader never looks past it.
    const size_t size = text.size() - 1;
    ASSERT_EQ(vesp::Config::FindValue(text.data(), size, "encoding", &value, &length), 1);
    EXPECT_EQ(std::string(value, length), kA + " " + kB) << "the first line of a name wins";
    // Two is the number of values on the first "encoding" line; the second line, with its single
    // key, adds nothing.
    EXPECT_EQ(vesp::Config::CountValues(text.data(), size, "encoding"), 2u);
    EXPECT_EQ(vesp::Config::CountValues(text.data(), size, "empty"), 0u);
    // Names are matched by case, so "Encoding" counts as absent and gives 0, not an error.
    EXPECT_EQ(vesp::Config::FindValue(text.data(), size, "Encoding", &value, &length), 0);
    EXPECT_TRUE(vesp::Config::IsValid(text.data(), size));

    vesp::Key keys[2];
    // The result has three states: 1 when the wanted number of keys was read, 0 when the name is
    // absent, and -1 when the line is there but does not yield the keys, as with "empty".
    EXPECT_EQ(vesp::Config::GetKeys(text.data(), size, "encoding", keys, 2), 1);
    EXPECT_EQ(keys[1].ToHexString(), kB);
    EXPECT_EQ(vesp::Config::GetKeys(text.data(), size, "empty", keys, 1), -1);
    EXPECT_EQ(vesp::Config::GetKeys(text.data(), size, "absent", keys, 1), 0);

    const char* items[2];
    char buffer[80];
    // The items are copied into the buffer as terminated strings. Two keys of 32 digits with their
    // terminators take 66 bytes, which fit in 80 but not in the 40 offered below.
    EXPECT_EQ(vesp::Config::GetValues(text.data(), size, "encoding", items, 2, buffer, sizeof buffer), 1);
    EXPECT_EQ(items[1], kB);
    EXPECT_EQ(vesp::Config::GetValues(text.data(), size, "encoding", items, 2, buffer, 40), -1) << "too small";

    // The line "b" has no '='. A search for "a" ends before reaching it and succeeds, while a
    // search for "c" has to cross it and returns -1, so a lookup can succeed in a text that
    // IsValid refuses.
    const std::string broken = "a = 1\nb\nc = 2\n";
    EXPECT_FALSE(vesp::Config::IsValid(broken.data(), broken.size()));
    EXPECT_EQ(vesp::Config::FindValue(broken.data(), broken.size(), "a", &value, &length), 1);
    EXPECT_EQ(vesp::Config::FindValue(broken.data(), broken.size(), "c", &value, &length), -1);
}

TEST(Config, NumberLists) {
    qdl::test_support::DiagRecorder recorder;
    std::vector<uint64_t> numbers;
    const std::string text =
        "sizes = 100 18446744073709551615x\nlong = 12345678901234567890\nwrap = 1 18446744073709551616\nbad = 1 x\n";
    ASSERT_TRUE(vesp::Config::GetU64List(text.data(), text.size(), "sizes", &numbers));
    // The second number is the largest that 64 bits hold. The 'x' behind its digits is tolerated,
    // whereas in "bad" an item with no digit at all is refused.
    EXPECT_EQ(numbers, (std::vector<uint64_t>{100, ~0ull}));
    // Twenty digits alone need 21 of the 20 bytes an item is given.
    EXPECT_FALSE(vesp::Config::GetU64List(text.data(), text.size(), "long", &numbers));
    EXPECT_EQ(recorder.Count("bad 'long' in build configuration"), 1u);
    // A value past 64 bits is refused, never wrapped into a small wrong size.
    EXPECT_FALSE(vesp::Config::GetU64List(text.data(), text.size(), "wrap", &numbers));
    EXPECT_EQ(recorder.Count("invalid field 'wrap' in build configuration"), 1u);
    EXPECT_FALSE(vesp::Config::GetU64List(text.data(), text.size(), "bad", &numbers));
    EXPECT_EQ(recorder.Count("invalid field 'bad' in build configuration"), 1u);
    // An absent name is a success with no numbers. The vector has held two values earlier in this
    // test, so finding it empty means they were dropped.
    EXPECT_TRUE(vesp::Config::GetU64List(text.data(), text.size(), "absent", &numbers));
    EXPECT_TRUE(numbers.empty());
}

TEST(BuildConfig, ReadsEveryKeyOfAFullConfiguration) {
    Parsed parsed;
    ParseBuild("root = " + kA + "\npatch = " + kB + " " + kB + "\npatch-size = 10 11\npatch-config = " + kC +
                   "\ndownload = " + kC + "\ninstall = " + kA + " " + kB + "\ninstall-size = 5 6\nencoding = " + kA +
                   " " + kB + "\nencoding-size = 5000000000 300\nvfs-root = " + kB + " " + kC +
                   "\nvfs-root-size = 7 8\n",
               &parsed);
    ASSERT_TRUE(parsed.ok);
    const BuildConfig& c = parsed.config;
    EXPECT_EQ(c.configKey, ConfigKey());
    EXPECT_EQ(c.root.ToHexString(), kA);
    EXPECT_EQ(c.patch[1].ToHexString(), kB);
    EXPECT_EQ(c.patchSize[1], 11u);
    EXPECT_EQ(c.patchConfig.ToHexString(), kC);
    EXPECT_EQ(c.download[0].ToHexString(), kC);
    EXPECT_TRUE(c.download[1].IsEmpty()) << "one download key leaves the second empty";
    EXPECT_EQ(c.installSize[0], 5u);
    // 5000000000 does not fit in 32 bits; cut down to them it would read 705032704.
    EXPECT_EQ(c.encodingSize[0], 5000000000u) << "sizes keep all their bits";
    EXPECT_EQ(c.vfsRoot[1].ToHexString(), kC);
    EXPECT_EQ(c.vfsRootSize[1], 8u);
    EXPECT_FALSE(c.plainData);
}

// Each row breaks one rule. Where 'encoding' and 'encoding-size' are given in full, they are there
// to get the parse as far as the vfs-root checks, which are not reached without them.
TEST(BuildConfig, RefusedConfigurations) {
    const std::string root = "root = " + kA + "\n";
    const std::string encoding = "encoding = " + kA + " " + kB + "\n";
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {root + "download\n", "invalid build configuration 'aabbccdd'"},
        {"patch = " + kA + "\n", "missing 'root' key in build configuration 'aabbccdd'"},
        {root + encoding + "encoding-size = 100 0\n",
         "unexpected number of fields in 'encoding-size' in build configuration 'aabbccdd' (should be exactly 2)"},
        {root + encoding + "encoding-size = 100\n",
         "'encoding' and 'encoding-size' are mismatched in build configuration 'aabbccdd'"},
        {root + "encoding = " + kA + "\n",
         "unexpected number of 'encoding' keys in build configuration 'aabbccdd' (should be exactly 2)"},
        {root + "patch = " + kA + " " + kB + "\npatch-size = 10\n",
         "invalid combination with 'patch' and 'patch-size' in build configuration 'aabbccdd'"},
        {root + "patch = " + kA + "\n", "missing 'patch-size' in build configuration 'aabbccdd'"},
        {root + "download = " + kA + "\ndownload-size = 1 2\n",
         "invalid combination with 'download' and 'download-size' in build configuration 'aabbccdd'"},
        {root + "install = " + kA + "\ninstall-size = 1 2\n",
         "invalid combination with 'install' and 'install-size' in build configuration 'aabbccdd'"},
        {root + encoding + "encoding-size = 1 2\nvfs-root = " + kA + " " + kB + "\nvfs-root-size = 7\n",
         "invalid 'vfs-root-size"},
        {root + encoding + "encoding-size = 1 2\nvfs-root = " + kA + "\n", "invalid 'vfs-root'"},
        {root + "install = abc\n", "bad 'install' keys in build configuration"},
    };
    for (const auto& c : cases) {
        Parsed parsed;
        ParseBuild(c.text, &parsed);
        EXPECT_FALSE(parsed.ok) << c.message;
        // Some rows give only part of a message, such as "invalid 'vfs-root-size" without its
        // closing quote, so the recorder has to match fragments.
        EXPECT_EQ(parsed.recorder.Count(c.message), 1u) << c.message;
        // A refused parse must leave the key empty, although the key was passed in; only a
        // successful one stores it.
        EXPECT_TRUE(parsed.config.configKey.IsEmpty());
    }
}

TEST(BuildConfig, WithoutEncodingSelectsPlainDataAndReadsNoFurther) {
    Parsed parsed;
    // With an 'encoding' line present, a zero size or a single vfs-root key would be refused, as
    // the table above shows. Success here proves that neither line is examined once plain-data
    // mode is chosen.
    ParseBuild("root = " + kA + "\nencoding-size = 1 0\nvfs-root = " + kA + "\n", &parsed);
    ASSERT_TRUE(parsed.ok);
    EXPECT_TRUE(parsed.config.plainData);
    EXPECT_EQ(parsed.recorder.Count("no 'encoding' key in build configuration 'aabbccdd', selecting plain-data mode"), 1u);

    Parsed unsized;
    // Encoding keys without sizes are reported but accepted. The same goes for a vfs-root that is
    // not hex, while one readable vfs-root key where two are needed is an error.
    ParseBuild("root = " + kA + "\nencoding = " + kA + " " + kB + "\nvfs-root = zz\n", &unsized);
    EXPECT_TRUE(unsized.ok) << "an unreadable vfs-root counts as absent";
    EXPECT_EQ(unsized.recorder.Count("missing encoding table sizes in build configuration 'aabbccdd'"), 1u);
    EXPECT_EQ(unsized.recorder.Count("bad 'vfs-root' keys in build configuration"), 1u);
}

struct CdnParsed {
    bool ok;
    CdnConfig config;
    qdl::test_support::DiagRecorder recorder;
};

void ParseCdn(const std::string& text, CdnParsed* out) {
    // Parse takes no key here, unlike BuildConfig::Parse, so the key has to be set first for the
    // messages to name the configuration.
    out->config.configKey = ConfigKey();
    out->ok = out->config.Parse(text.data(), text.size());
}

TEST(CdnConfig, ArchivesGroupsAndIndices) {
    CdnParsed parsed;
    ParseCdn("archives = " + kA + " " + kB + "\narchives-index-size = 10 20\narchive-group = " + kC + " " + kA +
                 "\narchive-group-index-size = 30\nfile-index = " + kB + "\nfile-index-size = 40\n",
             &parsed);
    ASSERT_TRUE(parsed.ok);
    const CdnConfig& c = parsed.config;
    ASSERT_EQ(c.archives.size(), 2u);
    // Sizes belong to archives by position: kA has an index of 10 bytes and kB one of 20. The
    // counts must therefore agree.
    EXPECT_EQ(c.archiveIndexSizes, (std::vector<uint64_t>{10, 20}));
    EXPECT_EQ(c.archiveGroup.ToHexString(), kC) << "the first of two group keys";
    EXPECT_EQ(c.archiveGroupIndexSize, 30u);
    EXPECT_EQ(c.fileIndexSize, 40u);
    // The patch fields are optional and stay empty when their lines are missing.
    EXPECT_TRUE(c.patchArchives.empty());
    EXPECT_TRUE(c.patchArchiveGroup.IsEmpty());
    EXPECT_TRUE(c.patchFileIndex.IsEmpty());
}

TEST(CdnConfig, RefusedConfigurations) {
    const std::string archives = "archives = " + kA + "\n";
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {"archives =\n", "no archives in CDN configuration 'aabbccdd'"},
        {archives + "archives-index-size = 1 2\n", "archive keys and sizes are mismatched in CDN configuration 'aabbccdd'"},
        {archives + "archive-group = abc\n", "'archive-group' key too long in CDN configuration 'aabbccdd'"},
        {archives + "archive-group =\n", "'archive-group' key too long in CDN configuration 'aabbccdd'"},
        {archives + "patch-archives = " + kA + "\npatch-archives-index-size = 1 2\n",
         "patch archive keys and sizes are mismatched in CDN configuration 'aabbccdd'"},
        {archives + "file-index = " + kA + "\n", "'file-index-size' invalid in CDN configuration 'aabbccdd'"},
        {archives + "patch-file-index = x\n", "'patch-file-index' invalid in CDN configuration 'aabbccdd'"},
    };
    for (const auto& c : cases) {
        CdnParsed parsed;
        ParseCdn(c.text, &parsed);
        EXPECT_FALSE(parsed.ok) << c.message;
        EXPECT_EQ(parsed.recorder.Count(c.message), 1u) << c.message;
    }
}

}  // namespace
