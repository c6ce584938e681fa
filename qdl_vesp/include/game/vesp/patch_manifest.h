// The patch manifest of a build: for files of the build, the binary patches that turn an older
// version into the new one. A small header with a block table (each block's first key, MD5 and
// offset) is read at load and must hash to the manifest's key; blocks of records are read as a
// walk reaches them, and a block's records are handed out only after its digest matched.
// Messages go to the channel "ClientPatchManifest".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ref_counted.h"
#include "qdl_base/source/base/ref_count.h"
#include "qdl_vesp/include/game/vesp/key.h"
#include "qdl_vesp/include/game/vesp/query_handler.h"

namespace vesp {

struct PatchEntry {
    Key oldKey;  // the version the patch applies to
    uint64_t oldSize = 0;
    Key patchKey;  // the key the patch data is fetched under
    uint64_t patchSize = 0;
    uint8_t lastByte = 0;  // carried for callers, not interpreted here
};

class ClientPatchManifest : public vmr::atomic_ref_count_base<ClientPatchManifest> {
public:
    static constexpr uint32_t kFixedHeaderSize = 10;
    static constexpr uint32_t kMaxHeaderSize = 65536;
    static constexpr uint32_t kMaxKeySize = 16;
    static constexpr uint32_t kMaxPatches = 16;
    static constexpr uint32_t kDigestSize = 16;

    struct Block {
        uint8_t key[kMaxKeySize] = {};
        uint8_t digest[kDigestSize] = {};
        uint32_t offset = 0;
    };

    // Reads and checks the header stored under key; null on any failure (logged; a content
    // failure also asks the handler to drop the stored manifest). The handler is not counted: it
    // must outlive the manifest and its iterators.
    static Velmora::Lock::RefPtr<ClientPatchManifest> Load(IQueryHandler* handler, const Key& key);
    // The length of the header the stored bytes declare (fixed part, extended header, block
    // table), whose MD5 is the manifest's key; 0 for fewer than 10 bytes.
    static uint64_t DeclaredHeaderLength(const uint8_t* data, size_t size);
    // A write query with no data over [0, size): the handler drops what it stored under key.
    static void Invalidate(IQueryHandler* handler, const Key& key, uint64_t size);

    // Walks the records from a block on. A block's records are available only once the whole
    // block parsed and its MD5 matched the table; any failure ends the walk without a message.
    class RecordIterator {
    public:
        RecordIterator(const ClientPatchManifest& manifest, uint32_t startBlock);
        // The end iterator.
        explicit RecordIterator(const ClientPatchManifest& manifest);

        void Advance();
        bool IsEnd() const { return m_block >= m_manifest->m_blockCount; }
        bool operator==(const RecordIterator& other) const;
        bool operator!=(const RecordIterator& other) const { return !(*this == other); }

        const Key& FileKey() const { return m_fileKey; }
        uint64_t FileSize() const { return m_fileSize; }
        uint32_t PatchCount() const { return m_patchCount; }
        // Patch entries lie from PatchesBegin to PatchesEnd, PatchStride bytes each.
        const uint8_t* PatchesBegin() const { return m_buffer.get() + m_patchesStart; }
        const uint8_t* PatchesEnd() const { return m_buffer.get() + m_nextRecord; }
        uint32_t PatchStride() const { return m_manifest->PatchEntrySize(); }

    private:
        void SetEnd();
        // Reads block m_block and checks it; false ends the walk.
        bool LoadBlock();
        // Sets the current record at m_cursor, moving past finished blocks; false at the end.
        bool Settle();

        const ClientPatchManifest* m_manifest;
        uint32_t m_block;
        std::unique_ptr<uint8_t[]> m_buffer;
        uint32_t m_validEnd = 0;   // bytes of the block's records, verified
        uint32_t m_cursor = 0;
        Key m_fileKey;
        uint64_t m_fileSize = 0;
        uint32_t m_patchCount = 0;
        uint32_t m_patchesStart = 0;
        uint32_t m_nextRecord = 0;
    };

    RecordIterator begin() const { return RecordIterator(*this, 0); }
    RecordIterator end() const { return RecordIterator(*this); }

    // One patch entry at position (inside the current record of an iterator).
    PatchEntry ReadPatchEntry(const uint8_t* position) const;

    const Key& GetKey() const { return m_key; }
    uint32_t GetBlockCount() const { return m_blockCount; }
    uint32_t GetBlockSize() const { return m_blockSize; }
    uint32_t GetFileKeySize() const { return m_keySize; }
    uint32_t GetPatchKeySize() const { return m_patchKeySize; }
    uint32_t PatchEntrySize() const { return m_keySize + m_patchKeySize + 10; }
    bool IsPlainData() const { return m_plainData; }
    const std::vector<Block>& GetBlocks() const { return m_blocks; }
    // The extended header's fields (empty keys, zeros and no text without one).
    const Key& GetExtendedCKey() const { return m_extCKey; }
    const Key& GetExtendedOKey() const { return m_extOKey; }
    uint32_t GetExtendedValue1() const { return m_extValue1; }
    uint32_t GetExtendedValue2() const { return m_extValue2; }
    const std::string& GetExtendedText() const { return m_extText; }
    bool HasExtendedHeader() const { return m_hasExtended; }

private:
    ClientPatchManifest() = default;

    IQueryHandler* m_handler = nullptr;
    Key m_key;
    Key m_extCKey;
    Key m_extOKey;
    uint32_t m_extValue1 = 0;
    uint32_t m_extValue2 = 0;
    std::string m_extText;
    bool m_hasExtended = false;
    std::vector<Block> m_blocks;
    uint32_t m_blockCount = 0;
    uint32_t m_keySize = 0;
    uint32_t m_patchKeySize = 0;
    uint32_t m_blockSize = 0;
    bool m_plainData = false;
};

}  // namespace vesp
