// qdp::analytics::http: one blocking HTTP request on the calling thread, the transport of the
// analytics events and of the geo-IP lookup.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace qdp::analytics::http {

// What a request brings back besides its transfer result.
struct Result {
    long status = 0;    // the HTTP status of the last response; 0 when none arrived
    std::string body;   // the response body
};

// The transfer handle as the set-up hook sees it (the transport's own handle; use the functions
// below to change it).
using TransferHandle = void*;
using SetupHook = std::function<void(TransferHandle)>;

// A response-header callback in the HTTP client's form: data, size of an item, number of items,
// user pointer; returns the number of bytes taken (the data's length), anything else aborts.
using HeaderCallback = size_t (*)(char* data, size_t size, size_t count, void* user);

// Called from a set-up hook: response headers go to `callback` (one header line per call) with
// `user`.
void SetHeaderCallback(TransferHandle handle, HeaderCallback callback, void* user);
// Called from a set-up hook: the connection must be made within connectMs and the whole transfer
// done within totalMs (0: no limit).
void SetTimeouts(TransferHandle handle, uint32_t connectMs, uint32_t totalMs);

// The user agent sent when the caller gives none: "Bootstrapper/" followed by the setup's version.
std::string DefaultUserAgent();

// Performs `method` on `url` with `headers` as request headers, the user agent (empty: the
// default), the system's proxy for the URL, redirects followed only when maxRedirects is above 0
// and then at most that many, and `body` (bodyLength bytes) when it is not null. `setup` is called
// with the transfer handle just before the transfer. Host names resolve through the world's host
// table (there is no DNS here unless the world allows it). Returns the transfer's result code (0
// success; non-zero codes are the HTTP client's) and stores the status and body in `result`.
// Never throws (an exception from the hook is taken as a failed transfer).
int PerformRequest(Result& result, const std::string& url, const SetupHook& setup, const std::string& method,
                   const std::map<std::string, std::string>& headers, const std::string& userAgent,
                   long maxRedirects, const void* body, size_t bodyLength);

}  // namespace qdp::analytics::http
