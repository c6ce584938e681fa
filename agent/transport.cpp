#include "agent/transport.h"

#include <curl/curl.h>

#include <cstdio>
#include <new>
#include <stdexcept>

#include "agent/update_agent.h"
#include "log/log.h"
#include "platform/wininet/curl_transfer.h"

namespace Transport {

namespace {

constexpr int kCurlAttempts = 3;
constexpr int kPipeTries = 2;
constexpr size_t kLineSize = 1024;

std::string FormatLine(const char* format, const char* a, const char* b) {
    char line[kLineSize];
    std::snprintf(line, sizeof line, format, a, b);
    return line;
}

}  // namespace

int32_t Send(Request& request, Response& response) {
    switch (request.mode) {
        default:
        case TRANSPORT_CURL: return SendCurl(request, response) == 0 ? 1 : 2;
        case TRANSPORT_NAMEDPIPE: return SendNamedPipe(request, response) == 0 ? 1 : 2;
        case TRANSPORT_CURL_THEN_NAMEDPIPE:
            if (SendCurl(request, response) == 0) return 1;
            return SendNamedPipe(request, response) == 0 ? 1 : 2;
        case TRANSPORT_NAMEDPIPE_THEN_CURL:
            if (SendNamedPipe(request, response) == 0) return 1;
            return SendCurl(request, response) == 0 ? 1 : 2;
    }
}

const std::string& GetRequestUrl(Request& request) {
    if (request.host == nullptr) {
        request.url = request.path != nullptr ? request.path : "";
        return request.url;
    }
    if (request.url.empty()) {
        char url[kLineSize];
        std::snprintf(url, sizeof url, "http://%s:%d%s", request.host, static_cast<int>(request.port),
                      request.path != nullptr ? request.path : "");
        request.url = url;
    }
    return request.url;
}

static bool Cancelled(const Request& request) { return request.cancel != nullptr && request.cancel->load(); }

// libcurl's progress hook: a nonzero answer abandons the transfer.
static int AbandonWhenCancelled(void* request, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return Cancelled(*static_cast<const Request*>(request)) ? 1 : 0;
}

size_t AppendReplyData(char* data, size_t size, size_t count, void* body) {
    const size_t n = size * count;
    auto* text = static_cast<std::string*>(body);
    // Taking nothing ends the transfer with CURLE_WRITE_ERROR.
    if (n > kMaxReplyBytes || text->size() > kMaxReplyBytes - n) return 0;
    try {
        text->append(data, n);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return n;
}

int32_t SendCurl(Request& request, Response& response) {
    const std::string url = GetRequestUrl(request);
    platform::net::Transfer transfer;
    // The request carries the agent's authorization: it goes to the loop-back agent only, never
    // through a proxy, and the agent's protocol has no redirects (a 3xx is the reply, and its
    // target gets nothing).
    platform::net::TransferSettings settings;
    settings.protocols = "http";
    settings.loopbackOnly = true;
    if (request.timeoutMs != 0) settings.connectTimeoutMs = settings.totalTimeoutMs = static_cast<long>(request.timeoutMs);
    CURLcode code = transfer.Prepare(url, settings);
    if (code != CURLE_OK) return code;
    CURL* curl = transfer.Handle();
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 0L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, Agent::kCurlUserAgent);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method);
    for (const auto& [name, value] : request.headers) transfer.AddHeader(FormatLine("%s: %s", name.c_str(), value.c_str()));
    if (request.bodyLength > 0) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.bodyLength));
        transfer.AddHeader(Agent::kBodyContentType);
    }
    transfer.ApplyHeaders();
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendReplyData);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
    if (request.cancel != nullptr) {
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, AbandonWhenCancelled);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &request);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }
    const int attempts = request.once ? 1 : kCurlAttempts;
    code = CURLE_ABORTED_BY_CALLBACK;  // cancelled before the first attempt
    for (int attempt = 0; attempt < attempts && !Cancelled(request); ++attempt) {
        // What a failed attempt received is no part of the next attempt's reply.
        response.body.clear();
        response.status = 0;
        code = curl_easy_perform(curl);
        if (code == CURLE_OK) break;
        if (code == CURLE_WRITE_ERROR && response.body.size() + CURL_MAX_WRITE_SIZE > kMaxReplyBytes) {
            // Not a passing fault: the same reply comes again.
            QDRA_LOG(qdra::log::MainLogSource(), qdra::log::LEVEL_ERROR) << "Agent reply larger than " << kMaxReplyBytes << " bytes refused";
            break;
        }
        // A port that accepts but does not answer may be one the agent has left: when its
        // port file names another port now, the request fails here so that the client
        // connects to that one, instead of waiting out the old port again.
        if (code == CURLE_OPERATION_TIMEDOUT && request.currentPort && request.host != nullptr &&
            request.currentPort() != static_cast<int32_t>(request.port)) {
            break;
        }
    }
    response.status = static_cast<int32_t>(transfer.ResponseCode());
    return code;
}

void SerializePipeRequest(const Request& request, std::string& out) {
    out.clear();
    out += request.method != nullptr ? request.method : "";
    out += '\0';
    out += request.path != nullptr ? request.path : "";
    out += '\0';
    for (const auto& [name, value] : request.headers) {
        out += name;
        out += ':';
        out += value;
        out += '\n';
    }
    out += '\0';
    if (request.body != nullptr && request.bodyLength > 0) out.append(reinterpret_cast<const char*>(request.body), request.bodyLength);
    out += '\0';
}

int32_t SendNamedPipe(Request& request, Response& response) {
    std::string message;
    SerializePipeRequest(request, message);
    const int tries = request.once ? 1 : kPipeTries;
    int32_t result = -1;
    for (int attempt = 0; attempt < tries && result != 0 && !Cancelled(request); ++attempt) {
        // The first try uses the name the request holds (the one with the port after a reset);
        // a retry the other name.
        if (attempt > 0) request.useFallbackPipe = !request.useFallbackPipe;
        const std::string& name = request.useFallbackPipe ? request.fallbackPipeName : request.pipeName;
        ClientDispatcher dispatcher(message, &response, name.c_str());
        try {
            result = Velmora::NamedPipe::RunExchange(dispatcher, request.expectedServerPid, request.timeoutMs, request.cancelEvent);
        } catch (const std::exception&) {
            // A name that does not convert (no pipe of that name can exist), or no memory for
            // the exchange: a failed try, never an exception out of the transport.
            result = -1;
        }
        if (result == 0 && dispatcher.Malformed()) result = -1;
    }
    return result;
}

ClientDispatcher::ClientDispatcher(const std::string& message, Response* response, const char* pipeName)
    : response_(response), pipeName_(pipeName) {
    outgoing_.push_back(message);
}

void ClientDispatcher::OnResponse(const unsigned char* data, uint32_t length, bool last) {
    // Beyond the bound the rest of the message is read and dropped: the reply is refused whole.
    if (oversized_ || reply_.size() + length > kMaxReplyBytes + 5) {
        oversized_ = true;
        reply_.clear();
    } else {
        reply_.append(reinterpret_cast<const char*>(data), length);
    }
    if (!last) return;
    if (oversized_) {
        active_ = false;
        malformed_ = true;
        QDRA_LOG(qdra::log::MainLogSource(), qdra::log::LEVEL_ERROR) << "Agent reply larger than " << kMaxReplyBytes << " bytes refused";
        return;
    }
    // A complete reply ends the exchange whatever its length; one too short for its status
    // carried nothing, and the exchange counts as failed.
    active_ = false;
    if (reply_.size() < 4) {
        malformed_ = true;
        return;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(reply_.data());
    response_->status = static_cast<int32_t>(static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                                             static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24);
    size_t end = reply_.size();
    if (end > 4 && reply_[end - 1] == '\0') --end;
    response_->body.assign(reply_, 4, end - 4);
}

void ClientDispatcher::GetRequest(std::string& out) {
    out.clear();
    if (outgoing_.empty()) {
        active_ = false;  // nothing left to send ends the exchange
        return;
    }
    out = std::move(outgoing_.front());
    outgoing_.pop_front();
}

void ClientDispatcher::Log(const char*, ...) {}  // the exchange's own messages are not logged

}  // namespace Transport

namespace Agent {

void MakePipeName(std::string& out, const std::string& agentPath, int32_t port, bool withPort) {
    out = agentPath.substr(0, 1023);
    if (withPort) out += "." + std::to_string(port);
    out.replace(0, std::min<size_t>(2, out.size()), kPipeNamePrefix);
    out += kPipeNameSuffix;
}

}  // namespace Agent
