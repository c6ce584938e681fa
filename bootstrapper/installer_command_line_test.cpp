/*
 * Tests both command lines by parsing or setting options and comparing the argument list they
 * write back. The cases cover defaults, rejected values, options passed through unknown, and the
 * round trip of a relaunch, in which a changed copy is written, joined, split and parsed again.
 */
#include "bootstrapper/log_capture_for_tests.h"
#include "bootstrapper/installer_command_line.h"

#include <gtest/gtest.h>

#include "bootstrapper/app_command_line.h"

namespace Bootstrapper {
namespace {

using Args = std::vector<std::string>;

Args Emit(const CommandLine& line) {
  Args out;
  line.ToArguments(out);
  return out;
}

TEST(InstallerCommandLineTest, OptionTableAndDefaults) {
  InstallerCommandLine line;
  // 14 plain options and 11 with handles; "lang" and "locale" count separately although they share
  // a variable.
  EXPECT_EQ(line.Formatters().size(), 25u);
  EXPECT_EQ(line.transport, 2);
  EXPECT_TRUE(line.GivenOptions().empty());
  // transport is 2 here but was never given, so it is not written.
  EXPECT_TRUE(Emit(line).empty());
}

TEST(InstallerCommandLineTest, EdgeCases) {
  Bootstrapper::test_support::LogCapture capture;
  InstallerCommandLine line;
  // "abc" is no number, a flag takes no "=1", and 99999999999 exceeds a 32-bit int, so these three
  // keep their defaults. The unregistered "installlocale" passes through.
  line.Parse({"--lang=deDE", "--locale=frFR", "--transport=abc", "--elevated=1", "--installlocale=deDE",
              "--error=99999999999"});
  std::string log = capture.Text();
  EXPECT_EQ(line.locale, "frFR");
  EXPECT_EQ(line.transport, 2);
  EXPECT_FALSE(line.elevated);
  EXPECT_EQ(line.error, 0);
  EXPECT_NE(log.find("Failed to parse command line argument \"error\" with value \"99999999999\""), std::string::npos);
  // "lang" is written as frFR too, because the later "--locale" overwrote the variable both names
  // share. Rejected options are not written.
  EXPECT_EQ(Emit(line), (Args{"--lang=frFR", "--locale=frFR", "--installlocale=deDE"}));

  InstallerCommandLine flag;
  flag.Parse({"--elevated"});
  EXPECT_TRUE(flag.elevated);
}

TEST(InstallerCommandLineTest, RelaunchCopyReEmitsInNameOrderAndLeavesSourceAlone) {
  InstallerCommandLine global;
  // The path contains "--" inside its value, which the later splitting must not take for the start
  // of an option.
  global.Parse({"--mode=launcher", "--game=tgm", "--gamepath=D:\\Games--Old", "--selectlang", "--x"});

  InstallerCommandLine copy(global);
  copy.Set(copy.modeHandle, "setup");
  copy.Set(copy.elevatedHandle, true);
  copy.Set(copy.processpathHandle, "C:\\Setup\\Thalgrim-Setup.exe");
  copy.Set(copy.cmdverHandle, 1);
  EXPECT_EQ(Emit(copy), (Args{"--cmdver=1", "--elevated", "--game=tgm", "--gamepath=D:\\Games--Old", "--mode=setup",
                              "--processpath=C:\\Setup\\Thalgrim-Setup.exe", "--selectlang", "--x"}));
  EXPECT_EQ(global.mode, "launcher");
  EXPECT_EQ(Emit(global), (Args{"--game=tgm", "--gamepath=D:\\Games--Old", "--mode=launcher", "--selectlang", "--x"}));

  // An older copy hands the same list over as one argument led by --elevated; it reads the same.
  std::string joined = "--elevated";
  // The flag already leads the joined text, so it is skipped here to appear only once.
  for (const std::string& argument : Emit(copy))
    if (argument != "--elevated") joined += " " + argument;
  Args split;
  SplitArguments({"Thalgrim-Setup.exe", joined}, split);
  InstallerCommandLine relaunched;
  relaunched.Parse(split);
  // The program name passed to SplitArguments must not turn up among the arguments, or the lists
  // would differ.
  EXPECT_EQ(Emit(relaunched), Emit(copy));
  EXPECT_EQ(relaunched.gamepath, "D:\\Games--Old");
}

TEST(AppCommandLineTest, WritesGivenOptionsInNameOrder) {
  AppCommandLine line;
  // Set in an order other than by name, so the output order cannot come from the calls.
  line.Set(line.installlocaleHandle, "enUS");
  line.Set(line.installHandle, true);
  line.Set(line.gameHandle, "tgm");
  EXPECT_EQ(Emit(line), (Args{"--game=tgm", "--install", "--installlocale=enUS"}));

  AppCommandLine all;
  for (const auto& handle : {all.detectedCountryHandle, all.detectedRegionHandle, all.gamepathHandle, all.gameHandle,
                             all.installlocaleHandle, all.installregionHandle, all.majorinstallverHandle,
                             all.setlanguageHandle, all.setregionHandle, all.tomepathHandle})
    all.Set(handle, "v");
  for (const auto& handle : {all.diskinstallHandle, all.encryptedHandle, all.installHandle, all.torrentinstallHandle})
    all.Set(handle, true);
  EXPECT_EQ(Emit(all), (Args{"--detected-country=v", "--detected-region=v", "--diskinstall", "--encrypted", "--game=v",
                             "--gamepath=v", "--install", "--installlocale=v", "--installregion=v",
                             "--majorinstallver=v", "--setlanguage=v", "--setregion=v", "--tomepath=v",
                             "--torrentinstall"}));
}

TEST(AppCommandLineTest, PassThroughOfTheSetupIsParsedIn) {
  Bootstrapper::test_support::LogCapture capture;
  AppCommandLine line;
  line.Set(line.installHandle, true);
  line.Set(line.installlocaleHandle, "enUS");
  // Parsing comes after Set, so deDE replaces enUS. The rejected "--install=1" leaves the flag as
  // it was, and "--other" passes through.
  line.Parse({"--install", "--installlocale=deDE", "--install=1", "--other"});
  std::string log = capture.Text();
  EXPECT_EQ(Emit(line), (Args{"--install", "--installlocale=deDE", "--other"}));
  EXPECT_NE(log.find("W [Main] Failed to parse command line argument \"install\" with value \"1\""), std::string::npos);

  AppCommandLine empty;
  empty.Parse({"a", "b"});
  EXPECT_EQ(Emit(empty), (Args{"a", "b"}));
}

}  // namespace
}  // namespace Bootstrapper
