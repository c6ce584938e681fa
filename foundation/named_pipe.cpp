/*
 * Runs a request and response exchange as the client of a named pipe, with a Dispatcher supplying
 * the requests and taking the replies. RunExchange converts the name, opens the pipe and retries
 * while it is busy, then Converse checks the server and loops until the dispatcher stops or a call
 * fails. A Watchdog thread covers the conversation only, so timeoutMs does not count the time
 * spent opening. Failures are logged and return -1, except a name that cannot be converted, which
 * throws.
 */
#include "foundation/named_pipe.h"

#include <windows.h>

#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/utf.h"

namespace Velmora::NamedPipe {

namespace {

// Cancels the pipe's pending reads and writes once `timeoutMs` have passed or `cancel` is set,
// unless the exchange ended before; gone before the caller closes the pipe. A cancelled pipe
// fails every later read and write too, so a cancel that lands between two of them still ends
// the exchange.
class Watchdog {
public:
    Watchdog(HANDLE pipe, uint32_t timeoutMs, HANDLE cancel) {
        // A timeout of 0 means no time limit; with no cancel event either, there is nothing to
        // watch and no thread is started.
        if (timeoutMs == 0 && cancel == nullptr) return;
        done_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (done_ == nullptr) return;
        const DWORD limit = timeoutMs == 0 ? INFINITE : timeoutMs;
        try {
            thread_ = std::thread([this, pipe, limit, cancel] {
                // done_ comes first because the wait reports the lowest signalled index: if the
                // exchange has ended and cancel is set as well, nothing is cancelled. A null
                // cancel is left out by passing a count of 1.
                const HANDLE events[2] = {done_, cancel};
                if (WaitForMultipleObjects(cancel != nullptr ? 2 : 1, events, FALSE, limit) != WAIT_OBJECT_0)
                    CancelIoEx(pipe, nullptr);
            });
        } catch (const std::system_error&) {
            CloseHandle(done_);  // no watch: the exchange runs unbounded, as one without limits
            done_ = nullptr;
        }
    }
    // The order matters: the event wakes the thread, the join waits until it has left the wait,
    // and only then may the handle be closed.
    ~Watchdog() {
        if (done_ == nullptr) return;
        SetEvent(done_);
        if (thread_.joinable()) thread_.join();
        CloseHandle(done_);
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    HANDLE done_ = nullptr;
    std::thread thread_;
};

// Everything after the open; the caller closes the pipe.
int32_t Converse(Dispatcher& dispatcher, HANDLE pipe, const char* pipeName, uint32_t expectedServerPid,
                 std::vector<unsigned char>& reply) {
    if (expectedServerPid != 0) {
        ULONG serverPid = 0;
        if (!GetNamedPipeServerProcessId(pipe, &serverPid) || serverPid != expectedServerPid) {
            // serverPid is still 0 when the query itself failed, so its own error is logged; a
            // process id that does not match is reported as access denied.
            const DWORD error = serverPid ? static_cast<DWORD>(ERROR_ACCESS_DENIED) : GetLastError();
            dispatcher.Log("Could not open pipe (%s). Last error: %d\n", pipeName, static_cast<int>(error));
            return -1;
        }
    }

    // A client handle starts in byte mode. Message mode makes ReadFile stop at message boundaries
    // and report ERROR_MORE_DATA for a message larger than the buffer, which the read loop relies
    // on.
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (!SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr)) {
        const DWORD error = GetLastError();
        dispatcher.Log("SetNamedPipeHandleState failed (%s). Last error: %d\n", pipeName, static_cast<int>(error));
        return -1;
    }

    while (dispatcher.IsRunning()) {
        std::string request;
        dispatcher.GetRequest(request);
        DWORD written = 0;
        if (!WriteFile(pipe, request.data(), static_cast<DWORD>(request.size()), &written, nullptr)) {
            const DWORD error = GetLastError();
            dispatcher.Log("Write to pipe (%s) failed. Last error: %d\n", pipeName, static_cast<int>(error));
            return -1;
        }
        // Reads one whole reply message for the request just written. A message of two and a half
        // buffers reaches OnResponse as three pieces flagged false, false, true. The buffer is
        // reused, so the next read overwrites the piece just delivered.
        for (;;) {
            DWORD read = 0;
            if (ReadFile(pipe, reply.data(), kReplyBufferSize, &read, nullptr)) {
                dispatcher.OnResponse(reply.data(), read, true);
                break;
            }
            const DWORD error = GetLastError();
            if (error == ERROR_MORE_DATA) {
                dispatcher.OnResponse(reply.data(), read, false);
                continue;
            }
            dispatcher.Log("Read from pipe (%s) failed. Last error: %d\n", pipeName, static_cast<int>(error));
            return -1;
        }
    }
    return 0;
}

}  // namespace

int32_t RunExchange(Dispatcher& dispatcher, uint32_t expectedServerPid, uint32_t timeoutMs, HANDLE cancel) {
    std::vector<unsigned char> reply(kReplyBufferSize, 0);
    char16_t name[kPipeNameUnits] = {};
    const char* pipeName = dispatcher.GetPipeName();
    // An empty name is rejected along with a failed conversion, before any attempt to open the
    // pipe.
    if (String::Utf8ToUtf16(name, kPipeNameUnits, pipeName) != 0 || name[0] == 0) {
        dispatcher.Log("Unable to convert pipename (%s) to wide character string.\n", pipeName);
        throw std::runtime_error("failed to convert char to wchar string");
    }

    // A wait of 0 ms only polls the event. It is checked before each attempt to open; during the
    // conversation the watchdog takes over.
    auto cancelled = [cancel] { return cancel != nullptr && WaitForSingleObject(cancel, 0) == WAIT_OBJECT_0; };
    HANDLE pipe = INVALID_HANDLE_VALUE;
    while (dispatcher.IsRunning()) {
        if (cancelled()) return -1;
        // SECURITY_IDENTIFICATION: the server may learn who we are, never act as us.
        pipe = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) break;
        const DWORD error = GetLastError();
        if (error == ERROR_PIPE_BUSY) {
            if (!WaitNamedPipeW(name, kBusyWaitMilliseconds)) {
                dispatcher.Log("Could not open pipe (%s): 20 second wait timed out.\n", pipeName);
                return -1;
            }
            // A free instance may be taken by another client before this one opens it, so the loop
            // tries the open again instead of counting on the wait.
            continue;
        }
        dispatcher.Log("Could not open pipe (%s). Last error: %d\n", pipeName, static_cast<int>(error));
        return -1;
    }
    // Reached with no handle when the dispatcher stopped before the pipe was opened.
    if (pipe == INVALID_HANDLE_VALUE) return -1;

    int32_t result = -1;
    {
        // The inner scope ends the watchdog, thread included, before CloseHandle. Otherwise a late
        // cancel could hit a closed handle, or another object that had been given the same handle
        // value.
        Watchdog watchdog(pipe, timeoutMs, cancel);
        result = Converse(dispatcher, pipe, pipeName, expectedServerPid, reply);
    }
    CloseHandle(pipe);
    return result;
}

}  // namespace Velmora::NamedPipe
