/*
 * Decides whether an executable carries a valid signature from the expected publisher.
 * WinVerifyTrust judges the signature first; only when it succeeds is the signer's certificate
 * looked up and its organisation compared with the build's setting. The path form lets both steps
 * open the file by name, while the image form gives both the same open handle, the second through
 * a copy in memory. Each step that fails ends the check with its own status.
 */
#include "foundation/code_signature.h"

#include <softpub.h>
#include <wincrypt.h>
#include <windows.h>
#include <wintrust.h>

#include <algorithm>
#include <new>
#include <vector>

#include "foundation/string.h"
#include "foundation/utf.h"

#ifndef THALGRIM_EXPECTED_PUBLISHER
#define THALGRIM_EXPECTED_PUBLISHER "Velmora Entertainment"
#endif

namespace Velmora::Process {

// The extern declaration in the header gives this const pointer external linkage; without it the
// name would be private to this source.
const char* const kExpectedPublisher = THALGRIM_EXPECTED_PUBLISHER;

namespace {

constexpr uint32_t kStatusValid = 0;
constexpr uint32_t kStatusNotSigned = 1;
constexpr uint32_t kStatusUnverifiable = 2;
constexpr uint32_t kStatusNotTrusted = 3;
constexpr uint32_t kStatusFailed = 4;
constexpr uint32_t kStatusNoOrganization = 5;
constexpr uint32_t kStatusOtherPublisher = 6;
constexpr size_t kOrganizationSize = 512;
constexpr size_t kPathUnits = MAX_PATH;

}  // namespace

namespace {

SignatureCheckResult VerifyTrustOf(const char* path, HANDLE image) {
    // Starts out as a failure, so the early returns for an empty path report status 4 without
    // further work.
    SignatureCheckResult result{kStatusFailed, 0, 0};
    if (path == nullptr || path[0] == 0) return result;
    // Sized by the conversion itself; malformed bytes become U+FFFD and are not a failure.
    const std::u16string widePath = String::Utf8ToUtf16String(path);
    if (widePath.empty()) return result;

    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = widePath.data();
    // With a null handle WinVerifyTrust opens the file by its path instead.
    file.hFile = image;  // when set, the bytes read are the image's
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;  // the setup runs offline too; revocation is not asked
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    // No verification state is kept between calls, so there is no second call to close it.
    data.dwStateAction = WTD_STATEACTION_IGNORE;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG trust = WinVerifyTrust(nullptr, &action, &data);
    if (trust == 0) {
        result.status = kStatusValid;
        return result;
    }
    // Read at once, before another system call can replace it.
    const DWORD lastError = GetLastError();
    if (trust == TRUST_E_NOSIGNATURE) {
        // The same result covers two cases, told apart by the last error: the identical code there
        // means that no signature is present, anything else that one could not be checked.
        result.status = lastError == static_cast<DWORD>(TRUST_E_NOSIGNATURE) ? kStatusNotSigned : kStatusUnverifiable;
    } else if (trust == CRYPT_E_SECURITY_SETTINGS || trust == TRUST_E_SUBJECT_NOT_TRUSTED ||
               trust == TRUST_E_EXPLICIT_DISTRUST) {
        result.status = kStatusNotTrusted;
    } else {
        result.status = kStatusFailed;
    }
    result.trustResult = static_cast<uint32_t>(trust);
    result.systemError = lastError;
    return result;
}

}  // namespace

// Without a handle, the path alone decides which file is checked.
SignatureCheckResult VerifyTrust(const char* path) { return VerifyTrustOf(path, nullptr); }

namespace {

// The organisation of the first signer of the signature CryptQueryObject finds in `object`.
bool OrganizationOf(DWORD objectType, const void* object, char* out, size_t size) {
    // All four start as null so that the clean-up at the end can run after a failure at any step
    // and release just what was obtained.
    HCERTSTORE store = nullptr;
    HCRYPTMSG message = nullptr;
    PCMSG_SIGNER_INFO signer = nullptr;
    PCCERT_CONTEXT certificate = nullptr;
    bool ok = false;
    DWORD signerSize = 0;
    // The chain stops at the first failure. The signer record has no fixed size, so the first
    // CryptMsgGetParam call asks for its length and the second fills the memory allocated for it.
    if (CryptQueryObject(objectType, object, CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                         CERT_QUERY_FORMAT_FLAG_BINARY, 0, nullptr, nullptr, nullptr, &store, &message, nullptr) &&
        CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &signerSize) &&
        (signer = static_cast<PCMSG_SIGNER_INFO>(LocalAlloc(LPTR, signerSize))) != nullptr &&
        CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, 0, signer, &signerSize)) {
        CERT_INFO wanted{};
        // Issuer and serial number together identify one certificate, and they are what
        // CERT_FIND_SUBJECT_CERT compares; the embedded store may also hold certificates of the
        // issuing chain.
        wanted.Issuer = signer->Issuer;
        wanted.SerialNumber = signer->SerialNumber;
        certificate = CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                 CERT_FIND_SUBJECT_CERT, &wanted, nullptr);
        if (certificate != nullptr) {
            char oid[] = szOID_ORGANIZATION_NAME;
            // Called without a buffer, it returns the length needed, terminator included.
            const DWORD length = CertGetNameStringW(certificate, CERT_NAME_ATTR_TYPE, 0, oid, nullptr, 0);
            // A length of 1 is the terminator alone: the certificate names no organisation.
            if (length > 1) {
                std::vector<char16_t> name(length, 0);
                CertGetNameStringW(certificate, CERT_NAME_ATTR_TYPE, 0, oid, name.data(), length);
                String::Utf16ToUtf8Simple(out, size, name.data());  // a longer name is cut, terminated
                ok = out[0] != 0;
            }
        }
    }
    if (signer != nullptr) LocalFree(signer);
    if (certificate != nullptr) CertFreeCertificateContext(certificate);
    if (store != nullptr) CertCloseStore(store, 0);
    if (message != nullptr) CryptMsgClose(message);
    return ok;
}

// The whole image, read from its first byte; false when it cannot be read or held in memory.
bool ReadImage(HANDLE image, std::vector<uint8_t>& bytes) {
    LARGE_INTEGER size{};
    LARGE_INTEGER start{};
    // The size must fit in 32 bits because the blob built from these bytes has a DWORD length. The
    // position goes back to the start, since earlier reads through the same handle may have moved
    // it.
    if (!GetFileSizeEx(image, &size) || size.QuadPart < 0 || static_cast<uint64_t>(size.QuadPart) > 0xFFFFFFFFu ||
        !SetFilePointerEx(image, start, nullptr, FILE_BEGIN))
        return false;
    try {
        bytes.resize(static_cast<size_t>(size.QuadPart));
    } catch (const std::bad_alloc&) {
        return false;
    }
    size_t at = 0;
    while (at < bytes.size()) {
        DWORD got = 0;
        // Reads at most 1 MiB at a time, so 2.5 MiB takes at least three rounds; a short read just
        // advances by what arrived.
        const DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - at, 1u << 20));
        // Zero bytes before the expected size means the image ended early, which counts as a
        // failure and also keeps the loop from running forever.
        if (!ReadFile(image, bytes.data() + at, want, &got, nullptr) || got == 0) return false;
        at += got;
    }
    return true;
}

}  // namespace

bool GetSignerOrganization(const char* path, char* out, size_t size) {
    if (path == nullptr || path[0] == 0 || out == nullptr || size == 0) return false;
    char16_t widePath[kPathUnits];
    // The buffer holds MAX_PATH units, terminator included; a path that does not convert into it
    // gives false, not a shortened name.
    if (String::Utf8ToUtf16(widePath, kPathUnits, path) != 0) return false;  // longer than a path
    return OrganizationOf(CERT_QUERY_OBJECT_FILE, widePath, out, size);
}

SignatureCheckResult VerifyFileSignature(const char* path) {
    SignatureCheckResult result = VerifyTrust(path);
    // A failed trust step returns its own status and error codes unchanged; the organisation is
    // read only from a signature already found valid.
    if (result.status != kStatusValid) return result;
    char organization[kOrganizationSize] = {};
    if (!GetSignerOrganization(path, organization, sizeof organization)) return {kStatusNoOrganization, 0, 0};
    const bool same = String::EqualNI(organization, kExpectedPublisher, kOrganizationSize);
    return {same ? kStatusValid : kStatusOtherPublisher, 0, 0};
}


SignatureCheckResult VerifyImageSignature(const char* path, void* image) {
    if (image == nullptr) return {kStatusFailed, 0, 0};
    SignatureCheckResult result = VerifyTrustOf(path, image);
    if (result.status != kStatusValid) return result;
    std::vector<uint8_t> bytes;
    if (!ReadImage(image, bytes)) return {kStatusFailed, 0, GetLastError()};
    // The blob only points at the vector's memory, so bytes must outlive the OrganizationOf call.
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(bytes.size()), bytes.data()};
    char organization[kOrganizationSize] = {};
    // CERT_QUERY_OBJECT_BLOB makes the lookup parse the bytes just read, so the path plays no part
    // in finding the organisation.
    if (!OrganizationOf(CERT_QUERY_OBJECT_BLOB, &blob, organization, sizeof organization)) return {kStatusNoOrganization, 0, 0};
    const bool same = String::EqualNI(organization, kExpectedPublisher, kOrganizationSize);
    return {same ? kStatusValid : kStatusOtherPublisher, 0, 0};
}

}  // namespace Velmora::Process
