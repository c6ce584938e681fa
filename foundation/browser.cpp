#include "foundation/browser.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/process.h"
#include "foundation/time.h"
#include "foundation/utf.h"

namespace Velmora::URL {
namespace {

constexpr size_t kStackCopySize = 1024;
constexpr char kFilePrefix[] = "file://";

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

bool ShellOpen(const char* file, const char* parameters, HWND owner) {
    SHELLEXECUTEINFOA request;
    std::memset(&request, 0, sizeof request);
    request.cbSize = sizeof request;
    // Keeps the shell from showing its own error box, so a failure reaches the caller only as
    // false.
    request.fMask = SEE_MASK_FLAG_NO_UI;
    request.hwnd = owner;
    request.lpVerb = "open";
    request.lpFile = file;
    request.lpParameters = parameters;
    request.nShow = SW_SHOWNORMAL;
    return ShellExecuteExA(&request) == TRUE;
}

std::u16string Wide(const char* ansi) {
    const int n = MultiByteToWideChar(CP_ACP, 0, ansi, -1, nullptr, 0);
    std::u16string out(n > 0 ? static_cast<size_t>(n) : 1, u'\0');
    if (n > 0) MultiByteToWideChar(CP_ACP, 0, ansi, -1, out.data(), n);
    // The converted length counts the terminator, which is dropped here; after a failed conversion
    // the single placeholder unit goes instead, leaving an empty string.
    out.resize(out.size() - 1);
    return out;
}

// The browser registered for HTML files, found through an empty file of that kind.
bool FindHtmlBrowser(char* browser) {
    char folder[MAX_PATH] = {};
    const DWORD length = GetTempPathA(MAX_PATH, folder);
    if (length == 0 || length >= MAX_PATH) return false;
    char name[MAX_PATH];
    const int written = std::snprintf(name, sizeof name, "%sTempHTMLFile%x.html", folder,
                                      static_cast<unsigned>(Time::GetMilliseconds()));
    // snprintf returns the length it wanted to write, so a value of sizeof name or more means the
    // path was cut.
    if (written < 0 || written >= static_cast<int>(sizeof name)) return false;
    // Made exclusively: a file of that name placed there by someone else is never used.
    const std::u16string wideName = Wide(name);
    HANDLE file = CreateFileW(wideName.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    // Opened without sharing, so the handle is closed before the lookup; the file itself must
    // still exist then, because FindExecutableA works from an existing document.
    CloseHandle(file);
    const INT_PTR found = reinterpret_cast<INT_PTR>(FindExecutableA(name, nullptr, browser));
    DeleteFileW(wideName.c_str());
    // FindExecutableA reports success with values above 32; the temporary file is already deleted
    // for either outcome.
    return found > 32;
}

}  // namespace

bool IsAllowedScheme(const char* url) {
    for (const char* scheme : {"http:", "https:", "file:"}) {
        const size_t n = std::strlen(scheme);
        size_t i = 0;
        while (i < n && url[i] && (url[i] >= 'A' && url[i] <= 'Z' ? url[i] + ('a' - 'A') : url[i]) == scheme[i]) ++i;
        if (i == n) return true;
    }
    return false;
}

// The URL as one quoted argument: spaces and quotes percent-encoded, so it cannot add options;
// the quoting is process launch's, so backslashes before the closing quote come through.
std::string QuotedArgument(const char* url) {
    std::string encoded;
    // Percent signs are copied as they are, so escapes already in the URL are not encoded twice.
    for (const char* c = url; *c; ++c) {
        if (*c == ' ') {
            encoded += "%20";
        } else if (*c == '"') {
            encoded += "%22";
        } else {
            encoded += *c;
        }
    }
    std::string out;
    Process::AppendQuotedArgument(encoded, out, true);
    return out;
}

void DecodeFileUrl(const char* url, char* out) {
    const size_t n = std::strlen(url);
    size_t o = 0;
    for (size_t i = 0; i < n;) {
        if (url[i] == '%') {
            if (i + 2 >= n) break;  // fewer than two characters follow: the text ends here
            out[o++] = static_cast<char>(16 * HexValue(url[i + 1]) + HexValue(url[i + 2]));
            i += 3;
        } else {
            out[o++] = url[i++];
        }
    }
    out[o] = '\0';
}

bool OpenInBrowser(const char* url) {
    if (!url || !IsAllowedScheme(url)) return false;
    // Decoding never lengthens the text, so the URL's own length plus the terminator is room
    // enough; up to 1024 bytes stay on the stack.
    const size_t size = std::strlen(url) + 1;
    char stackCopy[kStackCopySize];
    std::unique_ptr<char[]> heapCopy;
    char* copy = stackCopy;
    if (size > kStackCopySize) {
        heapCopy.reset(new (std::nothrow) char[size]);
        if (!heapCopy) return false;
        copy = heapCopy.get();
    }
    const bool fileUrl = std::strncmp(url, kFilePrefix, sizeof kFilePrefix - 1) == 0;
    const char* target = url;
    if (fileUrl) {
        DecodeFileUrl(url, copy);
        target = copy;
    }
    if (ShellOpen(target, nullptr, nullptr)) return true;
    if (fileUrl) return false;
    char browser[MAX_PATH] = {};
    if (!FindHtmlBrowser(browser)) return false;
    // Only web links get here, so target is still the caller's undecoded url.
    const std::string parameters = QuotedArgument(target);
    return ShellOpen(browser, parameters.c_str(), GetActiveWindow());
}

}  // namespace Velmora::URL
