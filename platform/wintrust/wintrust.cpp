/*
 * Checks the signature embedded in a file and decides whether its signer is trusted.
 * WinVerifyTrust screens the arguments, has the signing library read the file and passes a signed
 * one to VerifySignedFile, which checks the bytes first and then the signer's chain, using
 * OpenSSL. Anchors and disallowed certificates are read anew from PEM files for each such check,
 * so no state is shared between calls. The checks report failure through Fail, which also sets the
 * last error.
 */
#include "platform/wintrust/wintrust.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/faults.h"
#include "platform/core/world.h"
#include "platform/crypt32/signed_file.h"

// {00AAC56B-CD44-11d0-8CC2-00C04FC295EE}
const GUID WINTRUST_ACTION_GENERIC_VERIFY_V2 = {0x00aac56b, 0xcd44, 0x11d0, {0x8c, 0xc2, 0x00, 0xc0, 0x4f, 0xc2, 0x95, 0xee}};

namespace {

// The stack overload frees the certificates along with the stack, so only a stack that owns its
// references may be wrapped. Results of OpenSSL's get0 functions are borrowed and stay raw
// pointers.
struct Freer {
    void operator()(X509_STORE* p) const { X509_STORE_free(p); }
    void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
    void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
template <class T>
using Owned = std::unique_ptr<T, Freer>;

// Empties OpenSSL's error queue for the thread, so that a failure here is not mistaken for one of
// a later OpenSSL call. The two codes may differ: TRUST_E_NOSIGNATURE with
// TRUST_E_SUBJECT_FORM_UNKNOWN as last error marks a signature that is present but unusable.
LONG Fail(LONG result, DWORD lastError) {
    ERR_clear_error();
    SetLastError(lastError);
    return result;
}
LONG Fail(LONG result) { return Fail(result, static_cast<DWORD>(result)); }

std::string TrustFile(const char* key, const char* name) {
    return platform::world::Value(key, platform::world::Prefix() + "/trust/" + name);
}

// Every certificate of a PEM file; an absent file gives none.
Owned<STACK_OF(X509)> ReadCertificates(const std::string& path) {
    Owned<STACK_OF(X509)> certs(sk_X509_new_null());
    Owned<BIO> bio(BIO_new_file(path.c_str(), "r"));
    if (bio) {
        while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) sk_X509_push(certs.get(), cert);
    }
    // Reaching the end of a PEM file leaves an error in the queue, as does a file that cannot be
    // opened; neither counts as a failure here.
    ERR_clear_error();
    return certs;
}

// X509_cmp compares the certificates themselves, so another one with the same subject does not
// match. An empty list gives false.
bool Listed(STACK_OF(X509) * list, X509* cert) {
    for (int i = 0; i < sk_X509_num(list); ++i)
        if (X509_cmp(sk_X509_value(list, i), cert) == 0) return true;
    return false;
}

// Turns OpenSSL's reason into the Windows code. A self-signed signer that is not an anchor, for
// example, gives DEPTH_ZERO_SELF_SIGNED_CERT and so CERT_E_UNTRUSTEDROOT.
LONG ChainError(int error) {
    switch (error) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return CERT_E_EXPIRED;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            return CERT_E_UNTRUSTEDROOT;
        case X509_V_ERR_INVALID_PURPOSE:
            return CERT_E_WRONG_USAGE;
        default:
            return CERT_E_CHAINING;
    }
}

// Expects a file in state kSigned. The order decides which error is seen: altered bytes give
// TRUST_E_BAD_DIGEST even when the signer is untrusted as well.
LONG VerifySignedFile(const platform::signing::SignedFile& file) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(file.signature.data());
    Owned<CMS_ContentInfo> cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(file.signature.size())));
    // The parser accepts other CMS content types too, but only signed data has the signers read
    // next.
    if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed)
        return Fail(TRUST_E_NOSIGNATURE, static_cast<DWORD>(TRUST_E_SUBJECT_FORM_UNKNOWN));
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
    if (signers == nullptr || sk_CMS_SignerInfo_num(signers) == 0) return Fail(TRUST_E_NOSIGNATURE);
    // This stack holds its own references, unlike signers, which belongs to cms. It is null when
    // nothing is embedded; an empty stack then leads to TRUST_E_NO_SIGNER_CERT.
    Owned<STACK_OF(X509)> embedded(CMS_get1_certs(cms.get()));
    if (!embedded) embedded.reset(sk_X509_new_null());
    CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(signers, 0);
    X509* signerCert = nullptr;
    for (int i = 0; i < sk_X509_num(embedded.get()); ++i) {
        // Zero means a match. The pointer kept is borrowed from embedded, which must outlive it.
        if (CMS_SignerInfo_cert_cmp(signer, sk_X509_value(embedded.get(), i)) == 0) {
            signerCert = sk_X509_value(embedded.get(), i);
            break;
        }
    }
    if (signerCert == nullptr) return Fail(TRUST_E_NO_SIGNER_CERT);

    // First the bytes: the digest of the signed bytes and the signer's signature over it.
    // The signed bytes stream from the file through a fixed buffer: one read, whatever its size.
    Owned<BIO> content(platform::signing::NewSignedBytesBio(file));
    // CMS_BINARY stops line-end conversion, which would change the digest. The signer's chain is
    // left out here, so no store is needed, and is checked below with error codes of its own.
    if (!content || CMS_verify(cms.get(), embedded.get(), nullptr, content.get(), nullptr,
                   CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1)
        return Fail(TRUST_E_BAD_DIGEST);

    // Then the signer: a chain to a trust anchor of the world, valid now, for code signing.
    Owned<STACK_OF(X509)> disallowed = ReadCertificates(TrustFile("trust.disallowed", "disallowed.pem"));
    // Tested before the chain, so a disallowed signer is reported as such even if its certificate
    // has also expired.
    if (Listed(disallowed.get(), signerCert)) return Fail(TRUST_E_EXPLICIT_DISTRUST);
    Owned<STACK_OF(X509)> anchors = ReadCertificates(TrustFile("trust.anchors", "anchors.pem"));
    Owned<X509_STORE> store(X509_STORE_new());
    // The store takes its own reference to each anchor. No default locations are loaded, so
    // without anchors no chain can succeed.
    for (int i = 0; i < sk_X509_num(anchors.get()); ++i) X509_STORE_add_cert(store.get(), sk_X509_value(anchors.get(), i));
    Owned<X509_STORE_CTX> context(X509_STORE_CTX_new());
    // The embedded certificates only help to build the chain; being in the file does not make them
    // anchors.
    if (!context || X509_STORE_CTX_init(context.get(), store.get(), signerCert, embedded.get()) != 1)
        return Fail(CERT_E_CHAINING);
    if (X509_verify_cert(context.get()) != 1) return Fail(ChainError(X509_STORE_CTX_get_error(context.get())));
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context.get());
    // The issuers are known only once the chain is built, so this is where a disallowed
    // intermediate or root is caught.
    for (int i = 0; i < sk_X509_num(chain); ++i)
        if (Listed(disallowed.get(), sk_X509_value(chain, i))) return Fail(TRUST_E_EXPLICIT_DISTRUST);
    // The usage is judged only if the extension is present: a certificate limited to server
    // authentication fails, one without the extension passes.
    if ((X509_get_extension_flags(signerCert) & EXFLAG_XKUSAGE) != 0 &&
        (X509_get_extended_key_usage(signerCert) & XKU_CODE_SIGN) == 0)
        return Fail(CERT_E_WRONG_USAGE);
    ERR_clear_error();
    SetLastError(ERROR_SUCCESS);
    return 0;
}

}  // namespace

LONG WinVerifyTrust(HWND, GUID* pgActionID, LPVOID pWVTData) {
    if (PLATFORM_FAULT("WinVerifyTrust")) return static_cast<LONG>(GetLastError());
    const GUID& action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    if (pgActionID == nullptr || pgActionID->Data1 != action.Data1 || pgActionID->Data2 != action.Data2 ||
        pgActionID->Data3 != action.Data3 || std::memcmp(pgActionID->Data4, action.Data4, 8) != 0)
        return Fail(TRUST_E_PROVIDER_UNKNOWN);
    auto* data = static_cast<WINTRUST_DATA*>(pWVTData);
    // dwUnionChoice tells which union member is valid, so it is tested before pFile is looked at.
    if (data == nullptr || data->dwUnionChoice != WTD_CHOICE_FILE || data->pFile == nullptr)
        return Fail(TRUST_E_SUBJECT_FORM_UNKNOWN);
    // No verification state is kept between calls: closing one is always fine.
    if (data->dwStateAction == WTD_STATEACTION_CLOSE) return 0;
    // A file handle, when given, is what is read (the path then only names it).
    const HANDLE given = data->pFile->hFile;
    // Null and INVALID_HANDLE_VALUE both count as no handle, and the path is opened instead.
    platform::signing::SignedFile file = given != nullptr && given != INVALID_HANDLE_VALUE
                                             ? platform::signing::ReadSignedFileHandle(given)
                                             : platform::signing::ReadSignedFile(data->pFile->pcwszFilePath);
    // The states short of kSigned share one result and differ in the last error: the read error,
    // the result itself, or TRUST_E_SUBJECT_FORM_UNKNOWN for a malformed file.
    switch (file.state) {
        case platform::signing::SignedFileState::kUnreadable:
            return Fail(TRUST_E_NOSIGNATURE, file.error);
        case platform::signing::SignedFileState::kNoTable:
        case platform::signing::SignedFileState::kNoSignature:
            return Fail(TRUST_E_NOSIGNATURE);
        case platform::signing::SignedFileState::kMalformed:
            return Fail(TRUST_E_NOSIGNATURE, static_cast<DWORD>(TRUST_E_SUBJECT_FORM_UNKNOWN));
        case platform::signing::SignedFileState::kSigned:
            break;
    }
    return VerifySignedFile(file);
}
