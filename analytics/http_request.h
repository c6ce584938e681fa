// qdp::analytics::http: the requests that analytics events leave the process as, the blocking
// executor they and the geo-IP lookup share, the proxy choice applied to every request, and the
// percent-encoding of measurement-protocol values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qdp::analytics {

// The method numbers a sink asks the request processor for.
enum HttpMethod : int32_t {
    HTTP_GET = 0,
    HTTP_POST = 1,
};

}  // namespace qdp::analytics

namespace qdp::analytics::http {

// Limits of one request. Without them an endpoint that accepts the connection and never answers
// would hold the "Analytics" thread, and with it the drain at shutdown, for ever.
constexpr uint32_t kConnectTimeoutMs = 10000;
constexpr uint32_t kTotalTimeoutMs = 30000;
// Configurable in-process (tests shorten them); 0 means the constant above.
void SetRequestTimeouts(uint32_t connectMs, uint32_t totalMs);

// What the executor brings back.
struct RequestResult {
    int curlCode = 0;  // the HTTP client's result code of the transfer, 0 for success
    long status = 0;   // the HTTP status of the last response, 0 when none arrived
};

// Request headers: each occurrence of a name is sent, in the map's order.
using HeaderMap = std::multimap<std::string, std::string>;

// The transfer handle as a configuration hook sees it (the HTTP client's own handle; change it
// through the functions below).
using TransferHandle = void*;
using SetupHook = std::function<void(TransferHandle)>;

// A response-header callback in the HTTP client's form: data, size of an item, number of items,
// user pointer; returns the number of bytes taken (the data's length), anything else aborts.
using HeaderCallback = size_t (*)(char* data, size_t size, size_t count, void* user);

// From a configuration hook: response headers go to `callback` (one header line per call).
void SetHeaderCallback(TransferHandle handle, HeaderCallback callback, void* user);
// From a configuration hook: the connection must be made within connectMs and the whole
// transfer done within totalMs; these replace the request limits above for this transfer.
void SetTimeouts(TransferHandle handle, uint32_t connectMs, uint32_t totalMs);

// "Bootstrapper/" followed by the setup's version, built once.
const std::string& DefaultUserAgent();

// Performs `method` ("GET" or "POST"; anything else fails before a connection is made) on `url` (http or https only) with every header line, the user agent
// (empty: the default; a "User-Agent" header wins over both), the first proxy GetProxyForUrl
// finds, redirects followed only when maxRedirects is above 0 and then at most that many, and
// the body when bodySize is above 0. The response body is read and discarded. `hook`, when set,
// is called with the transfer handle just before the transfer. Host names resolve through the
// world's hosts table. Never throws (an exception from the hook fails the transfer).
RequestResult PerformRequest(const std::string& url, const SetupHook& hook, const std::string& method,
                             const HeaderMap& headers, const std::string& userAgent, long maxRedirects,
                             const void* body, size_t bodySize);

// The proxies for `url`, in order, from the current user's proxy settings; false when the
// settings cannot be read or automatic detection fails (then no proxy is used).
bool GetProxyForUrl(const std::string& url, std::vector<std::string>& proxies);
// The longest a proxy discovery may take while the shutdown drains the queued requests.
constexpr uint32_t kDrainDiscoveryMs = 500;
// The shutdown's drain begins (true) or has ended (false). During it a discovery gets
// kDrainDiscoveryMs (one in flight at the drain's start counts from there): then its WinHTTP
// session is closed, its request goes without a proxy, and so do the drain's later requests. A
// quit does not wait for a configuration script that never ends or a server that never answers.
void SetProxyDiscoveryDraining(bool draining);

// Parses a proxy list of the user's settings ("http=a:1;https=b:2", "h:3"): at most its first
// 259 bytes of UTF-8, entries split at ';' (empty ones skipped); an entry without '=' is kept as
// it stands, one with '=' only when the scheme before it is "http" in any letter case.
std::vector<std::string> ParseProxyList(const char16_t* list);

// Percent-encoding: letters, digits and "-._~" stay, every other byte becomes "%XX" (upper-case).
std::string Escape(const std::string& text);

// What a response callback receives.
class Response {
public:
    virtual ~Response() = default;
    // The HTTP status of the exchange; 0 when no response arrived.
    virtual long GetStatus() const = 0;
    // The HTTP client's result code of the transfer; 0 when it went through.
    virtual int GetTransferError() const { return 0; }
};

class AnalyticsResponse : public Response {
public:
    explicit AnalyticsResponse(long status, int transferError = 0) : status_(status), transferError_(transferError) {}
    long GetStatus() const override { return status_; }
    int GetTransferError() const override { return transferError_; }

private:
    long status_;
    int transferError_;
};

// Whether a transfer's result code (RequestResult::curlCode) is the TLS layer refusing the
// connection: a failed handshake, a certificate that is not trusted or does not match, and kin.
bool IsTlsRefusal(int curlCode);

using ResponseCallback = std::function<void(const std::shared_ptr<const Response>&)>;

// A request that a sink fills on its own thread and the "Analytics" thread executes.
class Request {
public:
    virtual void DisableRedirects() = 0;
    virtual void SetHeader(const std::string& name, const std::string& value) = 0;
    virtual void SetBody(const void* data, size_t size, const std::string& contentType) = 0;
    virtual void Execute(const ResponseCallback& callback) = 0;
    virtual ~Request() = default;
};

class AnalyticsRequest : public Request {
public:
    // An unknown method number gives a request that Execute refuses to send.
    AnalyticsRequest(const std::string& url, int32_t method);

    void DisableRedirects() override { followRedirects_ = false; }
    void SetHeader(const std::string& name, const std::string& value) override { headers_.emplace(name, value); }
    // Copies the body and adds a "Content-Type" header (text/plain when contentType is empty);
    // each call adds one more.
    void SetBody(const void* data, size_t size, const std::string& contentType) override;
    // Sends the request once (redirects are followed only while followRedirects is set, at most
    // 5) and then calls `callback`, when set, with the status (0 when no response arrived).
    void Execute(const ResponseCallback& callback) override;

    const std::string& Url() const { return url_; }
    const std::string& Method() const { return method_; }
    const HeaderMap& Headers() const { return headers_; }
    const std::vector<unsigned char>& Body() const { return body_; }

private:
    bool followRedirects_ = false;
    std::string url_;
    std::string method_;
    HeaderMap headers_;
    std::vector<unsigned char> body_;
};

}  // namespace qdp::analytics::http
