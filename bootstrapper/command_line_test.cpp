/*
 * Runs a small command line with options of each type through parsing, writing back, splitting,
 * escaping and the log form. The table-driven tests build their input afresh for each case, so no
 * case sees what another left behind. A parse result is judged from three sides: the bound
 * variable, the arguments that ToArguments writes, and the captured log.
 */
#include "bootstrapper/log_capture_for_tests.h"
#include "bootstrapper/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Bootstrapper {
namespace {

using Args = std::vector<std::string>;

// A small command line with one option of each type, like the real ones.
class TestCommandLine : public CommandLine {
 public:
  // The options hold the addresses of the members below, which are already initialised when this
  // body runs. The pointer type picks the AddOption overload, and with it the conversion.
  TestCommandLine() {
    AddOption("error", &error);
    AddOption("selectlang", &selectlang);
    AddOption("patchurl", &patchurl);
    AddOption("gamepath", &gamepath);
    AddOption("game", &game);
    AddOption("lang", &lang);
    // The assignment inside the call keeps the typed handle, which Set needs, while the same
    // object goes into the map as its base type.
    Register(modeHandle = std::make_shared<ArgumentFormatter<std::string>>("mode", &mode));
    Register(cmdverHandle = std::make_shared<ArgumentFormatter<int>>("cmdver", &cmdver));
  }
  int error = 0;
  int cmdver = 0;
  bool selectlang = false;
  // "game" is also the start of "gamepath", so a lookup by prefix instead of the full name would
  // show up in the cases.
  std::string patchurl, gamepath, game, lang, mode;
  std::shared_ptr<ArgumentFormatter<std::string>> modeHandle;
  std::shared_ptr<ArgumentFormatter<int>> cmdverHandle;
};

// ToArguments appends, so starting from an empty list leaves exactly what this command line
// contributes.
Args Emit(const CommandLine& line) {
  Args out;
  line.ToArguments(out);
  return out;
}

TEST(CommandLineTest, ParseEdgeCases) {
  struct Case {
    Args input;
    Args emitted;       // ToArguments afterwards
    std::string check;  // which variable to look at ("" for none)
    std::string value;  // its value as text
    bool warns;
  };
  // An unknown argument comes back unchanged without a warning, while a known option with a bad
  // value disappears with one. Names are case-sensitive: "--Lang=enUS" passes through and lang
  // stays empty. Numbers are written from the stored value, so "+7" returns as "7". 2147483648 is
  // one past the largest int and is refused; -2147483648 is the smallest and fits.
  const Case cases[] = {
      {{"--Lang=enUS"}, {"--Lang=enUS"}, "lang", "", false},
      {{"--", "-x", "word", "---"}, {"--", "-x", "word", "---"}, "", "", false},
      {{"--patchurl=a=b=c"}, {"--patchurl=a=b=c"}, "patchurl", "a=b=c", false},
      {{"--gamepath=\"C:\\Games\\Thalgrim\""}, {"--gamepath=C:\\Games\\Thalgrim"}, "gamepath", "C:\\Games\\Thalgrim", false},
      {{"--game"}, {}, "game", "", true},
      {{"--selectlang"}, {"--selectlang"}, "selectlang", "1", false},
      {{"--selectlang="}, {"--selectlang"}, "selectlang", "1", false},
      {{"--selectlang=yes"}, {}, "selectlang", "0", true},
      {{"--error=12abc"}, {}, "error", "0", true},
      {{"--error="}, {}, "error", "0", true},
      {{"--error=99999999999"}, {}, "error", "0", true},
      {{"--error=2147483648"}, {}, "error", "0", true},
      {{"--error=-2147483648"}, {"--error=-2147483648"}, "error", "-2147483648", false},
      {{"--error=-7"}, {"--error=-7"}, "error", "-7", false},
      {{"--error=+7"}, {"--error=7"}, "error", "7", false},
      {{"--error=\"9\""}, {"--error=9"}, "error", "9", false},
      {{"--game=a", "--game=b"}, {"--game=b"}, "game", "b", false},
      // PCRE semantics: "." stops at a line feed, and "$" matches before a final one.
      {{"--game=tgm\n"}, {"--game=tgm"}, "game", "tgm", false},
      {{"--game=a\nb"}, {"--game=a\nb"}, "game", "", false},
      {{}, {}, "", "", false},
  };
  for (const Case& c : cases) {
    // The last case has no input, so its first element must not be read.
    SCOPED_TRACE(c.input.empty() ? std::string("(none)") : c.input[0]);
    TestCommandLine line;
    // The capture has to exist before Parse runs, or the warnings would be missed.
    Bootstrapper::test_support::LogCapture capture;
    line.Parse(c.input);
    std::string log = capture.Text();
    EXPECT_EQ(Emit(line), c.emitted);
    // Compared in both directions: an unexpected warning fails the case just as a missing one
    // does.
    EXPECT_EQ(log.find("W [Main] Failed to parse") != std::string::npos, c.warns) << log;
    if (c.check == "lang") {
      EXPECT_EQ(line.lang, c.value);
    }
    if (c.check == "patchurl") {
      EXPECT_EQ(line.patchurl, c.value);
    }
    if (c.check == "gamepath") {
      EXPECT_EQ(line.gamepath, c.value);
    }
    if (c.check == "game") {
      EXPECT_EQ(line.game, c.value);
    }
    if (c.check == "selectlang") {
      EXPECT_EQ(line.selectlang ? "1" : "0", c.value);
    }
    // A refused value leaves the variable at its initial 0, which is what the failing cases expect
    // to read.
    if (c.check == "error") {
      EXPECT_EQ(std::to_string(line.error), c.value);
    }
  }
}

// The first value is outside the int range, the second is empty once its quotes are gone. Both
// options are dropped altogether: they count neither as given nor as pass-through.
TEST(CommandLineTest, FailedValueIsLoggedAsMatchedAndKnownNamesAtDebug) {
  TestCommandLine line;
  Bootstrapper::test_support::LogCapture capture;
  line.Parse({"--error=99999999999", "--game=\"\""});
  std::string log = capture.Text();
  EXPECT_NE(log.find("D [Main] Found known command line argument: error\n"), std::string::npos);
  EXPECT_NE(log.find("W [Main] Failed to parse command line argument \"error\" with value \"99999999999\"\n"),
            std::string::npos);
  // The value is quoted as it was matched, before the quote characters are removed.
  EXPECT_NE(log.find("with value \"\"\"\"\n"), std::string::npos);
  EXPECT_EQ(line.error, 0);
  EXPECT_TRUE(line.GivenOptions().empty());
  EXPECT_TRUE(line.PassThroughArguments().empty());
}

// Each order is made to differ from the call order: "foo" is parsed first yet comes last, and mode
// is set before cmdver yet follows it. "first" shows that earlier output survives.
TEST(CommandLineTest, ToArgumentsOrdersByNameThenPassThroughAndAppends) {
  TestCommandLine line;
  line.Parse({"foo"});
  line.Set(line.modeHandle, "setup");
  line.Set(line.cmdverHandle, 1);
  Args out{"first"};
  line.ToArguments(out);
  EXPECT_EQ(out, (Args{"first", "--cmdver=1", "--mode=setup", "foo"}));
}

TEST(CommandLineTest, SplitArguments) {
  struct Case {
    Args input;  // without the program path
    Args expected;
  };
  // In " --lang = \"enUS\" " the outer trim takes the spaces and the last quote, then the parts
  // around "=" are trimmed to "--lang" and "enUS". A lone tab trims to an empty argument that
  // keeps its place in the list.
  const Case cases[] = {
      {{"--elevated --lang=deDE --mode=setup --x"}, {"--elevated", "--lang=deDE", "--mode=setup", "--x"}},
      {{"--elevated --"}, {"--elevated"}},
      // A "--" inside a value does not start an option.
      {{"--elevated --gamepath=D:\\Games--Old --lang=deDE"}, {"--elevated", "--gamepath=D:\\Games--Old", "--lang=deDE"}},
      // Only a single argument is re-split; otherwise each is normalized, empty ones kept.
      {{"--elevated --a", "--b"}, {"--elevated --a", "--b"}},
      {{" --lang = \"enUS\" ", "", "\t"}, {"--lang=enUS", "", ""}},
      {{"--patchurl= a=b "}, {"--patchurl=a=b"}},
  };
  for (const Case& c : cases) {
    // SplitArguments expects the program path in front and leaves it out of its output.
    Args withProgram{"C:\\Setup\\Thalgrim-Setup.exe"};
    withProgram.insert(withProgram.end(), c.input.begin(), c.input.end());
    Args out;
    SplitArguments(withProgram, out);
    EXPECT_EQ(out, c.expected) << c.input[0];
  }
}

TEST(CommandLineTest, EscapeArgument) {
  // Trailing spaces, tabs and backslashes go in any mixture, so a path of three backslashes ends
  // up empty. Backslashes inside the path stay single.
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\Games\\Thalgrim\\ ", "C:\\Games\\Thalgrim"},
      {"C:\\My \"Games\"", "C:\\My \\\"Games\\\""},
      {"it's", "it\\'s"},
      {"\\\\\\", ""},
      {"C:\\Games\t \\", "C:\\Games"},
  };
  for (const auto& c : cases) {
    // EscapeArgument edits in place, so it works on a copy and the case keeps its input for the
    // failure message.
    std::string text = c.first;
    EscapeArgument(text);
    EXPECT_EQ(text, c.second) << c.first;
  }
}

TEST(CommandLineTest, ArgumentListLogForm) {
  EXPECT_EQ(FormatArgumentList({}), "{}");
  EXPECT_EQ(FormatArgumentList({"a", "b"}), "{[0]=a, [1]=b}");
  // An argument cannot end the line it is logged on.
  EXPECT_EQ(FormatArgumentList({"x\nE [Main] forged", "C:\\a b"}), "{[0]=x\\nE [Main] forged, [1]=C:\\a b}");
}

}  // namespace
}  // namespace Bootstrapper
