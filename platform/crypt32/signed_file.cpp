#include "platform/crypt32/signed_file.h"

#include <cerrno>
#include <algorithm>
#include <fstream>

#include "platform/core/errno_map.h"
#include "platform/core/win32_errors.h"
#include "platform/core/path_map.h"
#include "platform/core/unicode.h"
#include "platform/crypt32/certificate_container.h"

namespace platform::signing {

namespace cc = platform::certificates;

SignedFile ReadSignedFileNative(const std::string& nativePath) {
    SignedFile file;
    std::ifstream in(nativePath, std::ios::binary);
    if (!in) {
        file.error = Win32ErrorFromErrno(errno == 0 ? ENOENT : errno);
        return file;
    }
    in.seekg(0, std::ios::end);
    std::string bytes(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!in) {
        file.error = ERROR_READ_FAULT;
        return file;
    }
    cc::TableLocation location;
    cc::LocateResult found = bytes.size() < cc::kTrailerSize
                                 ? cc::LocateResult::kAbsent
                                 : cc::LocateTable(reinterpret_cast<const unsigned char*>(bytes.data()) +
                                                       bytes.size() - cc::kTrailerSize,
                                                   bytes.size(), location);
    if (found == cc::LocateResult::kAbsent) {
        file.state = SignedFileState::kNoTable;
        return file;
    }
    std::vector<cc::Entry> entries;
    if (found == cc::LocateResult::kMalformed ||
        !cc::ParseEntries(std::string_view(bytes).substr(location.offset, location.size), location.offset, entries)) {
        file.state = SignedFileState::kMalformed;
        return file;
    }
    for (const cc::Entry& entry : entries) {
        if (entry.type != cc::kTypeSignature) continue;
        file.signature = bytes.substr(entry.offset, entry.length);
        bytes.resize(location.offset);
        file.signedBytes = std::move(bytes);
        file.state = SignedFileState::kSigned;
        return file;
    }
    file.state = SignedFileState::kNoSignature;
    return file;
}

SignedFile ReadSignedFile(const char16_t* windowsPath) {
    std::string native;
    if (windowsPath == nullptr || !WindowsToNative(std::u16string_view(windowsPath), native)) {
        SignedFile file;
        file.error = windowsPath == nullptr ? ERROR_INVALID_PARAMETER : GetLastError();
        return file;
    }
    return ReadSignedFileNative(native);
}

}  // namespace platform::signing
