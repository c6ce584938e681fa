/*
 * Encodes and decodes the little-endian table and trailer, building integers byte by byte so host
 * byte order and alignment don't matter. A reader passes the file's tail to LocateTable, then the
 * bytes it locates to ParseEntries; a writer joins EncodeEntry results and ends them with
 * EncodeTrailer.
 */
#include "platform/crypt32/certificate_container.h"

#include <cstring>

namespace platform::certificates {

namespace {

std::uint16_t Le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t Le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
void PutLe16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}
void PutLe32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

LocateResult LocateTable(const unsigned char* trailer, std::uint64_t fileSize, TableLocation& location) {
    if (fileSize < kTrailerSize || std::memcmp(trailer, kTrailerMagic, 8) != 0) return LocateResult::kAbsent;
    location.offset = Le32(trailer + 8);
    location.size = Le32(trailer + 12);
    // The sum is done in 64 bits, so large u32 values can't wrap into a match. Offset 1000 and
    // size 4104 fit only a file of 5120 bytes. On a mismatch `location` keeps the values read.
    if (std::uint64_t{location.offset} + location.size + kTrailerSize != fileSize) return LocateResult::kMalformed;
    return LocateResult::kFound;
}

bool ParseEntries(std::string_view table, std::uint32_t tableOffset, std::vector<Entry>& entries) {
    std::size_t position = 0;
    while (position < table.size()) {
        if (table.size() - position < kEntryHeaderSize) return false;
        const auto* header = reinterpret_cast<const unsigned char*>(table.data() + position);
        const std::uint32_t length = Le32(header);
        // Comparing with the bytes left avoids overflow, and the minimum of 8 makes each step
        // advance, so the loop ends.
        if (length < kEntryHeaderSize || length > table.size() - position) return false;
        entries.push_back(Entry{static_cast<std::uint32_t>(tableOffset + position + kEntryHeaderSize),
                                length - kEntryHeaderSize, Le16(header + 4), Le16(header + 6)});
        position += length;
    }
    return true;
}

std::string EncodeEntry(std::uint16_t type, std::string_view data) {
    // Rounds up to 8: 13 data bytes become 16, giving a dwLength of 24; 16 stay 16.
    const std::size_t padded = (data.size() + 7) / 8 * 8;
    std::string out;
    PutLe32(out, static_cast<std::uint32_t>(kEntryHeaderSize + padded));
    PutLe16(out, kRevision);
    PutLe16(out, type);
    out.append(data);
    out.append(padded - data.size(), '\0');
    return out;
}

std::string EncodeTrailer(const TableLocation& location) {
    std::string out(kTrailerMagic, 8);
    PutLe32(out, location.offset);
    PutLe32(out, location.size);
    return out;
}

}  // namespace platform::certificates
