// For code that drives libcurl's easy interface itself (analytics, the agent client's HTTP
// transport): the world has no DNS, so a transfer's host resolves through the world's hosts
// table and is pinned to that address; an address literal stands for itself. Outside 127.0.0.0/8
// nothing is reached unless the world allows DNS (`net.dns = 1`).
#pragma once

#include <string>

struct curl_slist;

namespace platform::net {

// Pins the easy handle `curl` (a CURL*) for `url`: a name of the table gets a CURLOPT_RESOLVE
// entry, appended to `resolve`, which the caller frees with curl_slist_free_all after the
// transfer. False when the URL does not parse, the name is unknown, or the address may not be
// reached; the transfer must then not be performed.
bool PinTransferHost(void* curl, const std::string& url, curl_slist*& resolve);

}  // namespace platform::net
