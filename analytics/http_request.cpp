/*
 * Carries out blocking HTTP requests through libcurl. An AnalyticsRequest gathers URL, method,
 * headers and body, and its Execute hands them to PerformRequest, which sets up one transfer,
 * picks the proxy, lets the hook adjust the handle and then runs it. The outcome comes back as a
 * curl code and an HTTP status, which Execute wraps in a response for the callback. The
 * process-wide time limits are read anew for each request, and the hook runs last so that its
 * settings override them.
 */
#include "analytics/http_request.h"

#include <curl/curl.h>

#include <atomic>
#include <cstring>

#include "foundation/string.h"
#include "foundation/utf.h"
#include "platform/wininet/curl_transfer.h"

namespace qdp::analytics::http {

namespace {

constexpr long kRedirectLimit = 5;
constexpr size_t kProxyListBytes = 260;  // 259 bytes of the list and the terminator

// Zero stands for "not set" and selects the header's constant. Relaxed order is enough since
// neither value announces other data; a request running beside SetRequestTimeouts may still see
// one new limit and one old.
std::atomic<uint32_t> g_connectTimeoutMs{0};
std::atomic<uint32_t> g_totalTimeoutMs{0};

// Nothing reads a response body; without a handler of our own the HTTP client would print it on
// standard output.
size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

bool IsKnownMethod(const std::string& method) { return method == "GET" || method == "POST"; }

uint32_t Effective(const std::atomic<uint32_t>& setting, uint32_t fallback) {
    const uint32_t value = setting.load(std::memory_order_relaxed);
    return value ? value : fallback;
}

}  // namespace

void SetRequestTimeouts(uint32_t connectMs, uint32_t totalMs) {
    g_connectTimeoutMs.store(connectMs, std::memory_order_relaxed);
    g_totalTimeoutMs.store(totalMs, std::memory_order_relaxed);
}

void SetHeaderCallback(TransferHandle handle, HeaderCallback callback, void* user) {
    if (!handle) return;
    curl_easy_setopt(static_cast<CURL*>(handle), CURLOPT_HEADERFUNCTION, callback);
    curl_easy_setopt(static_cast<CURL*>(handle), CURLOPT_HEADERDATA, user);
}

void SetTimeouts(TransferHandle handle, uint32_t connectMs, uint32_t totalMs) {
    if (!handle) return;
    // curl_easy_setopt is variadic and reads a long here, so the cast is required. A zero is
    // passed on as it is, unlike in Effective; libcurl then uses its own default connect limit
    // and, for the total, no limit.
    curl_easy_setopt(static_cast<CURL*>(handle), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectMs));
    curl_easy_setopt(static_cast<CURL*>(handle), CURLOPT_TIMEOUT_MS, static_cast<long>(totalMs));
}

const std::string& DefaultUserAgent() {
    static const std::string agent = std::string("Bootstrapper/") + THALGRIM_SETUP_VERSION;
    return agent;
}

RequestResult PerformRequest(const std::string& url, const SetupHook& hook, const std::string& method,
                             const HeaderMap& headers, const std::string& userAgent, long maxRedirects,
                             const void* body, size_t bodySize) {
    RequestResult result;
    // Binds to the argument or to the static default without a copy; both outlive this call.
    const std::string& agent = userAgent.empty() ? DefaultUserAgent() : userAgent;
    if (!IsKnownMethod(method)) {
        result.curlCode = CURLE_BAD_FUNCTION_ARGUMENT;
        return result;
    }
    platform::net::Transfer transfer;
    platform::net::TransferSettings settings;
    settings.followRedirects = maxRedirects > 0;
    settings.maxRedirects = maxRedirects;
    // When preparation fails the status stays 0 and the hook is never called.
    result.curlCode = transfer.Prepare(url, settings);
    if (result.curlCode != CURLE_OK) return result;
    CURL* curl = transfer.Handle();
    // This replaces just the method word of the request. Whether a body goes out is decided by the
    // post fields below, so a POST without a body still says POST.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    for (const auto& [name, value] : headers) transfer.AddHeader(name + ": " + value);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());

    // Only the user's proxy settings choose a proxy, as on the system the setup was made for,
    // never the environment.
    std::vector<std::string> proxies;
    const std::string proxy = GetProxyForUrl(url, proxies) && !proxies.empty() ? proxies.front() : std::string();
    // A failure is kept rather than returned at once: the hook still runs, and if it throws, its
    // error is the one reported.
    const bool proxyReachable = transfer.UseProxy(proxy) == CURLE_OK;

    // An HTTP error such as 404 stays a completed transfer with code 0; the caller sees it in the
    // status.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 0L);
    if (body && bodySize > 0) {
        // libcurl keeps this pointer without copying, so the caller's body must live until Perform
        // returns. The explicit size lets the body contain zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodySize));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &DiscardBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
    SetTimeouts(curl, Effective(g_connectTimeoutMs, kConnectTimeoutMs), Effective(g_totalTimeoutMs, kTotalTimeoutMs));

    bool hookFailed = false;
    if (hook) {
        try {
            hook(curl);
        } catch (...) {
            hookFailed = true;
        }
    }
    if (hookFailed) {
        result.curlCode = CURLE_ABORTED_BY_CALLBACK;
    } else if (!proxyReachable) {
        result.curlCode = CURLE_COULDNT_RESOLVE_PROXY;
    } else {
        result.curlCode = transfer.Perform();
        // Read even after a failed transfer: a redirect limit that is exceeded gives an error code
        // together with the last 302.
        result.status = transfer.ResponseCode();
    }
    return result;
}

std::vector<std::string> ParseProxyList(const char16_t* list) {
    std::vector<std::string> proxies;
    if (!list || !*list) return proxies;
    char text[kProxyListBytes];
    Velmora::String::Utf16ToUtf8(text, sizeof text, list, -1, nullptr);
    const std::string all(text);
    size_t start = 0;
    // For "http=a:1;https=b:2" the first entry spans 0 to 8 and gives "a:1"; the second spans 9 to
    // 18 and is dropped for its scheme. start then becomes 19, past the size of 18, and the loop
    // ends.
    while (start <= all.size()) {
        size_t end = all.find(';', start);
        if (end == std::string::npos) end = all.size();
        const std::string entry = all.substr(start, end - start);
        // Advanced before the empty entry is skipped; otherwise ";;" would loop for ever.
        start = end + 1;
        if (entry.empty()) continue;
        const size_t equals = entry.find('=');
        if (equals == std::string::npos) {
            proxies.push_back(entry);
        } else if (Velmora::String::EqualI(entry.substr(0, equals).c_str(), "http")) {
            // "http=" adds an empty string, so a list that is not empty can still begin with an
            // empty proxy.
            proxies.push_back(entry.substr(equals + 1));
        }
    }
    return proxies;
}

std::string Escape(const std::string& text) {
    platform::net::StartCurl();
    // The length lets zero bytes be escaped too. For empty text libcurl takes 0 as "measure the
    // string", which again finds nothing.
    char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
    if (!escaped) return std::string();
    std::string out(escaped);
    curl_free(escaped);
    return out;
}

AnalyticsRequest::AnalyticsRequest(const std::string& url, int32_t method) : url_(url) {
    switch (method) {
    case HTTP_GET:
        method_ = "GET";
        break;
    case HTTP_POST:
        method_ = "POST";
        break;
    default:
        // This text fails IsKnownMethod, so PerformRequest returns an error before creating a
        // transfer and the callback receives status 0.
        method_ = "Unknown HTTP Request";
        break;
    }
}

void AnalyticsRequest::SetBody(const void* data, size_t size, const std::string& contentType) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    // assign replaces an earlier body, while the emplace below adds to the headers, so a second
    // call leaves one body and two content types. Null data counts as an empty body whatever the
    // size.
    body_.assign(bytes, bytes + (data ? size : 0));
    headers_.emplace("Content-Type", contentType.empty() ? std::string("text/plain") : contentType);
}

// The callback runs on the calling thread before this returns, after failures as well. The request
// itself is not changed and can be executed again.
void AnalyticsRequest::Execute(const ResponseCallback& callback) {
    const RequestResult result = PerformRequest(url_, SetupHook(), method_, headers_, std::string(),
                                                followRedirects_ ? kRedirectLimit : 0, body_.data(), body_.size());
    if (callback) callback(std::make_shared<AnalyticsResponse>(result.status, result.curlCode));
}

// Codes outside this list, such as a refused connection or a timeout, give false even for an https
// URL.
bool IsTlsRefusal(int curlCode) {
    switch (curlCode) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_USE_SSL_FAILED:
            return true;
        default:
            return false;
    }
}

}  // namespace qdp::analytics::http
