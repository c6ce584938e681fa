/*
 * Tests the table reader by loading short texts into a manifest of Row and checking the rows, the
 * result and the logged errors. Most tests go through the Load helper, which builds a fresh Table,
 * records diagnostics while it loads and returns copies of everything in an Outcome. Tests that
 * need the header, a hook or the table's name build a Table themselves. The header parser and the
 * codecs' Format functions are also called directly.
 */
#include "qdl_vesp/include/game/vesp/psv.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "qdl_base/source/base/diag_recorder_for_tests.h"

namespace {

using vesp::SimpleManifest;

// One member for each kind of value the codecs handle, so a single row type serves all the tests.
struct Row {
    std::string name;
    std::string path;
    std::vector<std::string> words;
    bool flag = false;
    uint32_t number = 0;
    uint64_t big = 0;
    vesp::Key key;
};

// A table whose fields are all optional unless asked.
class Table : public SimpleManifest<Row> {
public:
    // nameFlags reaches the Name field alone, which lets a test make one field required and leave
    // the rest optional.
    explicit Table(uint32_t nameFlags = 0) {
        AddField("Name", &Row::name, nameFlags);
        AddField("Path", &Row::path, 0);
        AddField("Words", &Row::words, 0);
        AddField("Flag", &Row::flag, 0, false);
        // The default of 7 differs from the member's own 0, so a test can tell that the field
        // default was applied to an empty cell.
        AddField("Number", &Row::number, 0, 7u);
        AddField("Big", &Row::big, 0, uint64_t{0});
        AddField("Key", &Row::key, 0);
    }
};

struct Outcome {
    bool ok;
    std::vector<Row> rows;
    std::vector<std::string> errors;
};

Outcome Load(const std::string& text, uint32_t nameFlags = 0) {
    // The recorder is created before the load so that it is there when errors are logged.
    qdl::test_support::DiagRecorder recorder;
    Table table(nameFlags);
    std::istringstream in(text);
    // Braced initialisers run from left to right, so the load is finished before the rows are
    // copied. The copies are needed because the table ends with this function.
    Outcome outcome{table.Load(in), {table.Rows().begin(), table.Rows().end()}, {}};
    for (const auto& record : recorder.records) {
        // Messages from other channels are left out, so the checks see the reader's own errors.
        if (record.channel == "PSVReaderWriter") outcome.errors.push_back(record.text);
    }
    return outcome;
}

// Looks for a part of a message, so a test can name just the piece it cares about.
bool Has(const Outcome& outcome, const std::string& text) {
    for (const std::string& error : outcome.errors) {
        if (error.find(text) != std::string::npos) return true;
    }
    return false;
}

TEST(PSVReader, SplitsTrimmedCellsAndCountsColumns) {
    const std::string header = "Name!STRING:0|Path!STRING:0\n";
    // The carriage return counts as trailing whitespace and must not end up in the second cell.
    Outcome outcome = Load(header + "  a  |  b  \r\n");
    ASSERT_TRUE(outcome.ok);
    ASSERT_EQ(outcome.rows.size(), 1u);
    EXPECT_EQ(outcome.rows[0].name, "a");
    EXPECT_EQ(outcome.rows[0].path, "b");

    // The last '|' opens a third, empty cell, which is one more than the header has.
    outcome = Load(header + "a|b|\n");
    EXPECT_FALSE(outcome.ok);
    EXPECT_TRUE(Has(outcome, "too many columns in PSV file '(unknown)', line 2")) << outcome.errors.size();
    outcome = Load(header + "a\n");
    EXPECT_FALSE(outcome.ok);
    EXPECT_TRUE(Has(outcome, "missing columns in PSV file '(unknown)', line 2"));
    // Blank lines are not counted.
    outcome = Load(header + "a|b\n\n   \r\na\n");
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.rows.size(), 1u) << "rows before the failed line stay";
    EXPECT_TRUE(Has(outcome, "line 3"));
}

TEST(PSVReader, HeaderSpellings) {
    const struct {
        const char* header;
        bool ok;
    } cases[] = {
        {"Name!string:0", true},  {"Name!Dec:4", true},      {" Long Name !HEX:16 | x!STRING:0 ", true},
        {"Name! STRING:0", false}, {"Name!STRING: 0", false}, {"Name!STRING:", false},
        {"Name!WORD:4", false},    {"!STRING:0", false},      {"Na:me!STRING:0", false},
        {"Name!STRING:0 x", false}, {"Name!STRING:4294967296", false}, {"Name!STRING:4294967295", true},
        {"Name!STRING:0|", false},
    };
    // The cases mark where space is allowed: around a name and after a width, but not beside the
    // type or before the digits. They also cover both sides of the 32-bit width limit and a '|'
    // with no column after it.
    for (const auto& c : cases) {
        std::vector<vesp::PSVColumn> columns;
        EXPECT_EQ(vesp::ParsePsvHeaderColumns(c.header, &columns), c.ok) << c.header;
    }
    std::vector<vesp::PSVColumn> columns;
    ASSERT_TRUE(vesp::ParsePsvHeaderColumns(" Long Name !HEX:16 | x!STRING:0 ", &columns));
    ASSERT_EQ(columns.size(), 2u);
    // The outer spaces are trimmed and the inner one stays part of the name.
    EXPECT_EQ(columns[0].name, "Long Name");
    EXPECT_EQ(columns[0].encoding, vesp::PSV_COLUMN_HEX);
    EXPECT_EQ(columns[0].width, 16u);
    EXPECT_EQ(columns[1].index, 1u);
}

TEST(PSVReader, MetadataForms) {
    Table table;
    // Five metadata lines give four entries, because the blank "##" line adds none. The last one
    // comes after the column line and is still collected.
    std::istringstream in("## seqn = 42 43\n##   \n## k=\n## k=v\nName!STRING:0\n## late = x\n");
    ASSERT_TRUE(table.Load(in));
    const auto& metadata = table.GetHeader().Metadata();
    ASSERT_EQ(metadata.size(), 4u);
    EXPECT_EQ(metadata[0].name, "seqn");
    EXPECT_EQ(metadata[0].values, (std::vector<std::string>{"42", "43"}));
    EXPECT_TRUE(metadata[1].values.empty());
    EXPECT_EQ(metadata[2].values, (std::vector<std::string>{"v"}));
    // Comparing addresses shows which of the two "k" entries was found, the one without values.
    EXPECT_EQ(table.GetHeader().FindMetadata("k"), &metadata[1]) << "the first of a repeated name";
    EXPECT_EQ(table.GetHeader().FindMetadata("K"), nullptr);

    // A metadata line without '=' fails the load even when the columns are already known.
    std::istringstream bad("Name!STRING:0\n## novalue\n");
    Table failing;
    EXPECT_FALSE(failing.Load(bad));
}

// Columns are bound after every line before the column line, so with a required field the leading
// comment alone is enough to fail.
TEST(PSVReader, CommentBeforeHeaderFailsATableWithRequiredFields) {
    const std::string text = "Name!STRING:0\n# comment\na\n";
    EXPECT_TRUE(Load(text, vesp::PSV_FIELD_REQUIRED).ok) << "after the header a comment is ignored";
    const Outcome outcome = Load("# comment\n" + text, vesp::PSV_FIELD_REQUIRED);
    EXPECT_FALSE(outcome.ok);
    EXPECT_TRUE(Has(outcome, "in PSV file '(unknown)': missing required column 'Name'"));
    EXPECT_TRUE(Load("# comment\n" + text).ok) << "no required field, no failure";
}

TEST(PSVReader, FieldCodecs) {
    // A case with ok false has no check, since it is judged by its error message instead.
    const struct {
        const char* header;
        const char* cell;
        bool ok;
        std::function<bool(const Row&)> check;
    } cases[] = {
        {"Flag!STRING:0", "Yes", true, [](const Row& r) { return r.flag; }},
        {"Flag!STRING:0", "of", true, [](const Row& r) { return !r.flag; }},
        {"Flag!STRING:0", "o", true, [](const Row& r) { return r.flag; }},
        {"Flag!STRING:0", "ENA", true, [](const Row& r) { return r.flag; }},
        {"Flag!STRING:0", "maybe", false, nullptr},
        {"Flag!DEC:1", "1", true, [](const Row& r) { return r.flag; }},
        {"Flag!DEC:1", "2", false, nullptr},
        {"Flag!DEC:1", "", true, [](const Row& r) { return !r.flag; }},
        {"Number!HEX:4", "0000007b", true, [](const Row& r) { return r.number == 123; }},
        {"Number!HEX:4", "7b", true, [](const Row& r) { return r.number == 123; }},
        {"Number!HEX:4", "7", false, nullptr},
        {"Number!HEX:4", "000000007b", false, nullptr},
        {"Number!DEC:4", "4294967295", true, [](const Row& r) { return r.number == 4294967295u; }},
        {"Number!DEC:4", "4294967296", false, nullptr},
        {"Number!DEC:4", "12x", false, nullptr},
        {"Number!DEC:4", "", true, [](const Row& r) { return r.number == 7; }},
        {"Big!DEC:8", "18446744073709551615", true, [](const Row& r) { return r.big == ~0ull; }},
        {"Big!DEC:8", "18446744073709551616", false, nullptr},
        {"Key!HEX:16", "0123456789abcdef0123456789abcdef", true, [](const Row& r) { return r.key.size == 16; }},
        {"Key!HEX:16", "0123456789abcdef", true, [](const Row& r) { return r.key.size == 8; }},
        {"Key!HEX:16", "0123456789abcdef0123456789abcdef00", false, nullptr},
        {"Key!HEX:16", "abc", false, nullptr},
        {"Words!STRING:0", " a  b\tc ", true,
         [](const Row& r) { return r.words == std::vector<std::string>{"a", "b", "c"}; }},
    };
    for (const auto& c : cases) {
        // A second column keeps a row with an empty cell from being a blank line.
        const Outcome outcome = Load(std::string(c.header) + "|Name!STRING:0\n" + c.cell + "|x\n");
        EXPECT_EQ(outcome.ok, c.ok) << c.header << " " << c.cell;
        if (c.ok) {
            ASSERT_EQ(outcome.rows.size(), 1u) << c.cell;
            EXPECT_TRUE(c.check(outcome.rows[0])) << c.header << " " << c.cell;
        } else {
            EXPECT_TRUE(Has(outcome, "line 2: bad data for column")) << c.header << " " << c.cell;
        }
    }
    // Columns a field cannot take are refused at the header.
    for (const char* header : {"Key!STRING:0", "Key!HEX:24", "Number!HEX:5", "Flag!HEX:1", "Name!DEC:4"}) {
        // No row is needed, as the refusal comes when the columns are bound. The five headers
        // cover a text column for a key, widths too large for Key and for a 32-bit number, hex for
        // a flag and decimal for a text field without PSV_FIELD_ANY_ENCODING.
        const Outcome outcome = Load(std::string(header) + "\n");
        EXPECT_FALSE(outcome.ok) << header;
        EXPECT_TRUE(Has(outcome, "incorrect type for column")) << header;
    }
}

TEST(PSVReader, RequiredCellsAndHooks) {
    // The row's first cell is empty, which a required field does not accept, although the column
    // itself is present.
    Outcome outcome = Load("Name!STRING:0|Path!STRING:0\n|b\n", vesp::PSV_FIELD_REQUIRED);
    EXPECT_FALSE(outcome.ok);
    EXPECT_TRUE(Has(outcome, "in PSV file '(unknown)', line 2: missing data for column 'Name' (index 0)"));

    // The hook adds to runs by reference, so the test can show that it ran exactly once.
    int runs = 0;
    Table table;
    table.SetName("hooked");
    table.AddPostHeaderHook([&](const vesp::PSVHeader& header) {
        ++runs;
        return header.GetNumColumns() == 1;
    });
    std::istringstream in("Name!STRING:0\n");
    EXPECT_TRUE(table.Load(in)) << "a table without rows gets its header check at the end";
    EXPECT_EQ(runs, 1);

    qdl::test_support::DiagRecorder recorder;
    Table refusing;
    refusing.AddPostHeaderHook([](const vesp::PSVHeader&) { return false; });
    std::istringstream rows("Name!STRING:0\na\nb\n");
    EXPECT_FALSE(refusing.Load(rows));
    // Two rows follow the header but the message appears once: the first refusal ends the load,
    // before any row is stored.
    EXPECT_EQ(recorder.Count("post header hook failed"), 1u);
    EXPECT_TRUE(refusing.Rows().empty());
}

// Formats parsed values with the columns they were read from. The value survives, not always the
// spelling: the flag read from "yes" comes back as "true".
TEST(PSVReader, WriteHalfRoundTrip) {
    Table table;
    std::istringstream in("Name!STRING:0|Flag!STRING:0|Number!HEX:4|Key!HEX:16\nx|yes|7b|00ff\n");
    ASSERT_TRUE(table.Load(in));
    // row and columns refer into the table, so it has to outlive them.
    const Row& row = table.Rows().front();
    const auto& columns = table.GetHeader().Columns();
    char cell[64];
    EXPECT_EQ(vesp::internal::PSVCodec<bool>::Format(cell, sizeof cell, columns[1], row.flag), 4u);
    EXPECT_STREQ(cell, "true");
    EXPECT_EQ(vesp::internal::PSVCodec<uint32_t>::Format(cell, sizeof cell, columns[2], row.number), 2u);
    EXPECT_STREQ(cell, "7b");
    // The 2-byte key takes four digits and a terminator. With capacity 4 the result equals the
    // capacity, which means that nothing was written; with 5 the same length is returned and the
    // text is there.
    EXPECT_EQ(vesp::internal::PSVCodec<vesp::Key>::Format(cell, 4, columns[3], row.key), 4u) << "needs 5 bytes";
    EXPECT_EQ(vesp::internal::PSVCodec<vesp::Key>::Format(cell, 5, columns[3], row.key), 4u);
    EXPECT_STREQ(cell, "00ff");
}

}  // namespace
