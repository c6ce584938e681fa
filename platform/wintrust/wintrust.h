// WINTRUST: WinVerifyTrust for executables of this system. The signature is the CMS SignedData
// of the file's appended certificate table (platform/crypt32/certificate_container.h), verified
// with OpenSSL against the trust anchors of the world (platform.conf `trust.anchors`).
#pragma once

#include "platform/core/win32_types.h"
#include "platform/core/win32_errors.h"

typedef struct HWND__* HWND;

#define TRUST_E_PROVIDER_UNKNOWN ((HRESULT)0x800B0001L)
#define TRUST_E_ACTION_UNKNOWN ((HRESULT)0x800B0002L)
#define TRUST_E_SUBJECT_FORM_UNKNOWN ((HRESULT)0x800B0003L)
#define TRUST_E_SUBJECT_NOT_TRUSTED ((HRESULT)0x800B0004L)
#define TRUST_E_NOSIGNATURE ((HRESULT)0x800B0100L)
#define CERT_E_EXPIRED ((HRESULT)0x800B0101L)
#define CERT_E_UNTRUSTEDROOT ((HRESULT)0x800B0109L)
#define CERT_E_CHAINING ((HRESULT)0x800B010AL)
#define CERT_E_WRONG_USAGE ((HRESULT)0x800B0110L)
#define TRUST_E_EXPLICIT_DISTRUST ((HRESULT)0x800B0111L)
#define TRUST_E_NO_SIGNER_CERT ((HRESULT)0x80096002L)
#define TRUST_E_BAD_DIGEST ((HRESULT)0x80096010L)

#define WTD_UI_ALL 1
#define WTD_UI_NONE 2
#define WTD_UI_NOBAD 3
#define WTD_UI_NOGOOD 4

#define WTD_REVOKE_NONE 0x00000000
#define WTD_REVOKE_WHOLECHAIN 0x00000001

#define WTD_CHOICE_FILE 1
#define WTD_CHOICE_CATALOG 2
#define WTD_CHOICE_BLOB 3
#define WTD_CHOICE_SIGNER 4
#define WTD_CHOICE_CERT 5

#define WTD_STATEACTION_IGNORE 0x00000000
#define WTD_STATEACTION_VERIFY 0x00000001
#define WTD_STATEACTION_CLOSE 0x00000002

typedef struct WINTRUST_FILE_INFO_ {
    DWORD cbStruct;
    LPCWSTR pcwszFilePath;
    HANDLE hFile;
    GUID* pgKnownSubject;
} WINTRUST_FILE_INFO, *PWINTRUST_FILE_INFO;

// Without the later pSignatureSettings member: the layout the program fills.
typedef struct _WINTRUST_DATA {
    DWORD cbStruct;
    LPVOID pPolicyCallbackData;
    LPVOID pSIPClientData;
    DWORD dwUIChoice;
    DWORD fdwRevocationChecks;
    DWORD dwUnionChoice;
    union {
        WINTRUST_FILE_INFO* pFile;
        void* pCatalog;
        void* pBlob;
        void* pSgnr;
        void* pCert;
    };
    DWORD dwStateAction;
    HANDLE hWVTStateData;
    WCHAR* pwszURLReference;
    DWORD dwProvFlags;
    DWORD dwUIContext;
} WINTRUST_DATA, *PWINTRUST_DATA;

// The action of softpub.h.
extern const GUID WINTRUST_ACTION_GENERIC_VERIFY_V2;

// Verifies the file of a WTD_CHOICE_FILE trust data: the open file hFile when one is given (a
// program image included), else the file at its path.
//   0                          a valid signature chaining to a trust anchor (the time is checked);
//   TRUST_E_NOSIGNATURE        no certificate table or no signature in it (last error the same),
//                              or a file that cannot be read (last error its Win32 error) or a
//                              damaged table (last error TRUST_E_SUBJECT_FORM_UNKNOWN);
//   TRUST_E_BAD_DIGEST         the signed bytes or the signature do not match;
//   TRUST_E_NO_SIGNER_CERT     the signer's certificate is not embedded;
//   CERT_E_UNTRUSTEDROOT, CERT_E_EXPIRED, CERT_E_CHAINING, CERT_E_WRONG_USAGE (no code signing);
//   TRUST_E_EXPLICIT_DISTRUST  a certificate of the chain is listed in `trust.disallowed`;
//   TRUST_E_PROVIDER_UNKNOWN / TRUST_E_SUBJECT_FORM_UNKNOWN for another action or union choice.
// Every failure also sets the last error (to the same value unless said otherwise). Revocation
// is never checked: there is no network to ask here.
LONG WinVerifyTrust(HWND hwnd, GUID* pgActionID, LPVOID pWVTData);
