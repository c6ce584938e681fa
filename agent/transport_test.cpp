#include "agent/transport.h"

#include <gtest/gtest.h>

#include "agent/agent_events.h"
#include "agent/agent_messages.h"
#include "agent/agent_server.h"
#include "agent/agent_test_support.h"
#include "bootstrapper/log_capture_for_tests.h"
#include "testing/collector.h"
#include "testing/http_peer.h"

namespace {

using Agent::test_support::AgentWorld;
using Agent::test_support::FastSettings;
using Agent::test_support::kAgentWindowsPath;
using Agent::test_support::kPlainSetupPath;

// A literal's bytes, 0 bytes included.
template <size_t N>
std::string Bytes(const char (&text)[N]) {
    return std::string(text, N - 1);
}

// A connected server of a stand-in playing `scenario`, and one request sent through it.
struct Exchange {
    explicit Exchange(const std::string& scenario, Transport::Mode mode = Transport::TRANSPORT_NAMEDPIPE,
                      Agent::AgentSettings settings = FastSettings()) {
        world.InstallAgent();
        world.Scenario(scenario);
        server = new Agent::AgentServer(kPlainSetupPath, "enUS", "default", mode, "", settings);
        server->Connect();
    }
    int32_t Send(const char* method, const char* path, const std::string& body = std::string()) {
        Transport::Request request;
        server->PrepareRequest(request);
        request.method = method;
        request.path = path;
        if (!body.empty()) {
            request.body = reinterpret_cast<const unsigned char*>(body.data());
            request.bodyLength = static_cast<uint32_t>(body.size());
        }
        response.Clear();
        return Transport::Send(request, response);
    }
    AgentWorld world;
    Velmora::Lock::RefPtr<Agent::AgentServer> server;
    Transport::Response response;
};

TEST(AgentPipeName, DerivedFromTheAgentPath) {
    std::string name;
    Agent::MakePipeName(name, kAgentWindowsPath, 1120, true);
    EXPECT_EQ(name, "\\\\.\\pipe\\ProgramData\\Quendra\\Agent\\Agent.exe.1120.pipe");
    Agent::MakePipeName(name, kAgentWindowsPath, 1120, false);
    EXPECT_EQ(name, "\\\\.\\pipe\\ProgramData\\Quendra\\Agent\\Agent.exe.pipe");
    Agent::MakePipeName(name, "C:/Root/Apps/Quendra/Agent/Agent.exe", 7, true);
    EXPECT_EQ(name, "\\\\.\\pipe/Root/Apps/Quendra/Agent/Agent.exe.7.pipe");  // forward slashes are kept
    Agent::MakePipeName(name, std::string(2000, 'a'), 1, false);
    EXPECT_EQ(name.size(), 1023 - 2 + 8 + 5u);
}

TEST(AgentPipeRequest, MessageLayout) {
    Transport::Request request;
    request.method = "POST";
    request.path = "/x";
    request.headers["pid"] = "12";
    request.headers["Authorization"] = "tok";
    const std::string body("{\"a\":1}");
    request.body = reinterpret_cast<const unsigned char*>(body.data());
    request.bodyLength = static_cast<uint32_t>(body.size());
    std::string message;
    Transport::SerializePipeRequest(request, message);
    EXPECT_EQ(message, Bytes("POST\0/x\0Authorization:tok\npid:12\n\0{\"a\":1}\0"));
    request.body = nullptr;
    request.bodyLength = 0;
    Transport::SerializePipeRequest(request, message);
    EXPECT_EQ(message.substr(message.size() - 2), std::string("\0\0", 2));  // an empty body: two 0 bytes
}

TEST(AgentPipeRequest, UrlIsBuiltOnce) {
    Transport::Request request;
    request.host = "127.0.0.1";
    request.port = 4321;
    request.path = "/game";
    EXPECT_EQ(Transport::GetRequestUrl(request), "http://127.0.0.1:4321/game");
    request.path = "/other";
    EXPECT_EQ(Transport::GetRequestUrl(request), "http://127.0.0.1:4321/game");
    request.Reset();
    request.path = "http://127.0.0.1:1/whole";
    EXPECT_EQ(Transport::GetRequestUrl(request), "http://127.0.0.1:1/whole");
}

TEST(AgentTransport, PipeCarriesTheRequestBytes) {
    Exchange exchange("");
    ASSERT_EQ(exchange.Send("POST", "/x", "{\"a\":1}"), 1);
    const auto requests = exchange.world.Requests();
    ASSERT_EQ(requests.back().transport, "pipe");
    const std::string pid = std::to_string(GetCurrentProcessId());
    const std::string expected = Bytes("POST\0/x\0Authorization:") + std::string(32, '0') + "\npid:" + pid +
                                 Bytes("\n\0{\"a\":1}\0");
    EXPECT_EQ(requests.back().raw, expected);
    std::string withPort;
    Agent::MakePipeName(withPort, kAgentWindowsPath, exchange.server->Port(), true);
    EXPECT_EQ(requests.back().pipeName, withPort);
}

TEST(AgentTransport, CurlCarriesTheHeadersAndTheBody) {
    Exchange exchange("", Transport::TRANSPORT_CURL);
    ASSERT_EQ(exchange.Send("POST", "/x", "{\"a\":1}"), 1);
    ASSERT_EQ(exchange.Send("GET", "/y"), 1);
    const auto requests = exchange.world.Requests();
    ASSERT_GE(requests.size(), 3u);
    const auto& post = requests[requests.size() - 2];
    EXPECT_EQ(post.transport, "http");
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.body, "{\"a\":1}");
    EXPECT_EQ(post.Header("Authorization"), std::string(32, '0'));
    EXPECT_EQ(post.Header("pid"), std::to_string(GetCurrentProcessId()));
    EXPECT_EQ(post.Header("Content-Type"), "text/plain");
    EXPECT_EQ(post.Header("User-Agent"), "cindral-agent/1.0");
    // Authorization before pid: the headers go in key order.
    size_t authorization = 0, pid = 0;
    for (size_t i = 0; i < post.headers.size(); ++i) {
        if (post.headers[i].first == "Authorization") authorization = i;
        if (post.headers[i].first == "pid") pid = i;
    }
    EXPECT_LT(authorization, pid);
    EXPECT_FALSE(requests.back().HasHeader("Content-Type"));  // no body, no content type
    EXPECT_EQ(exchange.response.status, 404);
}

TEST(AgentTransport, PipeReplies) {
    Exchange exchange(
        "answer = GET /nul status=200 body=hello\n"
        "answer = GET /inner status=201 nul=0 body=a\\0b\n"
        "answer = GET /four pipe_raw=C8000000\n"
        "answer = GET /two pipe_raw=C800\n"
        "answer = GET /empty pipe_raw=\n");
    ASSERT_EQ(exchange.Send("GET", "/nul"), 1);
    EXPECT_EQ(exchange.response.status, 200);
    EXPECT_EQ(exchange.response.body, "hello");  // the trailing 0 is no part of the body
    ASSERT_EQ(exchange.Send("GET", "/inner"), 1);
    EXPECT_EQ(exchange.response.status, 201);
    EXPECT_EQ(exchange.response.body, std::string("a\0b", 3));  // an inner 0 stays
    ASSERT_EQ(exchange.Send("GET", "/four"), 1);
    EXPECT_EQ(exchange.response.status, 200);
    EXPECT_EQ(exchange.response.body, "");
    // Too short for a status: the exchange carried nothing, on both pipe names.
    EXPECT_EQ(exchange.Send("GET", "/two"), 2);
    EXPECT_EQ(exchange.Send("GET", "/empty"), 2);
}

TEST(AgentTransport, CurlThenPipeFallsBackToThePlainPipeName) {
    Exchange exchange("http = handshake\npipes = plain\n", Transport::TRANSPORT_CURL_THEN_NAMEDPIPE);
    ASSERT_EQ(exchange.Send("GET", "/x"), 1);
    const auto requests = exchange.world.Requests();
    std::string plain;
    Agent::MakePipeName(plain, kAgentWindowsPath, exchange.server->Port(), false);
    ASSERT_EQ(requests.back().transport, "pipe");
    EXPECT_EQ(requests.back().pipeName, plain);
    // HTTP was tried (three times) before the pipe.
    size_t http = 0;
    for (const auto& entry : requests)
        if (entry.transport == "http" && entry.path == "/x") ++http;
    EXPECT_EQ(http, 3u);
}

TEST(AgentTransport, NoTransportAnswers) {
    Exchange exchange("http = handshake\npipes = none\n", Transport::TRANSPORT_NAMEDPIPE_THEN_CURL);
    EXPECT_EQ(exchange.Send("GET", "/x"), 2);
}

TEST(AgentTransport, OneMegabyteReplyOverThePipeArrivesWhole) {
    Exchange exchange("answer = GET /big size=1048576\n");
    ASSERT_EQ(exchange.Send("GET", "/big"), 1);
    const auto requests = exchange.world.Requests();
    EXPECT_EQ(exchange.response.body.size(), 1048576u);
    EXPECT_EQ(requests.back().replySize, 1048576u);
    EXPECT_EQ(thalgrim::agent_stand_in::Md5Hex(exchange.response.body), requests.back().replyMd5);
}

TEST(AgentTransport, PipeOfAnotherProcessIsRefused) {
    Exchange exchange("");
    Transport::Request request;
    exchange.server->PrepareRequest(request);
    EXPECT_NE(request.expectedServerPid, 0u);
    request.expectedServerPid = GetCurrentProcessId();  // not the process serving the pipe
    request.method = "GET";
    request.path = "/x";
    Transport::Response response;
    EXPECT_EQ(Transport::Send(request, response), 2);
    for (const auto& entry : exchange.world.Requests()) EXPECT_NE(entry.path, "/x");  // nothing was written
}

TEST(AgentTransport, FlipTransportTogglesThePlainTransports) {
    AgentWorld world;
    Bootstrapper::test_support::LogCapture log;
    Velmora::Lock::RefPtr<Agent::AgentServer> server(
        new Agent::AgentServer(kPlainSetupPath, "enUS", "default", Transport::TRANSPORT_CURL_THEN_NAMEDPIPE, "", FastSettings()));
    server->FlipTransport();
    EXPECT_EQ(server->transport.load(), Transport::TRANSPORT_NAMEDPIPE);
    server->FlipTransport();
    EXPECT_EQ(server->transport.load(), Transport::TRANSPORT_CURL);
    EXPECT_NE(log.Text().find("W [Main] Transport changed to NAMEDPIPE"), std::string::npos);
    EXPECT_NE(log.Text().find("W [Main] Transport changed to CURL"), std::string::npos);
}

TEST(AgentTransport, CurlRefusesHostsOutsideTheLoopback) {
    AgentWorld world;
    Transport::Request request;
    request.method = "GET";
    request.path = "http://192.0.2.1:80/agent";  // the whole URL: no host set
    request.headers["Authorization"] = "secret";
    Transport::Response response;
    EXPECT_NE(Transport::SendCurl(request, response), 0);
    EXPECT_EQ(response.status, 0);
}

// A reply beyond the bound fails the request over either transport, once, with its reason
// logged; the client never holds more than the bound of it.
TEST(AgentTransport, AReplyBeyondTheBoundIsRefused) {
    const uint64_t over = Transport::kMaxReplyBytes + 65536;
    for (Transport::Mode mode : {Transport::TRANSPORT_CURL, Transport::TRANSPORT_NAMEDPIPE}) {
        SCOPED_TRACE(mode);
        Exchange exchange("answer = GET /huge size=" + std::to_string(over) + "\n", mode);
        Bootstrapper::test_support::LogCapture log;
        EXPECT_EQ(exchange.Send("GET", "/huge"), 2);
        EXPECT_LE(exchange.response.body.size(), Transport::kMaxReplyBytes);
        EXPECT_NE(log.Text().find("E [Main] Agent reply larger than 16777216 bytes refused"), std::string::npos) << log.Text();
        if (mode == Transport::TRANSPORT_CURL) {
            size_t tries = 0;
            for (const auto& entry : exchange.world.Requests()) tries += entry.path == "/huge";
            EXPECT_EQ(tries, 1u);  // the same reply would come again
        }
        exchange.world.StopAgents();
    }
}

// The agent's protocol has no redirects: a 307 is the reply, and its target is sent nothing.
TEST(AgentTransport, ARedirectIsNotFollowed) {
    AgentWorld world;
    thalgrim::testing::HttpPeer agent;
    thalgrim::testing::HttpPeer elsewhere;
    platform::testing_http::Reply moved;
    moved.status = 307;
    moved.headers.emplace_back("Location", elsewhere.Url("/taken"));
    agent.Serve("/install", moved);
    elsewhere.SetDefault(thalgrim::testing::HttpPeer::Bytes("{}"));
    Transport::Request request;
    request.method = "POST";
    request.path = "/install";
    request.host = "127.0.0.1";
    request.port = agent.Port();
    request.headers["Authorization"] = std::string(32, 'a');
    const std::string body = "{\"uid\":\"g\"}";
    request.body = reinterpret_cast<const unsigned char*>(body.data());
    request.bodyLength = static_cast<uint32_t>(body.size());
    Transport::Response response;
    EXPECT_EQ(Transport::SendCurl(request, response), 0);
    EXPECT_EQ(response.status, 307);
    EXPECT_EQ(agent.Journal().size(), 1u);
    EXPECT_TRUE(elsewhere.Journal().empty());
}

// The stop is one try, and that try is on the pipe name with the port: an agent that serves
// only that name is told to stop.
TEST(AgentTransport, StopOverThePipeReachesThePipeWithThePort) {
    Exchange exchange("pipes = port\n");
    exchange.server->Stop();
    const auto requests = exchange.world.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().method, "DELETE");
    EXPECT_EQ(requests.back().path, "/agent");
    EXPECT_EQ(requests.back().transport, "pipe");
    std::string withPort;
    Agent::MakePipeName(withPort, kAgentWindowsPath, exchange.server->Port(), true);
    EXPECT_EQ(requests.back().pipeName, withPort);
}

// A port that accepts but never answers is retried only while the port file still names it:
// after the first time-out, an agent that moved is looked for at once.
TEST(AgentTransport, ATimedOutPortIsLeftWhenThePortFileNamesAnother) {
    Agent::AgentSettings settings = FastSettings();
    settings.timings.requestTimeoutMs = 300;
    for (bool moved : {false, true}) {
        SCOPED_TRACE(moved);
        Exchange exchange("answer = GET /slow silent\n", Transport::TRANSPORT_CURL, settings);
        if (moved) {
            exchange.world.WriteFile(exchange.world.NativePath("C:\\ProgramData\\Quendra\\Agent\\Agent.dat"),
                                     std::to_string(exchange.server->Port() == 65535 ? 65534 : exchange.server->Port() + 1));
        }
        EXPECT_EQ(exchange.Send("GET", "/slow"), 2);
        size_t tries = 0;
        for (const auto& entry : exchange.world.Requests()) tries += entry.path == "/slow";
        EXPECT_EQ(tries, moved ? 1u : 3u);
        exchange.world.StopAgents();
    }
}

// The whole cycle: a request whose agent has moved on (its old port accepts and says nothing)
// waits out one request time-out, then reaches the agent that the port file leads to.
TEST(AgentTransport, ARequestLeavesASilentOldPortAfterOneTimeout) {
    AgentWorld world;
    world.InstallAgent();
    // Two stand-ins run side by side: each serves the pipe name of its own port only.
    world.Scenario("pipes = port\nanswer = GET /x silent\n");
    Agent::AgentSettings settings = FastSettings();
    settings.timings.requestTimeoutMs = 500;
    Agent::Scoped<Agent::AgentServer> server(
        new Agent::AgentServer(kPlainSetupPath, "enUS", "default", Transport::TRANSPORT_CURL, "", settings));
    server->Connect();
    const uint32_t oldAgent = static_cast<uint32_t>(server->agentPid.load());
    // The old agent stops answering and leaves; the port file already names a new port, where
    // nothing listens yet: the client starts the new agent itself.
    world.Scenario("pipes = port\nanswer = GET /x body={}\n");
    world.WriteFile(world.NativePath("C:\\ProgramData\\Quendra\\Agent\\Agent.dat"),
                    std::to_string(thalgrim::testing::Collector::ClosedPort()));
    Agent::AgentEventRouter events;
    std::atomic<bool> stopping{false};
    Agent::RequestCycle cycle(&events, server, stopping);
    int32_t result = -1;
    cycle.DispatchMessage(Agent::Scoped<Agent::BaseMessage>(new Agent::SimpleMessage("/x", "GET", "", [&result](int value) { result = value; })));
    EXPECT_EQ(result, 0);
    size_t waited = 0, answered = 0;
    for (const auto& entry : world.Requests()) {
        if (entry.path != "/x") continue;
        (entry.replyStatus == 0 ? waited : answered) += 1;  // the old agent sends nothing
    }
    EXPECT_EQ(waited, 1u);
    EXPECT_EQ(answered, 1u);
    EXPECT_NE(static_cast<uint32_t>(server->agentPid.load()), oldAgent);
}

}  // namespace

// A hung agent fails the request within the request time-out, over either transport, instead of
// holding the caller for ever.
TEST(AgentTransport, AHungAgentFailsWithinTheRequestTimeout) {
    Agent::AgentSettings settings = FastSettings();
    settings.timings.requestTimeoutMs = 200;
    for (Transport::Mode mode : {Transport::TRANSPORT_NAMEDPIPE, Transport::TRANSPORT_CURL}) {
        SCOPED_TRACE(mode);
        Exchange exchange("answer = POST /hang silent\n", mode, settings);
        const DWORD before = GetTickCount();
        EXPECT_EQ(exchange.Send("POST", "/hang", "{}"), 2);
        EXPECT_LT(GetTickCount() - before, 15000u);  // three curl attempts or two pipe tries of 200 ms
        exchange.world.StopAgents();
    }
}

// The setup's transport option is an integer: a value outside the four modes is HTTP.
TEST(AgentTransport, AnUnknownModeIsHttp) {
    Exchange exchange("answer = GET /x body={\"a\":1}\n", static_cast<Transport::Mode>(9));
    EXPECT_EQ(exchange.Send("GET", "/x"), 1);
    EXPECT_EQ(exchange.response.body, "{\"a\":1}");
    const auto requests = exchange.world.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().transport, "http");
}

// The dispatcher of one exchange: one request, and an empty queue ends the exchange; a reply of
// any length completes it.
TEST(AgentTransport, DispatcherEndsWhenItHasNothingToSend) {
    Transport::Response response;
    Transport::ClientDispatcher dispatcher("message", &response, "\\\\.\\pipe\\x");
    std::string out;
    dispatcher.GetRequest(out);
    EXPECT_EQ(out, "message");
    EXPECT_TRUE(dispatcher.IsRunning());
    dispatcher.GetRequest(out);
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(dispatcher.IsRunning());

    Transport::ClientDispatcher empty("m", &response, "\\\\.\\pipe\\x");
    empty.OnResponse(nullptr, 0, true);  // a complete, empty reply
    EXPECT_FALSE(empty.IsRunning());
    EXPECT_TRUE(empty.Malformed());
}
