// A version-1 archive image in memory, for the fuzz targets and benchmarks of the read layer: the
// stored files as the caller gives them (or sectored here with the library's compressor), behind
// a 44-byte header and before the classic tables, which are scrambled but not compressed.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "legacy/archive/archive_format.h"
#include "legacy/archive/little_endian.h"
#include "legacy/archive/table_cipher.h"
#include "legacy/compression/compression.h"
#include "legacy/iostack/io_layers.h"
#include "legacy/iostack/io_stream.h"

namespace legacy_test {

struct ImageFile {
    std::string name;
    std::vector<uint8_t> stored;  // the stored bytes, sector table included
    uint64_t fileSize;
    uint32_t flags;
};

// The stored bytes of a file cut into sectors, each compressed with the methods (stored as it is
// when none shrinks it), behind its sector offset table (no checksum table).
inline std::vector<uint8_t> StoreSectored(const std::vector<uint8_t>& data, uint32_t sectorSize,
                                          const std::vector<uint16_t>& methods) {
    const uint32_t count = data.empty() ? 1 : uint32_t((data.size() - 1) / sectorSize + 1);
    std::vector<uint8_t> out(4 * (count + 1));
    std::vector<uint8_t> sector(sectorSize + 16);
    System_ZFile::LittleEndian::Put32(out.data(), uint32_t(out.size()));
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t at = i * sectorSize;
        const uint32_t n = uint32_t(std::min<size_t>(sectorSize, data.size() - at));
        uint32_t size = uint32_t(sector.size());
        uint8_t needsChecksum = 0;
        System_ZComp::Compress(sector.data(), &size, &needsChecksum, data.data() + at, n, uint32_t(methods.size()),
                               methods.data());
        out.insert(out.end(), sector.begin(), sector.begin() + size);
        System_ZFile::LittleEndian::Put32(out.data() + 4 * (i + 1), uint32_t(out.size()));
    }
    return out;
}

// The archive: header at 0, files from 64 in order, then 16 (or more, a power of two) hash slots
// and the block table.
inline std::vector<uint8_t> BuildArchiveImage(const std::vector<ImageFile>& files, uint16_t sectorShift) {
    using namespace System_ZFile;
    std::vector<uint8_t> image(64, 0);
    std::vector<StoredBlockEntry> blocks;
    for (const ImageFile& f : files) {
        blocks.push_back({uint32_t(image.size()), uint32_t(f.stored.size()), uint32_t(f.fileSize), f.flags});
        image.insert(image.end(), f.stored.begin(), f.stored.end());
    }
    uint32_t hashCount = 16;
    while (hashCount < files.size() * 2) hashCount *= 2;
    std::vector<HashEntry> hashes(hashCount);
    std::memset(hashes.data(), 0xFF, hashes.size() * sizeof(HashEntry));
    for (uint32_t i = 0; i < files.size(); ++i) {
        uint32_t slot = HashString(files[i].name.c_str(), HASH_HOME_SLOT) & (hashCount - 1);
        while (hashes[slot].blockIndex != kHashSlotEmpty) slot = (slot + 1) & (hashCount - 1);
        hashes[slot] = {HashString(files[i].name.c_str(), HASH_NAME_A), HashString(files[i].name.c_str(), HASH_NAME_B),
                        0, 0, 0, i};
    }
    const size_t hashAt = image.size();
    std::vector<uint8_t> table(hashes.size() * 16);
    for (size_t i = 0; i < hashes.size(); ++i) {
        LittleEndian::Put32(&table[16 * i], hashes[i].hashA);
        LittleEndian::Put32(&table[16 * i + 4], hashes[i].hashB);
        LittleEndian::Put16(&table[16 * i + 8], 0);
        table[16 * i + 10] = 0;
        table[16 * i + 11] = 0;
        LittleEndian::Put32(&table[16 * i + 12], hashes[i].blockIndex);
    }
    EncryptBlock(table.data(), table.size(), HashTableKey());
    image.insert(image.end(), table.begin(), table.end());
    const size_t blockAt = image.size();
    table.assign(blocks.size() * 16, 0);
    for (size_t i = 0; i < blocks.size(); ++i) {
        LittleEndian::Put32(&table[16 * i], blocks[i].positionLow);
        LittleEndian::Put32(&table[16 * i + 4], blocks[i].storedSize);
        LittleEndian::Put32(&table[16 * i + 8], blocks[i].fileSize);
        LittleEndian::Put32(&table[16 * i + 12], blocks[i].flags);
    }
    EncryptBlock(table.data(), table.size(), BlockTableKey());
    image.insert(image.end(), table.begin(), table.end());
    ArchiveHeader header;
    header.formatVersion = 1;
    header.sectorSizeShift = sectorShift;
    header.archiveSize32 = uint32_t(image.size());
    header.hashTablePositionLow = uint32_t(hashAt);
    header.blockTablePositionLow = uint32_t(blockAt);
    header.hashEntryCount = hashCount;
    header.blockEntryCount = uint32_t(blocks.size());
    uint8_t head[kHeaderSizeV3];
    const uint32_t n = WriteArchiveHeader(&header, head);
    std::memcpy(image.data(), head, n);
    return image;
}

// A container stream over bytes in memory (no baseoffset layer); buffer must outlive it.
inline bool OpenMemoryContainer(std::vector<uint8_t>& bytes, System_Tarvex::MemoryBuffer* buffer,
                                System_Tarvex::IOStreamRef* out) {
    *buffer = {uint32_t(bytes.size()), uint32_t(bytes.size()), bytes.data()};
    System_Tarvex::IORequest request;
    std::memset(&request, 0, sizeof request);
    request.buffer = buffer;
    return System_Tarvex::OpenStream(System_Tarvex::LAYER_MEMORY | System_Tarvex::LAYER_NO_BASEOFFSET, &request, out);
}

}  // namespace legacy_test
