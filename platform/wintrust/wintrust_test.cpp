// WinVerifyTrust and the CRYPT32 calls over the appended certificate table, with certificates made
// for this run.
#include <gtest/gtest.h>

#include <softpub.h>
#include <wincrypt.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/core/test_world.h"
#include "platform/crypt32/certificate_container.h"
#include "platform/crypt32/code_signing.h"
#include "platform/crypt32/signed_file.h"

namespace {

namespace fs = std::filesystem;
namespace signing = platform::signing;

// Exercises signature checks from signing to verdict: the fixture makes a root certificate for
// each test, installs it as a trust anchor, and lets the test issue signers, write signed files
// and verify them by Windows path. Signer must run before Signed with the same name, because it
// writes the .pem and .key that Signed reads. Outcomes are compared both as return values and as
// last errors, since different failures can share one return value. The container test at the end
// needs no fixture and works on encoded tables in memory.
class WinTrustTest : public ::testing::Test {
protected:
    // A failed ASSERT here makes gtest skip the test body, so a test can rely on the root's files
    // being in place.
    void SetUp() override {
        dir_ = world_.drive_c() + "/sig";
        fs::create_directories(dir_);
        fs::create_directories(world_.prefix() + "/trust");
        signing::Identity ca;
        ca.commonName = "Root";
        ca.certificateAuthority = true;
        ASSERT_TRUE(signing::MakeCertificate(ca, "", "", dir_ + "/ca.pem", dir_ + "/ca.key", error_)) << error_;
        // This copy is what lets a chain ending at this run's root verify; without it the valid
        // cases could not return 0.
        fs::copy_file(dir_ + "/ca.pem", world_.prefix() + "/trust/anchors.pem");
    }
    // Issues a certificate under the root. With codeSigning false it gets server authentication
    // instead, which gives a chain that is sound but has the wrong usage. A failed ASSERT leaves
    // only this helper, not the calling test.
    void Signer(const std::string& name, bool codeSigning = true) {
        signing::Identity id;
        id.commonName = name;
        id.organization = "Org " + name;
        id.codeSigning = codeSigning;
        id.serverAuth = !codeSigning;
        ASSERT_TRUE(signing::MakeCertificate(id, dir_ + "/ca.pem", dir_ + "/ca.key", dir_ + "/" + name + ".pem",
                                             dir_ + "/" + name + ".key", error_))
            << error_;
    }
    // A file signed by `signer`, its Windows path.
    std::u16string Signed(const std::string& file, const std::string& signer) {
        // The temporary stream closes at the end of the statement, so the bytes are on disk before
        // SignFile runs. The literal is split because the E of ELF would otherwise be read as
        // another hex digit of \x7f.
        std::ofstream(dir_ + "/" + file, std::ios::binary) << "\x7f" "ELF some program bytes " << file;
        if (!signer.empty()) {
            // EXPECT, not ASSERT: an ASSERT needs a function returning void, and this one returns
            // the path.
            EXPECT_TRUE(signing::SignFile(dir_ + "/" + file, dir_ + "/" + signer + ".pem", dir_ + "/" + signer + ".key", "", error_))
                << error_;
        }
        // Widening char by char is right only for ASCII file names.
        return u"C:\\sig\\" + std::u16string(file.begin(), file.end());
    }
    // Passes no open handle, so the file is found by its path. The zeroed rest of the data means
    // no revocation check and WTD_STATEACTION_IGNORE, so no closing call has to follow.
    static LONG Verify(const std::u16string& path) {
        WINTRUST_FILE_INFO file{sizeof(WINTRUST_FILE_INFO), path.c_str(), nullptr, nullptr};
        WINTRUST_DATA data{};
        data.cbStruct = sizeof data;
        data.dwUIChoice = WTD_UI_NONE;
        data.dwUnionChoice = WTD_CHOICE_FILE;
        data.pFile = &file;
        // A local copy, because the call takes a pointer to a non-const GUID and the constant is
        // const.
        GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
        return WinVerifyTrust(nullptr, &action, &data);
    }

    platform::test::ScratchWorld world_;
    std::string dir_, error_;
};

TEST_F(WinTrustTest, ResultCodesAndLastErrors) {
    Signer("good");
    Signer("tls-only", false);
    Signer("banned");
    fs::copy_file(dir_ + "/banned.pem", world_.prefix() + "/trust/disallowed.pem");
    const std::u16string damaged = Signed("damaged.exe", "good");
    {
        // Opening for both input and output edits the file in place without truncating it; the end
        // of the scope flushes the change before anything verifies the file.
        std::fstream f(dir_ + "/damaged.exe", std::ios::in | std::ios::out | std::ios::binary);
        // The last four bytes, read as little-endian, become 0x7FFFFFFF (2147483647).
        f.seekp(-4, std::ios::end);
        f.write("\xff\xff\xff\x7f", 4);  // a table size past the file
    }
    const std::u16string metadataOnly = Signed("metadata-only.exe", "");
    // The table is well formed but its one entry is not a signature, which must read the same as
    // having no table.
    ASSERT_TRUE(signing::AppendEntry(dir_ + "/metadata-only.exe", 5, "{}", error_));
    // The last error has its own column because the damaged trailer and the missing file both
    // return TRUST_E_NOSIGNATURE and differ only there.
    const struct {
        const char* what;
        std::u16string path;
        LONG result;
        DWORD lastError;
    } cases[] = {
        {"valid", Signed("good.exe", "good"), 0, 0},
        {"no table", Signed("plain.exe", ""), TRUST_E_NOSIGNATURE, static_cast<DWORD>(TRUST_E_NOSIGNATURE)},
        {"a table without signature", metadataOnly, TRUST_E_NOSIGNATURE, static_cast<DWORD>(TRUST_E_NOSIGNATURE)},
        {"damaged trailer", damaged, TRUST_E_NOSIGNATURE, static_cast<DWORD>(TRUST_E_SUBJECT_FORM_UNKNOWN)},
        {"missing file", u"C:\\sig\\missing.exe", TRUST_E_NOSIGNATURE, ERROR_FILE_NOT_FOUND},
        {"not for code signing", Signed("tls.exe", "tls-only"), CERT_E_WRONG_USAGE, static_cast<DWORD>(CERT_E_WRONG_USAGE)},
        {"disallowed signer", Signed("banned.exe", "banned"), TRUST_E_EXPLICIT_DISTRUST, static_cast<DWORD>(TRUST_E_EXPLICIT_DISTRUST)},
    };
    for (const auto& c : cases) {
        // A value no case expects, so the valid case shows that success sets the last error to 0
        // rather than leaving it alone.
        SetLastError(12345);
        EXPECT_EQ(Verify(c.path), c.result) << c.what;
        EXPECT_EQ(GetLastError(), c.lastError) << c.what;
    }
}

TEST_F(WinTrustTest, SignerCertificateWalk) {
    Signer("good");
    const std::u16string path = Signed("good.exe", "good");
    HCERTSTORE store = nullptr;
    HCRYPTMSG message = nullptr;
    ASSERT_TRUE(CryptQueryObject(CERT_QUERY_OBJECT_FILE, path.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                                 CERT_QUERY_FORMAT_FLAG_BINARY, 0, nullptr, nullptr, nullptr, &store, &message, nullptr));
    DWORD size = 0;
    // A null buffer asks for the size needed.
    ASSERT_TRUE(CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size));
    // Room for the fixed structure alone is too little, because the issuer and serial number bytes
    // it points to are stored behind it in the same buffer.
    std::vector<unsigned char> small(sizeof(CMSG_SIGNER_INFO));
    DWORD smallSize = static_cast<DWORD>(small.size());
    EXPECT_FALSE(CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, 0, small.data(), &smallSize));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(smallSize, size);
    std::vector<unsigned char> buffer(size);
    ASSERT_TRUE(CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, 0, buffer.data(), &size));
    // The pointers inside signer lead into buffer, so buffer must outlive signer and the copies in
    // wanted.
    auto* signer = reinterpret_cast<CMSG_SIGNER_INFO*>(buffer.data());
    // There is one signer, so index 1 is out of range. The call is given the live buffer, and the
    // look-up below relies on its contents surviving the failure.
    EXPECT_FALSE(CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, 1, buffer.data(), &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_INVALID_INDEX));

    // CERT_FIND_SUBJECT_CERT matches on issuer and serial number, so no other field is filled.
    CERT_INFO wanted{};
    wanted.Issuer = signer->Issuer;
    wanted.SerialNumber = signer->SerialNumber;
    PCCERT_CONTEXT cert = CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                     CERT_FIND_SUBJECT_CERT, &wanted, nullptr);
    ASSERT_NE(cert, nullptr);
    char oid[] = szOID_ORGANIZATION_NAME;
    EXPECT_EQ(CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, 0, oid, nullptr, 0), 9u);  // "Org good" + NUL
    WCHAR name[4];
    // Room for 4 characters holds three and the NUL, so the name is cut to "Org" and the count
    // includes the NUL.
    EXPECT_EQ(CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, 0, oid, name, 4), 4u);
    EXPECT_EQ(std::u16string(name), u"Org");
    char unit[] = szOID_ORGANIZATIONAL_UNIT_NAME;
    EXPECT_EQ(CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, 0, unit, name, 4), 1u);  // absent: empty
    EXPECT_EQ(name[0], 0);
    // The issuer is the root, which is not embedded: no second match.
    EXPECT_EQ(CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_ANY, nullptr, cert), nullptr);
    // cert is not freed here: passing it as the previous context in the search above already
    // released it.
    EXPECT_TRUE(CertCloseStore(store, 0));
    EXPECT_TRUE(CryptMsgClose(message));

    // An unsigned file is no match for an embedded signature.
    const std::u16string plain = Signed("plain.exe", "");
    EXPECT_FALSE(CryptQueryObject(CERT_QUERY_OBJECT_FILE, plain.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                                  CERT_QUERY_FORMAT_FLAG_BINARY, 0, nullptr, nullptr, nullptr, &store, &message, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(CRYPT_E_NO_MATCH));
}

TEST_F(WinTrustTest, SignedBytesAreHashedAcrossBufferBoundaries) {
    Signer("good");
    // Larger than the read buffer and not a multiple of it, so the hash crosses several fills.
    std::string program(2 * platform::signing::kStreamBuffer + 12345, '\0');
    // The shifted term changes the pattern every 512 bytes: byte 0 is 0 and byte 512 is 1. A hash
    // that skipped or repeated a block would therefore not match by chance of equal content.
    for (size_t i = 0; i < program.size(); ++i) program[i] = static_cast<char>(i * 131 + (i >> 9));
    const std::string native = dir_ + "/large.exe";
    std::ofstream(native, std::ios::binary) << program;
    ASSERT_TRUE(signing::SignFile(native, dir_ + "/good.pem", dir_ + "/good.key", "", error_)) << error_;
    // An entry added after signing must leave the signature valid, since the table is not part of
    // the signed bytes.
    ASSERT_TRUE(signing::AppendEntry(native, 5, "{\"after\":\"signing\"}", error_)) << error_;
    const std::u16string path = u"C:\\sig\\large.exe";
    EXPECT_EQ(Verify(path), 0);
    std::string signedFile;
    {
        std::ifstream in(native, std::ios::binary);
        signedFile.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_EQ(signedFile.compare(0, program.size(), program), 0) << "signing keeps the program's bytes";

    // One byte changed anywhere in the signed bytes breaks the digest: in the first fill, at a
    // fill's edge, in the short last fill, and the very last signed byte.
    for (size_t at : {size_t(0), platform::signing::kStreamBuffer - 1, platform::signing::kStreamBuffer,
                      2 * platform::signing::kStreamBuffer + 7, program.size() - 1}) {
        // Each round starts from the intact copy, so exactly one byte is wrong at a time.
        std::string tampered = signedFile;
        tampered[at] = static_cast<char>(tampered[at] ^ 0x20);
        std::ofstream(native, std::ios::binary | std::ios::trunc) << tampered;
        // Clears the error of the previous round, which would otherwise satisfy the check below.
        SetLastError(0);
        EXPECT_EQ(Verify(path), TRUST_E_BAD_DIGEST) << at;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(TRUST_E_BAD_DIGEST)) << at;
    }

    // A trailer naming a table larger than any the writer makes is refused without reading it.
    namespace cc = platform::certificates;
    const uint32_t huge = platform::signing::kLargestTable + 8;
    // The table starts at 64 and ends exactly where the trailer begins, so the location is
    // consistent and only the size can be the reason for refusal.
    std::string oversized = program.substr(0, 64) + std::string(huge, '\0') + cc::EncodeTrailer({64, huge});
    std::ofstream(native, std::ios::binary | std::ios::trunc) << oversized;
    EXPECT_EQ(Verify(path), TRUST_E_NOSIGNATURE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(TRUST_E_SUBJECT_FORM_UNKNOWN));
}

TEST(CertificateContainerTest, EntriesAndTrailer) {
    namespace cc = platform::certificates;
    // The first entry takes 16 bytes (8 of header, 3 of data padded to 8) and the second 4104 (8 +
    // 4096), 4120 in all.
    const std::string table = cc::EncodeEntry(2, "sig") + cc::EncodeEntry(5, std::string(4096, 'm'));
    std::vector<cc::Entry> entries;
    // 1000 is the table's place in the file; entry offsets count from the file's start and point
    // at the data behind the 8-byte header, hence 1000 + 16 + 8 = 1024 for the second.
    ASSERT_TRUE(cc::ParseEntries(table, 1000, entries));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].length, 8u);  // padded to 8
    EXPECT_EQ(entries[1].offset, 1000u + 16 + 8);
    EXPECT_EQ(entries[1].length, 4096u);  // dwLength 4104, as the distribution writes it
    const std::string trailer = cc::EncodeTrailer({1000, static_cast<uint32_t>(table.size())});
    cc::TableLocation at;
    const auto* t = reinterpret_cast<const unsigned char*>(trailer.data());
    // The 16-byte trailer must follow the table directly: 1000 + 4120 + 16 = 5136 fits, while a
    // file one byte longer leaves a gap and is malformed.
    EXPECT_EQ(cc::LocateTable(t, 1000 + table.size() + 16, at), cc::LocateResult::kFound);
    EXPECT_EQ(cc::LocateTable(t, 1000 + table.size() + 17, at), cc::LocateResult::kMalformed);
    entries.clear();
    // With one byte cut off, 4103 bytes remain for an entry that claims 4104. Callers must look at
    // the result, not just at whether entries were found.
    EXPECT_FALSE(cc::ParseEntries(table.substr(0, table.size() - 1), 0, entries));
    EXPECT_EQ(entries.size(), 1u);  // the entry before the damaged one is kept
}

}  // namespace
