#include "foundation/url_transport.h"

#include <charconv>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/thread_pool.h"
#include "foundation/utf.h"

namespace Velmora::URL {

namespace {

constexpr size_t kHostNameSize = 1024;
constexpr size_t kUrlPathSize = 1024;
constexpr size_t kLastModifiedSize = 256;
// The body is read into one buffer of this size, aligned to pages: each OnData gets what WinINet
// held at the time, up to the whole buffer, so a caller that writes the body to a file writes
// large pieces from an aligned buffer.
constexpr size_t kReadBufferSize = 1u << 20;
constexpr size_t kReadBufferAlignment = 4096;
constexpr uint32_t kCancelPollMs = 100;
constexpr uint32_t kResponsePollMs = 10;

// Opened once each, by call-once: concurrent first requests get the same handle.
struct RootHandle {
    Thread::OnceFlag once;
    HINTERNET handle;
};
RootHandle g_roots[2] = {};

struct OpenArguments {
    RootHandle* root;
    const char* userAgent;
    bool direct;
};

void OpenRoot(void* argument) {
    auto* open = static_cast<OpenArguments*>(argument);
    HINTERNET handle = InternetOpenA(open->userAgent, open->direct ? INTERNET_OPEN_TYPE_DIRECT : INTERNET_OPEN_TYPE_PRECONFIG,
                                     nullptr, nullptr, INTERNET_FLAG_ASYNC);
    if (handle != nullptr) InternetSetStatusCallback(handle, StatusCallback);
    open->root->handle = handle;
}

RequestContext* CreateContext(DownloadCallback* callback) {
    auto* context = new RequestContext{};
    context->callback = callback;
    Thread::CreateEvent(&context->connectionCreated);
    Thread::CreateEvent(&context->requestCreated);
    Thread::CreateEvent(&context->requestComplete);
    Thread::CreateEvent(&context->responseReceived);
    return context;
}

void DestroyContext(RequestContext* context) {
    for (Thread::EventHolder* event : {&context->connectionCreated, &context->requestCreated,
                                       &context->requestComplete, &context->responseReceived})
        if (event->handle != nullptr) CloseHandle(event->handle);
    delete context;
}

// A request refused after its connection handle exists: the handle is closed, and the closing
// notification destroys the context without calling back.
void Abandon(RequestContext* context) {
    context->sent = false;
    context->callback = nullptr;
    InternetCloseHandle(context->connection);
}

DownloadResult ResultOfError(DWORD error) {
    switch (error) {
        case ERROR_INTERNET_TIMEOUT: return URL_RESULT_TIMED_OUT;
        case ERROR_INTERNET_NAME_NOT_RESOLVED: return URL_RESULT_NAME_NOT_RESOLVED;
        case ERROR_INTERNET_CANNOT_CONNECT: return URL_RESULT_CANNOT_CONNECT;
        default: return URL_RESULT_FAILED;
    }
}

DownloadResult ResultOfStatus(int32_t status) {
    switch (status) {
        case 304: return URL_RESULT_NOT_MODIFIED;
        case 400: return URL_RESULT_BAD_REQUEST;
        case 403: return URL_RESULT_FORBIDDEN;
        case 404: return URL_RESULT_NOT_FOUND;
        default: return URL_RESULT_FAILED;
    }
}

// A header line's text must not hold a line break: it would end the line early and let the rest
// become a header (or the body) of its own.
bool SafeHeaderText(const char* text) { return text == nullptr || std::strpbrk(text, "\r\n") == nullptr; }

void SignalAll(RequestContext* context) {
    SetEvent(context->responseReceived.handle);
    SetEvent(context->requestComplete.handle);
}

void Complete(RequestContext* context) {
    SignalAll(context);
    DownloadCallback* callback = context->callback;
    if (context->sent && callback != nullptr) {
        if (callback->WantsBody() && context->contentLength != 0 &&
            context->bytesReceived != context->contentLength && context->result == URL_RESULT_OK)
            context->result = URL_RESULT_LENGTH_MISMATCH;
        callback->OnComplete(context->result);
    }
    if (HANDLE ended = context->ended) {
        SetEvent(ended);  // SendRequest destroys the context
        return;
    }
    DestroyContext(context);
}

// Read buffers of finished downloads, kept for the next ones (a new buffer is fresh pages to
// fault in; a kept one is not). Null slots are empty.
std::atomic<unsigned char*> g_spareBuffers[2] = {};

unsigned char* TakeReadBuffer() {
    for (auto& slot : g_spareBuffers) {
        if (unsigned char* kept = slot.exchange(nullptr, std::memory_order_acquire)) return kept;
    }
    return static_cast<unsigned char*>(::operator new(kReadBufferSize, std::align_val_t(kReadBufferAlignment)));
}

void GiveBackReadBuffer(unsigned char* buffer) {
    for (auto& slot : g_spareBuffers) {
        unsigned char* empty = nullptr;
        if (slot.compare_exchange_strong(empty, buffer, std::memory_order_release)) return;
    }
    GiveBackReadBuffer(buffer);
}

// Waits for an event in steps, asking the callback about a cancel after each; false when cancelled.
bool WaitUnlessCancelled(RequestContext* context, Thread::EventHolder* event, uint32_t stepMs) {
    while (Thread::WaitEvent(event, stepMs) == nullptr) {
        if (context->callback->IsCancelled()) return false;
    }
    return true;
}

}  // namespace

HINTERNET GetInternetHandle(const char* userAgent, bool direct) {
    RootHandle* root = &g_roots[direct ? 1 : 0];
    OpenArguments open{root, userAgent, direct};
    Thread::CallOnce(&root->once, OpenRoot, &open);
    return root->handle;
}

HINTERNET Connect(RequestContext* context, const char* host, INTERNET_PORT port) {
    context->phase = 0;
    HINTERNET connection = InternetConnectA(context->internet, host, port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0,
                                            reinterpret_cast<DWORD_PTR>(context));
    if (connection == nullptr) {
        if (GetLastError() != ERROR_IO_PENDING) return nullptr;
        Thread::WaitEvent(&context->connectionCreated, INFINITE);
        connection = context->connection;
    }
    if (connection == nullptr) return nullptr;
    context->connection = connection;
    DWORD timeout = context->callback->GetTimeout();
    InternetSetOptionW(connection, INTERNET_OPTION_CONNECT_TIMEOUT, &timeout, sizeof timeout);
    InternetSetOptionW(connection, INTERNET_OPTION_RECEIVE_TIMEOUT, &timeout, sizeof timeout);
    return connection;
}

bool FormRequestHeaders(const RequestHeaderFields& fields, std::string& headers) {
    headers.clear();
    if (!SafeHeaderText(fields.contentType) || !SafeHeaderText(fields.ifModifiedSince) ||
        !SafeHeaderText(fields.authorization))
        return false;
    if (fields.extra != nullptr) {
        for (const auto& [name, value] : *fields.extra)
            if (!SafeHeaderText(name.c_str()) || !SafeHeaderText(value.c_str())) return false;
    }
    const bool noRange = fields.first == -1 && fields.last == -1;
    if (!noRange && fields.first > fields.last) return false;

    // One CR LF per line, in a string: no line is cut and no empty line ends the block early.
    if (fields.postLength >= 0) {
        headers += "Content-Type: ";
        headers += fields.contentType != nullptr ? fields.contentType : "text/html";
        headers += "\r\nContent-Length: " + std::to_string(fields.postLength) + "\r\n";
    }
    if (fields.ifModifiedSince != nullptr) headers += std::string("If-Modified-Since: ") + fields.ifModifiedSince + "\r\n";
    if (!noRange) {
        char line[80];
        std::snprintf(line, sizeof line, "Range: bytes=%lld-%lld\r\n", static_cast<long long>(fields.first),
                      static_cast<long long>(fields.last));
        headers += line;
    }
    if (fields.authorization != nullptr && fields.authorization[0] != 0)
        headers += std::string("Authorization: ") + fields.authorization + "\r\n";
    if (fields.extra != nullptr) {
        for (const auto& [name, value] : *fields.extra) headers += name + ": " + value + "\r\n";
    }
    return true;
}

bool ParseContentLength(const char* text, uint64_t& length) {
    if (text == nullptr || *text == 0) return false;
    const char* end = text + std::strlen(text);
    uint64_t value = 0;
    const auto [stop, error] = std::from_chars(text, end, value);
    if (error != std::errc() || stop != end) return false;
    length = value;
    return true;
}

bool SendRequest(const char* url, DownloadCallback* callback) {
    if (url == nullptr || url[0] == 0 || callback == nullptr) return false;
    char host[kHostNameSize];
    char path[kUrlPathSize];
    URL_COMPONENTSA parts{};
    parts.dwStructSize = sizeof parts;
    parts.lpszHostName = host;
    parts.dwHostNameLength = sizeof host;
    parts.lpszUrlPath = path;  // no extra-info buffer: the query stays in the path
    parts.dwUrlPathLength = sizeof path;
    if (!InternetCrackUrlA(url, 0, 0, &parts)) return false;

    // Everything the request needs from the callback is asked before anything is sent: once the
    // request is out, the callback may complete (and go away) at any moment.
    const char* postData = callback->GetPostData();
    const char* ifModifiedSince = callback->GetIfModifiedSince();
    const char* authorization = callback->GetAuthorization();
    const std::map<std::string, std::string>* extra = callback->GetHeaders();
    int64_t first = -1, last = -1;
    callback->GetRange(&first, &last);
    const char* cookieName = nullptr;
    const char* cookieData = nullptr;
    callback->GetCookie(&cookieName, &cookieData);
    const bool synchronous = callback->IsSynchronous();
    const char* contentType = postData != nullptr ? callback->GetContentType() : nullptr;
    RequestHeaderFields fields;
    fields.postLength = postData != nullptr ? static_cast<int64_t>(std::strlen(postData)) : -1;
    fields.contentType = contentType;
    fields.ifModifiedSince = ifModifiedSince;
    fields.first = first;
    fields.last = last;
    fields.authorization = authorization;
    fields.extra = extra;
    std::string headers;
    if (!FormRequestHeaders(fields, headers)) return false;

    RequestContext* context = CreateContext(callback);
    context->internet = GetInternetHandle(callback->GetUserAgent(), callback->UseDirectConnection());
    if (context->internet == nullptr) {
        DestroyContext(context);
        return false;
    }
    if (Connect(context, host, parts.nPort) == nullptr) {
        DestroyContext(context);
        return false;
    }
    DWORD ignoreOffline = 1;
    InternetSetOptionW(context->connection, INTERNET_OPTION_IGNORE_OFFLINE, &ignoreOffline, sizeof ignoreOffline);
    context->phase = 1;

    DWORD flags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_NO_UI;
    if (parts.nScheme == INTERNET_SCHEME_HTTPS) flags |= INTERNET_FLAG_SECURE;
    if (callback->DisableCookies()) flags |= INTERNET_FLAG_NO_COOKIES;
    HINTERNET request = HttpOpenRequestA(context->connection, callback->GetMethod(), path, nullptr, nullptr, nullptr,
                                         flags, reinterpret_cast<DWORD_PTR>(context));
    if (request == nullptr && GetLastError() == ERROR_IO_PENDING) {
        Thread::WaitEvent(&context->requestCreated, INFINITE);
        request = context->request;
    }
    if (request == nullptr) {
        Abandon(context);
        return false;
    }
    context->request = request;

    if (cookieName != nullptr && cookieName[0] != 0 && cookieData != nullptr) {
        const std::u16string wideUrl = String::Utf8ToUtf16String(url);
        const std::u16string wideName = String::Utf8ToUtf16String(cookieName);
        const std::u16string wideData = String::Utf8ToUtf16String(cookieData);
        InternetSetCookieW(wideUrl.c_str(), wideName.c_str(), wideData.c_str());
    }

    // A synchronous request that can be cancelled keeps its context until its wait is over.
    const HANDLE cancel = synchronous ? callback->GetCancelEvent() : nullptr;
    if (cancel != nullptr) context->ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const HANDLE ended = context->ended;
    context->sent = true;  // before the send: its completion may arrive before the call returns
    const DWORD bodyLength = postData != nullptr ? static_cast<DWORD>(std::strlen(postData)) : 0;
    if (!HttpSendRequestA(request, headers.c_str(), static_cast<DWORD>(headers.size()), const_cast<char*>(postData),
                          bodyLength) &&
        GetLastError() != ERROR_IO_PENDING) {
        const DWORD error = GetLastError();
        if (ended != nullptr) {
            // The closing notification ends the context's wait: the context is still ours.
            context->sent = false;
            context->callback = nullptr;
            InternetCloseHandle(context->connection);
            WaitForSingleObject(ended, INFINITE);
            DestroyContext(context);
            CloseHandle(ended);
            SetLastError(error);
            return false;
        }
        Abandon(context);
        return false;
    }
    if (ended != nullptr) {
        const HANDLE both[2] = {ended, cancel};
        if (WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
            // Given up while the reply head is awaited: the connection is closed and its closing
            // completes the request. Once the head is in, the reading sees the cancel itself.
            int32_t waiting = 0;
            if (context->head.compare_exchange_strong(waiting, 2)) {
                context->result = URL_RESULT_CANCELLED;
                InternetCloseHandle(context->connection);
            }
            WaitForSingleObject(ended, INFINITE);
        }
        callback->WaitForCompletion();
        DestroyContext(context);
        CloseHandle(ended);
        return true;
    }
    if (synchronous) callback->WaitForCompletion();
    return true;
}

void StatusCallback(HINTERNET handle, DWORD_PTR contextValue, DWORD status, LPVOID information, DWORD) {
    auto* context = reinterpret_cast<RequestContext*>(contextValue);
    if (context == nullptr) return;
    const auto* async = static_cast<const INTERNET_ASYNC_RESULT*>(information);
    if (context->phase == 0) {
        if (status == INTERNET_STATUS_HANDLE_CREATED) {
            context->connection = reinterpret_cast<HINTERNET>(async->dwResult);
            SetEvent(context->connectionCreated.handle);
        } else if (status == INTERNET_STATUS_HANDLE_CLOSING && handle == context->connection) {
            context->done = true;
        }
        return;
    }
    switch (status) {
        case INTERNET_STATUS_RECEIVING_RESPONSE:
            if (!context->responseStarted) {
                context->responseStarted = true;
                if (context->sent && context->callback != nullptr) context->callback->OnResponseStarted();
            }
            break;
        case INTERNET_STATUS_RESPONSE_RECEIVED:
            SetEvent(context->responseReceived.handle);
            // The notification's own count: 0 means the server sent nothing more.
            if (information != nullptr && *static_cast<const DWORD*>(information) == 0) context->done = true;
            break;
        case INTERNET_STATUS_CONNECTION_CLOSED:
            if (context->phase == 2) SetEvent(context->responseReceived.handle);
            break;
        case INTERNET_STATUS_HANDLE_CREATED:
            context->request = reinterpret_cast<HINTERNET>(async->dwResult);
            SetEvent(context->requestCreated.handle);
            break;
        case INTERNET_STATUS_REQUEST_COMPLETE:
            if (context->phase == 1) {
                int32_t waiting = 0;
                if (!context->head.compare_exchange_strong(waiting, 1)) break;  // cancelled: the closing follows
                context->phase = 2;
                context->asyncError = async->dwError;
                if (!Thread::ThreadPoolSubmit(nullptr, ReadResponse, context, nullptr)) {
                    // No worker to read the response: the request ends as failed, still with its
                    // one completion.
                    context->result = URL_RESULT_FAILED;
                    InternetCloseHandle(context->connection);
                }
            } else {
                context->readError = async->dwError;
                SetEvent(context->requestComplete.handle);
            }
            break;
        case INTERNET_STATUS_HANDLE_CLOSING:
            if (handle == context->connection) Complete(context);
            break;
        default:
            break;
    }
}

uint32_t ReadResponse(void* argument) {
    auto* context = static_cast<RequestContext*>(argument);
    DownloadCallback* callback = context->callback;
    const HINTERNET connection = context->connection;
    const HINTERNET request = context->request;
    if (context->asyncError != 0) {
        context->result = ResultOfError(context->asyncError);
        InternetCloseHandle(connection);
        return 0;
    }
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr)) status = 0;
    callback->OnStatusCode(static_cast<int32_t>(status));
    if (status < 200 || status > 299) {
        context->result = ResultOfStatus(static_cast<int32_t>(status));
        InternetCloseHandle(connection);
        return 0;
    }
    char text[kLastModifiedSize];
    size = sizeof text;
    if (HttpQueryInfoA(request, HTTP_QUERY_LAST_MODIFIED, text, &size, nullptr)) callback->OnLastModified(text);
    char lengthText[32];
    size = sizeof lengthText;
    // A length that is not a plain decimal number is no length: the body is then read to its end.
    uint64_t length = 0;
    if (HttpQueryInfoA(request, HTTP_QUERY_CONTENT_LENGTH, lengthText, &size, nullptr) &&
        ParseContentLength(lengthText, length)) {
        context->contentLength = length;
        callback->OnContentLength(context->contentLength);
    }
    if (!callback->WantsBody()) {
        context->contentLength = 0;
        context->done = true;
        context->result = URL_RESULT_OK;
        InternetCloseHandle(connection);
        return 0;
    }
    static_assert(kReadBufferSize <= UINT32_MAX);
    unsigned char* buffer = TakeReadBuffer();
    while (!context->done) {
        // One piece: the reads that complete at once, up to a full buffer, and at most one that
        // has to wait.
        uint32_t filled = 0;
        bool waited = false, failed = false, cancelled = false;
        while (!context->done && filled < kReadBufferSize && !waited) {
            INTERNET_BUFFERSA piece{};
            piece.dwStructSize = sizeof piece;
            piece.lpvBuffer = buffer + filled;
            piece.dwBufferLength = static_cast<DWORD>(kReadBufferSize - filled);
            context->readError = 0;
            if (!InternetReadFileExA(request, &piece, IRF_ASYNC, reinterpret_cast<DWORD_PTR>(context))) {
                const DWORD error = GetLastError();
                if (error != ERROR_IO_PENDING) {
                    context->result = ResultOfError(error);  // a failed read: 1, or 2 for a stall
                    failed = true;
                    break;
                }
                if (!WaitUnlessCancelled(context, &context->requestComplete, kCancelPollMs)) {
                    cancelled = true;
                    break;
                }
                if (context->readError != 0) {
                    context->result = ResultOfError(context->readError);
                    failed = true;
                    break;
                }
                waited = true;
            }
            const uint32_t count = piece.dwBufferLength;
            if (count == 0) {
                context->done = true;  // the end of the body
                break;
            }
            if (!WaitUnlessCancelled(context, &context->responseReceived, kResponsePollMs)) {
                cancelled = true;
                break;
            }
            filled += count;
        }
        if (cancelled) {
            context->result = URL_RESULT_CANCELLED;
            context->done = true;
        }
        // What arrived before a failed read is still the caller's, as it always was.
        if (filled != 0 && !cancelled && !callback->OnData(buffer, filled) && !failed) {
            context->result = URL_RESULT_ABORTED;
            context->done = true;
        }
        context->bytesReceived += filled;
        if (failed) break;
        if (callback->IsCancelled()) {
            context->result = URL_RESULT_CANCELLED;
            context->done = true;
        }
    }
    GiveBackReadBuffer(buffer);
    // The last touch of the context: the closing notifications complete and destroy it.
    InternetCloseHandle(connection);
    return 0;
}

}  // namespace Velmora::URL
