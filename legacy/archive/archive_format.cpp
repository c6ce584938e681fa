/*
 * Converts the archive format's records between packed little-endian bytes and structs, working on
 * memory only and sharing no state. The readers that return bool check sizes before they touch the
 * bytes and leave *out as it was when they fail. ReadArchiveHeader also fills in the sizes that
 * older versions lack, and the Classic size functions rely on those, so they belong after a read.
 * WriteArchiveHeader changes the header it is given: it sets headerSize and, from version 2 on,
 * headerMd5.
 */
#include "legacy/archive/archive_format.h"

#include <algorithm>
#include <cstring>

#include "foundation/md5.h"
#include "legacy/archive/little_endian.h"

namespace System_ZFile {

using namespace LittleEndian;

namespace {


// Bytes needed for packed bit entries, rounded up: 3 entries of 5 bits are 15 bits and take 2
// bytes. With 64-bit arguments the product of two 32-bit counts cannot overflow.
uint64_t BitBytes(uint64_t entries, uint64_t bits) { return (entries * bits + 7) / 8; }

// Folds ASCII letters only; bytes of 0x80 and above keep their value. Folding to lower case also
// fixes the sort order: '_' (95) comes before every letter (97 and up).
int FoldCase(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

}  // namespace

bool ReadUserDataRecord(const uint8_t* data, size_t size, UserDataRecord* out) {
    if (size < kUserDataRecordSize || Get32(data) != kUserDataMagic) return false;
    out->magic = kUserDataMagic;
    out->userDataSize = Get32(data + 4);
    out->headerOffset = Get32(data + 8);
    return true;
}

void WriteUserDataRecord(const UserDataRecord& record, uint8_t out[kUserDataRecordSize]) {
    Put32(out, record.magic);
    Put32(out + 4, record.userDataSize);
    Put32(out + 8, record.headerOffset);
}

// Versions above 3 are accepted under the version-3 rule, so a longer header passes and its bytes
// past 208 are not looked at.
bool HeaderSizeFitsVersion(uint16_t version, uint32_t headerSize) {
    switch (version) {
        case 0: return headerSize == kHeaderSizeV0;
        case 1: return headerSize == kHeaderSizeV1;
        case 2: return headerSize == kHeaderSizeV2 || headerSize == kHeaderSizeV1;
        default: return headerSize >= kHeaderSizeV3;
    }
}

uint32_t WrittenHeaderSize(uint16_t version) {
    switch (version) {
        case 0: return kHeaderSizeV0;
        case 1: return kHeaderSizeV1;
        case 2: return kHeaderSizeV2;
        default: return kHeaderSizeV3;
    }
}

// Takes the gap up to the next table as a table's size, so it relies on the order hash table,
// block table, high-position table. With the hash table at 4096, the block table at 8192, 100
// blocks and no high-position table, the hash table gets 4096 bytes and the block table 1600, and
// the archive ends at 9792 or at archiveSize32 if that is smaller.
void DeriveOlderHeaderFields(ArchiveHeader* h) {
    const uint64_t hashPos = h->HashTablePosition();
    const uint64_t blockPos = h->BlockTablePosition();
    h->hashTableStoredSize = blockPos - hashPos;
    // The high-position table holds 2 bytes per block and is taken as the last thing in the
    // archive, so its end gives the archive size and archiveSize32 is not consulted.
    if (h->highPositionTablePosition != 0) {
        h->blockTableStoredSize = h->highPositionTablePosition - blockPos;
        h->highPositionTableStoredSize = 2ull * h->blockEntryCount;
        h->archiveSize64 = h->highPositionTablePosition + h->highPositionTableStoredSize;
    } else {
        h->blockTableStoredSize = 16ull * h->blockEntryCount;
        h->highPositionTableStoredSize = 0;
        h->archiveSize64 = std::min<uint64_t>(h->archiveSize32, blockPos + 16ull * h->blockEntryCount);
    }
    h->md5PieceSize = 0;
}

uint32_t ClassicHashTableStoredSize(const ArchiveHeader& h) {
    return uint32_t(h.BlockTablePosition() - h.HashTablePosition());
}

// Can differ from blockTableStoredSize: with the block table at 8192, 100 entries and an
// archiveSize32 of 9000, the derived archive size is capped at 9000 and this gives 808, not 1600.
// archiveSize64 must be set before the call when there is no high-position table.
uint32_t ClassicBlockTableStoredSize(const ArchiveHeader& h) {
    const uint64_t end = h.highPositionTablePosition != 0 ? h.highPositionTablePosition : h.archiveSize64;
    return uint32_t(end - h.BlockTablePosition());
}

bool ReadArchiveHeader(const uint8_t* d, size_t size, ArchiveHeader* out) {
    if (size < kHeaderSizeV0 || Get32(d) != kHeaderMagic) return false;
    ArchiveHeader h;
    h.headerSize = Get32(d + 0x04);
    h.archiveSize32 = Get32(d + 0x08);
    h.formatVersion = Get16(d + 0x0C);
    h.sectorSizeShift = Get16(d + 0x0E);
    h.hashTablePositionLow = Get32(d + 0x10);
    h.blockTablePositionLow = Get32(d + 0x14);
    h.hashEntryCount = Get32(d + 0x18);
    h.blockEntryCount = Get32(d + 0x1C);
    // Must come before the reads below: 32 bytes are certain so far, while version 1 reads up to
    // byte 44 and version 3 up to byte 208.
    if (!HeaderSizeFitsVersion(h.formatVersion, h.headerSize) || size < h.headerSize) return false;
    // Done after the size check, which needs the stored version to let 68 bytes through, and
    // before the branches, so that the header takes the version-1 path and gets derived sizes.
    // headerSize keeps the stored value.
    if (h.formatVersion == 2) h.formatVersion = 1;  // its extra 24 bytes are not used
    if (h.formatVersion >= 1) {
        h.highPositionTablePosition = Get64(d + 0x20);
        h.hashTablePositionHigh = Get16(d + 0x28);
        h.blockTablePositionHigh = Get16(d + 0x2A);
    }
    if (h.formatVersion >= 3) {
        h.archiveSize64 = Get64(d + 0x2C);
        h.betTablePosition = Get64(d + 0x34);
        h.hetTablePosition = Get64(d + 0x3C);
        h.hashTableStoredSize = Get64(d + 0x44);
        h.blockTableStoredSize = Get64(d + 0x4C);
        h.highPositionTableStoredSize = Get64(d + 0x54);
        h.hetTableStoredSize = Get64(d + 0x5C);
        h.betTableStoredSize = Get64(d + 0x64);
        h.md5PieceSize = Get32(d + 0x6C);
        std::memcpy(h.blockTableMd5, d + 0x70, 16);
        std::memcpy(h.hashTableMd5, d + 0x80, 16);
        std::memcpy(h.highPositionTableMd5, d + 0x90, 16);
        std::memcpy(h.betTableMd5, d + 0xA0, 16);
        std::memcpy(h.hetTableMd5, d + 0xB0, 16);
        std::memcpy(h.headerMd5, d + 0xC0, 16);
    } else {
        DeriveOlderHeaderFields(&h);
    }
    *out = h;
    return true;
}

// The digest's own 16 bytes lie just past the hashed range, so the result is the same whether or
// not they are filled in yet.
void ComputeHeaderMd5(const uint8_t header[kHeaderSizeV3], uint8_t out[16]) {
    Velmora::Hash::MD5(out, header, kHeaderMd5Offset);
}

uint32_t WriteArchiveHeader(ArchiveHeader* h, uint8_t out[kHeaderSizeV3]) {
    const uint32_t written = WrittenHeaderSize(h->formatVersion);
    // Clears all 208 bytes even for shorter versions: the version-2 MD5 covers bytes 0 to 191, of
    // which 68 to 191 are never written and must be zero for a repeatable digest.
    std::memset(out, 0, kHeaderSizeV3);
    h->headerSize = written;
    Put32(out + 0x00, kHeaderMagic);
    Put32(out + 0x04, written);
    // The 32-bit size is the low half of the 64-bit one whenever that is known.
    Put32(out + 0x08, h->archiveSize64 != 0 ? uint32_t(h->archiveSize64) : h->archiveSize32);
    Put16(out + 0x0C, h->formatVersion);
    Put16(out + 0x0E, h->sectorSizeShift);
    Put32(out + 0x10, h->hashTablePositionLow);
    Put32(out + 0x14, h->blockTablePositionLow);
    Put32(out + 0x18, h->hashEntryCount);
    Put32(out + 0x1C, h->blockEntryCount);
    if (h->formatVersion >= 1) {
        Put64(out + 0x20, h->highPositionTablePosition);
        Put16(out + 0x28, h->hashTablePositionHigh);
        Put16(out + 0x2A, h->blockTablePositionHigh);
    }
    if (h->formatVersion >= 2) {
        Put64(out + 0x2C, h->archiveSize64);
        Put64(out + 0x34, h->betTablePosition);
        Put64(out + 0x3C, h->hetTablePosition);
    }
    if (h->formatVersion >= 3) {
        Put64(out + 0x44, h->hashTableStoredSize);
        Put64(out + 0x4C, h->blockTableStoredSize);
        Put64(out + 0x54, h->highPositionTableStoredSize);
        Put64(out + 0x5C, h->hetTableStoredSize);
        Put64(out + 0x64, h->betTableStoredSize);
        Put32(out + 0x6C, h->md5PieceSize);
        std::memcpy(out + 0x70, h->blockTableMd5, 16);
        std::memcpy(out + 0x80, h->hashTableMd5, 16);
        std::memcpy(out + 0x90, h->highPositionTableMd5, 16);
        std::memcpy(out + 0xA0, h->betTableMd5, 16);
        std::memcpy(out + 0xB0, h->hetTableMd5, 16);
    }
    // Has to follow all the other writes, because the digest is taken from the bytes now in out.
    if (h->formatVersion >= 2) {
        // Version 2 writes 68 bytes; its MD5 lies beyond them and is kept in memory only.
        ComputeHeaderMd5(out, h->headerMd5);
        if (h->formatVersion >= 3) std::memcpy(out + kHeaderMd5Offset, h->headerMd5, 16);
    }
    return written;
}

// payloadSize counts bytes before compression, so it is not compared with size here.
bool ReadExtendedTableHeader(const uint8_t* data, size_t size, ExtendedTableHeader* out) {
    if (size < kExtendedTableHeaderSize) return false;
    out->signature = Get32(data);
    out->version = Get32(data + 4);
    out->payloadSize = Get32(data + 8);
    return true;
}

void WriteExtendedTableHeader(const ExtendedTableHeader& header, uint8_t out[kExtendedTableHeaderSize]) {
    Put32(out, header.signature);
    Put32(out + 4, header.version);
    Put32(out + 8, header.payloadSize);
}

bool ReadHetHead(const uint8_t* d, size_t size, HetHead* out) {
    if (size < kHetHeadSize) return false;
    HetHead h;
    h.payloadSize = Get32(d);
    h.entryCount = Get32(d + 4);
    h.slotCount = Get32(d + 8);
    h.hashBits = Get32(d + 12);
    h.indexTotalBits = Get32(d + 16);
    h.indexBitPosition = Get32(d + 20);
    h.indexBitWidth = Get32(d + 24);
    h.indexArrayBytes = Get32(d + 28);
    if (h.payloadSize > size || h.payloadSize < kHetHeadSize) return false;
    if (h.hashBits < 8 || h.hashBits > 64 || h.indexBitWidth > 32) return false;
    // The sum is made in 64 bits so that large stored values cannot wrap and pass the test.
    if (uint64_t(h.indexBitPosition) + h.indexBitWidth > h.indexTotalBits) return false;
    // The check of payloadSize against kHetHeadSize above keeps this subtraction from wrapping.
    const uint64_t room = h.payloadSize - kHetHeadSize;
    if (uint64_t(h.slotCount) + h.indexArrayBytes > room) return false;
    // Upper limit from the layout: 100 slots of 7 index bits are 700 bits, so at most 88 bytes.
    // With the 100 name-hash bytes and the 32-byte head, such a payload has at least 220 bytes.
    if (h.indexArrayBytes > BitBytes(h.slotCount, h.indexTotalBits)) return false;
    *out = h;
    return true;
}

bool ReadBetHead(const uint8_t* d, size_t size, BetHead* out) {
    if (size < kBetHeadSize) return false;
    BetHead h;
    h.payloadSize = Get32(d);
    h.entryCount = Get32(d + 4);
    h.openFlags = Get32(d + 8);
    h.entryTotalBits = Get32(d + 12);
    // Positions and widths are stored as two separate runs of five words, at 16 and at 36, not as
    // pairs.
    for (int i = 0; i < 5; ++i) h.fieldPosition[i] = Get32(d + 16 + 4 * i);
    for (int i = 0; i < 5; ++i) h.fieldWidth[i] = Get32(d + 36 + 4 * i);
    h.tailTotalBits = Get32(d + 56);
    h.tailBitPosition = Get32(d + 60);
    h.tailBitWidth = Get32(d + 64);
    h.tailArrayBytes = Get32(d + 68);
    h.flagValueCount = Get32(d + 72);
    if (h.payloadSize > size || h.payloadSize < kBetHeadSize) return false;
    for (int i = 0; i < 5; ++i) {
        if (h.fieldWidth[i] > 64 || uint64_t(h.fieldPosition[i]) + h.fieldWidth[i] > h.entryTotalBits) return false;
    }
    if (h.tailBitWidth > 64 || uint64_t(h.tailBitPosition) + h.tailBitWidth > h.tailTotalBits) return false;
    const uint64_t room = h.payloadSize - kBetHeadSize;
    // The entry array's size is worked out from count and width, while the tail array's is stored.
    // 3 flag values (12), 10 entries of 50 bits (63) and a tail of 80 bytes need 155, so the
    // payload must have at least 231.
    const uint64_t need = 4ull * h.flagValueCount + BitBytes(h.entryCount, h.entryTotalBits) + h.tailArrayBytes;
    if (need > room) return false;
    if (h.tailArrayBytes > BitBytes(h.entryCount, h.tailTotalBits)) return false;
    *out = h;
    return true;
}

void WriteHetHead(const HetHead& h, uint8_t out[kHetHeadSize]) {
    // The order here is the on-disk order and must match the offsets in ReadHetHead.
    const uint32_t v[8] = {h.payloadSize, h.entryCount, h.slotCount, h.hashBits,
                           h.indexTotalBits, h.indexBitPosition, h.indexBitWidth, h.indexArrayBytes};
    for (int i = 0; i < 8; ++i) Put32(out + 4 * i, v[i]);
}

void WriteBetHead(const BetHead& h, uint8_t out[kBetHeadSize]) {
    Put32(out, h.payloadSize);
    Put32(out + 4, h.entryCount);
    Put32(out + 8, h.openFlags);
    Put32(out + 12, h.entryTotalBits);
    for (int i = 0; i < 5; ++i) Put32(out + 16 + 4 * i, h.fieldPosition[i]);
    for (int i = 0; i < 5; ++i) Put32(out + 36 + 4 * i, h.fieldWidth[i]);
    Put32(out + 56, h.tailTotalBits);
    Put32(out + 60, h.tailBitPosition);
    Put32(out + 64, h.tailBitWidth);
    Put32(out + 68, h.tailArrayBytes);
    Put32(out + 72, h.flagValueCount);
}

// The last block has no flag, so 9 blocks take 1 byte, 10 take 2 and a single block takes none.
// Zero is handled apart because blockCount - 1 would wrap.
uint32_t DeltaFlagBytes(uint32_t blockCount) { return blockCount == 0 ? 0 : (blockCount - 1 + 7) / 8; }

namespace {
// Size without the delta flags, whose form can vary. The first 8 bytes are the version and flags
// words; 10 blocks with all three kinds give 8 + 40 + 80 + 160 = 288.
uint64_t FixedBlocksSize(uint32_t flags, uint32_t n) {
    uint64_t total = 8;
    if (flags & ATTRIBUTE_CRC32) total += 4ull * n;
    if (flags & ATTRIBUTE_TIME) total += 8ull * n;
    if (flags & ATTRIBUTE_MD5) total += 16ull * n;
    return total;
}
}  // namespace

uint64_t AttributesSize(uint32_t flags, uint32_t n) {
    return FixedBlocksSize(flags, n) + ((flags & ATTRIBUTE_DELTA) ? DeltaFlagBytes(n) : 0);
}

bool ReadAttributes(const uint8_t* d, size_t size, uint32_t n, Attributes* out) {
    if (size < 8 || size > uint64_t(n) * 512 + 8) return false;
    Attributes a;
    a.flags = Get32(d + 4);
    uint64_t need = FixedBlocksSize(a.flags, n);
    bool deltaBits = true;
    if (a.flags & ATTRIBUTE_DELTA) {
        // Only an exact match of the total selects the bit form. For 10 blocks with CRC32 and
        // delta flags that is 48 + 2 = 50 bytes; any other size is held to the long form, 48 + 40
        // = 88.
        if (need + DeltaFlagBytes(n) == size) {
            need += DeltaFlagBytes(n);
        } else {
            deltaBits = false;
            need += 4ull * n;
        }
    }
    // Every read through p below depends on this check. Unknown flag bits may bring data of their
    // own, so only then may bytes be left over.
    if (size < need) return false;
    if ((a.flags & ~0xFu) == 0 && size != need) return false;
    const uint8_t* p = d + 8;
    if (a.flags & ATTRIBUTE_CRC32) {
        a.crc32.resize(n);
        for (uint32_t i = 0; i < n; ++i, p += 4) a.crc32[i] = Get32(p);
    }
    if (a.flags & ATTRIBUTE_TIME) {
        a.fileTime.resize(n);
        for (uint32_t i = 0; i < n; ++i, p += 8) a.fileTime[i] = Get64(p);
    }
    if (a.flags & ATTRIBUTE_MD5) {
        a.md5.assign(p, p + 16ull * n);
        p += 16ull * n;
    }
    if (a.flags & ATTRIBUTE_DELTA) {
        // Both forms are read as bits, least significant first; the last block has none.
        (void)deltaBits;
        a.deltaFlag.assign(n, 0);
        // i + 1 < n rather than i < n - 1, which would wrap for zero blocks. The last block keeps
        // the 0 assigned above.
        for (uint32_t i = 0; i + 1 < n; ++i) a.deltaFlag[i] = (p[i / 8] >> (i % 8)) & 1;
    }
    *out = std::move(a);
    return true;
}

// Blocks without a value in their vector are written as zero and surplus values are dropped, so
// the length depends only on the flags and n. Masking the flags with 0xF keeps that length equal
// to what ReadAttributes expects.
std::vector<uint8_t> WriteAttributes(const Attributes& a, uint32_t n) {
    std::vector<uint8_t> out(AttributesSize(a.flags & 0xF, n), 0);
    Put32(out.data(), kAttributesVersion);
    Put32(out.data() + 4, a.flags & 0xF);
    uint8_t* p = out.data() + 8;
    if (a.flags & ATTRIBUTE_CRC32) {
        for (uint32_t i = 0; i < n; ++i, p += 4) Put32(p, i < a.crc32.size() ? a.crc32[i] : 0);
    }
    if (a.flags & ATTRIBUTE_TIME) {
        for (uint32_t i = 0; i < n; ++i, p += 8) Put64(p, i < a.fileTime.size() ? a.fileTime[i] : 0);
    }
    if (a.flags & ATTRIBUTE_MD5) {
        const size_t have = std::min<size_t>(a.md5.size(), 16ull * n);
        // Skipped when there is nothing to copy, since an empty vector's data() may be null, which
        // memcpy does not allow.
        if (have) std::memcpy(p, a.md5.data(), have);
        p += 16ull * n;
    }
    if (a.flags & ATTRIBUTE_DELTA) {
        for (uint32_t i = 0; i + 1 < n; ++i) {
            // Sets bits only, relying on the buffer having been created zeroed. Block 8 lands in
            // bit 0 of the second byte.
            if (i < a.deltaFlag.size() && a.deltaFlag[i]) p[i / 8] |= uint8_t(1u << (i % 8));
        }
    }
    return out;
}

std::string WriteListFile(std::vector<ListedName> names) {
    std::stable_sort(names.begin(), names.end(), [](const ListedName& a, const ListedName& b) {
        const size_t n = std::min(a.name.size(), b.name.size());
        for (size_t i = 0; i < n; ++i) {
            const int ca = FoldCase(static_cast<unsigned char>(a.name[i]));
            const int cb = FoldCase(static_cast<unsigned char>(b.name[i]));
            if (ca != cb) return ca < cb;
        }
        // Reached when one name is a prefix of the other, ignoring case; the shorter one goes
        // first, so "a" precedes "AB".
        if (a.name.size() != b.name.size()) return a.name.size() < b.name.size();
        return a.blockIndex < b.blockIndex;
    });
    std::string text;
    for (const ListedName& n : names) {
        text += n.name;
        text += "\r\n";
    }
    return text;
}

std::vector<std::string> ReadListFile(const char* text, size_t size) {
    std::vector<std::string> names;
    size_t start = 0;
    for (size_t i = 0; i <= size; ++i) {
        // The end counts as a terminator, so a last line without a line break is kept; testing i
        // == size first also avoids reading text[size]. In "a\r\nb" the '\r' ends "a", the '\n'
        // then closes an empty line, which is skipped, and the end yields "b".
        if (i == size || text[i] == '\n' || text[i] == '\r') {
            if (i > start) names.emplace_back(text + start, i - start);
            start = i + 1;
        }
    }
    return names;
}

}  // namespace System_ZFile
