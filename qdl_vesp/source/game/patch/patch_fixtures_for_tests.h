// Patch manifests for tests: the writer side of the "PA" form (header, block table with each
// block's MD5, blocks of records), so each test states its records and gets the stored bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/qdl_md5.h"
#include "qdl_vesp/include/game/vesp/key.h"
#include "qdl_vesp/source/tools/manifest_fixtures_for_tests.h"

namespace vesp::test {

// Set the fields, call Build for the stored bytes, then HeaderKey for the key to load them with.
// HeaderKey hashes what the last Build left in header, so it must come second. Values are written
// unchecked, which lets a test store sizes and versions that loading refuses.
struct PatchManifestFixture {
    struct Patch {
        uint8_t oldKey;  // first byte of the key; the rest are zero
        uint64_t oldSize;
        uint8_t patchKey;
        uint32_t patchSize;
        uint8_t last;
    };
    struct Record {
        uint8_t fileKey;
        uint64_t fileSize;
        std::vector<Patch> patches;
    };

    uint8_t version = 1;
    uint8_t keySize = 16;
    uint8_t oldKeySize = 16;
    uint8_t patchKeySize = 16;
    uint8_t blockShift = 12;
    uint8_t flags = 0;
    std::string extendedText;
    // When not empty it needs an entry for each block, as Build indexes it by block.
    std::vector<uint8_t> tableKeys;  // first byte of each table key; the block index when empty
    std::vector<std::vector<Record>> blocks;

    std::vector<uint8_t> header;

    static void Put(std::vector<uint8_t>& out, uint64_t value, int bytes) { PutBE(out, value, bytes); }
    static void PutKey(std::vector<uint8_t>& out, uint8_t first, uint32_t size) {
        // Without this return, size - 1 would wrap to 4294967295.
        if (size == 0) return;
        out.push_back(first);
        out.insert(out.end(), size - 1, 0);
    }
    uint64_t BlockSize() const { return uint64_t{1} << blockShift; }
    // Must agree with what Build appends, because the block offsets go into the table before the
    // header is complete. With 16-byte keys, no extended part and two blocks it is 10 + 2 * 36 =
    // 82, so the blocks start at 82 and 4178.
    uint64_t HeaderSize() const {
        const uint64_t ext = (flags & 2) ? keySize + oldKeySize + 9 + extendedText.size() : 0;
        return 10 + ext + blocks.size() * (keySize + 20u);
    }
    uint64_t BlockOffset(size_t i) const { return HeaderSize() + i * BlockSize(); }

    std::vector<uint8_t> Build() {
        std::vector<std::vector<uint8_t>> contents;
        for (const auto& records : blocks) {
            std::vector<uint8_t> block;
            for (const Record& r : records) {
                block.push_back(static_cast<uint8_t>(r.patches.size()));
                PutKey(block, r.fileKey, keySize);
                Put(block, r.fileSize, 5);
                for (const Patch& p : r.patches) {
                    // The old key takes keySize bytes here; oldKeySize applies to the second key
                    // of the extended header.
                    PutKey(block, p.oldKey, keySize);
                    Put(block, p.oldSize, 5);
                    PutKey(block, p.patchKey, patchKeySize);
                    Put(block, p.patchSize, 4);
                    block.push_back(p.last);
                }
            }
            // The terminating 0 is written when there is room for it; records that fill the block
            // exactly go without.
            if (block.size() < BlockSize()) block.push_back(0);
            contents.push_back(block);
        }
        header = {'P', 'A', version, keySize, oldKeySize, patchKeySize, blockShift};
        Put(header, blocks.size(), 2);
        header.push_back(flags);
        if (flags & 2) {
            PutKey(header, 0xC1, keySize);
            PutKey(header, 0x01, oldKeySize);
            Put(header, 7, 4);
            Put(header, 9, 4);
            header.push_back(static_cast<uint8_t>(extendedText.size()));
            header.insert(header.end(), extendedText.begin(), extendedText.end());
        }
        for (size_t i = 0; i < contents.size(); ++i) {
            PutKey(header, tableKeys.empty() ? static_cast<uint8_t>(i) : tableKeys[i], keySize);
            uint8_t digest[16];
            // Hashed before padding: the digest covers the records and the terminator, not the
            // zeros that fill up the block.
            qdl_md5(digest, contents[i].data(), static_cast<uint32_t>(contents[i].size()));
            header.insert(header.end(), digest, digest + 16);
            Put(header, BlockOffset(i), 4);
        }
        std::vector<uint8_t> out = header;
        for (auto& block : contents) {
            // The records of a block must fit in BlockSize, since resize would also cut a longer
            // one.
            block.resize(BlockSize(), 0);
            out.insert(out.end(), block.begin(), block.end());
        }
        return out;
    }
    // The MD5 of the header last built: the manifest's key.
    Key HeaderKey() const {
        uint8_t digest[16];
        qdl_md5(digest, header.data(), static_cast<uint32_t>(header.size()));
        return Key(digest, 16);
    }
};

}  // namespace vesp::test
