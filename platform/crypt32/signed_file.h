// Inside the layer: reading an executable's certificate table and its signature for WinVerifyTrust
// and CryptQueryObject.
#pragma once

#include <cstdint>
#include <string>

#include "platform/core/win32_types.h"

namespace platform::signing {

enum class SignedFileState {
    kUnreadable,   // the path does not map or the file cannot be read: `error` holds the Win32 error
    kNoTable,      // the file carries no certificate table
    kMalformed,    // a trailer or entry that does not fit the file
    kNoSignature,  // a table without a type-2 entry
    kSigned
};

struct SignedFile {
    SignedFileState state = SignedFileState::kUnreadable;
    DWORD error = 0;
    std::string signedBytes;  // the file before its table
    std::string signature;    // the first type-2 entry's data (DER, zero padded)
};

// Reads the file named by a Windows path (or a native path when `native` is true).
SignedFile ReadSignedFile(const char16_t* windowsPath);
SignedFile ReadSignedFileNative(const std::string& nativePath);

}  // namespace platform::signing
