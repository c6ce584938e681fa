/*
 * Answers the certificate and message calls of CryptoAPI from OpenSSL objects. CryptQueryObject
 * reads the signature out of an executable, parses it as CMS and hands out two independent
 * handles, one for the message and one for a store of the embedded certificates. A caller then
 * sizes and fetches the signer's record with CryptMsgGetParam, uses its issuer and serial to find
 * the matching certificate in the store, and reads names from the context it gets. Contexts share
 * the store through a reference count, so store and contexts may be released in either order; the
 * message is closed on its own.
 */
#include "platform/crypt32/crypt32.h"

#include <openssl/asn1.h>
#include <openssl/cms.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <atomic>
#include <ctime>
#include <cstring>
#include <string>
#include <vector>

#include "platform/core/faults.h"
#include "platform/core/unicode.h"
#include "platform/crypt32/signed_file.h"

namespace {

// The magic is the first field of both handle types, so a message passed where a store is
// expected, or the reverse, is told apart by its first four bytes.
constexpr std::uint32_t kStoreMagic = 0x53545245;    // "STRE"
constexpr std::uint32_t kMessageMagic = 0x4D534720;  // "MSG "

struct CertStore;

// A found certificate. CERT_CONTEXT comes first so that the PCCERT_CONTEXT handed out is the
// address of the whole record.
struct CertContextRecord {
    // The blobs in `info` and the encoded pointer in `context` point into the strings of this same
    // record. Copying the record, or changing a string after MakeContext has filled it, would
    // leave them pointing at the wrong bytes.
    CERT_CONTEXT context;
    CERT_INFO info;
    std::string der, issuer, subject, serial;
    // A reference of the record's own, taken in MakeContext and dropped when the context is freed.
    X509* certificate;
    // Counted in the store's `references`, which keeps this pointer valid for as long as the
    // record lives.
    CertStore* store;
    std::size_t index;  // position in the store, for the next search
};

struct CertStore {
    std::uint32_t magic = kStoreMagic;
    std::vector<X509*> certificates;
    std::atomic<int> references{1};  // the store handle and every live context
};

struct CryptMessage {
    std::uint32_t magic = kMessageMagic;
    // Owned by the message and freed by CryptMsgClose.
    CMS_ContentInfo* cms = nullptr;
};

void ReleaseStore(CertStore* store) {
    // fetch_sub returns the count before the subtraction, so 1 means this was the last user. With
    // the handle and one context the count is 2: closing the store sees 2 and leaves it, freeing
    // the context sees 1 and deletes it.
    if (store->references.fetch_sub(1) != 1) return;
    for (X509* cert : store->certificates) X509_free(cert);
    store->magic = 0;
    delete store;
}

CertStore* AsStore(HCERTSTORE handle) {
    auto* store = static_cast<CertStore*>(handle);
    return store != nullptr && store->magic == kStoreMagic ? store : nullptr;
}

CryptMessage* AsMessage(HCRYPTMSG handle) {
    auto* message = static_cast<CryptMessage*>(handle);
    return message != nullptr && message->magic == kMessageMagic ? message : nullptr;
}

// Encodes the name as DER. Issuers are compared as these bytes, so the signer's blob and the
// certificate's name must both come through here. A failed encoding gives an empty string.
std::string NameDer(const X509_NAME* name) {
    unsigned char* der = nullptr;
    // With `der` null, OpenSSL allocates the output itself, which is why it is released with
    // OPENSSL_free.
    int length = i2d_X509_NAME(const_cast<X509_NAME*>(name), &der);
    std::string out = length > 0 ? std::string(reinterpret_cast<char*>(der), length) : std::string();
    OPENSSL_free(der);
    return out;
}

// The DER content octets of an integer, least significant first, as CryptoAPI stores serials.
std::string SerialLittleEndian(const ASN1_INTEGER* serial) {
    // Serial 0x0102 encodes as 02 02 01 02; dropping tag and length leaves 01 02, returned as 02
    // 01. The sign octet is kept: 0x80 encodes as 02 02 00 80 and comes back as 80 00.
    unsigned char* der = nullptr;
    int length = i2d_ASN1_INTEGER(const_cast<ASN1_INTEGER*>(serial), &der);
    std::string out;
    if (length > 2) {
        // Skip the tag and the length octets (short or long form).
        int header = 2;
        // In the long form the low seven bits of the length octet count the length octets that
        // follow, so 0x81 makes the header 3 bytes.
        if (der[1] & 0x80) header += der[1] & 0x7F;
        out.assign(reinterpret_cast<char*>(der) + header, length - header);
    }
    OPENSSL_free(der);
    return std::string(out.rbegin(), out.rend());
}

// Converts to 100-nanosecond ticks since 1601. A missing or unparsable time leaves `out` at zero.
void AsnTimeToFileTime(const ASN1_TIME* time, FILETIME& out) {
    struct tm tm {};
    out = FILETIME{0, 0};
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return;
    const long long seconds = static_cast<long long>(timegm(&tm));
    // 11644473600 is the number of seconds from 1601 to 1970. The start of 1970 thus becomes
    // 116444736000000000 ticks, split into high 0x019DB1DE and low 0xD53E8000.
    const unsigned long long ticks = static_cast<unsigned long long>(seconds + 11644473600LL) * 10000000ULL;
    out.dwLowDateTime = static_cast<DWORD>(ticks);
    out.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}

BYTE* Bytes(std::string& s) { return reinterpret_cast<BYTE*>(s.data()); }

// Builds the record a find hands out. The caller must pass an index inside the store; the new
// record holds one reference to the certificate and one to the store, both given back by
// CertFreeCertificateContext.
CertContextRecord* MakeContext(CertStore* store, std::size_t index) {
    X509* cert = store->certificates[index];
    // The braces zero the plain structures, so the algorithm, key and extension fields that are
    // not filled below read as null and zero.
    auto* record = new CertContextRecord{};
    unsigned char* der = nullptr;
    int length = i2d_X509(cert, &der);
    if (length > 0) record->der.assign(reinterpret_cast<char*>(der), length);
    OPENSSL_free(der);
    record->issuer = NameDer(X509_get_issuer_name(cert));
    record->subject = NameDer(X509_get_subject_name(cert));
    record->serial = SerialLittleEndian(X509_get0_serialNumber(cert));
    // The version is zero based on both sides: an X.509 v3 certificate gives 2.
    record->info.dwVersion = static_cast<DWORD>(X509_get_version(cert));
    // Blobs are set only after their strings have their final value, since an assignment may move
    // a string's bytes.
    record->info.SerialNumber = {static_cast<DWORD>(record->serial.size()), Bytes(record->serial)};
    record->info.Issuer = {static_cast<DWORD>(record->issuer.size()), Bytes(record->issuer)};
    record->info.Subject = {static_cast<DWORD>(record->subject.size()), Bytes(record->subject)};
    AsnTimeToFileTime(X509_get0_notBefore(cert), record->info.NotBefore);
    AsnTimeToFileTime(X509_get0_notAfter(cert), record->info.NotAfter);
    record->context.dwCertEncodingType = X509_ASN_ENCODING;
    record->context.pbCertEncoded = Bytes(record->der);
    record->context.cbCertEncoded = static_cast<DWORD>(record->der.size());
    record->context.pCertInfo = &record->info;
    record->context.hCertStore = store;
    X509_up_ref(cert);
    record->certificate = cert;
    record->store = store;
    record->index = index;
    store->references.fetch_add(1);
    return record;
}

bool BlobEquals(const CRYPT_INTEGER_BLOB& blob, const std::string& bytes) {
    // The length is compared first, and an empty match skips memcmp because the blob's pointer may
    // then be null.
    return blob.cbData == bytes.size() && (bytes.empty() || std::memcmp(blob.pbData, bytes.data(), bytes.size()) == 0);
}

}  // namespace

BOOL CryptQueryObject(DWORD dwObjectType, const void* pvObject, DWORD dwExpectedContentTypeFlags,
                      DWORD dwExpectedFormatTypeFlags, DWORD, DWORD* pdwMsgAndCertEncodingType,
                      DWORD* pdwContentType, DWORD* pdwFormatType, HCERTSTORE* phCertStore, HCRYPTMSG* phMsg,
                      const void** ppvContext) {
    if (PLATFORM_FAULT("CryptQueryObject")) return FALSE;
    // Outputs are cleared before any of the checks below, so a caller that releases its handles
    // after a failure passes null, which both close functions accept.
    if (phCertStore) *phCertStore = nullptr;
    if (phMsg) *phMsg = nullptr;
    if (ppvContext) *ppvContext = nullptr;
    if ((dwObjectType != CERT_QUERY_OBJECT_FILE && dwObjectType != CERT_QUERY_OBJECT_BLOB) || pvObject == nullptr) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    // Only an executable's embedded signature is known to this layer.
    if ((dwExpectedContentTypeFlags & CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED) == 0 ||
        (dwExpectedFormatTypeFlags & CERT_QUERY_FORMAT_FLAG_BINARY) == 0) {
        SetLastError(static_cast<DWORD>(CRYPT_E_NO_MATCH));
        return FALSE;
    }
    // A blob is the bytes of a whole executable held in memory.
    const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(pvObject);
    // For a file, pvObject is the path text itself. `blob` is the same pointer under another type
    // and is dereferenced only in the blob case.
    platform::signing::SignedFile file =
        dwObjectType == CERT_QUERY_OBJECT_BLOB
            ? platform::signing::ReadSignedFileBytes(blob->pbData, blob->cbData)
            : platform::signing::ReadSignedFile(static_cast<const char16_t*>(pvObject));
    // Only an unreadable file passes on its own error. No table, a malformed table and a table
    // without a signature all leave `cms` null below and end as CRYPT_E_NO_MATCH.
    if (file.state == platform::signing::SignedFileState::kUnreadable) {
        SetLastError(file.error);
        return FALSE;
    }
    // d2i advances the pointer it is given, so it gets a separate one. The parsed object has its
    // own copy of the data and outlives `file`.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(file.signature.data());
    CMS_ContentInfo* cms = file.state == platform::signing::SignedFileState::kSigned
                               ? d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(file.signature.size()))
                               : nullptr;
    // Valid CMS of another type, such as enveloped data, is refused too. The free accepts null, so
    // both cases share this branch.
    if (cms == nullptr || OBJ_obj2nid(CMS_get0_type(cms)) != NID_pkcs7_signed) {
        CMS_ContentInfo_free(cms);
        SetLastError(static_cast<DWORD>(CRYPT_E_NO_MATCH));
        return FALSE;
    }
    if (pdwMsgAndCertEncodingType) *pdwMsgAndCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    if (pdwContentType) *pdwContentType = CERT_QUERY_CONTENT_PKCS7_SIGNED_EMBED;
    if (pdwFormatType) *pdwFormatType = CERT_QUERY_FORMAT_BINARY;
    if (phCertStore) {
        auto* store = new CertStore;
        // get1 returns a new stack with a reference taken on each certificate, so the store does
        // not depend on the message. A signature without certificates gives null and an empty
        // store.
        STACK_OF(X509)* certs = CMS_get1_certs(cms);
        for (int i = 0; certs != nullptr && i < sk_X509_num(certs); ++i) store->certificates.push_back(sk_X509_value(certs, i));
        // Frees only the stack. sk_X509_pop_free here would drop the references the store has just
        // taken over.
        sk_X509_free(certs);  // the certificates now belong to the store
        *phCertStore = store;
    }
    if (phMsg) {
        auto* message = new CryptMessage;
        // Ownership of `cms` moves to the message; when no message is asked for, the other branch
        // must free it.
        message->cms = cms;
        *phMsg = message;
    } else {
        CMS_ContentInfo_free(cms);
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// The signer record is one flat block: the CMSG_SIGNER_INFO, then the bytes its pointers refer to.
// The variable parts are collected first, their sizes summed, and only a large enough buffer is
// written. The usual order is one call with null data for the size and a second one to fill.
BOOL CryptMsgGetParam(HCRYPTMSG hCryptMsg, DWORD dwParamType, DWORD dwIndex, void* pvData, DWORD* pcbData) {
    CryptMessage* message = AsMessage(hCryptMsg);
    if (message == nullptr || pcbData == nullptr) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(message->cms);
    const int count = signers == nullptr ? 0 : sk_CMS_SignerInfo_num(signers);
    if (dwParamType == CMSG_SIGNER_COUNT_PARAM) {
        if (pvData != nullptr && *pcbData < sizeof(DWORD)) {
            *pcbData = sizeof(DWORD);
            SetLastError(ERROR_MORE_DATA);
            return FALSE;
        }
        *pcbData = sizeof(DWORD);
        if (pvData) *static_cast<DWORD*>(pvData) = static_cast<DWORD>(count);
        return TRUE;
    }
    if (dwParamType != CMSG_SIGNER_INFO_PARAM) {
        SetLastError(static_cast<DWORD>(CRYPT_E_INVALID_INDEX));  // no other parameter is kept here
        return FALSE;
    }
    if (static_cast<int>(dwIndex) >= count) {
        SetLastError(static_cast<DWORD>(CRYPT_E_INVALID_INDEX));
        return FALSE;
    }
    CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(signers, static_cast<int>(dwIndex));
    ASN1_OCTET_STRING* keyId = nullptr;
    X509_NAME* issuerName = nullptr;
    ASN1_INTEGER* serialNumber = nullptr;
    std::string issuer, serial;
    // A signer named by key identifier has no issuer here, so issuer and serial stay empty. Such
    // blobs match no certificate in a search, because an encoded name is at least two bytes long.
    if (CMS_SignerInfo_get0_signer_id(signer, &keyId, &issuerName, &serialNumber) == 1 && issuerName != nullptr) {
        issuer = NameDer(issuerName);
        serial = SerialLittleEndian(serialNumber);
    }
    X509_ALGOR* digestAlgorithm = nullptr;
    X509_ALGOR* signatureAlgorithm = nullptr;
    CMS_SignerInfo_get0_algs(signer, nullptr, nullptr, &digestAlgorithm, &signatureAlgorithm);
    auto oidText = [](const X509_ALGOR* algorithm) {
        char text[128] = "";
        const ASN1_OBJECT* object = nullptr;
        if (algorithm != nullptr) X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
        if (object != nullptr) OBJ_obj2txt(text, sizeof text, object, 1);
        // The terminator is made part of the string so that size() counts it and the copy in the
        // buffer is a C string. "2.16.840.1.101.3.4.2.1" takes 23 bytes; a missing algorithm gives
        // one zero byte, an empty text.
        return std::string(text) + '\0';
    };
    std::string hashOid = oidText(digestAlgorithm);
    std::string signatureOid = oidText(signatureAlgorithm);
    ASN1_OCTET_STRING* encrypted = CMS_SignerInfo_get0_signature(signer);
    std::string encryptedHash = encrypted ? std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(encrypted)),
                                                        ASN1_STRING_length(encrypted))
                                          : std::string();
    // This sum must cover the same strings that are placed below. Adding a placed field without
    // its size here would write past the caller's buffer.
    const std::size_t needed = sizeof(CMSG_SIGNER_INFO) + issuer.size() + serial.size() + hashOid.size() +
                               signatureOid.size() + encryptedHash.size();
    if (pvData == nullptr) {
        *pcbData = static_cast<DWORD>(needed);
        return TRUE;
    }
    if (*pcbData < needed) {
        *pcbData = static_cast<DWORD>(needed);
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    auto* info = static_cast<CMSG_SIGNER_INFO*>(pvData);
    // Clears the fields that are not set below, among them the algorithm parameters and both
    // attribute lists.
    std::memset(info, 0, sizeof *info);
    // The variable bytes start right behind the structure. The pointers set below are absolute, so
    // moving the block to another address breaks them.
    BYTE* cursor = reinterpret_cast<BYTE*>(info + 1);
    auto place = [&cursor](const std::string& bytes) {
        BYTE* at = cursor;
        if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
        cursor += bytes.size();
        return at;
    };
    info->dwVersion = 1;
    info->Issuer = {static_cast<DWORD>(issuer.size()), place(issuer)};
    info->SerialNumber = {static_cast<DWORD>(serial.size()), place(serial)};
    info->HashAlgorithm.pszObjId = reinterpret_cast<LPSTR>(place(hashOid));
    info->HashEncryptionAlgorithm.pszObjId = reinterpret_cast<LPSTR>(place(signatureOid));
    info->EncryptedHash = {static_cast<DWORD>(encryptedHash.size()), place(encryptedHash)};
    *pcbData = static_cast<DWORD>(needed);
    return TRUE;
}

BOOL CryptMsgClose(HCRYPTMSG hCryptMsg) {
    if (hCryptMsg == nullptr) return TRUE;
    CryptMessage* message = AsMessage(hCryptMsg);
    if (message == nullptr) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    CMS_ContentInfo_free(message->cms);
    message->magic = 0;
    delete message;
    return TRUE;
}

// Walks the store by index. Each call resumes one past the previous context, so repeated calls
// visit the matches in store order and end with null. The previous context must come from this
// same store, since only its index is used.
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD, DWORD, DWORD dwFindType,
                                          const void* pvFindPara, PCCERT_CONTEXT pPrevCertContext) {
    CertStore* store = AsStore(hCertStore);
    if (store == nullptr || (dwFindType != CERT_FIND_ANY && dwFindType != CERT_FIND_SUBJECT_CERT) ||
        (dwFindType == CERT_FIND_SUBJECT_CERT && pvFindPara == nullptr)) {
        // The previous context is consumed on failure as well, so a caller's loop must not free it
        // again.
        if (pPrevCertContext) CertFreeCertificateContext(pPrevCertContext);
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    std::size_t start = 0;
    if (pPrevCertContext != nullptr) {
        // The index is read before the free, which deletes the record. After index 0 the search
        // goes on at 1. The store itself survives the free through the caller's open handle.
        start = reinterpret_cast<const CertContextRecord*>(pPrevCertContext)->index + 1;
        CertFreeCertificateContext(pPrevCertContext);
    }
    // May be null for CERT_FIND_ANY, where it is not dereferenced.
    const auto* wanted = static_cast<const CERT_INFO*>(pvFindPara);
    for (std::size_t i = start; i < store->certificates.size(); ++i) {
        X509* cert = store->certificates[i];
        if (dwFindType == CERT_FIND_SUBJECT_CERT &&
            (!BlobEquals(wanted->Issuer, NameDer(X509_get_issuer_name(cert))) ||
             !BlobEquals(wanted->SerialNumber, SerialLittleEndian(X509_get0_serialNumber(cert)))))
            continue;
        return &MakeContext(store, i)->context;
    }
    SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    return nullptr;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext) {
    if (pCertContext == nullptr) return TRUE;
    auto* record = reinterpret_cast<CertContextRecord*>(const_cast<CERT_CONTEXT*>(pCertContext));
    X509_free(record->certificate);
    // The store pointer is saved before the record goes, and the store is released last because
    // that call may delete it.
    CertStore* store = record->store;
    delete record;
    ReleaseStore(store);
    return TRUE;
}

BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD) {
    if (hCertStore == nullptr) return TRUE;
    CertStore* store = AsStore(hCertStore);
    if (store == nullptr) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    // Gives back the handle's own reference, so it must happen once per store; another close would
    // take a reference that belongs to a live context.
    ReleaseStore(store);
    return TRUE;
}

// Looks the name up as UTF-16, then copies as much as fits. A null context, an unknown type or a
// missing attribute all leave the name empty, for which the result is 1.
DWORD CertGetNameStringW(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags, void* pvTypePara,
                         LPWSTR pszNameString, DWORD cchNameString) {
    std::u16string name;
    if (pCertContext != nullptr) {
        const auto* record = reinterpret_cast<const CertContextRecord*>(pCertContext);
        const X509_NAME* subject = (dwFlags & CERT_NAME_ISSUER_FLAG) ? X509_get_issuer_name(record->certificate)
                                                                      : X509_get_subject_name(record->certificate);
        auto attribute = [subject](int nid) -> std::u16string {
            // Starting from -1 searches from the first entry, so the first of several equal
            // attributes is taken.
            int at = X509_NAME_get_index_by_NID(subject, nid, -1);
            if (at < 0) return std::u16string();
            unsigned char* utf8 = nullptr;
            int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
            std::u16string out = length > 0 ? platform::Utf8ToWide(std::string_view(reinterpret_cast<char*>(utf8), length))
                                            : std::u16string();
            OPENSSL_free(utf8);
            return out;
        };
        if (dwType == CERT_NAME_ATTR_TYPE) {
            // Without an OID the common name is used. An OID text that OpenSSL has no identifier
            // for gives an empty name.
            int nid = pvTypePara ? OBJ_txt2nid(static_cast<const char*>(pvTypePara)) : NID_commonName;
            if (nid != NID_undef) name = attribute(nid);
        } else if (dwType == CERT_NAME_SIMPLE_DISPLAY_TYPE) {
            // Falls back from common name to organizational unit to organization, and stops at the
            // first one with text.
            for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName}) {
                name = attribute(nid);
                if (!name.empty()) break;
            }
        }
    }
    const DWORD needed = static_cast<DWORD>(name.size() + 1);
    if (pszNameString == nullptr || cchNameString == 0) return needed;
    // `count` leaves out the terminator. A 7-character name needs 8: a buffer of 8 gets all of it
    // and returns 8, a buffer of 4 gets 3 characters and the terminator and returns 4.
    const DWORD count = needed <= cchNameString ? needed - 1 : cchNameString - 1;
    std::memcpy(pszNameString, name.data(), count * sizeof(WCHAR));
    pszNameString[count] = 0;
    return count + 1;
}
