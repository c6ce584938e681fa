// The collector program, as an end-to-end run uses it: a fixed port behind a name of the world's
// hosts table, one BI report sent to it, the records it writes at the end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "analytics/http_request.h"
#include "testing/collector.h"
#include "testing/helper_programs.h"
#include "testing/world.h"

extern char** environ;

namespace qdp::analytics {
namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(CollectorProgram, RecordsEveryRequestWhole) {
    thalgrim::testing::ScopedWorld world;
    // The port is picked before the program starts because the argument list, the expected "port"
    // line and the request's URL all need the same number.
    const std::uint16_t port = thalgrim::testing::Collector::ClosedPort();  // free a moment ago
    const std::string folder = world.Prefix();
    int toChild[2], fromChild[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(fromChild), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child the reading end of toChild becomes standard input and the writing end of
    // fromChild becomes standard output.
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    // The child must not keep its own copy of the writing end: a pipe reports its end only once
    // every writer is closed, so the close that ends the run would otherwise go unnoticed.
    posix_spawn_file_actions_addclose(&actions, toChild[1]);
    posix_spawn_file_actions_addclose(&actions, fromChild[0]);
    const std::string program = thalgrim::testing::HelperPath("collector");
    const std::string portText = std::to_string(port);
    std::vector<std::string> args = {program, "--port", portText, "--status", "200", "--body", "XYZ", "--records", folder};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must stay unchanged until the spawn has
    // happened. The list ends with the null pointer that posix_spawn requires.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    FILE* out = ::fdopen(fromChild[0], "r");
    char line[128] = {};
    // This read blocks until the program has written its first line, which keeps the request from
    // being sent earlier.
    ASSERT_TRUE(std::fgets(line, sizeof line, out));
    EXPECT_EQ(std::string(line), "port " + portText + "\n");

    thalgrim::testing::AddHostName("bi.collector.thalgrim.invalid");
    http::AnalyticsRequest request("http://bi.collector.thalgrim.invalid:" + portText + "/submit/QDRA_APP", HTTP_POST);
    request.SetHeader("ir-exchange", "BIAPI");
    request.SetHeader("X-Twice", "1");
    request.SetHeader("X-Twice", "2");
    // The length is passed separately because the body is binary. The empty content type becomes
    // text/plain, which is checked in the head below.
    request.SetBody("\x08\xff\xff\xff\xff\x0f", 6, "");
    // Execute reports 0 or an HTTP status, so a remaining -1 would mean that the callback never
    // ran.
    long status = -1;
    request.Execute([&status](const std::shared_ptr<const http::Response>& r) { status = r->GetStatus(); });
    EXPECT_EQ(status, 200);

    ::close(toChild[1]);  // the end of its standard input ends the run
    ASSERT_TRUE(std::fgets(line, sizeof line, out));
    EXPECT_EQ(std::string(line), "records 1\n");
    std::fclose(out);
    int exitStatus = -1;
    // Waiting for the exit before reading the folder means that the program can no longer be
    // writing its files.
    ASSERT_EQ(::waitpid(child, &exitStatus, 0), child);
    EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0);

    const std::string head = ReadFile(folder + "/1.txt");
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(head.rfind("POST /submit/QDRA_APP\n", 0), 0u) << head;
    EXPECT_NE(head.find("Host: bi.collector.thalgrim.invalid:" + portText + "\n"), std::string::npos) << head;
    EXPECT_NE(head.find("X-Twice: 1\nX-Twice: 2\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: text/plain\n"), std::string::npos) << head;
    EXPECT_EQ(ReadFile(folder + "/1.body"), std::string("\x08\xff\xff\xff\xff\x0f", 6));
}

}  // namespace
}  // namespace qdp::analytics
