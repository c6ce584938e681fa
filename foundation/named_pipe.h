// The pipe side of the agent client's transport ("Velmora::NamedPipe"): one blocking routine
// that connects to a message-mode pipe and trades request and reply messages until its
// dispatcher says stop. What the messages mean stays with the dispatcher.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace Velmora::NamedPipe {

// The caller's side of an exchange; every call comes from the thread running RunExchange.
class Dispatcher {
public:
    virtual ~Dispatcher() = default;
    // One piece of a reply; `last` is true on the piece that completes the reply message.
    virtual void OnResponse(const unsigned char* data, uint32_t length, bool last) = 0;
    // The whole next request message.
    virtual void GetRequest(std::string& out) = 0;
    // Asked before every open attempt and before every request; false ends the exchange.
    virtual bool IsRunning() = 0;
    // The full pipe path (UTF-8), `\\.\pipe\NAME`.
    virtual const char* GetPipeName() = 0;
    // One failure, printf-style.
    virtual void Log(const char* format, ...) = 0;
};

constexpr uint32_t kReplyBufferSize = 16384;
constexpr uint32_t kPipeNameUnits = 260;
constexpr uint32_t kBusyWaitMilliseconds = 20000;

// Runs the exchange on the calling thread. 0 when the dispatcher ended it through IsRunning
// after the pipe was open, -1 after any failure (each logged through the dispatcher). Throws
// std::runtime_error "failed to convert char to wchar string" when the name does not convert.
//
// The server must run as the same user as this process and, when `expectedServerPid` is not 0,
// be that process (the agent known from the handshake): anything else is refused before a
// request is written, so no request (and no credential in it) reaches another program that
// took the pipe's name.
//
// `timeoutMs` (0: none) bounds the exchange from the moment the pipe is open: a server that
// stops answering has its reads cancelled, and the exchange fails (-1) instead of blocking.
// `cancel` (an event, or null) does the same at once when it is set: the client is shutting
// down. Set before the pipe is open, nothing is opened.
int32_t RunExchange(Dispatcher& dispatcher, uint32_t expectedServerPid = 0, uint32_t timeoutMs = 0, HANDLE cancel = nullptr);

}  // namespace Velmora::NamedPipe
