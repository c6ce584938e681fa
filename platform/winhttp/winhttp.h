// WinHTTP: the proxy-discovery subset (sessions and the proxy look-ups). The current user's proxy
// settings come from the registry's "Internet Settings" key when it exists, else from the proxy
// variables of the environment (http_proxy, https_proxy, no_proxy), written as a static list
// "http=host:port;https=host:port" and a bypass list. WinHttpGetProxyForUrl downloads and runs
// proxy configuration scripts (FindProxyForURL), named by the caller or found by automatic
// detection (the world's DHCP answer, then "wpad" under the world's DNS suffixes).
#pragma once

#include <string>
#include <string_view>

#include "platform/core/win32_types.h"
#include "platform/core/win32_errors.h"

typedef void* HINTERNET;

#define WINHTTP_ACCESS_TYPE_DEFAULT_PROXY 0u
#define WINHTTP_ACCESS_TYPE_NO_PROXY 1u
#define WINHTTP_ACCESS_TYPE_NAMED_PROXY 3u
#define WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY 4u

#define WINHTTP_NO_PROXY_NAME NULL
#define WINHTTP_NO_PROXY_BYPASS NULL
#define WINHTTP_FLAG_ASYNC 0x10000000u

#define WINHTTP_AUTOPROXY_AUTO_DETECT 0x00000001u
#define WINHTTP_AUTOPROXY_CONFIG_URL 0x00000002u
#define WINHTTP_AUTO_DETECT_TYPE_DHCP 0x00000001u
#define WINHTTP_AUTO_DETECT_TYPE_DNS_A 0x00000002u

#define ERROR_WINHTTP_INVALID_URL 12005L
#define ERROR_WINHTTP_UNRECOGNIZED_SCHEME 12006L
#define ERROR_WINHTTP_LOGIN_FAILURE 12015L
#define ERROR_WINHTTP_OPERATION_CANCELLED 12017L
#define ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT 12166L
#define ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT 12167L
#define ERROR_WINHTTP_AUTODETECTION_FAILED 12180L

// The user's settings. Each string is null or a GlobalAlloc block the caller frees with GlobalFree.
typedef struct {
    BOOL fAutoDetect;
    LPWSTR lpszAutoConfigUrl;
    LPWSTR lpszProxy;
    LPWSTR lpszProxyBypass;
} WINHTTP_CURRENT_USER_IE_PROXY_CONFIG;

typedef struct {
    DWORD dwFlags;
    DWORD dwAutoDetectFlags;
    LPCWSTR lpszAutoConfigUrl;
    LPVOID lpvReserved;
    DWORD dwReserved;
    BOOL fAutoLogonIfChallenged;
} WINHTTP_AUTOPROXY_OPTIONS;

typedef struct {
    DWORD dwAccessType;
    LPWSTR lpszProxy;
    LPWSTR lpszProxyBypass;
} WINHTTP_PROXY_INFO;

// A session handle; null with GetLastError on failure. The access type, proxy and flags are kept
// but change nothing here: the session serves only proxy look-ups.
HINTERNET WinHttpOpen(LPCWSTR pszAgentW, DWORD dwAccessType, LPCWSTR pszProxyW, LPCWSTR pszProxyBypassW,
                      DWORD dwFlags);
// FALSE with ERROR_INVALID_HANDLE for a handle WinHttpOpen did not return (or already closed).
// Closing a session ends its look-ups in flight at once: their script downloads and evaluations
// stop and WinHttpGetProxyForUrl fails with ERROR_WINHTTP_OPERATION_CANCELLED. Handles are never
// reused.
BOOL WinHttpCloseHandle(HINTERNET hInternet);

// The current user's proxy settings. Registry (HKEY_CURRENT_USER, key
// "Software\Microsoft\Windows\CurrentVersion\Internet Settings"): when its subkey
// "Connections" holds the binary "DefaultConnectionSettings" (version, counter and flags DWORDs,
// then the length-prefixed proxy list, bypass list and script URL), its flags decide: 8
// automatic detection, 4 the script URL (its own, else "AutoConfigURL"), 2 the proxy and bypass
// lists. Otherwise the values: "ProxyEnable" (REG_DWORD, 1 gives "ProxyServer" as the static
// list), "ProxyServer", "ProxyOverride" (bypass list), "AutoConfigURL", "AutoDetect" (REG_DWORD). Without that key, from the environment; nothing set gives all fields empty.
// FALSE with ERROR_INVALID_PARAMETER for a null pointer, ERROR_NOT_ENOUGH_MEMORY.
BOOL WinHttpGetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* pProxyConfig);

// Runs the configuration script for the URL: with WINHTTP_AUTOPROXY_AUTO_DETECT the script
// automatic detection finds (DHCP: the world's `net.dhcp_wpad_url`; DNS_A:
// http://wpad.<suffix>/wpad.dat for each of `net.dns_suffixes` whose name the hosts table knows),
// then, with WINHTTP_AUTOPROXY_CONFIG_URL, the script at lpszAutoConfigUrl (http, https or file).
// The answer of FindProxyForURL(url, host) becomes pProxyInfo: the first entry DIRECT gives
// WINHTTP_ACCESS_TYPE_NO_PROXY; otherwise WINHTTP_ACCESS_TYPE_NAMED_PROXY with the proxies in
// order up to the first DIRECT ("PROXY a:1; SOCKS s:2; DIRECT" gives "a:1;socks=s:2").
// Fails: ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER (null arguments, options asking for
// neither detection nor a script, a script option without its URL), ERROR_WINHTTP_INVALID_URL for a
// URL with control characters, ERROR_WINHTTP_UNRECOGNIZED_SCHEME for a URL that is not http or
// https, ERROR_WINHTTP_AUTODETECTION_FAILED when detection finds
// no script (and no script URL was given), ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT,
// ERROR_WINHTTP_LOGIN_FAILURE (the script's server asks for credentials and
// fAutoLogonIfChallenged is FALSE), ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT (the script does not
// compile, throws, answers nothing usable, runs too long or takes too much memory: see
// proxy_script.h), ERROR_WINHTTP_OPERATION_CANCELLED (the session was closed meanwhile).
// A script from an http or https URL is downloaded once per world and process, whatever came of
// it; each evaluation runs in a process of its own, so look-ups never wait for each other's.
BOOL WinHttpGetProxyForUrl(HINTERNET hSession, LPCWSTR lpcwszUrl, WINHTTP_AUTOPROXY_OPTIONS* pAutoProxyOptions,
                           WINHTTP_PROXY_INFO* pProxyInfo);

namespace platform::winhttp {

// The static proxy list and the bypass list (';'-separated) that proxy variables describe, as
// WinHttpGetIEProxyConfigForCurrentUser reports them: "http=h:p" from http_proxy, "https=h:p"
// from https_proxy (a "http://" prefix, user information and any path dropped; a value naming
// another scheme is not used), and no_proxy's names, a name "a.b" also as "*.a.b" and ".a.b" as
// "*.a.b". Empty texts when nothing usable is set.
void ProxyListsFromEnvironment(const char* httpProxy, const char* httpsProxy, const char* noProxy,
                               std::string& proxyList, std::string& bypassList);

// What a configuration script's answer ("PROXY a:3128; PROXY b:8080; DIRECT") asks for.
enum class ScriptAnswer { Direct, Named, Unusable };
// Entries are separated by ";"; keywords are PROXY and HTTP (host:port as it stands), SOCKS,
// SOCKS4 and SOCKS5 ("socks=host:port"), HTTPS ("https://host:port") and DIRECT, in any case.
// Entries of other keywords or with a malformed host:port are skipped. Direct when the first
// usable entry is DIRECT; Named with proxyList the entries before the first DIRECT, joined by
// ";"; Unusable when no entry is usable.
ScriptAnswer ProxyListFromScriptAnswer(std::string_view answer, std::string& proxyList);

}  // namespace platform::winhttp
