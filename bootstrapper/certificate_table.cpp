/*
 * Finds the certificate table of an executable and loads its entries into memory, from which the
 * metadata text is then taken. The table is looked for through a trailer at the end of the file
 * first, and through the PE headers only if there is no trailer. Either way the source is left
 * positioned at the table's start, and the entries are read one after another from there without
 * further seeks. Failures mostly add a line to a shared list of reasons, which the caller can log.
 */
#include "bootstrapper/certificate_table.h"

#include <cstring>

#include "platform/crypt32/certificate_container.h"

namespace Bootstrapper {

namespace {

constexpr std::uint32_t kDosHeaderSize = 64;
constexpr std::uint32_t kDosMagicOffset = 0;
constexpr std::uint32_t kNtHeaderOffsetField = 0x3C;
// The file's bytes 4D 5A read in little-endian order: 0x4D | 0x5A << 8.
constexpr std::uint16_t kDosMagic = 0x5A4D;  // "MZ"
// The 32-bit NT headers: signature, file header and optional header with its data directories.
constexpr std::uint32_t kNtHeadersSize = 248;
constexpr std::uint32_t kNtSignature = 0x4550;  // "PE\0\0"
// Counted from the PE signature: 4 bytes of signature, 20 of file header, 96 of optional header
// before the directories, then four directories of 8 bytes, 152 in all.
constexpr std::uint32_t kSecurityDirectoryOffset = 0x98;

std::uint16_t Le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
// Each byte is widened before its shift, since a byte promoted to int could overflow when shifted
// by 24.
std::uint32_t Le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Digits come out lowest first and are put in front; the do-while makes zero give "0" instead of
// an empty text.
std::string LowerHex(std::uint32_t value) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  do {
    text.insert(text.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  return text;
}

// A read may succeed and still deliver less at the end of the file, so the count is checked too.
bool ReadExactly(CertificateSource& source, void* buffer, std::uint32_t size) {
  std::uint32_t got = 0;
  return source.Read(buffer, size, got) && got == size;
}

}  // namespace

bool MemoryCertificateSource::Seek(std::uint64_t offset) {
  position_ = offset;  // like a file, a position past the end is allowed; reads there get nothing
  return true;
}

bool MemoryCertificateSource::Read(void* buffer, std::uint32_t size, std::uint32_t& got) {
  got = 0;
  // Reaching the end is a success with nothing read, and the early return keeps the subtraction
  // below from wrapping. With 100 bytes, position 90 and 64 asked for, got becomes 10.
  if (position_ >= size_) return true;
  std::uint64_t available = size_ - position_;
  got = static_cast<std::uint32_t>(available < size ? available : size);
  std::memcpy(buffer, data_ + position_, got);
  position_ += got;
  return true;
}

// A damaged trailer ends the read without trying the PE headers. A bad entry only stops the walk:
// entries read before it are kept, and one is enough for true.
bool CertificateTable::Read(CertificateSource& source) {
  // This system's executables carry the table appended, found from the trailer at the end;
  // everything else is read as a PE file.
  std::uint32_t tableOffset = 0;
  std::uint32_t tableSize = 0;
  switch (LocateAppendedTable(source, tableOffset, tableSize)) {
  case AppendedTable::kFound:
    break;
  case AppendedTable::kDamaged:
    return false;
  case AppendedTable::kAbsent:
    if (!ReadPeTableLocation(source, tableOffset, tableSize)) return false;
    break;
  }
  std::uint32_t position = 0;
  while (position < tableSize) {
    if (!ReadEntry(source, tableOffset, tableSize, position)) break;
  }
  return !entries_.empty();
}

CertificateTable::AppendedTable CertificateTable::LocateAppendedTable(CertificateSource& source,
                                                                      std::uint32_t& tableOffset,
                                                                      std::uint32_t& tableSize) {
  namespace container = platform::certificates;
  const std::uint64_t size = source.Size();
  if (size < container::kTrailerSize) return AppendedTable::kAbsent;
  unsigned char trailer[container::kTrailerSize];
  if (!source.Seek(size - container::kTrailerSize) || !ReadExactly(source, trailer, container::kTrailerSize)) {
    AddReason("Failed to read certificate table trailer from file");
    return AppendedTable::kDamaged;
  }
  container::TableLocation location;
  switch (container::LocateTable(trailer, size, location)) {
  case container::LocateResult::kAbsent:
    // Reading the trailer moved the position, and ReadPeTableLocation reads the DOS header from
    // wherever the source stands, so it must go back to the start.
    return source.Seek(0) ? AppendedTable::kAbsent : AppendedTable::kDamaged;
  case container::LocateResult::kMalformed:
    AddReason("Certificate table trailer doesn't match the file (offset=" + std::to_string(location.offset) +
              ", size=" + std::to_string(location.size) + ", file size=" + std::to_string(size) + ")");
    return AppendedTable::kDamaged;
  case container::LocateResult::kFound:
    break;
  }
  if (location.size == 0) {
    AddReason("File does not contain any certificates");
    return AppendedTable::kDamaged;
  }
  if (!source.Seek(location.offset)) {
    AddReason("Failed to seek to certificate data directory in file");
    return AppendedTable::kDamaged;
  }
  tableOffset = location.offset;
  tableSize = location.size;
  return AppendedTable::kFound;
}

bool CertificateTable::ReadPeTableLocation(CertificateSource& source, std::uint32_t& tableOffset,
                                           std::uint32_t& tableSize) {
  unsigned char dosHeader[kDosHeaderSize];
  if (!ReadExactly(source, dosHeader, kDosHeaderSize) || Le16(dosHeader + kDosMagicOffset) != kDosMagic) {
    AddReason("Failed to read DOS header in file");
    return false;
  }
  return ReadSecurityDirectory(source, Le32(dosHeader + kNtHeaderOffsetField), tableOffset, tableSize);
}

bool CertificateTable::ReadSecurityDirectory(CertificateSource& source, std::uint32_t ntHeaderOffset,
                                             std::uint32_t& tableOffset, std::uint32_t& tableSize) {
  if (!source.Seek(ntHeaderOffset)) {
    AddReason("Failed to seek to NT header section");
    return false;
  }
  unsigned char ntHeaders[kNtHeadersSize];
  if (!ReadExactly(source, ntHeaders, kNtHeadersSize)) {
    AddReason("Failed to read NT header from file");
    return false;
  }
  std::uint32_t signature = Le32(ntHeaders);
  if (signature != kNtSignature) {
    AddReason("Header signature doesn't match expected value (expected: 0x4550, got: " + LowerHex(signature) + ")");
    return false;
  }
  // Unlike the other data directories, this one holds a file offset and not a virtual address, so
  // it can be used for the seek as it is.
  tableOffset = Le32(ntHeaders + kSecurityDirectoryOffset);
  tableSize = Le32(ntHeaders + kSecurityDirectoryOffset + 4);
  if (tableOffset == 0 || tableSize == 0) {
    AddReason("File does not contain any certificates");
    return false;
  }
  if (!source.Seek(tableOffset)) {
    AddReason("Failed to seek to certificate data directory in file");
    return false;
  }
  return true;
}

bool CertificateTable::ReadEntry(CertificateSource& source, std::uint32_t tableOffset,
                                 std::uint32_t tableSize, std::uint32_t& position) {
  unsigned char header[kCertificateHeaderSize];
  if (!ReadExactly(source, header, kCertificateHeaderSize)) {
    AddReason("Failed to read certificate header from file");
    return false;
  }
  const std::uint32_t length = Le32(header);
  // The type sits at bytes 6 and 7, after the 4-byte length and a 2-byte revision that is not
  // looked at.
  const std::uint16_t type = Le16(header + 6);
  // The length comes from bytes outside the signature: it must cover its own header and stay
  // inside both the table and the file before anything is allocated for it.
  const std::uint64_t entryStart = std::uint64_t{tableOffset} + position;
  const std::uint64_t fileLeft = source.Size() > entryStart ? source.Size() - entryStart : 0;
  // position stays below tableSize here, so the subtraction cannot wrap. With a table of 100 bytes
  // and position 40, a length of 61 is refused and 60 is the most allowed.
  if (length < kCertificateHeaderSize || length > tableSize - position || length > fileLeft) {
    AddReason(
        "Certificate data is present, but invalid. Executable contents may have been modified after "
        "certificates were embedded. offset=" +
        std::to_string(position) + ", expected header size=" + std::to_string(kCertificateHeaderSize) +
        ", parsed header size=" + std::to_string(length));
    return false;
  }
  Entry entry;
  entry.offset = static_cast<std::uint32_t>(entryStart + kCertificateHeaderSize);
  entry.length = length - kCertificateHeaderSize;
  entry.type = type;
  entry.data.resize(entry.length);
  if (entry.length != 0 && !ReadExactly(source, entry.data.data(), entry.length)) {
    AddReason("Failed to read certificate data from file at offset " + std::to_string(entry.offset));
    return false;
  }
  entries_.push_back(std::move(entry));
  // The length includes the header, so position matches how far the source has been read and the
  // next header follows directly. It is at least a header long, so the loop in Read always moves
  // on.
  position += length;
  return true;
}

// Drops the entries only; the collected reasons stay.
void CertificateTable::Clear() {
  entries_.clear();
  entries_.shrink_to_fit();
}

std::string CertificateTable::Reasons() const {
  std::string text;
  for (std::size_t i = 0; i < reasons_.size(); ++i) {
    if (i != 0) text += '\n';
    text += reasons_[i];
  }
  return text;
}

// The first metadata entry decides, even if it is empty. Its text ends at the first zero byte, or
// at the entry's end if there is none: "abc" padded with zeros to 8 bytes gives "abc".
std::string CertificateTable::MetadataText() const {
  for (const Entry& entry : entries_) {
    if (entry.type != kCertificateTypeMetadata) continue;
    const unsigned char* begin = entry.data.data();
    const void* nul = entry.length == 0 ? nullptr : std::memchr(begin, 0, entry.length);
    std::size_t size = nul == nullptr ? entry.length : static_cast<const unsigned char*>(nul) - begin;
    return std::string(reinterpret_cast<const char*>(begin), size);
  }
  return std::string();
}

}  // namespace Bootstrapper
