// The current user's proxy for a URL, through WinHTTP: the user's settings, a configuration
// script or automatic detection when they ask for one, then the static proxy list and its bypass
// list, whose texts this library interprets itself.
#pragma once

#include <string>

#include "qdl_dl2/fetcher/url.h"

namespace qdl::detail {

// The bypass list (split in place at tabs, line ends, spaces and ';'): true when a token is
// "<local>" and the host has no '.' or is 127.0.0.1, or when a token (lower-cased) matches the
// host as a wildcard pattern.
bool IsProxyBypassed(const URL& url, char* list);

// The first token of the proxy list (split in place) for the URL's scheme ("http" without one):
// "scheme=value" only for that scheme, a bare value for any; a "http://" prefix is dropped and
// any other "...://" skips the token. False when no token qualifies.
bool SelectProxy(const URL& url, char* list, std::string* proxyText);

// '*' matches any run of characters (backtracking, so "*aab" matches "aaab"); other characters
// match themselves, ASCII letters in either case.
bool MatchesWildcard(const char* pattern, const char* host);

}  // namespace qdl::detail
