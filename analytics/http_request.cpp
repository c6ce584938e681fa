#include "analytics/http_request.h"

#include <curl/curl.h>

#include <mutex>

#include "platform/wininet/transfer_pinning.h"

namespace qdp::analytics::http {

namespace {

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t CollectBody(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

}  // namespace

void SetHeaderCallback(TransferHandle handle, HeaderCallback callback, void* user) {
    if (!handle) return;
    curl_easy_setopt(static_cast<CURL*>(handle), CURLOPT_HEADERFUNCTION, callback);
    curl_easy_setopt(static_cast<CURL*>(handle), CURLOPT_HEADERDATA, user);
}

void SetTimeouts(TransferHandle handle, uint32_t connectMs, uint32_t totalMs) {
    if (!handle) return;
    curl_easy_setopt(static_cast<CURL*>(handle), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectMs));
    curl_easy_setopt(static_cast<CURL*>(handle), CURLOPT_TIMEOUT_MS, static_cast<long>(totalMs));
}

std::string DefaultUserAgent() { return std::string("Bootstrapper/") + THALGRIM_SETUP_VERSION; }

int PerformRequest(Result& result, const std::string& url, const SetupHook& setup, const std::string& method,
                   const std::map<std::string, std::string>& headers, const std::string& userAgent,
                   long maxRedirects, const void* body, size_t bodyLength) {
    result.status = 0;
    result.body.clear();
    GlobalInit();
    CURL* curl = curl_easy_init();
    if (!curl) return CURLE_FAILED_INIT;
    curl_slist* headerList = nullptr;
    curl_slist* resolve = nullptr;
    CURLcode code = CURLE_OK;
    if (!platform::net::PinTransferHost(curl, url, resolve)) {
        code = CURLE_COULDNT_RESOLVE_HOST;
    } else {
        for (const auto& [name, value] : headers) {
            headerList = curl_slist_append(headerList, (name + ": " + value).c_str());
        }
        const std::string agent = userAgent.empty() ? DefaultUserAgent() : userAgent;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        if (maxRedirects > 0) {
            curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
            curl_easy_setopt(curl, CURLOPT_MAXREDIRS, maxRedirects);
        }
        if (method == "GET") {
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        } else if (method == "HEAD") {
            curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
        } else {
            curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        if (body) {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodyLength));
            if (method == "GET") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "GET");
        }
        if (headerList) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CollectBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
        bool hookFailed = false;
        if (setup) {
            try {
                setup(curl);
            } catch (...) {
                hookFailed = true;
            }
        }
        if (hookFailed) {
            code = CURLE_ABORTED_BY_CALLBACK;
        } else {
            code = curl_easy_perform(curl);
            long status = 0;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            result.status = status;
        }
    }
    curl_slist_free_all(headerList);
    curl_slist_free_all(resolve);
    curl_easy_cleanup(curl);
    return static_cast<int>(code);
}

}  // namespace qdp::analytics::http
