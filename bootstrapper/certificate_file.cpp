// The file-backed side of the certificate-table reader: the executable on disk and the running
// program's own metadata.
#include <windows.h>

#include <string>

#include "bootstrapper/certificate_table.h"
#include "bootstrapper/main_log.h"
#include "foundation/process_info.h"
#include "foundation/utf16_string.h"

namespace Bootstrapper {

namespace {

// Positioned reads through one open file handle.
class FileCertificateSource final : public CertificateSource {
 public:
  explicit FileCertificateSource(HANDLE file) : file_(file) {
    LARGE_INTEGER size;
    if (GetFileSizeEx(file_, &size) && size.QuadPart > 0) size_ = static_cast<std::uint64_t>(size.QuadPart);
  }

  bool Seek(std::uint64_t offset) override {
    LARGE_INTEGER distance;
    distance.QuadPart = static_cast<LONGLONG>(offset);
    return SetFilePointerEx(file_, distance, nullptr, FILE_BEGIN) != FALSE;
  }

  bool Read(void* buffer, std::uint32_t size, std::uint32_t& got) override {
    DWORD read = 0;
    BOOL ok = ReadFile(file_, buffer, size, &read, nullptr);
    got = read;
    return ok != FALSE;
  }

  std::uint64_t Size() const override { return size_; }

 private:
  HANDLE file_;
  std::uint64_t size_ = 0;
};

}  // namespace

bool CertificateTable::Read(const std::string& path) {
  // The UTF-8 path goes through the wide call, so names outside the ANSI code page open too.
  Velmora::String::Utf16String widePath(path.c_str());
  HANDLE file = CreateFileW(widePath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    AddReason("Failed to open file for read. file=" + path + ", error=" + std::to_string(GetLastError()));
    return false;
  }
  FileCertificateSource source(file);
  bool result = Read(source);
  CloseHandle(file);
  return result;
}

std::string ReadEmbeddedMetadata() {
  char path[260];
  if (!Velmora::Process::GetExecutablePath(path, sizeof(path))) return std::string();
  CertificateTable table;
  std::string text;
  if (!table.Read(path))
    LogMainDebug("Failed to extract certificate information. reason=" + table.Reasons());
  else
    text = table.MetadataText();
  table.Clear();
  return text;
}

}  // namespace Bootstrapper
