/*
 * Signs files by appending a detached CMS signature in a certificate table, appends further table
 * entries, and issues the certificates and keys that signing needs. SignFile and AppendEntry share
 * one path: SplitFile separates signed bytes from the table, the new table is built in memory, and
 * WriteFile swaps in a complete new file. MakeCertificate stands apart and produces PEM files of
 * the kind SignFile loads. Failures return false with a message in `error`, and OpenSSL's error
 * queue is drained into that message where OpenSSL reported the cause.
 */
#include "platform/crypt32/code_signing.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <sstream>
#include <vector>

#include "platform/crypt32/certificate_container.h"
#include "platform/crypt32/signed_file.h"

namespace platform::signing {

namespace {

namespace cc = platform::certificates;

// Reports the oldest queued error, usually the root cause, then clears the rest so a later failure
// doesn't pick up a stale reason. With an empty queue the text is `what` alone.
std::string OpenSslError(const char* what) {
    unsigned long code = ERR_get_error();
    char text[256] = "";
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return std::string(what) + (code != 0 ? std::string(": ") + text : std::string());
}

// The file's signed bytes (still in the file) and its table entries (empty when it has none).
bool SplitFile(const std::string& path, SignedFile& file, std::string& error) {
    file = ReadSignedFileNative(path);
    if (file.state == SignedFileState::kUnreadable) {
        error = "cannot read " + path;
        return false;
    }
    // A table whose entries do not parse is kept as it stands; only a trailer that does not fit
    // the file leaves no table to keep.
    if (file.state == SignedFileState::kMalformed && file.table.empty()) {
        error = path + ": damaged certificate table trailer";
        return false;
    }
    return true;
}

// write() may take only part of the data, so the loop continues from where it stopped and retries
// after a signal. A result of 0 counts as failure, which prevents endless looping. Zero length
// succeeds without a write.
bool WriteAll(int descriptor, const char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t wrote = ::write(descriptor, data, length);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        data += wrote;
        length -= static_cast<std::size_t>(wrote);
    }
    return true;
}

// Replaces the file by its signed bytes + table + trailer, through a temporary file and a rename,
// so nothing is left half-written; the file's mode (its executable bits) is kept. The signed
// bytes are copied from the open file through a fixed buffer, whatever their size.
bool WriteFile(const std::string& path, const SignedFile& source, const std::string& table, std::string& error) {
    // Offset and size are stored as u32, so this check must come before the casts below. The limit
    // is 4 GiB less the 16 trailer bytes, and it is tested before anything is created.
    if (source.signedSize + table.size() > 0xFFFFFFF0u) {
        error = path + ": too large for a certificate table";
        return false;
    }
    struct stat st {};
    // Taken from the open source because the temporary file starts out as 0600; 0755 is the
    // fallback when fstat fails.
    mode_t mode = ::fstat(source.file.descriptor(), &st) == 0 ? (st.st_mode & 07777) : 0755;
    const std::string temporary = path + ".signing";
    // The temporary file sits beside the target so that the rename stays within one directory.
    // O_TRUNC empties a leftover from an interrupted run.
    const int out = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        error = "cannot write " + temporary;
        return false;
    }
    bool ok = true;
    std::vector<char> buffer(std::min<std::uint64_t>(kStreamBuffer, std::max<std::uint64_t>(source.signedSize, 1)));
    for (std::uint64_t at = 0; ok && at < source.signedSize;) {
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), source.signedSize - at));
        ok = ReadFileAt(source.file.descriptor(), at, buffer.data(), count) && WriteAll(out, buffer.data(), count);
        at += count;
    }
    const cc::TableLocation location{static_cast<std::uint32_t>(source.signedSize), static_cast<std::uint32_t>(table.size())};
    const std::string trailer = cc::EncodeTrailer(location);
    ok = ok && WriteAll(out, table.data(), table.size()) && WriteAll(out, trailer.data(), trailer.size());
    // close() comes first in the expression so that it runs even after a failed write; it can also
    // report a write error that was delayed until then.
    ok = ::close(out) == 0 && ok;
    if (!ok) {
        error = "cannot write " + temporary;
        std::remove(temporary.c_str());
        return false;
    }
    ::chmod(temporary.c_str(), mode);
    // The mode is set before this point, so the path doesn't appear with the temporary 0600. Until
    // the rename succeeds, the original file is untouched.
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot replace " + path;
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

// One deleter for all the OpenSSL types used here, with the overload chosen by pointer type.
// Freeing a stack also frees the certificates in it.
struct Freer {
    void operator()(X509* p) const { X509_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
    void operator()(STACK_OF(X509) * p) const { sk_X509_pop_free(p, X509_free); }
};
template <class T>
using Owned = std::unique_ptr<T, Freer>;

Owned<X509> LoadCertificate(const std::string& path, std::string& error) {
    Owned<BIO> bio(BIO_new_file(path.c_str(), "r"));
    X509* cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!cert) error = OpenSslError(("cannot read certificate " + path).c_str());
    return Owned<X509>(cert);
}

// With no password callback given, OpenSSL's default one asks on the terminal when the PEM key is
// encrypted.
Owned<EVP_PKEY> LoadKey(const std::string& path, std::string& error) {
    Owned<BIO> bio(BIO_new_file(path.c_str(), "r"));
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!key) error = OpenSslError(("cannot read key " + path).c_str());
    return Owned<EVP_PKEY>(key);
}

// `value` uses OpenSSL's configuration syntax, such as "critical,CA:TRUE". The context gives
// access to subject and issuer for values computed from them. X509_add_ext stores a copy, so the
// local extension is freed either way.
bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// Writes the certificate when `cert` is set, otherwise the key. No cipher is passed, so the key is
// stored unencrypted.
bool WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
    Owned<BIO> bio(BIO_new_file(path.c_str(), "w"));
    if (!bio) return false;
    return cert ? PEM_write_bio_X509(bio.get(), cert) == 1
                : PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

}  // namespace

// All inputs are loaded and the signature is built before WriteFile runs, so an earlier failure
// leaves the file as it was.
bool SignFile(const std::string& path, const std::string& certPem, const std::string& keyPem,
              const std::string& chainPem, std::string& error) {
    SignedFile file;
    if (!SplitFile(path, file, error)) return false;
    Owned<X509> cert = LoadCertificate(certPem, error);
    if (!cert) return false;
    Owned<EVP_PKEY> key = LoadKey(keyPem, error);
    if (!key) return false;
    // The stack takes ownership of each certificate pushed below; it stays empty when no chain
    // file is named.
    Owned<STACK_OF(X509)> chain(sk_X509_new_null());
    if (!chainPem.empty()) {
        Owned<BIO> bio(BIO_new_file(chainPem.c_str(), "r"));
        if (!bio) {
            error = "cannot read chain " + chainPem;
            return false;
        }
        while (X509* extra = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) sk_X509_push(chain.get(), extra);
        ERR_clear_error();  // the end of the file reads as an error
    }
    // Only the signed bytes are hashed, not an existing table. CMS_BINARY stops OpenSSL from
    // converting line endings, which would change the digest, and CMS_DETACHED leaves the content
    // out of the signature.
    Owned<BIO> data(NewSignedBytesBio(file));
    // SHA-256 is the default digest for these keys; the signing time goes into the signed
    // attributes as Authenticode tools add it.
    Owned<CMS_ContentInfo> cms(
        CMS_sign(cert.get(), key.get(), chain.get(), data.get(), CMS_BINARY | CMS_DETACHED));
    if (!cms) {
        error = OpenSslError("signing failed");
        return false;
    }
    // A null pointer makes i2d allocate the buffer, which must go back through OPENSSL_free once
    // copied.
    unsigned char* der = nullptr;
    int derLength = i2d_CMS_ContentInfo(cms.get(), &der);
    if (derLength <= 0) {
        error = OpenSslError("cannot encode the signature");
        return false;
    }
    std::string signature(reinterpret_cast<char*>(der), static_cast<std::size_t>(derLength));
    OPENSSL_free(der);
    // The new table holds this entry alone, so an earlier signature and any metadata are dropped.
    // Entries to be kept must be appended after signing.
    return WriteFile(path, file, cc::EncodeEntry(cc::kTypeSignature, signature), error);
}

// Adds the entry behind the existing table bytes, which are carried over unparsed. The signed
// bytes don't change, so an existing signature still matches them.
bool AppendEntry(const std::string& path, std::uint16_t type, std::string_view data, std::string& error) {
    SignedFile file;
    if (!SplitFile(path, file, error)) return false;
    std::string payload(data);
    if (type == cc::kTypeMetadata) {
        // At most 4095 bytes are accepted, so at least one zero always ends the text inside its
        // area.
        if (payload.size() >= cc::kMetadataDataSize) {
            error = "metadata of " + std::to_string(payload.size()) + " bytes does not fit its 4096-byte area";
            return false;
        }
        payload.resize(cc::kMetadataDataSize, '\0');
    }
    return WriteFile(path, file, file.table + cc::EncodeEntry(type, payload), error);
}

// An empty issuerCertPem makes the certificate self-signed; otherwise the issuer's key is required
// too.
bool MakeCertificate(const Identity& subject, const std::string& issuerCertPem, const std::string& issuerKeyPem,
                     const std::string& certPemOut, const std::string& keyPemOut, std::string& error) {
    Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
    if (!key) {
        error = OpenSslError("cannot make a key");
        return false;
    }
    Owned<X509> issuer;
    Owned<EVP_PKEY> issuerKey;
    if (!issuerCertPem.empty()) {
        issuer = LoadCertificate(issuerCertPem, error);
        if (!issuer) return false;
        issuerKey = LoadKey(issuerKeyPem, error);
        if (!issuerKey) return false;
    }
    Owned<X509> cert(X509_new());
    // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the DER integer within 16 bytes, with no leading zero byte: a
    // first byte of 0x9C becomes 0x1C.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Both limits are offsets from the current time; a validToDays of 365 becomes 31,536,000
    // seconds.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), subject.validFromDays * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), subject.validToDays * 86400L);
    X509_NAME* name = X509_get_subject_name(cert.get());
    auto add = [&](const char* field, const std::string& value) {
        X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
    };
    if (!subject.organization.empty()) add("O", subject.organization);
    add("CN", subject.commonName.empty() ? std::string("Thalgrim test") : subject.commonName);
    // This copies the name, so for a self-signed certificate the subject must already be filled
    // in.
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer.get()) : name);
    X509_set_pubkey(cert.get(), key.get());
    X509* issuing = issuer ? issuer.get() : cert.get();
    // `&=` doesn't short-circuit, so a failure is remembered while the remaining extensions are
    // still tried, and one check below covers them.
    bool ok = true;
    if (subject.certificateAuthority) {
        ok &= AddExtension(cert.get(), issuing, NID_basic_constraints, "critical,CA:TRUE");
        ok &= AddExtension(cert.get(), issuing, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
    } else {
        ok &= AddExtension(cert.get(), issuing, NID_basic_constraints, "CA:FALSE");
        ok &= AddExtension(cert.get(), issuing, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        // Both flags give "codeSigning,serverAuth"; with neither, the extension is left out. An
        // authority ignores these flags.
        std::string usage;
        if (subject.codeSigning) usage += "codeSigning";
        if (subject.serverAuth) usage += std::string(usage.empty() ? "" : ",") + "serverAuth";
        if (!usage.empty()) ok &= AddExtension(cert.get(), issuing, NID_ext_key_usage, usage);
    }
    // DNS names a and b with IP address i give "DNS:a,DNS:b,IP:i".
    std::string names;
    for (const std::string& dns : subject.dnsNames) names += (names.empty() ? "DNS:" : ",DNS:") + dns;
    for (const std::string& ip : subject.ipAddresses) names += (names.empty() ? "IP:" : ",IP:") + ip;
    if (!names.empty()) ok &= AddExtension(cert.get(), issuing, NID_subject_alt_name, names);
    // "hash" is computed from the certificate's public key, so X509_set_pubkey must come earlier.
    ok &= AddExtension(cert.get(), issuing, NID_subject_key_identifier, "hash");
    if (!ok) {
        error = OpenSslError("cannot add a certificate extension");
        return false;
    }
    // Signing comes last because the signature covers every field and extension set above. The
    // result is the signature's length, or 0 on failure.
    if (X509_sign(cert.get(), issuerKey ? issuerKey.get() : key.get(), EVP_sha256()) <= 0) {
        error = OpenSslError("cannot sign the certificate");
        return false;
    }
    if (!WritePem(certPemOut, cert.get(), nullptr) || !WritePem(keyPemOut, nullptr, key.get())) {
        error = "cannot write " + certPemOut + " or " + keyPemOut;
        return false;
    }
    return true;
}

}  // namespace platform::signing
