// Proxy configuration scripts for WinHttpGetProxyForUrl: downloading one (http, https, file),
// finding one by automatic detection, and running its FindProxyForURL.
#pragma once

#include <string>
#include <vector>

#include "platform/core/win32_types.h"

namespace platform::winhttp {

// The largest script taken; a longer one counts as not downloaded.
constexpr size_t kMaxScriptBytes = 1024 * 1024;
// Waits of one script download.
constexpr long kScriptConnectTimeoutMs = 10000;
constexpr long kScriptTransferTimeoutMs = 30000;

// ERROR_SUCCESS with the script's text, ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT, or
// ERROR_WINHTTP_LOGIN_FAILURE when the server asks for credentials and autoLogon is false.
DWORD DownloadScript(const std::string& url, bool autoLogon, std::string& script);

// The script URLs automatic detection offers, in the order they are tried: the world's DHCP
// answer (dhcp), then http://wpad.<suffix>/wpad.dat for each of the world's DNS suffixes whose
// name resolves (dnsA).
std::vector<std::string> DetectionCandidates(bool dhcp, bool dnsA);

// ERROR_SUCCESS with FindProxyForURL(url, host)'s answer, else ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT.
// The script's name look-ups (dnsResolve, isResolvable, isInNet) go through the world's hosts
// table; myIpAddress is 127.0.0.1.
DWORD RunScript(const std::string& script, const std::string& url, std::string& answer);

}  // namespace platform::winhttp
