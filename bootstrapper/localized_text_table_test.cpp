/*
 * Checks the built-in error text tables, the placeholder formatter and the table reader's bounds
 * checks. The fixture registers the tables before each of its tests and releases them afterwards,
 * because registration and the selected locale are shared by the whole process. Its tests read
 * texts both from the readers and through the description functions. The other tests need no
 * registration: they use plain strings and a small table built in memory, which is then cut short
 * or patched.
 */
#include "bootstrapper/localized_text_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "bootstrapper/coded_error.h"

namespace Bootstrapper {
namespace {

// Locales() is compared with this vector as a whole, so it follows the order of the tables'
// directories; a changed order fails just as a missing locale does.
const std::vector<std::string> kLocales = {"deDE", "enGB", "enUS", "esES", "esMX", "frFR", "itIT", "jaJP",
                                           "koKR", "plPL", "ptBR", "ptPT", "ruRU", "thTH", "zhCN", "zhTW"};

class ErrorTextsTest : public testing::Test {
 protected:
  void SetUp() override { InitializeErrorTexts("enUS"); }
  void TearDown() override { ReleaseErrorTexts(); }
};

TEST_F(ErrorTextsTest, BuiltInTablesHaveTheirLocalesAndCodes) {
  const LocalizedTextTable* bts = FindErrorTextTable("BTS");
  const LocalizedTextTable* agt = FindErrorTextTable("AGT");
  ASSERT_NE(bts, nullptr);
  ASSERT_NE(agt, nullptr);
  EXPECT_EQ(bts->Locales(), kLocales);
  EXPECT_EQ(agt->Locales(), kLocales);
  EXPECT_EQ(bts->CodeCount(), 39u);
  EXPECT_EQ(agt->CodeCount(), 97u);
  EXPECT_EQ(agt->Codes().front(), 1u);
  EXPECT_EQ(agt->Codes().back(), 3003u);
  EXPECT_EQ(bts->FindLocale("enGB"), bts->FindLocale("enUS"));
  EXPECT_EQ(bts->FindLocale("ptPT"), bts->FindLocale("ptBR"));
  EXPECT_EQ(agt->FindLocale("enGB"), agt->FindLocale("enUS"));
  EXPECT_EQ(agt->FindLocale("ptPT"), agt->FindLocale("ptBR"));
  EXPECT_EQ(bts->FindLocale("enus"), nullptr);
  EXPECT_EQ(bts->FindLocale("deDE_extra"), bts->FindLocale("deDE"));

  // Every locale has its own wording of every code except where the tables share a block, every
  // placeholder of the enUS text appears in each translation, and no text is an unfinished stand-in.
  for (const LocalizedTextTable* table : {bts, agt}) {
    std::set<const unsigned char*> blocks;
    for (const std::string& locale : kLocales) blocks.insert(table->FindLocale(locale));
    // 16 locales less the two shared pairs, enGB with enUS and ptPT with ptBR, leave 14 distinct
    // blocks.
    EXPECT_EQ(blocks.size(), 14u);
    // Selecting a locale changes the reader, so the loop works on a copy: the registered table
    // keeps its selection, and both read the same table bytes.
    LocalizedTextTable reader = *table;
    for (std::uint32_t code : table->Codes()) {
      ASSERT_TRUE(reader.SelectLocale("enUS"));
      std::string english = reader.GetText(code);
      for (const std::string& locale : kLocales) {
        ASSERT_TRUE(reader.SelectLocale(locale));
        std::string text = reader.GetText(code);
        // Presence has to agree in both directions: a translation may neither lose a placeholder
        // nor bring one that the enUS text lacks. How often it occurs is not compared.
        for (const char* placeholder : {"{filename}", "{directory}", "{file}", "{error_code}", "{message}",
                                        "{game_name}", "{error_message}", "{current_spec}", "{min_spec}"})
          EXPECT_EQ(english.find(placeholder) != std::string::npos, text.find(placeholder) != std::string::npos)
              << code << " " << locale << " " << placeholder;
        EXPECT_FALSE(text.empty()) << code << " " << locale;
        EXPECT_EQ(text.find("(placeholder)"), std::string::npos) << code << " " << locale;
        // rfind with position 0 can match only at the very start, so this is a prefix test; the
        // same letters further on are allowed.
        EXPECT_NE(text.rfind("(xx", 0), 0u) << code << " " << locale;
        EXPECT_NE(text.rfind("(" + locale + ")", 0), 0u) << code << " " << locale;
        EXPECT_EQ(text.find("PH AGT_"), std::string::npos) << code << " " << locale;
      }
    }
  }
}

TEST_F(ErrorTextsTest, Descriptions) {
  struct Case {
    bool agent;
    std::int32_t code;
    ErrorDetails details;
    std::string expected;
  };
  // Code 13 runs with a value, without one, so that the placeholder stays visible, and with its
  // own placeholder as the value, which must not be expanded again. The doubled backslashes in the
  // text of 2511 stand for a literal backslash and n, not for line breaks.
  const Case cases[] = {
      {false, 12, {}, "Your hard drive is full! Please clear some space and try again."},
      {false, 13, {{"filename", "a.dll"}},
       "We're trying to patch a file that is currently in use (\"a.dll\"). Please try closing the program and try "
       "again. If you see this error again, you may need to reinstall Quendra."},
      {false, 13, {},
       "We're trying to patch a file that is currently in use (\"{filename}\"). Please try closing the program and "
       "try again. If you see this error again, you may need to reinstall Quendra."},
      {false, 13, {{"filename", "{filename}"}},
       "We're trying to patch a file that is currently in use (\"{filename}\"). Please try closing the program and "
       "try again. If you see this error again, you may need to reinstall Quendra."},
      {false, 1000, {}, "Whoops! Looks like something broke. Error Code: 1000"},
      {false, 2000, {{"message", "bad token"}}, "Whoops! Looks like something broke. bad token"},
      {true, 2600, {{"filename", "x"}}, "Whoops! Looks like something broke. Error Code: 2600"},
      {true, 2100, {}, "Whoops! Looks like something broke. Give it another shot."},
      {true, 2222, {}, "We\u2019re having a problem understanding data we received. Please restart Quendra and try again."},
      {true, 2511, {{"game_name", "Thalgrim"}, {"current_spec", "7"}, {"min_spec", "10"}},
       "We can't install Thalgrim because your operating system doesn't meet the minimum specs to run it."
       "\\n\\nYour OS: 7\\nMinimum: 10"},
      {true, 2602, {{"filename", "Thalgrim.exe"}},
       "We're trying to patch \"Thalgrim.exe\" but it's running so we can't.  Please close it and try again."},
      {true, 2501, {}, "We couldn't find a program that Quendra was waiting for. Please restart Quendra and try again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.agent ? GetAgentErrorDescription(c.code, c.details) : GetErrorDescription(c.code, c.details),
              c.expected);
  }
}

TEST_F(ErrorTextsTest, LocaleSelection) {
  SetErrorTextLocale("nlNL");  // no such locale: enUS stays
  EXPECT_EQ(GetErrorDescription(12, {}), "Your hard drive is full! Please clear some space and try again.");
  SetErrorTextLocale("enGB");
  EXPECT_EQ(GetErrorDescription(12, {}), "Your hard drive is full! Please clear some space and try again.");
  SetErrorTextLocale("deDE");
  EXPECT_EQ(GetErrorDescription(12, {}), "Deine Festplatte ist voll! Bitte gib etwas Speicherplatz frei und versuche es erneut.");
  // The single call above has switched both tables, so the agent's text is German as well.
  EXPECT_EQ(GetAgentErrorDescription(2600, {}), "Hoppla! Da ist wohl etwas kaputtgegangen. Fehlercode: 2600");

  ReleaseErrorTexts();
  InitializeErrorTexts("frFR");
  EXPECT_EQ(GetErrorDescription(12, {}), "Votre disque dur est plein\u202f! Libérez de l\u2019espace et réessayez.");
  // TearDown releases once more after this, so a release with nothing registered has to be
  // harmless.
  ReleaseErrorTexts();
  EXPECT_EQ(GetErrorDescription(12, {}), "");
}

TEST(FormatTemplateTest, Placeholders) {
  struct Case {
    std::string text;
    ErrorDetails details;
    std::string expected;
  };
  // In the crossed case the pass for a turns {a}{b} into {b}{b}, and the pass for b then turns
  // both into {a}, giving {a}{a}. Unclosed braces and unknown suffixes leave the text as it was.
  const Case cases[] = {
      {"a {n} b {n}", {{"n", "1"}}, "a 1 b 1"},
      {"{size:bytes} at {rate:bps}", {{"size", "10 MB"}, {"rate", "1 MB/s"}}, "10 MB at 1 MB/s"},
      {"{n:other} {nn}", {{"n", "1"}}, "{n:other} {nn}"},
      {"ends with {file", {{"file", "x"}}, "ends with {file"},
      {"ends with {file:byt", {{"file", "x"}}, "ends with {file:byt"},
      // Details go in name order; a value is not searched for its own name again, but a later
      // name's pass sees the whole text.
      {"{a}{b}", {{"b", "{a}"}, {"a", "{b}"}}, "{a}{a}"},
      {"{x}", {{"x", "{x}{x}"}}, "{x}{x}"},
      {"", {{"x", "1"}}, ""},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    FormatTemplate(text, c.details);
    EXPECT_EQ(text, c.expected) << c.text;
  }
}

// Hand-built tables: the reader must refuse any table whose counts or offsets point outside it.
std::vector<unsigned char> MakeTable(std::uint32_t locales, std::uint32_t codes) {
  // With 2 locales and 3 codes the header takes 12 bytes, the codes 12 and the directory 16, so
  // the block starts at 40. Its offsets fill bytes 40 to 51, and the texts a, b and c with their
  // NULs bytes 52 to 57: 58 bytes in all.
  std::vector<unsigned char> t;
  auto put = [&t](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) t.push_back(static_cast<unsigned char>(v >> (8 * i)));
  };
  t.insert(t.end(), {'T', 'S', 'T', 0});
  put(locales);
  put(codes);
  for (std::uint32_t c = 0; c < codes; ++c) put(10 + c);
  const std::uint32_t block = 12 + 4 * codes + 8 * locales;
  for (std::uint32_t l = 0; l < locales; ++l) {
    // The last letter counts up from S: the first entry is enUS, which the constructor selects,
    // the second enUT. Both lead to the same block.
    t.insert(t.end(), {'e', 'n', 'U', static_cast<unsigned char>('S' + l)});
    put(block);
  }
  for (std::uint32_t c = 0; c < codes; ++c) put(4 * codes + 2 * c);
  for (std::uint32_t c = 0; c < codes; ++c) t.insert(t.end(), {static_cast<unsigned char>('a' + c), 0});
  return t;
}

TEST(LocalizedTextTableTest, ValidatesEveryOffset) {
  std::vector<unsigned char> good = MakeTable(2, 3);
  LocalizedTextTable table(good.data(), good.size());
  ASSERT_TRUE(table.Valid());
  EXPECT_STREQ(table.GetText(11), "b");
  EXPECT_EQ(table.GetText(9), nullptr);

  // Every cut of the table is refused, never read beyond.
  for (std::size_t size = 0; size < good.size(); ++size) {
    // The copy holds exactly size bytes, so no leftover of the good table lies behind its end. The
    // longest cut, 57 bytes, lacks just the final NUL.
    std::vector<unsigned char> cut(good.begin(), good.begin() + size);
    LocalizedTextTable reader(cut.data(), cut.size());
    EXPECT_FALSE(reader.Valid()) << size;
    EXPECT_EQ(reader.GetText(10), nullptr);
    EXPECT_EQ(reader.FindLocale("enUS"), nullptr);
  }
  struct Patch {
    std::size_t at;
    std::uint32_t value;
  };
  // Positions fit the table of 2 locales and 3 codes: 28 is the first entry's block offset, 44 and
  // 48 are the text offsets of codes 11 and 12. The large values also catch sums done in 32 bits,
  // where 0x40000000 codes of 4 bytes would wrap to 0.
  const Patch patches[] = {
      {4, 0xFFFFFFFF},                  // locale count
      {8, 0x40000000},                  // code count
      {12 + 12 + 4, 0xFFFFFFF0},        // a block offset
      {12 + 12 + 8 + 8 + 4, 1000},      // a text offset
      {12 + 12 + 8 + 8 + 8, 0xFFFFFFFF},
  };
  for (const Patch& p : patches) {
    std::vector<unsigned char> bad = good;
    std::memcpy(bad.data() + p.at, &p.value, 4);
    EXPECT_FALSE(LocalizedTextTable(bad.data(), bad.size()).Valid()) << p.at;
  }
  std::vector<unsigned char> noNul = good;
  // The last byte is the NUL of the text c; without it that text would run past the table's end.
  noNul.back() = 'x';
  EXPECT_FALSE(LocalizedTextTable(noNul.data(), noNul.size()).Valid());
}

}  // namespace
}  // namespace Bootstrapper
