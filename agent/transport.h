// The two transports of every request after the handshake: HTTP over libcurl to the agent's
// port on 127.0.0.1, and the agent's named pipe, whose name is derived from the agent's path.
//
// Pipe request message: method, 0, path, 0, "key:value\n" per header in key order, 0, body, 0.
// Pipe reply message: the HTTP status as a 32-bit little-endian integer, then the body; a last
// byte of 0 is not part of the body.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>

#include "foundation/named_pipe.h"

namespace Transport {

// The largest reply body taken from the agent over either transport. Its replies are small JSON
// records; a larger one fails the request instead of growing without limit.
constexpr size_t kMaxReplyBytes = size_t{16} << 20;

// A value outside these (the setup's option is an integer) is read as TRANSPORT_CURL.
enum Mode : int32_t {
    TRANSPORT_CURL = 0,
    TRANSPORT_NAMEDPIPE = 1,
    TRANSPORT_CURL_THEN_NAMEDPIPE = 2,
    TRANSPORT_NAMEDPIPE_THEN_CURL = 3,
};

// What to send; texts and the body are borrowed from whoever fills the request.
struct Request {
    const char* method = "";
    const char* path = "";          // the whole URL when host is null
    const char* host = nullptr;     // "127.0.0.1" once prepared
    uint16_t port = 0;
    std::map<std::string, std::string> headers;  // byte order of the keys
    const unsigned char* body = nullptr;
    uint32_t bodyLength = 0;
    std::string pipeName;           // with the port
    std::string fallbackPipeName;   // without it
    Mode mode = TRANSPORT_CURL;
    std::string url;                // built once for libcurl
    bool useFallbackPipe = false;
    // The agent known from the handshake: a pipe served by another process is refused before
    // anything (the authorization above all) is written to it. 0: not checked.
    uint32_t expectedServerPid = 0;
    // Bound of one attempt over either transport; 0: none.
    uint32_t timeoutMs = 0;
    // Set when the client is stopping (the connection state's flag): a transfer under way is
    // abandoned and no further attempt is made. Null: never.
    const std::atomic<bool>* cancel = nullptr;
    // Set together with `cancel`: a pipe exchange under way ends on it at once. Null: never.
    HANDLE cancelEvent = nullptr;
    // One attempt over one transport (the first of the mode), no retry: the stop request.
    bool once = false;
    // The port that the agent's port file names now; after a time-out on `port`, a different
    // one ends the retries. Empty: not consulted.
    std::function<int32_t()> currentPort;

    void Reset() { *this = Request(); }
};

struct Response {
    int32_t status = 0;  // 0 when none was read
    std::string body;

    void Clear() {
        status = 0;
        body.clear();
    }
};

// 1 when the request was carried, 2 when every transport tried failed.
int32_t Send(Request& request, Response& response);
// The CURLcode of the last of up to three attempts (0 success).
int32_t SendCurl(Request& request, Response& response);
// 0 when one of the two pipe names carried the exchange, else its failure value.
int32_t SendNamedPipe(Request& request, Response& response);
const std::string& GetRequestUrl(Request& request);
void SerializePipeRequest(const Request& request, std::string& out);
// libcurl's write callback into the response body: the bytes taken (0 ends the transfer).
size_t AppendReplyData(char* data, size_t size, size_t count, void* body);

// One exchange of one request and one reply over the pipe.
class ClientDispatcher : public Velmora::NamedPipe::Dispatcher {
public:
    ClientDispatcher(const std::string& message, Response* response, const char* pipeName);

    void OnResponse(const unsigned char* data, uint32_t length, bool last) override;
    void GetRequest(std::string& out) override;
    bool IsRunning() override { return active_; }
    const char* GetPipeName() override { return pipeName_; }
    void Log(const char* format, ...) override;

    // A complete reply without room for its status, or one beyond kMaxReplyBytes: the exchange
    // carried nothing usable.
    bool Malformed() const { return malformed_; }

private:
    bool active_ = true;
    bool malformed_ = false;
    bool oversized_ = false;
    std::string reply_;
    std::deque<std::string> outgoing_;
    Response* response_;
    const char* pipeName_;
};

}  // namespace Transport

namespace Agent {

// "\\.\pipe" + the agent path without its first two characters (drive letter and colon)
// + ("." port) + ".pipe"; at most 1,023 characters of the path are kept.
void MakePipeName(std::string& out, const std::string& agentPath, int32_t port, bool withPort);

}  // namespace Agent
