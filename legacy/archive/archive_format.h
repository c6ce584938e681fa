// The on-disk records of the archive format: the user-data record, the archive header of every
// format version, the extended-table header, the HET and BET payload heads and "(attributes)".
// Every integer is little-endian and every position is relative to the archive start. The
// readers take a byte span and never read past it; the writers produce the exact bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace System_ZFile {

constexpr uint32_t kUserDataMagic = 0x1B585654u;   // "TVX" 0x1B
constexpr uint32_t kHeaderMagic = 0x1A585654u;     // "TVX" 0x1A
constexpr uint32_t kHetSignature = 0x1A544548u;    // "HET" 0x1A
constexpr uint32_t kBetSignature = 0x1A544542u;    // "BET" 0x1A
constexpr uint32_t kHeaderAlignment = 512;          // archives start at multiples of it

constexpr uint32_t kUserDataRecordSize = 12;
constexpr uint32_t kHeaderSizeV0 = 32;
constexpr uint32_t kHeaderSizeV1 = 44;
constexpr uint32_t kHeaderSizeV2 = 68;
constexpr uint32_t kHeaderSizeV3 = 208;
constexpr uint32_t kHeaderMd5Offset = 0xC0;         // MD5 of header bytes 0 to 0xBF
constexpr uint32_t kExtendedTableHeaderSize = 12;
constexpr uint32_t kHetHeadSize = 32;
constexpr uint32_t kBetHeadSize = 76;

struct UserDataRecord {
    uint32_t magic = kUserDataMagic;
    uint32_t userDataSize = 0;   // of the caller's data that follows the record
    uint32_t headerOffset = 0;   // of the archive header, relative to this record
};

// Reads 12 bytes; false when fewer are given or the magic differs.
bool ReadUserDataRecord(const uint8_t* data, size_t size, UserDataRecord* out);
void WriteUserDataRecord(const UserDataRecord& record, uint8_t out[kUserDataRecordSize]);

// The in-memory copy of the header: every field of the newest version. Fields a version does
// not have are zero after reading (or derived, see DeriveOlderHeaderFields).
struct ArchiveHeader {
    uint32_t magic = kHeaderMagic;
    uint32_t headerSize = 0;
    uint32_t archiveSize32 = 0;
    uint16_t formatVersion = 0;
    uint16_t sectorSizeShift = 0;         // sector size = 512 << shift
    uint32_t hashTablePositionLow = 0;
    uint32_t blockTablePositionLow = 0;
    uint32_t hashEntryCount = 0;          // a power of two
    uint32_t blockEntryCount = 0;
    uint64_t highPositionTablePosition = 0;  // version 1 and later; 0: none
    uint16_t hashTablePositionHigh = 0;   // bits 32-47
    uint16_t blockTablePositionHigh = 0;
    uint64_t archiveSize64 = 0;           // version 2 and later
    uint64_t betTablePosition = 0;
    uint64_t hetTablePosition = 0;
    uint64_t hashTableStoredSize = 0;     // version 3 and later
    uint64_t blockTableStoredSize = 0;
    uint64_t highPositionTableStoredSize = 0;
    uint64_t hetTableStoredSize = 0;
    uint64_t betTableStoredSize = 0;
    uint32_t md5PieceSize = 0;            // 0 turns the table MD5 checks off
    uint8_t blockTableMd5[16] = {};
    uint8_t hashTableMd5[16] = {};
    uint8_t highPositionTableMd5[16] = {};
    uint8_t betTableMd5[16] = {};
    uint8_t hetTableMd5[16] = {};
    uint8_t headerMd5[16] = {};

    uint64_t HashTablePosition() const {
        return uint64_t(hashTablePositionHigh) << 32 | hashTablePositionLow;
    }
    uint64_t BlockTablePosition() const {
        return uint64_t(blockTablePositionHigh) << 32 | blockTablePositionLow;
    }
    uint32_t SectorSize() const { return sectorSizeShift < 23 ? 512u << sectorSizeShift : 0; }
};

// True when headerSize fits the version: exactly 32 for 0, exactly 44 for 1, 68 or 44 for 2,
// at least 208 for 3 and above.
bool HeaderSizeFitsVersion(uint16_t version, uint32_t headerSize);

// Reads a header from the bytes at its position. False when fewer than 32 bytes are given, the
// magic differs, the size does not fit the version or the bytes are shorter than the size. A
// version-2 header (68 or 44 bytes) is read as version 1: only its first 44 bytes count, and the
// version reads 1 afterwards. For versions below 2 the 64-bit sizes are derived (below).
bool ReadArchiveHeader(const uint8_t* data, size_t size, ArchiveHeader* out);

// Fills the version-3 size fields of a version 0 or 1 header from the older ones (in memory
// only): the hash table size from the two table positions; with a high-position table the block
// table and high table sizes and the archive size from its position; without one the block table
// from its count and the archive size as the smaller of the 32-bit size and the table end.
void DeriveOlderHeaderFields(ArchiveHeader* header);

// The stored sizes of the classic tables as the table loader takes them, low 32 bits: the hash
// table runs up to the block table; the block table up to the high-position table when there is
// one, else up to the archive's end.
uint32_t ClassicHashTableStoredSize(const ArchiveHeader& header);
uint32_t ClassicBlockTableStoredSize(const ArchiveHeader& header);

// The written size of a header of the version: 32, 44, 68 or 208.
uint32_t WrittenHeaderSize(uint16_t version);

// Writes the header as the given version stores it (WrittenHeaderSize bytes into out, which has
// room for 208). For version 2 and later the header MD5 at 0xC0 is computed over bytes 0-0xBF
// first and also stored into header->headerMd5. Returns the byte count.
uint32_t WriteArchiveHeader(ArchiveHeader* header, uint8_t out[kHeaderSizeV3]);

// The MD5 of header bytes 0-0xBF, from a written or read 208-byte header image.
void ComputeHeaderMd5(const uint8_t header[kHeaderSizeV3], uint8_t out[16]);

// The 12-byte head of an HET or BET table.
struct ExtendedTableHeader {
    uint32_t signature = 0;
    uint32_t version = 1;       // not checked on reading
    uint32_t payloadSize = 0;   // before compression
};
bool ReadExtendedTableHeader(const uint8_t* data, size_t size, ExtendedTableHeader* out);
void WriteExtendedTableHeader(const ExtendedTableHeader& header, uint8_t out[kExtendedTableHeaderSize]);

// The 32-byte head of an HET payload.
struct HetHead {
    uint32_t payloadSize = 0;
    uint32_t entryCount = 0;
    uint32_t slotCount = 0;     // the size of the name-hash byte array
    uint32_t hashBits = 0;
    uint32_t indexTotalBits = 0;
    uint32_t indexBitPosition = 0;
    uint32_t indexBitWidth = 0;
    uint32_t indexArrayBytes = 0;
};

// The 76-byte head of a BET payload.
struct BetHead {
    uint32_t payloadSize = 0;
    uint32_t entryCount = 0;
    uint32_t openFlags = 0;     // the writer's, not used on reading
    uint32_t entryTotalBits = 0;
    uint32_t fieldPosition[5] = {};
    uint32_t fieldWidth[5] = {};
    uint32_t tailTotalBits = 0;
    uint32_t tailBitPosition = 0;
    uint32_t tailBitWidth = 0;
    uint32_t tailArrayBytes = 0;
    uint32_t flagValueCount = 0;
};

// The payload readers check the head against the data: at least the head's size, the size field
// not beyond the data, the layouts inside their totals, and every array the counts describe
// inside the payload and no larger than the array its layout sizes. False otherwise. The arrays
// follow the head (HET: name-hash bytes, index bits; BET: flag values, entry bits, tail bits).
bool ReadHetHead(const uint8_t* data, size_t size, HetHead* out);
bool ReadBetHead(const uint8_t* data, size_t size, BetHead* out);
void WriteHetHead(const HetHead& head, uint8_t out[kHetHeadSize]);
void WriteBetHead(const BetHead& head, uint8_t out[kBetHeadSize]);

// "(attributes)": the kinds of per-block values it carries.
enum : uint32_t {
    ATTRIBUTE_CRC32 = 0x1,
    ATTRIBUTE_TIME = 0x2,
    ATTRIBUTE_MD5 = 0x4,
    ATTRIBUTE_DELTA = 0x8,
};
constexpr uint32_t kAttributesVersion = 100;

// The per-block values of "(attributes)" for n blocks; vectors of kinds that are absent are empty.
struct Attributes {
    uint32_t flags = 0;
    std::vector<uint32_t> crc32;
    std::vector<uint64_t> fileTime;
    std::vector<uint8_t> md5;        // 16 bytes per block
    std::vector<uint8_t> deltaFlag;  // one byte (0 or 1) per block; the last block has none stored
};

// The byte size of the delta-flag array for n blocks in its bit form: ceil((n - 1) / 8).
uint32_t DeltaFlagBytes(uint32_t blockCount);
// The size of an "(attributes)" file with these kinds for n blocks (bit form of the delta flags).
uint64_t AttributesSize(uint32_t flags, uint32_t blockCount);
// Parses "(attributes)" for n blocks: at least 8 bytes and at most n x 512 + 8; the delta flags
// in their bit form when that makes the sizes add up, else as 4 x n bytes (of which the first
// bits are read all the same). The data must be at least as long as the kinds need, and exactly
// that long when the flags word has no bits beyond 0xF. False otherwise.
bool ReadAttributes(const uint8_t* data, size_t size, uint32_t blockCount, Attributes* out);
// Writes "(attributes)" with the kinds in attributes.flags (the delta flags in the bit form).
std::vector<uint8_t> WriteAttributes(const Attributes& attributes, uint32_t blockCount);

// "(listfile)": the names, each followed by "\r\n", in case-insensitive order (ties by block
// index, which is the order of the input for equal names).
struct ListedName {
    std::string name;
    uint32_t blockIndex;
};
std::string WriteListFile(std::vector<ListedName> names);
// The names of a "(listfile)" text: lines ended by "\r\n", "\n" or the end; empty lines skipped.
std::vector<std::string> ReadListFile(const char* text, size_t size);

}  // namespace System_ZFile
