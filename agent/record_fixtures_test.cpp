// agentcli's record dumps against the expected files of agent/fixtures/records: one case per line
// of cases.txt (name, record kind, the JSON files read).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/command_output.h"

namespace {

// Binary mode keeps line endings as stored, so the comparison is byte for byte; a file that cannot
// be opened reads as an empty string.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string RunCommand(const std::string& command) { return thalgrim::testing::CommandOutput(command); }

TEST(AgentRecordFixtures, DumpsMatchTheExpectedFiles) {
    const std::string folder = THALGRIM_AGENT_RECORD_FIXTURES;
    std::istringstream cases(ReadText(folder + "/cases.txt"));
    std::string line;
    int count = 0;
    while (std::getline(cases, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string name, kind, file;
        words >> name >> kind;
        // A case line "a k x.json y.json" runs "parse-record k" with both files, each prefixed by
        // the folder and single-quoted for the shell.
        std::string command = std::string(THALGRIM_AGENTCLI) + " parse-record " + kind;
        while (words >> file) command += " '" + folder + "/" + file + "'";
        SCOPED_TRACE(name);
        EXPECT_EQ(RunCommand(command + " 2>/dev/null"), ReadText(folder + "/" + name + ".expected"));
        ++count;
    }
    // An unreadable cases.txt gives no lines and so no comparisons; this floor makes that fail
    // instead of passing.
    EXPECT_GE(count, 18);
}

}  // namespace
