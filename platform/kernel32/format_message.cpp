/*
 * Turns a system error code into English text in the caller's buffer. FormatMessageA checks flags
 * and language, then asks TextOf, which takes the Winsock range from the socket layer and other
 * codes from a fixed table. The buffer is written only after all checks pass, so a failed call
 * leaves it as it was.
 */
#include "platform/kernel32/format_message.h"

#include <cstring>
#include <string>

#include "platform/core/win32_errors.h"
#include "platform/ws2_32/host_socket.h"

namespace {

struct Text {
    DWORD code;
    const char* text;
};

// The Win32 codes the program's messages name; Winsock codes come from the socket layer.
const Text kWin32Texts[] = {
    {0, "The operation completed successfully."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {14, "Not enough memory resources are available to complete this operation."},
    {32, "The process cannot access the file because it is being used by another process."},
    {87, "The parameter is incorrect."},
    {112, "There is not enough space on the disk."},
    {122, "The data area passed to a system call is too small."},
    {183, "Cannot create a file when that file already exists."},
    {258, "The wait operation timed out."},
    {995, "The I/O operation has been aborted because of either a thread exit or an application request."},
    {1460, "This operation returned because the timeout period expired."},
};

bool TextOf(DWORD code, std::string& text) {
    if (code >= 10000 && code < 12000) {
        if (!platform::sock::WsaErrorText(static_cast<int>(code), text)) return false;
        // Gives socket texts the closing full stop that the table's texts already have.
        if (!text.empty() && text.back() != '.') text += '.';
        return true;
    }
    for (const Text& entry : kWin32Texts) {
        if (entry.code == code) {
            text = entry.text;
            return true;
        }
    }
    return false;
}

}  // namespace

DWORD FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId, LPSTR lpBuffer,
                     DWORD nSize, va_list* /*Arguments*/) {
    (void)lpSource;
    // FORMAT_MESSAGE_FROM_STRING and FORMAT_MESSAGE_ALLOCATE_BUFFER are refused even next to
    // FORMAT_MESSAGE_FROM_SYSTEM. Other flags pass without a check.
    if (!(dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) || (dwFlags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ALLOCATE_BUFFER)) ||
        !lpBuffer) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // English, or the neutral language's user and system defaults (0x0400, 0x0800), which are
    // English here.
    if (dwLanguageId != 0 && (dwLanguageId & 0x3ff) != 9 && (dwLanguageId & 0x3ff) != 0) {
        SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
        return 0;
    }
    std::string text;
    if (!TextOf(dwMessageId, text)) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    // Any nonzero width drops the line end; the text is not wrapped to that width.
    if ((dwFlags & FORMAT_MESSAGE_MAX_WIDTH_MASK) == 0) text += "\r\n";
    // "Access is denied." has 17 characters, 19 with the line end, so nSize must be at least 20
    // and the call returns 19.
    if (text.size() + 1 > nSize) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(lpBuffer, text.c_str(), text.size() + 1);
    return static_cast<DWORD>(text.size());
}
