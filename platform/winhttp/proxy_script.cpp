// Proxy configuration scripts: the download (libcurl for http and https, the world's drives for
// file URLs) and its cache, automatic detection's candidates, and the evaluation with pacparser
// in an evaluator process, whose helper functions (shExpMatch, dnsDomainIs, isInNet,
// weekdayRange, ...) the scripts expect.
#include "platform/winhttp/proxy_script.h"

#include <curl/curl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string_view>

#include "platform/core/hosts_table.h"
#include "platform/core/path_map.h"
#include "platform/core/unicode.h"
#include "platform/core/win32_errors.h"
#include "platform/core/world.h"
#include "platform/wininet/curl_transfer.h"
#include "platform/winhttp/winhttp.h"

namespace platform::winhttp {

namespace {

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && Lower(text.substr(0, prefix.size())) == prefix;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The Windows path of a file URL in the forms Windows takes: file:///C:/a/b.pac, file://C:/a,
// file:///C|/a, file:C:\a, and file://server/share/a (a UNC path); "%xx" escapes decoded.
bool FileUrlToWindowsPath(std::string_view url, std::string& path) {
    std::string_view rest = url.substr(5);  // after "file:"
    bool unc = false;
    if (rest.substr(0, 2) == "//" || rest.substr(0, 2) == "\\\\") {
        rest.remove_prefix(2);
        if (StartsWithNoCase(rest, "localhost/")) rest.remove_prefix(9);
        if (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) {
            rest.remove_prefix(1);
        } else if (!(rest.size() >= 2 && std::isalpha(static_cast<unsigned char>(rest[0])) &&
                     (rest[1] == ':' || rest[1] == '|'))) {
            unc = true;
        }
    }
    std::string decoded;
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '%' && i + 2 < rest.size() && HexValue(rest[i + 1]) >= 0 && HexValue(rest[i + 2]) >= 0) {
            const char c = static_cast<char>(HexValue(rest[i + 1]) * 16 + HexValue(rest[i + 2]));
            if (c == '\0') return false;
            decoded += c;
            i += 2;
        } else {
            decoded += rest[i] == '/' ? '\\' : rest[i];
        }
    }
    if (unc) {
        path = "\\\\" + decoded;
        return decoded.size() > 0;
    }
    if (decoded.size() < 3 || !std::isalpha(static_cast<unsigned char>(decoded[0])) ||
        (decoded[1] != ':' && decoded[1] != '|') || decoded[2] != '\\') {
        return false;
    }
    decoded[1] = ':';
    path = decoded;
    return true;
}

DWORD ReadScriptFile(std::string_view url, std::string& script) {
    std::string windowsPath, native;
    if (!FileUrlToWindowsPath(url, windowsPath)) return ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT;
    if (!WindowsToNative(Utf8ToWide(windowsPath), native)) return ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT;
    FILE* file = std::fopen(native.c_str(), "rb");
    if (!file) return ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT;
    script.clear();
    char buffer[16384];
    size_t got = 0;
    bool tooLong = false;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        if (script.size() + got > kMaxScriptBytes) {
            tooLong = true;
            break;
        }
        script.append(buffer, got);
    }
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    return failed || tooLong ? ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT : ERROR_SUCCESS;
}

struct Download {
    std::string body;
    bool tooLong = false;
};

size_t OnScriptBytes(char* data, size_t size, size_t count, void* user) {
    auto* download = static_cast<Download*>(user);
    const size_t bytes = size * count;
    if (download->body.size() + bytes > kMaxScriptBytes) {
        download->tooLong = true;
        return 0;  // ends the transfer
    }
    download->body.append(data, bytes);
    return bytes;
}

DWORD FetchScript(const std::string& url, bool autoLogon, const Cancellation& cancellation, std::string& script) {
    platform::net::Transfer transfer;
    // The script is fetched directly, never through a proxy, and no redirect is followed: a
    // redirect's name would escape the world's hosts table.
    platform::net::TransferSettings settings;
    settings.connectTimeoutMs = kScriptConnectTimeoutMs;
    settings.totalTimeoutMs = kScriptTransferTimeoutMs;
    const CURLcode prepared = transfer.Prepare(url, settings);
    if (prepared == CURLE_FAILED_INIT) return ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT;
    CURLM* multi = curl_multi_init();
    if (!multi) return ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT;
    CURL* curl = transfer.Handle();
    Download download;
    long status = 0;
    CURLcode code = CURLE_COULDNT_RESOLVE_HOST;
    bool cancelled = false;
    if (prepared == CURLE_OK) {
        // Less than a byte a second for the receive time-out: the server has stopped answering.
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>((kScriptReceiveTimeoutMs + 999) / 1000));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnScriptBytes);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &download);
        curl_multi_add_handle(multi, curl);
        // The transfer's own sockets and the session's cancellation are waited on together, so
        // a closed session ends the download at once.
        int running = 1;
        while (curl_multi_perform(multi, &running) == CURLM_OK && running > 0) {
            curl_waitfd cancel{cancellation.Fd(), CURL_WAIT_POLLIN, 0};
            if (curl_multi_poll(multi, &cancel, 1, 1000, nullptr) != CURLM_OK) break;
            if (cancellation.Cancelled()) {
                cancelled = true;
                break;
            }
        }
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg == CURLMSG_DONE) code = message->data.result;
        }
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_multi_remove_handle(multi, curl);
    }
    curl_multi_cleanup(multi);
    if (cancelled) return ERROR_WINHTTP_OPERATION_CANCELLED;
    if ((status == 401 || status == 407) && !autoLogon) return ERROR_WINHTTP_LOGIN_FAILURE;
    if (code != CURLE_OK || download.tooLong || status != 200) return ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT;
    script = std::move(download.body);
    return ERROR_SUCCESS;
}

// The outcomes of the world's script downloads, by world and URL. A download refused for want of
// the user's logon is tried again by a look-up that allows it.
struct CachedScript {
    bool fetching = false;
    bool done = false;
    DWORD result = ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT;
    std::string script;
};

std::mutex g_cacheLock;
std::condition_variable g_cacheChanged;

std::map<std::string, CachedScript>& ScriptCache() {
    static auto* cache = new std::map<std::string, CachedScript>;  // outlives every static
    return *cache;
}

DWORD CachedFetch(const std::string& url, bool autoLogon, const Cancellation& cancellation, std::string& script) {
    const std::string key = world::Prefix() + "\n" + url;
    std::unique_lock<std::mutex> held(g_cacheLock);
    for (;;) {
        CachedScript& entry = ScriptCache()[key];
        if (entry.done && !(entry.result == ERROR_WINHTTP_LOGIN_FAILURE && autoLogon)) {
            script = entry.script;
            return entry.result;
        }
        if (cancellation.Cancelled()) return ERROR_WINHTTP_OPERATION_CANCELLED;
        if (!entry.fetching) break;
        g_cacheChanged.wait(held);
    }
    ScriptCache()[key].fetching = true;
    held.unlock();
    std::string fetched;
    const DWORD result = FetchScript(url, autoLogon, cancellation, fetched);
    held.lock();
    CachedScript& entry = ScriptCache()[key];
    entry.fetching = false;
    // A download the session's close ended says nothing of the script: the next look-up tries.
    if (result != ERROR_WINHTTP_OPERATION_CANCELLED) {
        entry.done = true;
        entry.result = result;
        entry.script = fetched;
    }
    g_cacheChanged.notify_all();
    if (result == ERROR_SUCCESS) script = std::move(fetched);
    return result;
}

bool IsPlainHostName(const std::string& name) {
    if (name.empty()) return false;
    for (char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') return false;
    }
    return true;
}

// Script text run after the user's script: its name look-ups answer from the world's hosts
// table (there is no DNS here unless the world allows it) and the machine's own address is the
// loopback one.
std::string WorldResolverScript() {
    std::string table = "{";
    for (const auto& [name, address] : platform::net::HostsTable()) {
        const std::string lower = Lower(name);
        if (!IsPlainHostName(lower) || !IsPlainHostName(address) || address.find(':') != std::string::npos) continue;
        if (table.size() > 1) table += ',';
        table += "\"" + lower + "\":\"" + address + "\"";
    }
    table += "}";
    const char* fallback = platform::net::DnsAllowed() ? "__thalgrimHostDns(host)" : "null";
    return "\n;var __thalgrimHostDns = dnsResolve;\nvar __thalgrimHosts = " + table +
           ";\ndnsResolve = function(host) { host = String(host).toLowerCase();"
           " if (/^\\d+\\.\\d+\\.\\d+\\.\\d+$/.test(host)) return host;"
           " if (host == 'localhost') return '127.0.0.1';"
           " if (__thalgrimHosts.hasOwnProperty(host)) return __thalgrimHosts[host];"
           " return " +
           std::string(fallback) + "; };\nmyIpAddress = function() { return '127.0.0.1'; };\n";
}

std::string UrlHost(const std::string& url) {
    std::string host;
    CURLU* parsed = curl_url();
    char* part = nullptr;
    if (parsed && curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
        host = part;
    }
    curl_free(part);
    curl_url_cleanup(parsed);
    return host;
}

}  // namespace

void Cancellation::Cancel() {
    cancelled_.store(true, std::memory_order_release);
    const uint64_t one = 1;
    if (fd_ >= 0 && ::write(fd_, &one, sizeof one) < 0) {
        // The counter cannot overflow from one write; the flag is set either way.
    }
    std::lock_guard<std::mutex> held(g_cacheLock);  // a waiter between its check and its wait sees it
    g_cacheChanged.notify_all();
}

DWORD DownloadScript(const std::string& url, bool autoLogon, const Cancellation& cancellation, std::string& script) {
    if (cancellation.Cancelled()) return ERROR_WINHTTP_OPERATION_CANCELLED;
    if (StartsWithNoCase(url, "file:")) return ReadScriptFile(url, script);
    if (StartsWithNoCase(url, "http://") || StartsWithNoCase(url, "https://")) {
        return CachedFetch(url, autoLogon, cancellation, script);
    }
    return ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT;
}

std::vector<std::string> DetectionCandidates(bool dhcp, bool dnsA) {
    std::vector<std::string> candidates;
    if (dhcp) {
        std::string offered = world::Value("net.dhcp_wpad_url");
        while (!offered.empty() && (std::isspace(static_cast<unsigned char>(offered.back())) || offered.back() == '\0')) {
            offered.pop_back();
        }
        if (!offered.empty()) candidates.push_back(offered);
    }
    if (dnsA) {
        const std::string suffixes = world::Value("net.dns_suffixes");
        size_t start = 0;
        while (start < suffixes.size()) {
            size_t end = suffixes.find_first_of(" ,;\t", start);
            if (end == std::string::npos) end = suffixes.size();
            std::string suffix = Lower(std::string_view(suffixes).substr(start, end - start));
            start = end + 1;
            while (!suffix.empty() && suffix.front() == '.') suffix.erase(0, 1);
            if (!IsPlainHostName(suffix)) continue;
            const std::string name = "wpad." + suffix;
            std::string address;
            if (platform::net::ResolveName(name, address) || platform::net::DnsAllowed()) {
                candidates.push_back("http://" + name + "/wpad.dat");
            }
        }
    }
    return candidates;
}

DWORD RunScript(const std::string& script, const std::string& url, const Cancellation& cancellation,
                std::string& answer, std::string& reason) {
    if (script.find('\0') != std::string::npos) {
        reason = "the script holds a NUL character";
        return ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT;
    }
    const Evaluation outcome =
        EvaluateInChild(script + WorldResolverScript(), url, UrlHost(url), cancellation, answer, reason);
    if (outcome == Evaluation::Answered) return ERROR_SUCCESS;
    if (outcome == Evaluation::Cancelled) return ERROR_WINHTTP_OPERATION_CANCELLED;
    return ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT;
}

}  // namespace platform::winhttp
