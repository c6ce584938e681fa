// The certificate table of an executable on this system. ELF has no place for a signature, so an
// executable built by the project carries one appended to the file:
//
//   [ signed bytes: the file as linked ][ certificate table ][ trailer, 16 bytes ]
//
// The table is a run of WIN_CERTIFICATE entries, exactly as a PE file's security directory holds
// them: u32 dwLength (header included), u16 wRevision (0x0200), u16 wCertificateType (2: the
// signature, a DER CMS SignedData, detached, over the signed bytes; 5: the distribution's
// metadata text), then the data. Entries follow one another directly; the writer pads each data
// area with zeros to a multiple of 8 and counts the padding in dwLength, so both the PE rule
// (8-byte alignment) and a walk without alignment find the same entries.
//
// The trailer, little-endian: 8 bytes magic "THALCTBL", u32 table offset (= size of the signed
// bytes), u32 table size; table offset + table size + 16 is the file size. Readers find the table
// from the end of the file. The table lies outside the signed bytes (as on Windows), so a
// metadata entry can be appended after signing and is not authenticated by the signature.
//
// Everything here is pure byte work: no file access, no host headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::certificates {

inline constexpr char kTrailerMagic[9] = "THALCTBL";
inline constexpr std::size_t kTrailerSize = 16;
inline constexpr std::uint32_t kEntryHeaderSize = 8;
inline constexpr std::uint16_t kRevision = 0x0200;
inline constexpr std::uint16_t kTypeSignature = 2;  // WIN_CERT_TYPE_PKCS_SIGNED_DATA
inline constexpr std::uint16_t kTypeMetadata = 5;
// The metadata entries the distribution writes: a 4096-byte data area, dwLength 4104.
inline constexpr std::uint32_t kMetadataDataSize = 4096;

struct TableLocation {
    std::uint32_t offset = 0;  // file offset of the first entry = size of the signed bytes
    std::uint32_t size = 0;    // bytes of entries
};

enum class LocateResult {
    kFound,     // a consistent trailer
    kAbsent,    // no trailer magic at the end: the file carries no table
    kMalformed  // a trailer whose offset or size do not fit the file
};

// Reads the trailer from the last kTrailerSize bytes of a file of fileSize bytes.
LocateResult LocateTable(const unsigned char* trailer, std::uint64_t fileSize, TableLocation& location);

struct Entry {
    std::uint32_t offset;  // file offset of the entry's data
    std::uint32_t length;  // data length (dwLength - 8, padding included)
    std::uint16_t revision;
    std::uint16_t type;
};

// Walks the entries of a table held in memory (table.size() bytes starting at file offset
// tableOffset). False when an entry's length is below 8 or runs past the table; the entries
// before it are kept in `entries`.
bool ParseEntries(std::string_view table, std::uint32_t tableOffset, std::vector<Entry>& entries);

// One entry's bytes: header and data, the data padded with zeros to a multiple of 8.
std::string EncodeEntry(std::uint16_t type, std::string_view data);
// The trailer bytes for a table.
std::string EncodeTrailer(const TableLocation& location);

}  // namespace platform::certificates
