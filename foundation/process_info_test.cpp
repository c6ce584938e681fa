/*
 * Checks what a program can ask about itself: its executable path and folder, its command line,
 * and whether its user is an administrator. The command-line tests need a process with known
 * arguments, so ArgumentsOfChild starts a probe program and decodes what it prints. The
 * administrator test changes a simulated world instead of the real account.
 */
#include "foundation/process_info.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/core/spawn_for_tests.h"
#include "platform/core/world.h"
#include "testing/world.h"

namespace {

using namespace Velmora::Process;

TEST(ProcessInfo, ExecutablePathAndFolder) {
    char buffer[8] = "intact";
    EXPECT_FALSE(GetExecutablePath(nullptr, 260));
    EXPECT_FALSE(GetExecutablePath(buffer, 0));
    EXPECT_STREQ(buffer, "intact") << "nothing written";
    char path[260];
    ASSERT_TRUE(GetExecutablePath(path, sizeof path));
    const std::string full = path;
    EXPECT_NE(full.find("foundation_tests"), std::string::npos) << full;
    EXPECT_EQ(full[1], ':') << "a Windows-form path: " << full;
    char folder[260];
    ASSERT_TRUE(GetExecutableDirectory(folder, sizeof folder));
    const std::string dir = folder;
    ASSERT_FALSE(dir.empty());
    // The folder keeps its trailing separator, so a file name can be appended directly.
    EXPECT_TRUE(dir.back() == '\\' || dir.back() == '/') << dir;
    EXPECT_EQ(full.compare(0, dir.size(), dir), 0) << "the folder part of " << full;
    char tiny[4];
    EXPECT_FALSE(GetExecutablePath(tiny, sizeof tiny)) << "a cut path would name another file";
    std::vector<char> large(4096);
    ASSERT_TRUE(GetExecutableDirectory(large.data(), large.size())) << "the temporary path on the heap";
    EXPECT_EQ(std::string(large.data()), dir);
}

// Starts the probe with the extra arguments and decodes its output: the first line is the argument
// count, then comes one line of hexadecimal digits per argument. In that form, line breaks and
// non-ASCII bytes inside an argument cannot disturb the split into lines.
std::vector<std::string> ArgumentsOfChild(const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {FOUNDATION_ARGS_PROBE};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::string output;
    EXPECT_EQ(platform::testing::RunAndCapture(argv, &output), 0);
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(output.substr(start, end - start));
    }
    std::vector<std::string> args;
    for (size_t i = 1; i < lines.size(); ++i) {
        std::string decoded;
        // Two digits make one byte: 622063 is read as 62, 20 and 63 and gives "b c".
        for (size_t j = 0; j + 1 < lines[i].size(); j += 2) {
            decoded.push_back(static_cast<char>(std::stoi(lines[i].substr(j, 2), nullptr, 16)));
        }
        args.push_back(decoded);
    }
    EXPECT_FALSE(lines.empty());
    if (!lines.empty()) {
        EXPECT_EQ(std::to_string(args.size()), lines[0]);
    }
    return args;
}

TEST(ProcessInfo, ChildReadsEveryArgumentWholeInUtf8) {
    std::string big;
    while (big.size() < 5000) big += "m\xc3\xa9ta=Zm9v+/";  // UTF-8 and base64 characters
    // The pattern is 12 bytes long, so the loop stops at 417 copies, which is 5004 bytes. The cut
    // removes four ASCII characters and splits no UTF-8 sequence.
    big.resize(5000);
    const std::vector<std::string> sent = {"a", "b c", big};
    const std::vector<std::string> got = ArgumentsOfChild(sent);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_NE(got[0].find("foundation_args_probe"), std::string::npos);
    EXPECT_EQ(got[1], "a");
    EXPECT_EQ(got[2], "b c");
    EXPECT_EQ(got[3].size(), 5000u);
    EXPECT_EQ(got[3], big) << "no cut at 1023 bytes";
}

TEST(ProcessInfo, WithoutArgumentsTheProgramPathIsTheOnlyElement) {
    const std::vector<std::string> got = ArgumentsOfChild({});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], FOUNDATION_ARGS_PROBE);
}

TEST(ProcessInfo, ArgumentsOfThisProcessPointIntoOneStore) {
    CommandLineArgs args = GetCommandLineArgs();
    ASSERT_GE(args.arguments.size(), 1u);
    for (const char* argument : args.arguments) {
        EXPECT_GE(argument, args.store.data());
        EXPECT_LT(argument, args.store.data() + args.store.size());
    }
    // The pointers address the store's own buffer, so a move has to hand over that buffer; copied
    // characters would leave them aimed at the old place.
    const CommandLineArgs moved = std::move(args);
    EXPECT_EQ(moved.arguments[0], moved.store.data()) << "moving keeps the pointers valid";
}

TEST(ProcessInfo, AdministratorComesFromTheSimulatedWorld) {
    thalgrim::testing::ScopedWorld world;
    HMODULE shell = LoadLibraryW(u"shell32.dll");
    if (!shell || !GetProcAddress(shell, "IsUserAnAdmin")) {
        GTEST_SKIP() << "shell32's IsUserAnAdmin is not in the layer's module table yet";
    }
    // Both values are tried in one process, so an answer remembered from the first call would fail
    // the second check.
    platform::world::Set("admin", "1");
    EXPECT_TRUE(IsCurrentUserAdmin());
    platform::world::Set("admin", "0");
    EXPECT_FALSE(IsCurrentUserAdmin());
    platform::world::Set("admin", "");
}

}  // namespace
