// The URL transport: one HTTP or HTTPS request through WinINet in asynchronous mode, delivered to
// a callback object (status, headers of interest, the body in pieces, one final result). The
// caller describes the request by overriding DownloadCallback's operations and calls SendRequest.
#pragma once

#include <windows.h>
#include <wininet.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "foundation/sync.h"

namespace Velmora::URL {

enum DownloadResult : int32_t {
    URL_RESULT_OK = 0,                 // 2xx fully delivered, or a response without body
    URL_RESULT_FAILED = 1,             // another failure, an unlisted status, a failed read
    URL_RESULT_TIMED_OUT = 2,
    URL_RESULT_NOT_FOUND = 3,          // 404
    URL_RESULT_NOT_MODIFIED = 4,       // 304
    URL_RESULT_ABORTED = 5,            // OnData returned false
    URL_RESULT_FORBIDDEN = 6,          // 403
    URL_RESULT_NAME_NOT_RESOLVED = 7,
    URL_RESULT_CANNOT_CONNECT = 8,
    URL_RESULT_CANCELLED = 9,          // IsCancelled returned true
    URL_RESULT_BAD_REQUEST = 10,       // 400
    URL_RESULT_LENGTH_MISMATCH = 12,   // the body length differs from a non-zero Content-Length
};

constexpr uint32_t kDefaultTimeoutMs = 60000;
constexpr const char* kDefaultUserAgent = "Velmora Web Client";

// What a request is and where its answer goes. Every operation has a default except OnData and
// OnComplete. The object must stay alive until OnComplete has returned: the transport does not own
// it. OnResponseStarted and OnComplete run on the WinINet thread; OnStatusCode, OnLastModified,
// OnContentLength, OnData and IsCancelled on a thread-pool worker.
class DownloadCallback {
public:
    virtual ~DownloadCallback() = default;
    virtual const char* GetIfModifiedSince() { return nullptr; }
    virtual bool WantsBody() { return true; }
    virtual void OnLastModified(const char* /*text*/) {}
    virtual void OnContentLength(uint64_t /*length*/) {}
    // Called at most once, when the response begins to arrive.
    virtual void OnResponseStarted() {}
    // The HTTP status, 0 when it cannot be read.
    virtual void OnStatusCode(int32_t /*status*/) {}
    // Both the connect and the receive time-out, in milliseconds.
    virtual uint32_t GetTimeout() { return kDefaultTimeoutMs; }
    // (first, last) byte positions; both -1 for no range.
    virtual void GetRange(int64_t* first, int64_t* last) {
        *first = -1;
        *last = -1;
    }
    virtual const char* GetAuthorization() { return nullptr; }
    // Extra headers, sent in key order; null for none.
    virtual const std::map<std::string, std::string>* GetHeaders() { return nullptr; }
    // Polled while waiting for data.
    virtual bool IsCancelled() { return false; }
    // An event set together with IsCancelled turning true, or null: a synchronous request waits
    // for its reply head on it too, and a cancel then ends the request at once (URL_RESULT_CANCELLED).
    virtual HANDLE GetCancelEvent() { return nullptr; }
    // True: SendRequest calls WaitForCompletion before it returns.
    virtual bool IsSynchronous() { return false; }
    virtual void WaitForCompletion() {}
    // The NUL-terminated body, or null for none.
    virtual const char* GetPostData() { return nullptr; }
    virtual const char* GetContentType() { return nullptr; }
    // "POST" with a body, else "GET" when the body is wanted, else "HEAD".
    virtual const char* GetMethod() { return GetPostData() != nullptr ? "POST" : WantsBody() ? "GET" : "HEAD"; }
    virtual bool UseDirectConnection() { return false; }
    virtual const char* GetUserAgent() { return kDefaultUserAgent; }
    virtual void GetCookie(const char** name, const char** data) {
        *name = nullptr;
        *data = nullptr;
    }
    virtual bool DisableCookies() { return false; }
    // False aborts the transfer (result 5).
    virtual bool OnData(const void* data, uint32_t length) = 0;
    virtual void OnComplete(DownloadResult result) = 0;
};

// One request's state, the context value WinINet hands back to StatusCallback. Made by
// SendRequest, destroyed when the connection handle closes.
struct RequestContext {
    HINTERNET internet;
    HINTERNET connection;
    HINTERNET request;
    Thread::EventHolder connectionCreated;
    Thread::EventHolder requestCreated;
    Thread::EventHolder requestComplete;
    Thread::EventHolder responseReceived;
    volatile int32_t phase;  // 0 connecting, 1 request handle, 2 reading
    volatile bool done;
    bool responseStarted;
    DWORD asyncError;          // of the request itself (the first REQUEST_COMPLETE)
    volatile DWORD readError;  // of the latest asynchronous read
    DownloadResult result;
    // 64-bit, so that bodies above 4 GiB are still checked against their length.
    uint64_t contentLength;
    uint64_t bytesReceived;
    DownloadCallback* callback;  // not owned
    bool sent;                   // OnComplete is owed; false when SendRequest refused the request
    // Who ends the wait for the reply head: 0 nobody yet, 1 the head (its reading starts), 2 a
    // cancel (the connection is closed instead).
    std::atomic<int32_t> head;
    // Set by a synchronous request that can be cancelled: the completion sets it and leaves the
    // context to SendRequest, which destroys it (and closes the event) once the wait is over.
    HANDLE ended;
};

// What a request's header block is made of.
struct RequestHeaderFields {
    int64_t postLength = -1;  // the posted body's length; -1 when nothing is posted
    const char* contentType = nullptr;      // of the posted body; "text/html" when null
    const char* ifModifiedSince = nullptr;
    int64_t first = -1, last = -1;          // a byte range; both -1 for the whole body
    const char* authorization = nullptr;    // an empty text sends none
    const std::map<std::string, std::string>* extra = nullptr;
};

// The header lines of a request, each ended by CR LF. False (and nothing formed) when a text
// holds CR or LF, which would end its line early and make the rest a header of its own, or when
// the range's first byte is past its last.
bool FormRequestHeaders(const RequestHeaderFields& fields, std::string& headers);

// A response's Content-Length: decimal digits only, within 64 bits; false for anything else
// (signs, spaces, other characters, overflow), which counts as no length at all.
bool ParseContentLength(const char* text, uint64_t& length);

// Hands the request to WinINet. True: sent or pending, and the callback receives exactly one
// OnComplete. False: refused before sending (null or empty URL, a URL that does not split, a
// header name or value with CR or LF, a range whose first byte is past its last, no internet
// handle or connection, a failed open or send); the callback then receives nothing.
bool SendRequest(const char* url, DownloadCallback* callback);

// The process-wide asynchronous root handle for the proxy configuration (direct false) or for
// direct connections, opened once with the first user agent that needed it; null when it cannot be
// opened.
HINTERNET GetInternetHandle(const char* userAgent, bool direct);

// The connection handle for host:port with the callback's time-outs, or null.
HINTERNET Connect(RequestContext* context, const char* host, INTERNET_PORT port);

// The WinINet status callback of both internet handles.
void StatusCallback(HINTERNET handle, DWORD_PTR contextValue, DWORD status, LPVOID information, DWORD length);

// Reads the response on a thread-pool worker, then closes the connection handle.
uint32_t ReadResponse(void* context);

}  // namespace Velmora::URL
