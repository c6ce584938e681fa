/*
 * Runs RunExchange against a helper server process and compares what a scripted dispatcher
 * recorded with the expected pieces, replies and log lines. The fixture starts the server on one
 * fixed pipe name, waits until the pipe can be reached, and asks it to quit afterwards. Within a
 * test, each recorder supplies its requests in order and ends the exchange by running out of them.
 * Several exchanges may follow one another on the same server, so a refused or cancelled one must
 * leave it able to serve the next. The last two tests need no server, because they fail before or
 * at the open.
 */
#include "foundation/named_pipe.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/md5.h"
#include "foundation/process.h"
#include "platform/core/faults.h"
#include "platform/core/unicode.h"
#include "platform/core/world.h"
#include "testing/helper_programs.h"
#include "testing/world.h"

namespace {

using thalgrim::testing::PatternByte;
using thalgrim::testing::ScopedWorld;
using Velmora::NamedPipe::RunExchange;

// The fixture hands this name to the server as its argument and the recorder returns it by
// default, so both ends meet on the same pipe.
constexpr char kPipe[] = "\\\\.\\pipe\\Thalgrim.Setup.Test\\Agent.exe.1120.pipe";

// Asks the given requests one per connection round, records every piece and log line.
class Recorder : public Velmora::NamedPipe::Dispatcher {
public:
    // Both arguments are taken by value and moved in, so the pointer GetPipeName returns stays
    // valid as long as the recorder does.
    explicit Recorder(std::vector<std::string> requests, std::string name = kPipe)
        : requests_(std::move(requests)), name_(std::move(name)) {}
    // Pieces gather in `reply` until `last` moves the whole message to `replies`. A zero-length
    // piece is recorded too, which is how an empty reply shows up. After an exchange that broke
    // off midway, `reply` still holds the unfinished part.
    void OnResponse(const unsigned char* data, uint32_t length, bool last) override {
        pieces.push_back({length, last});
        reply.append(reinterpret_cast<const char*>(data), length);
        if (last) {
            replies.push_back(reply);
            reply.clear();
        }
    }
    // The index is not checked here: it relies on IsRunning having returned true just before, as
    // the dispatcher contract promises.
    void GetRequest(std::string& out) override { out = requests_[next_++]; }
    // The exchange ends once the last request's reply is complete.
    bool IsRunning() override { return next_ < requests_.size(); }
    const char* GetPipeName() override { return name_.c_str(); }
    // vsnprintf cuts a line to 1023 characters plus the terminator, so a longer message would be
    // compared in its shortened form.
    void Log(const char* format, ...) override {
        char line[1024];
        va_list args;
        va_start(args, format);
        std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        logs.push_back(line);
    }

    std::vector<std::pair<uint32_t, bool>> pieces;
    std::vector<std::string> replies, logs;
    std::string reply;

private:
    std::vector<std::string> requests_;
    std::string name_;
    size_t next_ = 0;
};

// Each test gets its own server process, started after world_ is constructed and ended in TearDown
// before world_ is destroyed.
class PipeExchange : public ::testing::Test {
protected:
    void SetUp() override {
        Velmora::Process::LaunchOptions options;
        options.arguments = {kPipe};
        // Without a monitor thread the result needs no StopMonitor before it goes out of scope;
        // TearDown ends the server through its process id.
        result_.monitor = false;
        ASSERT_TRUE(Velmora::Process::LaunchProcess(
            platform::WideToUtf8(thalgrim::testing::HelperWindowsPath("pipe-server")).c_str(), &options, &result_));
        // The server's pipe appears once it has started, which a loaded machine may take seconds
        // to do.
        const std::u16string name = platform::Utf8ToWide(kPipe);
        bool up = false;
        // A wait of 0 followed by Sleep(10) polls up to 3000 times, about 30 seconds of sleeping
        // at most, and stops at the first success.
        for (int i = 0; i < 3000 && !(up = WaitNamedPipeW(name.c_str(), 0)); ++i) Sleep(10);
        ASSERT_TRUE(up) << "the pipe server did not come up";
    }
    // GoogleTest calls this even when an assertion in SetUp failed, so the result of the quit
    // exchange is ignored and a process that cannot be opened is skipped.
    void TearDown() override {
        Recorder quit({"quit"});
        RunExchange(quit);
        // A server that did not take the quit does not outlive the test.
        if (HANDLE server = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, result_.processId.load())) {
            // TerminateProcess only starts the termination, hence the second wait. When the server
            // quit by itself, that wait returns at once.
            if (WaitForSingleObject(server, 5000) != WAIT_OBJECT_0) TerminateProcess(server, 1);
            WaitForSingleObject(server, 5000);
            CloseHandle(server);
        }
    }
    ScopedWorld world_;
    Velmora::Process::LaunchResult result_;
};

// Comparing 16-byte digests keeps a failed comparison from printing a megabyte of binary data.
std::string Md5(const std::string& bytes) {
    uint8_t digest[16];
    Velmora::Hash::MD5(digest, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return std::string(reinterpret_cast<char*>(digest), 16);
}

// The cases sit on the 16384-byte buffer edge: an exact fit must be a single final piece with no
// empty one after it, one byte more gives 16384 and then 1, and an empty reply still gives one
// final piece.
TEST_F(PipeExchange, RepliesArriveInPiecesOfTheReplyBuffer) {
    const struct {
        size_t size;
        std::vector<std::pair<uint32_t, bool>> pieces;
    } cases[] = {
        {16384, {{16384, true}}},
        {16385, {{16384, false}, {1, true}}},
        {0, {{0, true}}},
    };
    for (const auto& c : cases) {
        Recorder recorder({c.size ? "reply " + std::to_string(c.size) : "empty"});
        EXPECT_EQ(RunExchange(recorder), 0);
        EXPECT_EQ(recorder.pieces, c.pieces) << c.size;
        EXPECT_TRUE(recorder.logs.empty()) << (recorder.logs.empty() ? "" : recorder.logs[0]);
    }
}

// 1048576 / 16384 is exactly 64, so the last full piece must itself carry `last`. The empty second
// request shows that the connection goes on to another message after a long reply.
TEST_F(PipeExchange, MegabyteReplyReassemblesExactly) {
    const size_t size = 1u << 20;
    Recorder recorder({"reply " + std::to_string(size), ""});
    ASSERT_EQ(RunExchange(recorder), 0) << (recorder.logs.empty() ? "" : recorder.logs[0]);
    ASSERT_EQ(recorder.replies.size(), 2u);
    std::string expected(size, '\0');
    for (size_t i = 0; i < size; ++i) expected[i] = static_cast<char>(PatternByte(i));
    EXPECT_EQ(Md5(recorder.replies[0]), Md5(expected));
    EXPECT_EQ(recorder.pieces.size(), 64u + 1u) << "64 pieces, then the empty request's empty echo";
    EXPECT_EQ(recorder.replies[1], "");
}

// The armed busy error must not surface as a failure: the exchange still returns 0 with the one
// echoed reply.
TEST_F(PipeExchange, BusyPipeIsWaitedForAndRetried) {
    platform::faults::Arm("CreateFileW", 1, ERROR_PIPE_BUSY);
    Recorder recorder({"hello"});
    EXPECT_EQ(RunExchange(recorder), 0);
    ASSERT_EQ(recorder.replies.size(), 1u);
    EXPECT_EQ(recorder.replies[0], "hello");
}

TEST_F(PipeExchange, RefusesAServerOfAnotherUserOrProcess) {
    platform::world::Set("token_uid", "4242");
    Recorder other({"secret"});
    EXPECT_EQ(RunExchange(other), -1);
    // Error 5 is ERROR_ACCESS_DENIED; a server of another user is reported in the same words as a
    // pipe that could not be opened.
    EXPECT_EQ(other.logs, (std::vector<std::string>{std::string("Could not open pipe (") + kPipe + "). Last error: 5\n"}));
    platform::world::Set("token_uid", "");

    Recorder wrongPid({"secret"});
    // One more than the server's real id cannot be that server. The exchange with the right id
    // then succeeds against the same process.
    EXPECT_EQ(RunExchange(wrongPid, result_.processId.load() + 1), -1);
    EXPECT_TRUE(wrongPid.pieces.empty());
    Recorder rightPid({"ok"});
    EXPECT_EQ(RunExchange(rightPid, result_.processId.load()), 0);
}

// The client shutting down: its cancel ends an exchange whose reply never comes at once, far
// sooner than the exchange's own bound, and a cancel already set opens nothing.
TEST_F(PipeExchange, ACancelEndsAnExchangeThatGetsNoReply) {
    // Signals `asked` once the request has been handed over, so the cancel comes after the pipe is
    // open and not before.
    class Asking : public Recorder {
    public:
        explicit Asking(HANDLE asked) : Recorder({"silent"}), asked_(asked) {}
        void GetRequest(std::string& out) override {
            Recorder::GetRequest(out);
            SetEvent(asked_);
        }

    private:
        HANDLE asked_;
    };
    // Both events are manual-reset: `cancel` has to stay set after the first exchange, because the
    // next one checks a cancel that was set beforehand.
    HANDLE asked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE cancel = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Asking silent(asked);
    std::thread shutdown([&] {
        // The bounded wait lets the thread finish, and the join return, even if the exchange fails
        // before asking for a request.
        if (WaitForSingleObject(asked, 20000) == WAIT_OBJECT_0) SetEvent(cancel);
    });
    const ULONGLONG started = GetTickCount64();
    EXPECT_EQ(RunExchange(silent, 0, 30000, cancel), -1);
    const ULONGLONG took = GetTickCount64() - started;
    shutdown.join();
    EXPECT_LT(took, 5000u) << "at the cancel, not at the 30 s bound";
    EXPECT_TRUE(silent.replies.empty());

    Recorder late({"hello"});
    EXPECT_EQ(RunExchange(late, 0, 30000, cancel), -1);  // the cancel is still set
    EXPECT_TRUE(late.pieces.empty());
    // A cancel set beforehand returns -1 without logging anything.
    EXPECT_TRUE(late.logs.empty());

    ResetEvent(cancel);
    Recorder answered({"hello"});
    EXPECT_EQ(RunExchange(answered, 0, 30000, cancel), 0);
    EXPECT_EQ(answered.replies, std::vector<std::string>{"hello"});
    CloseHandle(cancel);
    CloseHandle(asked);
}

// Error 2 is ERROR_FILE_NOT_FOUND. Unlike a busy pipe, a missing one fails on the spot with a
// single line.
TEST(NamedPipe, MissingPipeLogsOnceAndFails) {
    ScopedWorld world;
    Recorder recorder({"x"}, "\\\\.\\pipe\\nobody");
    EXPECT_EQ(RunExchange(recorder), -1);
    EXPECT_EQ(recorder.logs, (std::vector<std::string>{"Could not open pipe (\\\\.\\pipe\\nobody). Last error: 2\n"}));
}

TEST(NamedPipe, NameThatDoesNotConvertThrows) {
    // The name is plain ASCII but 9 + 300 = 309 characters long, over the 260 units of
    // kPipeNameUnits, so its length is what stops the conversion.
    Recorder recorder({"x"}, "\\\\.\\pipe\\" + std::string(300, 'n'));
    EXPECT_THROW(RunExchange(recorder), std::runtime_error);
    ASSERT_EQ(recorder.logs.size(), 1u);
    // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
    // rest of the line open.
    EXPECT_EQ(recorder.logs[0].rfind("Unable to convert pipename (", 0), 0u);
}

}  // namespace
