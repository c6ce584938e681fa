// pipe-server: serves the message-mode pipe named by argv[1], one client at a time, until a
// client sends "quit" (see helper_programs.h for the requests it answers).
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/core/unicode.h"
#include "testing/helper_programs.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::u16string name = platform::Utf8ToWide(argv[1]);
    HANDLE pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                   1, 65536, 65536, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return 3;
    for (;;) {
        if (!ConnectNamedPipe(pipe, nullptr)) return 4;
        std::string request;
        std::vector<char> buffer(65536);
        for (;;) {
            DWORD got = 0;
            const BOOL ok = ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr);
            if (!ok && GetLastError() != ERROR_MORE_DATA) break;  // the client has gone
            request.append(buffer.data(), got);
            if (!ok) continue;
            std::string reply;
            if (request == "quit") {
                CloseHandle(pipe);
                return 0;
            }
            if (request == "silent") {  // read on: the next thing is the client going away
                request.clear();
                continue;
            }
            if (request.rfind("reply ", 0) == 0) {
                const size_t n = std::strtoul(request.c_str() + 6, nullptr, 10);
                reply.resize(n);
                for (size_t i = 0; i < n; ++i) reply[i] = static_cast<char>(thalgrim::testing::PatternByte(i));
            } else if (request != "empty") {
                reply = request;
            }
            request.clear();
            DWORD put = 0;
            if (!WriteFile(pipe, reply.data(), static_cast<DWORD>(reply.size()), &put, nullptr)) break;
        }
        DisconnectNamedPipe(pipe);
    }
}
