// WinHTTP proxy discovery: sessions, the user's proxy settings, and the proxy look-up for a URL
// by a configuration script, named or found by automatic detection.
#include "platform/winhttp/winhttp.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/advapi32/registry.h"
#include "platform/core/faults.h"
#include "platform/core/unicode.h"
#include "platform/kernel32/environment.h"
#include "platform/kernel32/localmem.h"
#include "platform/kernel32/kernel32.h"
#include "platform/winhttp/proxy_script.h"

namespace {

// A session lives while its handle is open or a look-up on it runs; closing the handle cancels
// the look-ups.
struct Session {
    DWORD accessType;
    DWORD flags;
    // Belongs to the session rather than to a call, so one close reaches all look-ups running on
    // that handle. They keep a reference to it, which stays valid because each holds the session's
    // shared_ptr until it returns.
    platform::winhttp::Cancellation cancellation;
};

// Guards both the handle counter and the session map. It is held for table operations, not while a
// script is downloaded or run, so a slow look-up does not block opening or closing other sessions.
std::mutex g_sessionsLock;
// Raised by 4 before use, so the first handle given out is 0x1004.
uintptr_t g_lastHandle = 0x1000;
std::map<HINTERNET, std::shared_ptr<Session>>& Sessions() {
    static auto* sessions = new std::map<HINTERNET, std::shared_ptr<Session>>;  // outlives every static
    return *sessions;
}

// The copied shared_ptr is taken under the lock, so the caller's session survives a
// WinHttpCloseHandle that erases the map entry right afterwards. An unknown or closed handle gives
// null.
std::shared_ptr<Session> FindSession(HINTERNET handle) {
    std::lock_guard<std::mutex> held(g_sessionsLock);
    const auto found = Sessions().find(handle);
    return found == Sessions().end() ? nullptr : found->second;
}

// A GlobalAlloc copy of the text, null for an empty one; false when memory is short.
bool GlobalCopy(std::u16string_view text, LPWSTR* out) {
    *out = nullptr;
    // Empty text succeeds with a null pointer, so callers must tell "no value" from a failed
    // allocation by the return value, not by the pointer.
    if (text.empty()) return true;
    // Room for the text and its terminator: five characters take (5 + 1) * 2 = 12 bytes.
    const SIZE_T bytes = (text.size() + 1) * sizeof(WCHAR);
    // GMEM_FIXED makes the returned handle the memory's own address, so it can be written at once
    // and handed out as a string that the receiver releases with GlobalFree.
    auto* block = static_cast<LPWSTR>(GlobalAlloc(GMEM_FIXED, bytes));
    if (!block) return false;
    std::memcpy(block, text.data(), text.size() * sizeof(WCHAR));
    block[text.size()] = 0;
    *out = block;
    return true;
}

// Asks for the size first, then for the data. A value that is missing, is not text, or grows
// between the two calls gives false with `out` empty, so callers that ignore the result simply see
// no text.
bool QueryString(HKEY key, const char16_t* name, std::u16string& out) {
    DWORD type = 0, size = 0;
    out.clear();
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
    if ((type != REG_SZ && type != REG_EXPAND_SZ) || size == 0) return false;
    // Rounds an odd byte count up, so the buffer holds all the bytes the second query may write: 7
    // bytes need 4 units.
    std::u16string data((size + 1) / 2, u'\0');
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(data.data()), &size) != ERROR_SUCCESS) {
        return false;
    }
    // Uses the size the second query reported and drops a trailing half unit. Registry text may be
    // stored with or without terminators, so the zeros at the end are stripped as well.
    data.resize(size / 2);
    while (!data.empty() && data.back() == u'\0') data.pop_back();
    out = std::move(data);
    return true;
}

// A missing value, one longer than four bytes and one of another type all read as 0, which the
// callers take as the setting being off.
DWORD QueryDword(HKEY key, const char16_t* name) {
    DWORD type = 0, value = 0, size = sizeof(value);
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(&value), &size) != ERROR_SUCCESS) return 0;
    return type == REG_DWORD ? value : 0;
}

// The LAN settings as the Internet Options dialog stores them: the binary value
// "DefaultConnectionSettings" of the "Connections" subkey, a version and a counter (DWORDs),
// the connection's flags (DWORD: 2 a named proxy, 4 a configuration script, 8 automatic
// detection), then length-prefixed ANSI texts: the proxy list, the bypass list, the script URL.
struct ConnectionSettings {
    DWORD flags = 0;
    std::u16string proxy, bypass, scriptUrl;
};

// Independent bits of the record's flags: 0x0C, for example, means a configuration script and
// automatic detection together, without a named proxy.
constexpr DWORD kConnectionUsesProxy = 0x02;
constexpr DWORD kConnectionUsesScript = 0x04;
constexpr DWORD kConnectionDetects = 0x08;
// A larger value is no settings record this layer takes.
constexpr DWORD kMaxConnectionSettingsBytes = 64 * 1024;

bool ReadDword(const std::string& blob, size_t& at, DWORD& value) {
    // The size is tested first because blob.size() - 4 would wrap around on a shorter record and
    // let the read run past its end.
    if (blob.size() < 4 || at > blob.size() - 4) return false;
    // Least significant byte first: the bytes 0A 01 00 00 give 0x010A, which is 266. The unsigned
    // char casts keep bytes from 0x80 up from sign-extending into the higher ones.
    value = static_cast<DWORD>(static_cast<unsigned char>(blob[at])) |
            static_cast<DWORD>(static_cast<unsigned char>(blob[at + 1])) << 8 |
            static_cast<DWORD>(static_cast<unsigned char>(blob[at + 2])) << 16 |
            static_cast<DWORD>(static_cast<unsigned char>(blob[at + 3])) << 24;
    at += 4;
    return true;
}

// One length-prefixed text; a missing one (the record ends) is empty, a length beyond the
// record's end is a damaged record.
bool ReadText(const std::string& blob, size_t& at, std::u16string& text) {
    text.clear();
    // Ending exactly here is allowed, so a record of just its 12 leading bytes yields three empty
    // texts. One to three leftover bytes are not a length, and ReadDword refuses them below.
    if (at == blob.size()) return true;
    DWORD length = 0;
    // ReadDword has left `at` no further than the end, so the subtraction cannot wrap, and a huge
    // length is refused without any addition that could overflow.
    if (!ReadDword(blob, at, length) || length > blob.size() - at) return false;
    std::string ansi = blob.substr(at, length);
    at += length;
    while (!ansi.empty() && ansi.back() == '\0') ansi.pop_back();
    text = platform::Utf8ToWide(ansi);
    return true;
}

// False means the record is absent or damaged, and the caller then reads the separate registry
// values. `out` may be partly filled in that case and must not be used.
bool QueryConnectionSettings(HKEY settingsKey, ConnectionSettings& out) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(settingsKey, u"Connections", 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
    DWORD type = 0, size = 0;
    std::string blob;
    // The 12 bytes are the three leading DWORDs. The upper bound is checked before the buffer is
    // allocated, so the registry's size alone cannot ask for a large block.
    bool ok = RegQueryValueExW(key, u"DefaultConnectionSettings", nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
              type == REG_BINARY && size >= 12 && size <= kMaxConnectionSettingsBytes;
    if (ok) {
        blob.resize(size);
        ok = RegQueryValueExW(key, u"DefaultConnectionSettings", nullptr, &type, reinterpret_cast<LPBYTE>(blob.data()),
                              &size) == ERROR_SUCCESS &&
             size <= blob.size();
        // The value may have become shorter since its size was asked. Cutting the buffer to what
        // was read keeps the parser from taking leftover zero bytes as lengths.
        blob.resize(size);
    }
    RegCloseKey(key);
    if (!ok) return false;
    size_t at = 0;
    // Read just to move the position on to the flags; their values are not used.
    DWORD version = 0, counter = 0;
    // The order of the calls is the record's layout, since all of them advance the same position.
    // The first failure stops the chain and rejects the record.
    return ReadDword(blob, at, version) && ReadDword(blob, at, counter) && ReadDword(blob, at, out.flags) &&
           ReadText(blob, at, out.proxy) && ReadText(blob, at, out.bypass) && ReadText(blob, at, out.scriptUrl);
}

std::string Variable(const char* name, bool* present) {
    char buffer[2048];
    // A length of 0 can mean an empty variable or a missing one. Clearing the error first lets the
    // next check tell them apart, as an error left by an earlier call would make an empty variable
    // look missing.
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetEnvironmentVariableA(name, buffer, sizeof(buffer));
    *present = length != 0 || GetLastError() == ERROR_SUCCESS;
    // When the buffer is too small the length returned is the size needed, not a count of
    // characters written. Such a variable is reported as present but empty, so an overlong value
    // names no proxy.
    if (length == 0 || length >= sizeof(buffer)) return std::string();
    return std::string(buffer, length);
}

// host[:port] of a proxy variable's value: "http://" or no scheme only; user information and any
// path are dropped, so no credential reaches the proxy list.
std::string ProxyAuthority(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    const size_t schemeEnd = value.find("://");
    if (schemeEnd != std::string_view::npos) {
        std::string scheme(value.substr(0, schemeEnd));
        for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        if (scheme != "http") return std::string();
        value.remove_prefix(schemeEnd + 3);
    }
    // The path goes before the search for '@', so that an '@' inside a path is not taken for the
    // end of user information.
    const size_t pathStart = value.find_first_of("/?#");
    if (pathStart != std::string_view::npos) value = value.substr(0, pathStart);
    // The last '@' counts, because a password may contain one: "user:p@ss@proxy:8080" becomes
    // "proxy:8080".
    const size_t at = value.rfind('@');
    if (at != std::string_view::npos) value.remove_prefix(at + 1);
    // These characters separate or name entries in a proxy list, so a value holding one could turn
    // into several entries or change its scheme.
    if (value.find_first_of(" \t;=") != std::string_view::npos) return std::string();
    return std::string(value);
}

}  // namespace

namespace platform::winhttp {

void ProxyListsFromEnvironment(const char* httpProxy, const char* httpsProxy, const char* noProxy,
                               std::string& proxyList, std::string& bypassList) {
    proxyList.clear();
    bypassList.clear();
    const std::string http = httpProxy ? ProxyAuthority(httpProxy) : std::string();
    const std::string https = httpsProxy ? ProxyAuthority(httpsProxy) : std::string();
    if (!http.empty()) proxyList = "http=" + http;
    if (!https.empty()) proxyList += (proxyList.empty() ? "https=" : ";https=") + https;
    // Without a proxy there is nothing to bypass, so the bypass list stays empty whatever no_proxy
    // holds.
    if (proxyList.empty() || !noProxy) return;
    auto add = [&bypassList](const std::string& token) {
        if (!bypassList.empty()) bypassList += ';';
        bypassList += token;
    };
    std::string_view rest(noProxy);
    while (!rest.empty()) {
        const size_t end = rest.find_first_of(", \t;");
        std::string_view name = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        // Adjacent separators, as in "a, b", leave an empty name between them.
        if (name.empty()) continue;
        if (name == "*") {
            add("*");
        } else if (name.front() == '.') {
            // A leading dot means subdomains: ".example.com" becomes "*.example.com".
            add("*" + std::string(name));
        } else {
            // A bare name covers the host and its subdomains, which takes two entries:
            // "example.com" becomes "example.com;*.example.com".
            add(std::string(name));
            add("*." + std::string(name));
        }
    }
}

// Turns the script's semicolon-separated answer into a proxy list, keeping its order: "PROXY
// a:8080; SOCKS b:1080; DIRECT" gives Named with "a:8080;socks=b:1080". Entries that are malformed
// or of an unknown kind are skipped, and the rest still count.
ScriptAnswer ProxyListFromScriptAnswer(std::string_view answer, std::string& proxyList) {
    proxyList.clear();
    bool any = false;
    while (!answer.empty()) {
        const size_t end = answer.find(';');
        std::string_view entry = answer.substr(0, end);
        answer.remove_prefix(end == std::string_view::npos ? answer.size() : end + 1);
        auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
        while (!entry.empty() && isBlank(entry.front())) entry.remove_prefix(1);
        while (!entry.empty() && isBlank(entry.back())) entry.remove_suffix(1);
        size_t split = 0;
        while (split < entry.size() && !isBlank(entry[split])) ++split;
        std::string keyword(entry.substr(0, split));
        for (char& c : keyword) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        std::string_view target = entry.substr(split);
        while (!target.empty() && isBlank(target.front())) target.remove_prefix(1);
        // DIRECT ends the list, because a proxy list has no entry for it: "PROXY a:80; DIRECT;
        // PROXY b:80" keeps a:80 alone. If no usable proxy came before it, the whole answer is a
        // direct connection.
        if (keyword == "DIRECT" && target.empty()) return any ? ScriptAnswer::Named : ScriptAnswer::Direct;
        // host:port, a bracketed IPv6 literal allowed; nothing that could split or rename a
        // list entry.
        bool wellFormed = !target.empty() && target.size() <= 261;
        for (char c : target) {
            const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                                 c == '-' || c == '_' || c == ':' || c == '[' || c == ']';
            if (!allowed) wellFormed = false;
        }
        if (!wellFormed) continue;
        std::string value;
        if (keyword == "PROXY" || keyword == "HTTP") {
            value = std::string(target);
        } else if (keyword == "HTTPS") {
            value = "https://" + std::string(target);
        } else if (keyword == "SOCKS" || keyword == "SOCKS4" || keyword == "SOCKS5") {
            value = "socks=" + std::string(target);
        } else {
            continue;
        }
        if (any) proxyList += ';';
        proxyList += value;
        any = true;
    }
    // Reached when no DIRECT ended the loop. An empty answer, or one with no usable entry, is
    // Unusable rather than Direct, so the caller reports an error instead of quietly going without
    // a proxy.
    return any ? ScriptAnswer::Named : ScriptAnswer::Unusable;
}

}  // namespace platform::winhttp

HINTERNET WinHttpOpen(LPCWSTR, DWORD dwAccessType, LPCWSTR, LPCWSTR, DWORD dwFlags) {
    if (PLATFORM_FAULT("WinHttpOpen")) return nullptr;
    auto session = std::make_shared<Session>();
    session->accessType = dwAccessType;
    session->flags = dwFlags;
    std::lock_guard<std::mutex> held(g_sessionsLock);
    // Changed under the lock, so two threads opening sessions cannot get the same value. As values
    // are not reused, a stale handle finds no session instead of somebody else's.
    g_lastHandle += 4;  // never a handle given before
    const auto handle = reinterpret_cast<HINTERNET>(g_lastHandle);
    Sessions()[handle] = std::move(session);
    return handle;
}

BOOL WinHttpCloseHandle(HINTERNET hInternet) {
    std::shared_ptr<Session> session;
    {
        std::lock_guard<std::mutex> held(g_sessionsLock);
        const auto found = Sessions().find(hInternet);
        if (found == Sessions().end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // Taken out before the erase, so the session is still there to be cancelled once the lock
        // is released. A second close of the same handle finds no entry and fails.
        session = std::move(found->second);
        Sessions().erase(found);
    }
    // Done outside the sessions lock, because Cancel takes the script cache's lock and wakes its
    // waiters. Look-ups still running end with ERROR_WINHTTP_OPERATION_CANCELLED, and the last one
    // to finish frees the session.
    session->cancellation.Cancel();
    return TRUE;
}

// Takes the settings from the first source available: the dialog's binary record, the separate
// registry values, or the proxy environment variables when the settings key cannot be opened.
BOOL WinHttpGetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* pProxyConfig) {
    if (PLATFORM_FAULT("WinHttpGetIEProxyConfigForCurrentUser")) return FALSE;
    if (!pProxyConfig) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    BOOL autoDetect = FALSE;
    std::u16string scriptUrl, proxy, bypass;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                      KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
        ConnectionSettings connection;
        if (QueryConnectionSettings(key, connection)) {
            // The record the settings dialog writes is what counts; the script URL is also kept
            // as the "AutoConfigURL" value.
            autoDetect = (connection.flags & kConnectionDetects) != 0 ? TRUE : FALSE;
            // The record can hold a script URL or proxy whose flag is off; such a text is left
            // out, and the caller gets null for it.
            if (connection.flags & kConnectionUsesScript) {
                scriptUrl = connection.scriptUrl;
                if (scriptUrl.empty()) QueryString(key, u"AutoConfigURL", scriptUrl);
            }
            if (connection.flags & kConnectionUsesProxy) {
                proxy = connection.proxy;
                bypass = connection.bypass;
            }
        } else {
            autoDetect = QueryDword(key, u"AutoDetect") != 0 ? TRUE : FALSE;
            QueryString(key, u"AutoConfigURL", scriptUrl);
            // The server and bypass texts can stay in the registry while the proxy is switched
            // off, so they count only when this value is not zero.
            if (QueryDword(key, u"ProxyEnable") != 0) {
                QueryString(key, u"ProxyServer", proxy);
                QueryString(key, u"ProxyOverride", bypass);
            }
        }
        RegCloseKey(key);
    } else {
        bool hasHttp = false, hasHttps = false, hasNoProxy = false;
        const std::string http = Variable("http_proxy", &hasHttp);
        const std::string https = Variable("https_proxy", &hasHttps);
        const std::string noProxy = Variable("no_proxy", &hasNoProxy);
        std::string proxyList, bypassList;
        platform::winhttp::ProxyListsFromEnvironment(hasHttp ? http.c_str() : nullptr, hasHttps ? https.c_str() : nullptr,
                                                     hasNoProxy ? noProxy.c_str() : nullptr, proxyList, bypassList);
        proxy = platform::Utf8ToWide(proxyList);
        bypass = platform::Utf8ToWide(bypassList);
    }
    // Filled locally and copied to the caller after all three texts are allocated, so a failure
    // leaves the caller's structure untouched. The null start marks what has not been allocated
    // yet.
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{autoDetect, nullptr, nullptr, nullptr};
    if (!GlobalCopy(scriptUrl, &config.lpszAutoConfigUrl) || !GlobalCopy(proxy, &config.lpszProxy) ||
        !GlobalCopy(bypass, &config.lpszProxyBypass)) {
        // Releases the copies made before the one that failed, since the caller receives no
        // pointer to free.
        GlobalFree(config.lpszAutoConfigUrl);
        GlobalFree(config.lpszProxy);
        GlobalFree(config.lpszProxyBypass);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    *pProxyConfig = config;
    return TRUE;
}

BOOL WinHttpGetProxyForUrl(HINTERNET hSession, LPCWSTR lpcwszUrl, WINHTTP_AUTOPROXY_OPTIONS* pAutoProxyOptions,
                           WINHTTP_PROXY_INFO* pProxyInfo) {
    if (PLATFORM_FAULT("WinHttpGetProxyForUrl")) return FALSE;
    // Holding this pointer for the whole call keeps the session and its cancellation alive if
    // another thread closes the handle meanwhile.
    const std::shared_ptr<Session> session = FindSession(hSession);
    if (!session) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const platform::winhttp::Cancellation& cancellation = session->cancellation;
    if (!lpcwszUrl || !pAutoProxyOptions || !pProxyInfo) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const DWORD flags = pAutoProxyOptions->dwFlags;
    const bool detect = (flags & WINHTTP_AUTOPROXY_AUTO_DETECT) != 0;
    const bool script = (flags & WINHTTP_AUTOPROXY_CONFIG_URL) != 0;
    // At least one way to find a script must be asked for, and each one asked for needs its own
    // input: a URL for the named script, at least one method for detection.
    if ((!detect && !script) || (script && !pAutoProxyOptions->lpszAutoConfigUrl) ||
        (detect && pAutoProxyOptions->dwAutoDetectFlags == 0)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string url = platform::WideToUtf8(lpcwszUrl);
    for (char& c : url) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    // A URL is one line of text: control characters would reach the script as part of its code.
    for (char c : url) {
        // The cast keeps the bytes of non-ASCII UTF-8 text, 0x80 and up, from comparing as
        // negative and being refused here.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            SetLastError(ERROR_WINHTTP_INVALID_URL);
            return FALSE;
        }
    }
    if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) {
        SetLastError(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
        return FALSE;
    }
    const std::string target = platform::WideToUtf8(lpcwszUrl);
    const bool autoLogon = pAutoProxyOptions->fAutoLogonIfChallenged != FALSE;
    std::string scriptText;
    bool haveScript = false;
    if (detect) {
        const DWORD detectFlags = pAutoProxyOptions->dwAutoDetectFlags;
        // Candidates are tried in order until one downloads. A failed download moves on to the
        // next, but a cancellation ends the whole call, as the session is closed.
        for (const std::string& candidate : platform::winhttp::DetectionCandidates(
                 (detectFlags & WINHTTP_AUTO_DETECT_TYPE_DHCP) != 0, (detectFlags & WINHTTP_AUTO_DETECT_TYPE_DNS_A) != 0)) {
            const DWORD downloaded = platform::winhttp::DownloadScript(candidate, autoLogon, cancellation, scriptText);
            if (downloaded == ERROR_WINHTTP_OPERATION_CANCELLED) {
                SetLastError(downloaded);
                return FALSE;
            }
            if (downloaded == ERROR_SUCCESS) {
                haveScript = true;
                break;
            }
        }
        // When a script URL was given too, failed detection is not an error yet: the named script
        // is tried next.
        if (!haveScript && !script) {
            SetLastError(ERROR_WINHTTP_AUTODETECTION_FAILED);
            return FALSE;
        }
    }
    // The named script is a fallback for the download alone. If a detected script downloads but
    // then fails to run, the call fails without trying this URL.
    if (!haveScript) {
        const DWORD downloaded = platform::winhttp::DownloadScript(
            platform::WideToUtf8(pAutoProxyOptions->lpszAutoConfigUrl), autoLogon, cancellation, scriptText);
        if (downloaded != ERROR_SUCCESS) {
            SetLastError(downloaded);
            return FALSE;
        }
    }
    std::string answer, reason;
    const DWORD ran = platform::winhttp::RunScript(scriptText, target, cancellation, answer, reason);
    if (ran != ERROR_SUCCESS) {
        SetLastError(ran);
        return FALSE;
    }
    std::string proxyList;
    const platform::winhttp::ScriptAnswer kind = platform::winhttp::ProxyListFromScriptAnswer(answer, proxyList);
    // The script ran but named nothing usable, which is reported with the same code as a script
    // that does not run.
    if (kind == platform::winhttp::ScriptAnswer::Unusable) {
        SetLastError(ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT);
        return FALSE;
    }
    // Stands as it is for a DIRECT answer: the call succeeds with no proxy and null texts.
    WINHTTP_PROXY_INFO info{WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr};
    if (kind == platform::winhttp::ScriptAnswer::Named) {
        info.dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
        // The one allocation of this call, so failure leaves nothing to release. The bypass text
        // stays null, as a script's answer has none, and the caller frees the proxy text.
        if (!GlobalCopy(platform::Utf8ToWide(proxyList), &info.lpszProxy)) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
    }
    *pProxyInfo = info;
    return TRUE;
}
