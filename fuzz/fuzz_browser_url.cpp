// Links handed to the browser come from layouts, settings and the agent's replies. Whatever the
// text, only web and file links pass the check, a file link decodes within its own length, and
// the browser's argument splits back into exactly the URL with its spaces and quotes encoded.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/browser.h"
#include "platform/core/unicode.h"
#include "platform/kernel32/process.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string url = input.substr(0, input.find('\0'));

    const bool allowed = Velmora::URL::IsAllowedScheme(url.c_str());
    std::string lower = url.substr(0, 6);
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
    const bool web = lower.rfind("http:", 0) == 0 || lower.rfind("https:", 0) == 0 || lower.rfind("file:", 0) == 0;
    if (allowed != web) std::abort();

    // Exactly the room the contract gives: the text's length and its terminator.
    std::unique_ptr<char[]> decoded(new char[url.size() + 1]);
    Velmora::URL::DecodeFileUrl(url.c_str(), decoded.get());
    if (std::strlen(decoded.get()) > url.size()) std::abort();

    std::string expected;
    for (char c : url) expected += c == ' ' ? "%20" : c == '"' ? "%22" : std::string(1, c);
    const std::string line = "browser " + Velmora::URL::QuotedArgument(url.c_str()) + " after";
    const std::vector<std::string> split = platform::process::SplitCommandLine(platform::Utf8ToWide(line), true);
    // The split goes through UTF-16, which turns malformed UTF-8 into U+FFFD.
    if (split.size() != 3 || split[1] != platform::WideToUtf8(platform::Utf8ToWide(expected)) || split[2] != "after")
        std::abort();
    return 0;
}
