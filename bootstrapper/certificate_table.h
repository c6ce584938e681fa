// The reader of an executable's certificate table, the area of a PE file that holds the
// Authenticode signature (entry type 2) and, in setups the maker's distribution prepared, a
// metadata entry (type 5) with a JSON text. This system's own executables carry the same entries
// appended to the file and found from a trailer at its end ("THALCTBL", table offset and size);
// the reader takes that form first and a PE file otherwise. The table lies outside the signed bytes, so everything
// read from it is untrusted: every length is checked against the table and the file before use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Bootstrapper {

// Positioned reads from the bytes of one executable.
class CertificateSource {
 public:
  virtual ~CertificateSource() = default;
  // Moves to offset from the start; false when that is impossible.
  virtual bool Seek(std::uint64_t offset) = 0;
  // Reads up to size bytes at the current position into buffer; got is what arrived. False on an
  // I/O error.
  virtual bool Read(void* buffer, std::uint32_t size, std::uint32_t& got) = 0;
  // The total size in bytes.
  virtual std::uint64_t Size() const = 0;
};

// A source over bytes in memory (not copied; they must outlive the source).
class MemoryCertificateSource final : public CertificateSource {
 public:
  MemoryCertificateSource(const void* data, std::size_t size)
      : data_(static_cast<const unsigned char*>(data)), size_(size) {}
  bool Seek(std::uint64_t offset) override;
  bool Read(void* buffer, std::uint32_t size, std::uint32_t& got) override;
  std::uint64_t Size() const override { return size_; }

 private:
  const unsigned char* data_;
  std::size_t size_;
  std::uint64_t position_ = 0;
};

// WIN_CERTIFICATE types the setup knows.
constexpr std::uint16_t kCertificateTypeAuthenticode = 2;
constexpr std::uint16_t kCertificateTypeMetadata = 5;
// dwLength counts these header bytes too.
constexpr std::uint32_t kCertificateHeaderSize = 8;

class CertificateTable {
 public:
  struct Entry {
    std::uint32_t offset;  // file offset of the data
    std::uint32_t length;  // data length (dwLength - 8)
    std::uint16_t type;
    std::vector<unsigned char> data;
  };

  // Reads the certificate table of the file at path (UTF-8): the appended table when the file
  // ends in its trailer, else the PE security directory. True when at least one entry was read;
  // entries before a damaged one are kept. Every failure adds a line to Reasons().
  bool Read(const std::string& path);
  // The same walk over any source.
  bool Read(CertificateSource& source);

  // Frees every entry and empties the list.
  void Clear();

  const std::vector<Entry>& Entries() const { return entries_; }
  // The collected failure lines, separated by line feeds.
  std::string Reasons() const;

  // The data of the first type-5 entry up to its first NUL (all of it when there is none); empty
  // when there is no such entry.
  std::string MetadataText() const;

 private:
  enum class AppendedTable { kFound, kAbsent, kDamaged };
  // The table of this system's container from the trailer; kAbsent (positioned at the start)
  // when the file has none.
  AppendedTable LocateAppendedTable(CertificateSource& source, std::uint32_t& tableOffset,
                                    std::uint32_t& tableSize);
  // The DOS header and the security directory of a PE file.
  bool ReadPeTableLocation(CertificateSource& source, std::uint32_t& tableOffset, std::uint32_t& tableSize);
  bool ReadSecurityDirectory(CertificateSource& source, std::uint32_t ntHeaderOffset,
                             std::uint32_t& tableOffset, std::uint32_t& tableSize);
  bool ReadEntry(CertificateSource& source, std::uint32_t tableOffset, std::uint32_t tableSize,
                 std::uint32_t& position);
  void AddReason(const std::string& line) { reasons_.push_back(line); }

  std::vector<Entry> entries_;
  std::vector<std::string> reasons_;
};

// The metadata text embedded in the running executable, empty when there is none. A reading
// failure is logged at debug level with its reasons. Never throws.
std::string ReadEmbeddedMetadata();

}  // namespace Bootstrapper
