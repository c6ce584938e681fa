#include "agent/handshake_reply.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HandshakeReply, ReadsTheAgentsRepliesAsJson) {
    const struct {
        const char* body;
        bool version;
        const char* versionText;
        bool pid;
        int32_t pidValue;
        bool json;
    } cases[] = {
        {R"({"version": "7.4", "pid": 1234})", true, "7.4", true, 1234, true},
        {R"({"version": "7.4", "pid": "1234"})", true, "7.4", true, 1234, true},  // a quoted pid is read
        {R"({"version":"1.2","pid":77})", true, "1.2", true, 77, true},             // compact: read right
        {R"({"version": "0123456789012345678901234567890", "pid": 1})", true, "0123456789012345678901234567890", true, 1, true},
        {R"({"version": "01234567890123456789012345678901", "pid": 1})", false, "", true, 1, true},  // 32: too long
        {R"({"version": 7, "pid": 1})", false, "", true, 1, true},               // not a string
        {R"({"version": "7", "pid": 1.5})", true, "7", false, 0, true},          // not an integer
        {R"({"version": "7", "pid": "12x"})", true, "7", false, 0, true},
        {R"({"version": "7", "pid": 99999999999})", true, "7", false, 0, true},  // beyond 32 bits
        {R"({"version": "7"})", true, "7", false, 0, true},
    };
    for (const auto& c : cases) {
        const Agent::HandshakeReply reply = Agent::ReadHandshakeReply(c.body);
        EXPECT_EQ(reply.parsedAsJson, c.json) << c.body;
        EXPECT_EQ(reply.hasVersion, c.version) << c.body;
        if (c.version) { EXPECT_EQ(reply.version, c.versionText) << c.body; }
        EXPECT_EQ(reply.hasPid, c.pid) << c.body;
        if (c.pid) { EXPECT_EQ(reply.pid, c.pidValue) << c.body; }
    }
}

TEST(HandshakeReply, OptionalMembersAndTheirLimits) {
    const Agent::HandshakeReply none = Agent::ReadHandshakeReply(R"({"version": "7", "pid": 5})");
    EXPECT_FALSE(none.hasUserId);
    EXPECT_FALSE(none.hasAuthorization);
    EXPECT_FALSE(none.hasSession);

    const std::string longUser(300, 'u');
    const Agent::HandshakeReply all = Agent::ReadHandshakeReply(
        (R"({"version": "7", "pid": 5, "user_id": ")" + longUser + R"(", "authorization": ")" + std::string(32, 'a') +
         R"(", "session": ")" + std::string(31, 's') + R"("})")
            .c_str());
    EXPECT_TRUE(all.hasUserId);
    EXPECT_EQ(all.userId, longUser);  // any length
    EXPECT_EQ(all.authorization, std::string(32, 'a'));
    EXPECT_EQ(all.session, std::string(31, 's'));

    const Agent::HandshakeReply tooLong = Agent::ReadHandshakeReply(
        (R"({"version": "7", "pid": 5, "authorization": ")" + std::string(33, 'a') + R"(", "session": ")" + std::string(32, 's') +
         R"("})")
            .c_str());
    EXPECT_FALSE(tooLong.hasAuthorization);
    // A line break would add a header line of its own to every request.
    EXPECT_FALSE(Agent::ReadHandshakeReply(R"({"version": "7", "pid": 5, "authorization": "a\r\nX-Evil: 1"})").hasAuthorization);
    EXPECT_FALSE(Agent::ReadHandshakeReply("\"version\": \"7\", \"pid\": 5, \"authorization\": \"a\nb\"").hasAuthorization);
    EXPECT_FALSE(tooLong.hasSession);
    // A value holding a 0 byte would be cut short where the client keeps it: it is never taken.
    const Agent::HandshakeReply zero = Agent::ReadHandshakeReply(R"({"version": "a\u0000b", "pid": 5})");
    EXPECT_EQ(zero.version.find('\0'), std::string::npos);
}

TEST(HandshakeReply, TextScanReadsWhatIsNoJsonObject) {
    // Not a document: the scan of the agent's layout reads it, misreading a compact value and
    // keeping escapes as written.
    const Agent::HandshakeReply agentLayout = Agent::ReadHandshakeReply(R"("version": "7.1", "pid": "42", "user_id": "a\"b" trailing)");
    EXPECT_FALSE(agentLayout.parsedAsJson);
    EXPECT_EQ(agentLayout.version, "7.1");
    EXPECT_EQ(agentLayout.pid, 42);
    EXPECT_EQ(agentLayout.userId, R"(a\"b)");

    char value[32];
    EXPECT_TRUE(Agent::GetJsonStringValue(R"("version":"1.2","pid":1 x)", "version", value, sizeof value));
    EXPECT_STREQ(value, ",");  // the compact form is misread by the scan, as the agent's layout dictates
    EXPECT_FALSE(Agent::GetJsonStringValue(R"("version": "0123456789012345678901234567890123")", "version", value, sizeof value));

    int32_t pid = 0;
    EXPECT_TRUE(Agent::GetJsonPid(R"("pid": -17,)", &pid));
    EXPECT_EQ(pid, -17);
    EXPECT_FALSE(Agent::GetJsonPid(R"("pid": "none")", &pid));
    EXPECT_FALSE(Agent::GetJsonPid(R"("pid": 99999999999)", &pid));
    // A key at the very end of the text: nothing is read behind the terminator.
    const char* begin = nullptr;
    const char* end = nullptr;
    EXPECT_FALSE(Agent::FindJsonStringValue(R"(x "version")", "version", &begin, &end));
    EXPECT_FALSE(Agent::FindJsonStringValue(R"(x "version":)", "version", &begin, &end));
    EXPECT_FALSE(Agent::ReadHandshakeReply(nullptr).hasVersion);
}

}  // namespace
