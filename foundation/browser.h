// Handing a link to the user's browser ("Velmora::URL"): clickable links of the user interface
// and the error screen's help link.
#pragma once

#include <string>

namespace Velmora::URL {

// Opens `url` (NUL-terminated, ANSI bytes as they stand) with the program the system associates
// with it; true when a program was started. Only http, https and file URLs are handed on (any
// other text could name a program or an odd scheme); a "file://" URL is percent-decoded first.
// When the shell cannot open a web address itself, the program registered for HTML files is
// started with the address as its one argument. Nothing is logged; nothing is left behind.
bool OpenInBrowser(const char* url);

// Inside the foundation: the percent-decoding of a "file://" URL into out (room for
// strlen(url) + 1 bytes): "%XY" becomes one byte (a character that is no hex digit counts as
// 0), a '%' with fewer than two characters after it ends the text there.
void DecodeFileUrl(const char* url, char* out);

// Inside the foundation: true for the links that are handed on, http:, https: and file: in any case.
bool IsAllowedScheme(const char* url);

// Inside the foundation: the URL as the browser's one quoted argument: spaces and quotes
// percent-encoded, backslashes before the closing quote doubled, so the start-up code of the
// browser splits it back into exactly the URL and it can add no option.
std::string QuotedArgument(const char* url);

}  // namespace Velmora::URL
