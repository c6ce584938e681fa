// An executable's appended certificate table and its signature, over arbitrary file contents: the
// table is outside the signed bytes, so its trailer, lengths and the signature's DER may be
// hostile. The input is written to a file and checked as WinVerifyTrust and CryptQueryObject see it.
#include <softpub.h>
#include <wincrypt.h>
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/core/world.h"
#include "platform/crypt32/certificate_container.h"

// Puts each input through two routes: the table locator and entry parser directly in memory, then
// the same bytes as a file, opened by path through the Windows calls. The second route runs
// whether or not the first found a table. Verdicts and the certificate's name are discarded, since
// the calls only have to survive the bytes. The scratch folder is made on the first call and kept,
// while the input file is overwritten each time.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cc = platform::certificates;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  cc::TableLocation location;
  // The size test must come first: with a shorter input the trailer pointer would fall before the
  // data.
  if (size >= cc::kTrailerSize &&
      cc::LocateTable(data + size - cc::kTrailerSize, size, location) == cc::LocateResult::kFound) {
    std::vector<cc::Entry> entries;
    // The view's substr clips a length that runs too far, but throws if the offset is past the
    // end.
    cc::ParseEntries(std::string_view(bytes).substr(location.offset, location.size), location.offset, entries);
  }
  // One world per run, removed when the run ends.
  static const std::string folder = [] {
    // Static so that the captureless exit handler can use it, and built before that handler is
    // registered, so it is destroyed after the handler runs.
    static const std::string prefix = platform::world::MakeScratchPrefix();
    if (prefix.empty()) std::abort();
    platform::world::ResetForTesting(prefix);
    std::atexit([] { platform::world::RemoveTree(prefix); });
    return prefix;
  }();
  // The temporary stream closes at the end of this statement, so the bytes are written out before
  // the path is opened.
  std::ofstream(folder + "/input.exe", std::ios::binary | std::ios::trunc) << bytes;
  const std::u16string path = u"Z:" + std::u16string(folder.begin(), folder.end()) + u"/input.exe";
  WINTRUST_FILE_INFO file{sizeof(WINTRUST_FILE_INFO), path.c_str(), nullptr, nullptr};
  WINTRUST_DATA trust{};
  trust.cbStruct = sizeof trust;
  trust.dwUIChoice = WTD_UI_NONE;
  trust.dwUnionChoice = WTD_CHOICE_FILE;
  trust.pFile = &file;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  WinVerifyTrust(nullptr, &action, &trust);
  HCERTSTORE store = nullptr;
  HCRYPTMSG message = nullptr;
  if (CryptQueryObject(CERT_QUERY_OBJECT_FILE, path.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                       CERT_QUERY_FORMAT_FLAG_BINARY, 0, nullptr, nullptr, nullptr, &store, &message, nullptr)) {
    DWORD needed = 0;
    if (CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &needed)) {
      std::vector<unsigned char> buffer(needed);
      if (CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, 0, buffer.data(), &needed)) {
        auto* signer = reinterpret_cast<CMSG_SIGNER_INFO*>(buffer.data());
        CERT_INFO wanted{};
        // These blobs point into buffer, which must outlive the search; the lookup matches on
        // issuer and serial number.
        wanted.Issuer = signer->Issuer;
        wanted.SerialNumber = signer->SerialNumber;
        PCCERT_CONTEXT cert = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_CERT, &wanted, nullptr);
        if (cert != nullptr) {
          char oid[] = szOID_ORGANIZATION_NAME;
          WCHAR name[64];
          CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, 0, oid, name, 64);
          CertFreeCertificateContext(cert);
        }
      }
    }
    CertCloseStore(store, 0);
    CryptMsgClose(message);
  }
  return 0;
}
