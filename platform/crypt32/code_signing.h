// Signing executables and making the certificates that sign them: the signing tool's engine
// (tools/signtool) and the test fixtures' source of throwaway keys. The signature format is the
// certificate table of certificate_container.h. Paths are native (host) paths: the build and the
// tests call these on files of the build folder, outside the simulated Windows world.
//
// Every function returns false with a one-line reason in `error` and leaves the file as it was.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::signing {

// Signs the file in place: a DER CMS SignedData (SHA-256, the signer's certificate and any
// certificates of chainPem embedded) over the file's signed bytes becomes the type-2 entry of a
// new certificate table. A file that already carries a table is signed again over the same
// bytes, and its old table (metadata included) is dropped. chainPem may be empty.
bool SignFile(const std::string& path, const std::string& certPem, const std::string& keyPem,
              const std::string& chainPem, std::string& error);

// Appends one entry of `type` to the file's certificate table (making a table when there is
// none); the signed bytes do not change, so an existing signature stays valid. Metadata
// (type 5) is written into the distribution's 4096-byte data area, zero filled; text of 4096
// bytes or more is refused.
bool AppendEntry(const std::string& path, std::uint16_t type, std::string_view data, std::string& error);

// What a certificate made here says about its subject.
struct Identity {
    std::string commonName;
    std::string organization;  // empty: no O attribute at all
    bool certificateAuthority = false;
    bool codeSigning = true;  // extended key usage codeSigning
    bool serverAuth = false;  // extended key usage serverAuth (TLS peers)
    std::vector<std::string> dnsNames;     // subjectAltName DNS entries
    std::vector<std::string> ipAddresses;  // subjectAltName IP entries ("127.0.0.1")
    long validFromDays = -1;  // relative to now
    long validToDays = 365;
};

// Makes a key pair (EC P-256) and a certificate for it, signed by the issuer's key, or
// self-signed when issuerCertPem is empty; writes both as PEM files.
bool MakeCertificate(const Identity& subject, const std::string& issuerCertPem, const std::string& issuerKeyPem,
                     const std::string& certPemOut, const std::string& keyPemOut, std::string& error);

}  // namespace platform::signing
