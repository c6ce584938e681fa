// Proxy configuration scripts for WinHttpGetProxyForUrl: downloading one (http, https, file),
// finding one by automatic detection, and running its FindProxyForURL.
#pragma once

#include <string>
#include <vector>

#include "platform/core/win32_types.h"
#include "platform/winhttp/script_evaluator.h"

namespace platform::winhttp {

// The largest script taken; a longer one counts as not downloaded.
constexpr size_t kMaxScriptBytes = 1024 * 1024;
// Waits of one script download: the connection, a reply that sends nothing for this long, and
// the whole transfer. A script server that accepts and never answers costs one wait per run.
constexpr long kScriptConnectTimeoutMs = 5000;
constexpr long kScriptReceiveTimeoutMs = 5000;
constexpr long kScriptTransferTimeoutMs = 15000;

// ERROR_SUCCESS with the script's text, ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT,
// ERROR_WINHTTP_LOGIN_FAILURE when the server asks for credentials and autoLogon is false, or
// ERROR_WINHTTP_OPERATION_CANCELLED when the cancellation comes first. A script from an http or
// https URL is downloaded once for the world and the process: later look-ups get the same
// outcome, a failure too (but a refusal for want of the logon is tried again with autoLogon),
// and a look-up that finds the download under way waits for it.
DWORD DownloadScript(const std::string& url, bool autoLogon, const Cancellation& cancellation, std::string& script);

// The script URLs automatic detection offers, in the order they are tried: the world's DHCP
// answer (dhcp), then http://wpad.<suffix>/wpad.dat for each of the world's DNS suffixes whose
// name resolves (dnsA).
std::vector<std::string> DetectionCandidates(bool dhcp, bool dnsA);

// ERROR_SUCCESS with FindProxyForURL(url, host)'s answer; ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT
// when the script does not compile, throws, answers nothing, runs longer than
// kScriptTimeLimitMs or takes more than kScriptMemoryLimitBytes (`reason` says which);
// ERROR_WINHTTP_OPERATION_CANCELLED when the cancellation comes first. The script runs in an
// evaluator process of its own (script_evaluator.h), so evaluations never wait for each other.
// The script's name look-ups (dnsResolve, isResolvable, isInNet) go through the world's hosts
// table; myIpAddress is 127.0.0.1.
DWORD RunScript(const std::string& script, const std::string& url, const Cancellation& cancellation,
                std::string& answer, std::string& reason);

}  // namespace platform::winhttp
