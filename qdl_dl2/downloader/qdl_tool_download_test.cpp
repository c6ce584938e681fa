// `qdl-tool download` as its user runs it: one resource from nginx, with a refused server in the
// same set, arrives whole and in order, and its MD5 is the file's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "testing/command_output.h"
#include "testing/http_peer.h"
#include "testing/nginx_server.h"

namespace {

using thalgrim::testing::CommandOutput;

std::string QdlTool() {
    const char* build = std::getenv("THALGRIM_BUILD_DIR");
    return std::string(build ? build : ".") + "/tools/qdl-tool/qdl-tool";
}

TEST(QdlToolDownload, AFileFromNginxBesideARefusedServerArrivesWhole) {
    if (thalgrim::testing::NginxServer::Executable().empty()) GTEST_SKIP() << "nginx is not installed";
    ASSERT_TRUE(std::ifstream(QdlTool()).good()) << QdlTool();
    thalgrim::testing::NginxServer nginx;
    nginx.AddPatternFile("big.bin", 3 * 1024 * 1024 + 517);
    ASSERT_TRUE(nginx.Start()) << nginx.Error();
    uint16_t refused;
    {
        thalgrim::testing::HttpPeer gone;
        refused = gone.Port();
    }
    int md5sumExit = -1;
    const std::string reference = CommandOutput("md5sum '" + nginx.Folder() + "/html/big.bin'", &md5sumExit);
    ASSERT_EQ(md5sumExit, 0);
    ASSERT_GE(reference.size(), 32u);

    // The copy kept with --out is written beside the digest, off the network thread.
    const std::string copy = nginx.Folder() + "/copy.bin";
    int exitCode = -1;
    const std::string output =
        CommandOutput("timeout 50 '" + QdlTool() + "' download --server http://127.0.0.1:" + std::to_string(nginx.Port()) +
                          " --server http://127.0.0.3:" + std::to_string(refused) + " --path /big.bin --out '" + copy +
                          "' 2>/dev/null",
                      &exitCode);
    EXPECT_EQ(exitCode, 0) << output;
    EXPECT_NE(output.find("bytes " + std::to_string(3 * 1024 * 1024 + 517) + " contiguous\n"), std::string::npos)
        << output;
    EXPECT_NE(output.find("md5 " + reference.substr(0, 32) + "\n"), std::string::npos) << output;
    EXPECT_NE(output.find("\nDOWNLOAD_OK\n"), std::string::npos) << output;
    int copyExit = -1;
    const std::string copied = CommandOutput("md5sum '" + copy + "'", &copyExit);
    EXPECT_EQ(copyExit, 0);
    EXPECT_EQ(reference.substr(0, 32), copied.substr(0, 32));
}

}  // namespace
