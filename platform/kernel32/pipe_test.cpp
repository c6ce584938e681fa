/*
 * Exercises the pipe calls through the Windows-style functions, with servers of two kinds. The
 * PipeServer fixture starts a helper process that answers "reply N" with N patterned bytes and
 * "empty" with an empty message; each test opens its own client, and TearDown connects once more
 * to send "quit". The plain Pipe tests need no helper: they check refused names and run both ends
 * in this process, with threads for the calls that block. ScratchWorld has to exist before any
 * pipe is named, as the sockets live in the simulated world.
 */
#include "platform/kernel32/pipe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/core/test_world.h"
#include "platform/core/unicode.h"
#include "platform/core/world.h"
#include "platform/kernel32/handle.h"
#include "platform/kernel32/process.h"
#include "platform/kernel32/sync.h"
#include "testing/helper_programs.h"

namespace {

using platform::test::ScratchWorld;
using thalgrim::testing::PatternByte;

constexpr char16_t kPipe[] = u"\\\\.\\pipe\\Thalgrim.Test\\Agent.exe.1120.pipe";

// The helper pipe server, running until the fixture ends.
class PipeServer : public ::testing::Test {
protected:
    void SetUp() override {
        // Kept in a string of its own because CreateProcessW takes the command line as a writable
        // buffer.
        std::u16string line = u"\"" + thalgrim::testing::HelperWindowsPath("pipe-server") + u"\" " + kPipe;
        PROCESS_INFORMATION info = {};
        ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &info));
        CloseHandle(info.hThread);
        server_ = info.hProcess;
        // Up once the server has started, which a loaded machine may take seconds to do.
        for (int i = 0; i < 3000 && !WaitNamedPipeW(kPipe, 0); ++i) Sleep(10);
        // The loop allows 3000 tries of 10 ms, about 30 seconds; this last check turns a server
        // that did not start into a clear failure.
        ASSERT_TRUE(WaitNamedPipeW(kPipe, 0));
    }
    void TearDown() override {
        // A new connection, so it does not depend on what the test did with its own handle. If it
        // fails, the wait below runs out after 5 seconds and the helper is terminated.
        if (HANDLE pipe = Open(); pipe != INVALID_HANDLE_VALUE) {
            DWORD put = 0;
            WriteFile(pipe, "quit", 4, &put, nullptr);
            CloseHandle(pipe);
        }
        const bool ended = WaitForSingleObject(server_, 5000) == WAIT_OBJECT_0;
        EXPECT_TRUE(ended);
        if (!ended) TerminateProcess(server_, 1);  // it does not outlive the test
        CloseHandle(server_);
    }
    static HANDLE Open() {
        return CreateFileW(kPipe, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }

    ScratchWorld world_;
    HANDLE server_ = nullptr;
};

TEST_F(PipeServer, MessageModeHandsOutLongRepliesInPieces) {
    HANDLE pipe = Open();
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD mode = PIPE_READMODE_MESSAGE;
    ASSERT_TRUE(SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr));
    ULONG serverPid = 0;
    ASSERT_TRUE(GetNamedPipeServerProcessId(pipe, &serverPid));
    EXPECT_EQ(serverPid, GetProcessId(server_));
    // Sizes around the 16384-byte buffer: empty, tiny, an exact fit and one byte over. The last,
    // 1048576 bytes, also spans 16 packets of 64 KiB.
    for (size_t size : {size_t{0}, size_t{1}, size_t{16384}, size_t{16385}, size_t{1} << 20}) {
        const std::string request = size ? "reply " + std::to_string(size) : "empty";
        DWORD put = 0;
        ASSERT_TRUE(WriteFile(pipe, request.data(), static_cast<DWORD>(request.size()), &put, nullptr));
        std::vector<char> buffer(16384);
        std::string reply;
        std::vector<DWORD> pieces;
        for (;;) {
            DWORD got = 0;
            const BOOL ok = ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr);
            reply.append(buffer.data(), got);
            pieces.push_back(got);
            if (ok) break;
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA)) << size;
            // A piece that is not the last must fill the buffer, even where packets meet.
            ASSERT_EQ(got, 16384u);
        }
        ASSERT_EQ(reply.size(), size);
        // Rounds up: 16385 bytes give 32768 / 16384 = 2 pieces. An empty reply still takes one
        // read.
        EXPECT_EQ(pieces.size(), size ? (size + 16383) / 16384 : 1) << size;
        for (size_t i = 0; i < size; ++i) {
            if (static_cast<unsigned char>(reply[i]) != PatternByte(i)) FAIL() << "byte " << i << " of " << size;
        }
    }
    // An empty request is a message of its own; the server echoes it.
    DWORD put = 1, got = 1;
    ASSERT_TRUE(WriteFile(pipe, "", 0, &put, nullptr));
    char byte;
    EXPECT_TRUE(ReadFile(pipe, &byte, 1, &got, nullptr));
    // got began as 1, so the zero must have been written by ReadFile.
    EXPECT_EQ(got, 0u);
    CloseHandle(pipe);
}

TEST_F(PipeServer, ByteModeNeverReportsMoreData) {
    HANDLE pipe = Open();
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    DWORD put = 0, got = 0;
    ASSERT_TRUE(WriteFile(pipe, "reply 10", 8, &put, nullptr));
    char buffer[4];
    // Six of the ten bytes are still unread, yet the call succeeds; in message mode it would fail
    // with ERROR_MORE_DATA.
    EXPECT_TRUE(ReadFile(pipe, buffer, 4, &got, nullptr));
    EXPECT_EQ(got, 4u);
    CloseHandle(pipe);
}

TEST_F(PipeServer, AnotherUsersServerIsRefused) {
    // The connection itself succeeds; the open fails because the server's user id is not the
    // token's.
    platform::world::Set("token_uid", std::to_string(::geteuid() + 1));
    EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    platform::world::Set("token_uid", "");
}

TEST(Pipe, MissingPipeAndBadNames) {
    ScratchWorld world;
    EXPECT_EQ(CreateFileW(u"\\\\.\\pipe\\nobody", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // Returns at once, without waiting out the 20000 ms.
    EXPECT_FALSE(WaitNamedPipeW(u"\\\\.\\pipe\\nobody", 20000));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(CreateNamedPipeW(u"C:\\not-a-pipe", PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE, 1, 0, 0, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(Pipe, InProcessServerClientAndCancel) {
    ScratchWorld world;
    const char16_t* name = u"\\\\.\\pipe\\local";
    HANDLE server = CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 0, 0, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    EXPECT_EQ(CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE, PIPE_TYPE_MESSAGE, 1, 0, 0, 0,
                               nullptr),
              INVALID_HANDLE_VALUE);
    std::thread accept([&] { EXPECT_TRUE(ConnectNamedPipe(server, nullptr)); });
    // Works whether or not the accepting thread has got going, since the socket has been listening
    // since CreateNamedPipeW and its backlog holds the client.
    HANDLE client = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    accept.join();
    EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));

    // A read blocked on a silent peer ends with ERROR_OPERATION_ABORTED when cancelled.
    DWORD readError = 0;
    std::thread reader([&] {
        char buffer[8];
        DWORD got = 0;
        EXPECT_FALSE(ReadFile(client, buffer, sizeof buffer, &got, nullptr));
        // Read inside the thread, because the last error belongs to the thread that made the call.
        readError = GetLastError();
    });
    // Gives the reader time to block. Should it start late, the result is the same, because the
    // cancelled state stays.
    Sleep(50);
    EXPECT_TRUE(CancelIoEx(client, nullptr));
    reader.join();
    EXPECT_EQ(readError, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    CloseHandle(client);

    // The server sees the client gone.
    char buffer[4];
    DWORD got = 0;
    EXPECT_FALSE(ReadFile(server, buffer, sizeof buffer, &got, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    EXPECT_TRUE(DisconnectNamedPipe(server));
    CloseHandle(server);
}

}  // namespace
