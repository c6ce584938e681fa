/*
 * Runs the readers and writers for archive headers, classic and packed tables, attributes and list
 * files against generated fixtures and against values built in place. For a fixture, a manifest
 * record gives the file name, the offsets to read a header at and the expected numbers; Load turns
 * it into an Image, whose methods cut out a table, decrypt it and decompress it when needed. The
 * header must be read first, since table positions and sizes come from it. The name tests redo the
 * hash lookups step by step, so they check the stored layout as well as single fields.
 */
#include "legacy/archive/archive_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "legacy/archive/block_entry.h"
#include "legacy/archive/little_endian.h"
#include "legacy/archive/packed_tables.h"
#include "legacy/archive/table_cipher.h"
#include "legacy/compression/compression.h"
#include "legacy/legacy_fixtures_for_tests.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace System_ZFile;

using System_ZFile::LittleEndian::Get32;

// An archive image from one of the generator's files, with its header read at an offset.
struct Image {
    Bytes file;
    // Table positions in the header count from this offset, not from the start of the file, so an
    // archive that follows other data still finds its tables.
    uint64_t offset = 0;
    ArchiveHeader header;

    const uint8_t* At(uint64_t position) const { return file.data() + offset + position; }

    // Unscrambled (and, when stored smaller, decompressed) table bytes.
    Bytes Table(uint64_t position, uint64_t storedSize, uint32_t fullSize, uint32_t key) const {
        // DecryptBlock works in place, so it gets a copy; the image stays encrypted and the same
        // table can be read again.
        Bytes stored(At(position), At(position) + storedSize);
        DecryptBlock(stored.data(), stored.size(), key);
        // Equal sizes mean the table was stored uncompressed: 16 entries of 16 bytes held in 256
        // bytes return here, fewer stored bytes go on to Decompress. Decryption has to come first,
        // because the compressed form is what was encrypted.
        if (stored.size() == fullSize) return stored;
        Bytes full(fullSize);
        uint32_t size = fullSize;
        EXPECT_TRUE(System_ZComp::Decompress(full.data(), &size, stored.data(), uint32_t(stored.size())));
        return full;
    }

    // The payload of an HET or BET table.
    Bytes Extended(uint64_t position, uint64_t storedSize, uint32_t signature, uint32_t key) const {
        // The 12-byte head is read straight from the image, as it is not encrypted; only what
        // follows it goes through Table. Its payloadSize is the uncompressed size, from which
        // Table tells whether the remaining storedSize - 12 bytes are compressed.
        ExtendedTableHeader head;
        EXPECT_TRUE(ReadExtendedTableHeader(At(position), storedSize, &head));
        EXPECT_EQ(head.signature, signature);
        return Table(position + 12, storedSize - 12, head.payloadSize, key);
    }

    // The HET table uses the key of the classic hash table and the BET table that of the classic
    // block table; with the keys swapped the payload would decrypt to noise.
    Bytes HetPayload() const {
        return Extended(header.hetTablePosition, header.hetTableStoredSize, kHetSignature, HashTableKey());
    }
    Bytes BetPayload() const {
        return Extended(header.betTablePosition, header.betTableStoredSize, kBetSignature, BlockTableKey());
    }
};

// Picks one entry of the record's offset list and reads the header there. The result is that of
// ReadArchiveHeader, so a test for a bad header can expect false; a missing manifest field or list
// entry throws instead.
bool Load(const legacy_test::Record& record, size_t which, Image* image) {
    image->file = legacy_test::ReadFixture(record.at("file"));
    const auto offsets = legacy_test::SplitList(record.at("offsets"));
    image->offset = std::stoull(offsets.at(which));
    return ReadArchiveHeader(image->file.data() + image->offset, image->file.size() - image->offset, &image->header);
}

// The block index the classic hash table holds for a name, or -1.
int64_t Lookup(const Bytes& hashTable, const char* name) {
    // An entry takes 16 bytes, so 256 bytes make 16 entries. The mask count - 1 stands in for a
    // modulo and needs a power of two: with 16 entries the probe goes from slot 15 back to slot 0.
    const uint32_t count = uint32_t(hashTable.size() / 16);
    uint32_t i = HashString(name, HASH_HOME_SLOT) & (count - 1);
    // The step counter ends the search after one full round, which matters for a table that has no
    // empty slot.
    for (uint32_t n = 0; n < count; ++n, i = (i + 1) & (count - 1)) {
        const uint8_t* e = hashTable.data() + 16 * i;
        // An empty slot ends the probe chain: a name that was stored would have been met before
        // it.
        if (Get32(e + 12) == kHashSlotEmpty) return -1;
        // Different names can share a home slot, so two further hashes of the name must both match
        // before the block index at byte 12 counts.
        if (Get32(e) == HashString(name, HASH_NAME_A) && Get32(e + 4) == HashString(name, HASH_NAME_B)) return Get32(e + 12);
    }
    return -1;
}

TEST(ArchiveHeader, EveryGeneratorHeaderReads) {
    int read = 0;
    for (const auto& record : legacy_test::Manifest("archives")) {
        if (record.at("expect") == "not_archive" || record.count("version") == 0) continue;
        Image image;
        // Takes the last listed offset, so for a file with several candidates the header furthest
        // down the list is the one compared.
        const bool ok = Load(record, legacy_test::SplitList(record.at("offsets")).size() - 1, &image);
        if (record.at("file") == "archives/bad_header_size.tvx") {
            EXPECT_FALSE(ok);
            continue;
        }
        ASSERT_TRUE(ok) << record.at("file");
        ++read;
        const ArchiveHeader& h = image.header;
        const uint64_t version = legacy_test::Number(record, "version");
        // A version-2 header is handled as version 1.
        EXPECT_EQ(h.formatVersion, version == 2 ? 1u : version) << record.at("file");
        EXPECT_EQ(h.hashEntryCount, legacy_test::Number(record, "hash_count")) << record.at("file");
        EXPECT_EQ(h.blockEntryCount, legacy_test::Number(record, "block_count")) << record.at("file");
        EXPECT_EQ(h.HashTablePosition(), legacy_test::Number(record, "hash_pos")) << record.at("file");
        EXPECT_EQ(h.BlockTablePosition(), legacy_test::Number(record, "block_pos")) << record.at("file");
        EXPECT_EQ(h.SectorSize(), 4096u);
        // Stored sizes are compared only for archives expected to open; a damaged one has just its
        // version, counts and positions checked.
        if (record.at("expect") == "ok") {
            EXPECT_EQ(h.archiveSize64, legacy_test::Number(record, "archive_size")) << record.at("file");
            EXPECT_EQ(h.hashTableStoredSize, legacy_test::Number(record, "hash_size")) << record.at("file");
            EXPECT_EQ(ClassicHashTableStoredSize(h), legacy_test::Number(record, "hash_size")) << record.at("file");
            EXPECT_EQ(ClassicBlockTableStoredSize(h), legacy_test::Number(record, "block_size")) << record.at("file");
            // Below version 3 and without a high-position table, the block table is expected
            // uncompressed, at 16 bytes per entry.
            if (version < 3 && h.highPositionTablePosition == 0) {
                EXPECT_EQ(h.blockTableStoredSize, 16ull * h.blockEntryCount) << record.at("file");
            }
        }
        if (version >= 3) {
            uint8_t md5[16];
            ComputeHeaderMd5(image.At(0), md5);
            // The damaged header has still passed the ASSERT_TRUE above, so ReadArchiveHeader does
            // not judge the MD5; whoever needs that check must call ComputeHeaderMd5 and compare.
            const bool damaged = record.at("file") == "archives/v3_header_md5_mismatch.tvx";
            EXPECT_EQ(std::memcmp(md5, h.headerMd5, 16) == 0, !damaged) << record.at("file");
        }
    }
    // Without a lower bound the test would also pass if the manifest were empty or the filter
    // skipped every record.
    EXPECT_GT(read, 20);
}

TEST(ArchiveHeader, WrittenHeadersReadBack) {
    for (uint16_t version : {0, 1, 2, 3}) {
        ArchiveHeader h;
        h.formatVersion = version;
        h.sectorSizeShift = 3;
        // The layout is gapless: 16 hash entries of 16 bytes run from 0x1000 to 0x1100, and 4
        // block entries of 16 bytes from there to 0x1140, the archive size.
        h.hashTablePositionLow = 0x1000;
        h.blockTablePositionLow = 0x1100;
        h.hashEntryCount = 16;
        h.blockEntryCount = 4;
        h.archiveSize64 = 0x1140;
        if (version >= 1) h.blockTablePositionHigh = 0;
        if (version >= 3) {
            h.hashTableStoredSize = 0x100;
            h.blockTableStoredSize = 0x40;
            h.md5PieceSize = 4096;
            h.hashTableMd5[0] = 0x77;
        }
        uint8_t image[kHeaderSizeV3];
        const uint32_t written = WriteArchiveHeader(&h, image);
        EXPECT_EQ(written, WrittenHeaderSize(version));
        EXPECT_EQ(Get32(image + 8), 0x1140u);
        ArchiveHeader back;
        ASSERT_TRUE(ReadArchiveHeader(image, written, &back)) << version;
        EXPECT_EQ(back.formatVersion, version == 2 ? 1 : version);
        // Only version 3 had these sizes set by hand. For the others the same numbers must come
        // from the layout: 16 x 16 = 0x100 and 4 x 16 = 0x40.
        EXPECT_EQ(back.hashTableStoredSize, 0x100u);
        EXPECT_EQ(back.blockTableStoredSize, 0x40u);
        EXPECT_EQ(back.archiveSize64, 0x1140u);
        if (version >= 3) {
            EXPECT_EQ(back.md5PieceSize, 4096u);
            EXPECT_EQ(back.hashTableMd5[0], 0x77);
            EXPECT_EQ(0, std::memcmp(back.headerMd5, h.headerMd5, 16));
        }
        // One byte short of the header size, or a size that does not fit the version.
        EXPECT_FALSE(ReadArchiveHeader(image, written - 1, &back));
        // Byte 4 is the low byte of the header size field. The whole buffer is offered next, so a
        // refusal comes from the size field and not from too few bytes.
        image[4] = uint8_t(written + 4);
        if (version < 3) {
            EXPECT_FALSE(ReadArchiveHeader(image, kHeaderSizeV3, &back)) << version;
        }
    }
    // A version has a range or set of sizes rather than one: version 2 takes 44 and 68 but not
    // 208, while version 3 refuses 207 and a version above 3 may be larger still.
    EXPECT_TRUE(HeaderSizeFitsVersion(2, 44));
    EXPECT_TRUE(HeaderSizeFitsVersion(2, 68));
    EXPECT_FALSE(HeaderSizeFitsVersion(2, 208));
    EXPECT_TRUE(HeaderSizeFitsVersion(7, 400));
    EXPECT_FALSE(HeaderSizeFitsVersion(3, 207));
}

TEST(ArchiveHeader, UserDataRecords) {
    for (const auto& record : legacy_test::Manifest("archives")) {
        if (record.at("file") != "archives/user_data.tvx" && record.at("file") != "archives/user_data_loop.tvx") continue;
        const Bytes file = legacy_test::ReadFixture(record.at("file"));
        UserDataRecord user;
        ASSERT_TRUE(ReadUserDataRecord(file.data(), file.size(), &user));
        // An offset of 0 points the record back at itself, yet reading succeeds; noticing the loop
        // is left to the code that follows the offset.
        EXPECT_EQ(user.headerOffset, record.at("file") == "archives/user_data.tvx" ? 512u : 0u);
        uint8_t out[12];
        WriteUserDataRecord(user, out);
        // Writing the parsed record must give back the same 12 bytes, so no field is lost or
        // reordered; 11 bytes are too few to read one.
        EXPECT_EQ(0, std::memcmp(out, file.data(), 12));
        EXPECT_FALSE(ReadUserDataRecord(file.data(), 11, &user));
    }
}

TEST(ClassicTables, NamesAreFoundWhereTheGeneratorPutThem) {
    int checked = 0;
    for (const auto& record : legacy_test::Manifest("archives")) {
        if (record.at("expect") != "ok" || record.count("names") == 0) continue;
        Image image;
        const auto offsets = legacy_test::SplitList(record.at("offsets"));
        ASSERT_TRUE(Load(record, offsets.size() - 1, &image)) << record.at("file");
        const ArchiveHeader& h = image.header;
        const Bytes hashes = image.Table(h.HashTablePosition(), ClassicHashTableStoredSize(h), 16 * h.hashEntryCount, HashTableKey());
        const Bytes blocks = image.Table(h.BlockTablePosition(), ClassicBlockTableStoredSize(h), 16 * h.blockEntryCount, BlockTableKey());
        const auto names = legacy_test::SplitList(record.at("names"));
        for (size_t i = 0; i < names.size(); ++i) {
            // The manifest lists names in block order, so the position in the list is the block
            // index the hash entry must hold.
            EXPECT_EQ(Lookup(hashes, names[i].c_str()), int64_t(i)) << record.at("file") << " " << names[i];
            // The flags are the last of the four 32-bit words of a block entry, at byte 12.
            EXPECT_TRUE(Get32(blocks.data() + 16 * i + 12) & BLOCK_EXISTS) << names[i];
        }
        EXPECT_EQ(Lookup(hashes, "Not\\There.txt"), -1);
        if (record.at("file") == "archives/compressed_tables.tvx") {
            EXPECT_LT(h.hashTableStoredSize, 16ull * h.hashEntryCount);  // smaller means compressed
        }
        ++checked;
    }
    EXPECT_GT(checked, 15);
}

TEST(PackedTables, HetAndBetFindEveryName) {
    int checked = 0;
    for (const auto& record : legacy_test::Manifest("archives")) {
        const std::string file = record.at("file");
        if (file.find("het_bet") == std::string::npos && file != "archives/bet_single_flag.tvx") continue;
        Image image;
        ASSERT_TRUE(Load(record, 0, &image));
        const ArchiveHeader& h = image.header;
        const Bytes het = image.HetPayload();
        const Bytes bet = image.BetPayload();
        HetHead hh;
        BetHead bh;
        ASSERT_TRUE(ReadHetHead(het.data(), het.size(), &hh)) << file;
        ASSERT_TRUE(ReadBetHead(bet.data(), bet.size(), &bh)) << file;
        // The slot count and the index width both follow from the number of entries; a reader may
        // rely on that relation, so it is checked here and not just the stored values.
        EXPECT_EQ(hh.entryCount, h.blockEntryCount);
        EXPECT_EQ(hh.slotCount, HetSlotCount(hh.entryCount));
        EXPECT_EQ(hh.indexBitWidth, BitLength64(hh.entryCount));
        EXPECT_EQ(bh.entryCount, h.blockEntryCount);
        // Eight of the hash bits are kept as the name byte in the HET table; the BET table stores
        // the rest as the tail.
        EXPECT_EQ(bh.tailBitWidth, hh.hashBits - 8);
        BitArray index(uint64_t(hh.slotCount) * hh.indexTotalBits, 0xFF);
        // The HET payload holds its head, then one name byte per slot, then the packed index
        // array, so the array starts slotCount bytes after the head.
        std::memcpy(index.Data(), het.data() + kHetHeadSize + hh.slotCount, hh.indexArrayBytes);
        const uint8_t* nameBytes = het.data() + kHetHeadSize;
        // Packed entries are rounded up to whole bytes: 5 entries of 61 bits are 305 bits, and
        // (305 + 7) / 8 gives 39 bytes.
        const size_t entryBytes = (uint64_t(bh.entryCount) * bh.entryTotalBits + 7) / 8;
        BitArray tails(uint64_t(bh.entryCount) * bh.tailTotalBits, 0);
        // In the BET payload the tails come last, after the head, the 4-byte flag values and the
        // packed entries; a wrong size for one of these would shift every tail.
        std::memcpy(tails.Data(), bet.data() + kBetHeadSize + 4 * bh.flagValueCount + entryBytes, bh.tailArrayBytes);
        const auto names = legacy_test::SplitList(record.at("names"));
        for (size_t block = 0; block < names.size(); ++block) {
            const HetHashParts parts = SplitHetHash(HetNameHash(names[block].c_str()), hh.hashBits, hh.slotCount);
            int64_t found = -1;
            // Probing starts at the hashed slot and ends at a zero name byte, which marks a free
            // slot, or after slotCount steps. The wrap uses a modulo, so it does not need a power
            // of two.
            for (uint64_t i = parts.slot, n = 0; n < hh.slotCount && nameBytes[i]; ++n, i = (i + 1) % hh.slotCount) {
                if (nameBytes[i] != parts.nameByte) continue;
                uint64_t candidate = 0, tail = 0;
                // An index field lies indexBitPosition bits into its slot's group of
                // indexTotalBits, so the two widths must not be mixed up.
                ASSERT_TRUE(index.Get(i * hh.indexTotalBits + hh.indexBitPosition, hh.indexBitWidth, &candidate));
                ASSERT_TRUE(tails.Get(candidate * bh.tailTotalBits, bh.tailBitWidth, &tail));
                // One byte can match by chance, so the tail from the BET table decides; on a
                // mismatch the probe goes on to the next slot.
                if (tail == parts.tail) {
                    found = int64_t(candidate);
                    break;
                }
            }
            EXPECT_EQ(found, int64_t(block)) << file << " " << names[block];
        }
        if (file == "archives/bet_single_flag.tvx") {
            EXPECT_EQ(bh.flagValueCount, 1u);
            EXPECT_EQ(bh.fieldWidth[3], 0u);  // one flag value: no index field
            // With a single flag value the entries carry no index, and the value is read directly
            // behind the BET head.
            EXPECT_EQ(Get32(bet.data() + kBetHeadSize), BLOCK_EXISTS);
        } else {
            EXPECT_GT(bh.flagValueCount, 1u);
            EXPECT_EQ(bh.fieldWidth[3], BitLength64(bh.flagValueCount));
        }
        ++checked;
    }
    EXPECT_EQ(checked, 4);
}

TEST(PackedTables, CountsBeyondThePayloadAreRejected) {
    for (const char* file : {"het_count_overflow", "bet_count_overflow"}) {
        for (const auto& record : legacy_test::Manifest("archives")) {
            if (record.at("file") != std::string("archives/") + file + ".tvx") continue;
            Image image;
            ASSERT_TRUE(Load(record, 0, &image));
            const Bytes het = image.HetPayload();
            const Bytes bet = image.BetPayload();
            HetHead hh;
            BetHead bh;
            // Each fixture damages one of the two tables. Comparing with the file name expects a
            // refusal for that one and a normal read for the other, so a reader that refuses
            // everything fails too.
            EXPECT_EQ(ReadHetHead(het.data(), het.size(), &hh), std::string(file) != "het_count_overflow");
            EXPECT_EQ(ReadBetHead(bet.data(), bet.size(), &bh), std::string(file) != "bet_count_overflow");
        }
    }
    // A payload size field beyond the data, and heads cut short.
    uint8_t head[kBetHeadSize] = {};
    head[0] = kBetHeadSize + 1;
    BetHead bh;
    EXPECT_FALSE(ReadBetHead(head, sizeof head, &bh));
    EXPECT_FALSE(ReadBetHead(head, 10, &bh));
    HetHead hh;
    EXPECT_FALSE(ReadHetHead(head, 31, &hh));
}

TEST(Attributes, SizesAndForms) {
    // 9 blocks with all four kinds: 8 + 36 + 72 + 144 + 1.
    EXPECT_EQ(AttributesSize(0xF, 9), 261u);
    Attributes a;
    a.flags = 0xF;
    for (uint32_t i = 0; i < 9; ++i) {
        a.crc32.push_back(0x1000 + i);
        a.fileTime.push_back(0x01D0000000000000ull + i);
        a.deltaFlag.push_back(i % 3 == 0);
    }
    a.md5.assign(16 * 9, 0xAB);
    const Bytes written = WriteAttributes(a, 9);
    ASSERT_EQ(written.size(), 261u);
    Attributes back;
    ASSERT_TRUE(ReadAttributes(written.data(), written.size(), 9, &back));
    EXPECT_EQ(back.crc32, a.crc32);
    EXPECT_EQ(back.fileTime, a.fileTime);
    EXPECT_EQ(back.md5, a.md5);
    // The single delta byte has room for eight flags, so the ninth block reads as 0; the input has
    // 0 there as well, since 8 % 3 is 2.
    EXPECT_EQ(back.deltaFlag, (std::vector<uint8_t>{1, 0, 0, 1, 0, 0, 1, 0, 0}));  // the last block has none
    // The delta flags as 4 x n bytes read the same first bits.
    Bytes words(written.begin(), written.end() - 1);
    words.push_back(written.back());
    // The delta byte is put back and followed by 35 zeros, which makes 36 bytes, or 4 for each of
    // the 9 blocks.
    words.insert(words.end(), 4 * 9 - 1, 0);
    ASSERT_TRUE(ReadAttributes(words.data(), words.size(), 9, &back));
    EXPECT_EQ(back.deltaFlag[3], 1);
    // Flags 0 in 8 bytes for any block count; a byte too many or too few fails.
    const Bytes empty = {100, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(ReadAttributes(empty.data(), empty.size(), 1, &back));
    EXPECT_TRUE(ReadAttributes(empty.data(), empty.size(), 5000, &back));
    Bytes longer = written;
    longer.push_back(0);
    EXPECT_FALSE(ReadAttributes(longer.data(), longer.size(), 9, &back));
    // 259 bytes are less than the 260 that the head and the first three arrays need, and 7 bytes
    // do not even hold the 8-byte head.
    EXPECT_FALSE(ReadAttributes(written.data(), written.size() - 2, 9, &back));
    EXPECT_FALSE(ReadAttributes(written.data(), 7, 9, &back));
}

TEST(Attributes, GeneratorFilesRead) {
    for (const auto& record : legacy_test::Manifest("archives")) {
        if (record.count("attributes") == 0) continue;
        Image image;
        ASSERT_TRUE(Load(record, 0, &image));
        const ArchiveHeader& h = image.header;
        const Bytes blocks = image.Table(h.BlockTablePosition(), ClassicBlockTableStoredSize(h), 16 * h.blockEntryCount, BlockTableKey());
        const uint32_t last = h.blockEntryCount - 1;  // "(attributes)" comes last
        const uint8_t* entry = blocks.data() + 16 * last;
        Attributes a;
        // Word 0 of the block entry is the position and the word at byte 8 the file size. The
        // bytes go to ReadAttributes as they lie in the image, so these fixtures must hold the
        // file neither encrypted nor compressed.
        ASSERT_TRUE(ReadAttributes(image.At(Get32(entry)), Get32(entry + 8), h.blockEntryCount, &a)) << record.at("file");
        EXPECT_EQ(a.flags, legacy_test::Number(record, "attributes"));
        if (a.flags & ATTRIBUTE_MD5) {
            const auto md5s = legacy_test::SplitList(record.at("md5s"));
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", a.md5[0]);
            // Only the first MD5 byte of block 0 is compared, as two hex digits, enough to show
            // that the array starts at the right place.
            EXPECT_EQ(md5s[0].substr(0, 2), hex);
        }
    }
}

TEST(ListFile, CaseInsensitiveOrderWithLineEnds) {
    // The input is out of order on purpose. A.txt and a.txt differ only in case and both must
    // survive, so case-insensitive sorting must not merge them; the block numbers do not reach the
    // text.
    const std::string text = WriteListFile({{"b.txt", 0}, {"A.txt", 1}, {"a.txt", 2}, {"Data\\z", 3}, {"(listfile)", 4}});
    EXPECT_EQ(text, "(listfile)\r\nA.txt\r\na.txt\r\nb.txt\r\nData\\z\r\n");
    const auto names = ReadListFile(text.data(), text.size());
    EXPECT_EQ(names, (std::vector<std::string>{"(listfile)", "A.txt", "a.txt", "b.txt", "Data\\z"}));
    // Reading is more lenient than writing: a lone line feed ends a name, blank lines are dropped,
    // and the last name needs no line end.
    const std::string loose = "one\ntwo\r\n\r\nthree";
    EXPECT_EQ(ReadListFile(loose.data(), loose.size()), (std::vector<std::string>{"one", "two", "three"}));
}

}  // namespace

namespace {

// The sparse archive whose one file lies above 4 GiB: its position needs the high-position table.
TEST(ClassicTables, HighPositionTableCarriesBitsAboveFourGigabytes) {
    std::ifstream in(legacy_test::FixtureDir() + "/large/above4g.tvx", std::ios::binary);
    ASSERT_TRUE(in.good());
    // Reads just the requested range, because loading a file of more than 4 GiB whole would cost
    // that much memory. Positions are absolute here, as the header lies at offset 0.
    auto readAt = [&](uint64_t position, size_t count) {
        Bytes bytes(count);
        in.seekg(std::streamoff(position));
        in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(count));
        EXPECT_TRUE(in.good());
        return bytes;
    };
    const Bytes head = readAt(0, kHeaderSizeV1);
    ArchiveHeader h;
    ASSERT_TRUE(ReadArchiveHeader(head.data(), head.size(), &h));
    ASSERT_NE(h.highPositionTablePosition, 0u);
    EXPECT_GT(h.archiveSize64, 1ull << 32);
    // The table has one 16-bit value per block, the upper part of its position.
    EXPECT_EQ(h.highPositionTableStoredSize, 2u * h.blockEntryCount);
    Bytes blocks = readAt(h.BlockTablePosition(), ClassicBlockTableStoredSize(h));
    ASSERT_EQ(blocks.size(), 16u);
    DecryptBlock(blocks.data(), blocks.size(), BlockTableKey());
    const Bytes high = readAt(h.highPositionTablePosition, 2);
    // The cast to 64 bits comes before the shift, or the high part would be lost. A high value of
    // 1 with a low word of 0x200 gives 0x100000200. The high table is used as read, without
    // decryption.
    const uint64_t position = uint64_t(LittleEndian::Get16(high.data())) << 32 | Get32(blocks.data());
    const Bytes data = readAt(position, Get32(blocks.data() + 8));
    EXPECT_EQ(std::string(data.begin(), data.end()), "data above four gibibytes\n");
}

}  // namespace
