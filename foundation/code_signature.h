// The code-signature check made before the setup starts an executable it downloaded or found:
// the file must carry a valid signature, and the signer's certificate must name the maker's
// company as its organisation. Nothing is thrown or logged; every outcome is a status.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Velmora::Process {

// The organisation (certificate attribute O) of the maker's code-signing certificate, a setting
// of the build (THALGRIM_EXPECTED_PUBLISHER), compared without regard to case.
extern const char* const kExpectedPublisher;

// status: 0 valid and signed by the expected publisher; 1 not signed; 2 the signature cannot be
// verified; 3 the signature is not trusted; 4 the check failed otherwise; 5 valid, but the
// organisation is unreadable; 6 valid, but another organisation. trustResult and systemError are
// the WinVerifyTrust result and GetLastError() after a failed WinVerifyTrust, else 0.
struct SignatureCheckResult {
    uint32_t status;
    uint32_t trustResult;
    uint32_t systemError;
};

// The WinVerifyTrust step alone (status 0 to 4). A null or empty path gives {4, 0, 0} without
// asking WinVerifyTrust.
SignatureCheckResult VerifyTrust(const char* path);

// The organisation of the first signer's certificate, in UTF-8, into out (size bytes, 512 in the
// check). False when any step fails or the certificate has no organisation.
bool GetSignerOrganization(const char* path, char* out, size_t size);

// VerifyTrust, then the organisation compared with kExpectedPublisher.
SignatureCheckResult VerifyFileSignature(const char* path);

// The same check of a program's sealed image (`image`, from PlatformOpenProgramImage), reading
// the image's bytes only; `path` names the program it was copied from. A null image gives
// {4, 0, 0}.
SignatureCheckResult VerifyImageSignature(const char* path, void* image);

}  // namespace Velmora::Process
