// The index that lies next to every archive on the content servers: a sorted table from the encoded
// key of each object packed into the archive to its offset and size there. The index is read from
// a file ("<archive key>.index") or from a memory buffer; only its table of contents stays in
// memory, and each lookup reads and checks the one block it needs.
//
// File layout: blocks of sorted entries {key, size big-endian, offset big-endian}, zero padded;
// the last key of each block; a digest prefix of each block; a digest prefix of those two tables;
// a 20-byte tail {version 1, two unread bytes, block KiB, offset, size, key and hash widths,
// entry count little-endian, checksum}. The index's own key is the MD5 of its last
// hashBytes + 20 bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "qdl_base/source/base/ref_count.h"
#include "qdl_vesp/include/game/vesp/file.h"
#include "qdl_vesp/include/game/vesp/key.h"

namespace vesp {

class StaticArchiveIndex : public vmr::atomic_ref_count_base<StaticArchiveIndex> {
public:
    static constexpr uint32_t TAIL_BYTES = 20;
    // The longest digest prefix the format stores, with the tail behind it.
    static constexpr uint32_t MAX_HASH_BYTES = 16;
    static constexpr uint32_t FOOTER_BYTES = MAX_HASH_BYTES + TAIL_BYTES;
    static constexpr uint32_t MIN_LOOKUP_KEY_BYTES = 9;

    struct Layout {
        uint32_t offsetBytes = 0;
        uint32_t sizeBytes = 0;
        uint32_t keyBytes = 0;
        uint32_t hashBytes = 0;
        uint32_t blockKiB = 0;
        uint32_t count = 0;
        uint32_t blockBytes = 0;
        uint32_t entrySize = 0;
        uint32_t entriesPerBlock = 0;
        uint32_t blockCount = 0;
    };
    struct Sizes {
        uint64_t data = 0;
        uint64_t tocKeys = 0;
        uint64_t blockHashes = 0;
        uint64_t toc = 0;
        uint64_t file = 0;
    };

    // entriesPerBlock and blockCount are 0 when the entry size is 0.
    static Layout ComputeLayout(uint32_t offsetBytes, uint32_t sizeBytes, uint32_t keyBytes, uint32_t hashBytes,
                                uint32_t blockKiB, uint32_t count);
    static Sizes ComputeSizes(const Layout& layout);

    StaticArchiveIndex() = default;
    ~StaticArchiveIndex() override;
    StaticArchiveIndex(const StaticArchiveIndex&) = delete;
    StaticArchiveIndex& operator=(const StaticArchiveIndex&) = delete;

    // "<folder>/<key as 32 lower-case hex digits>.index". The key must be 16 bytes
    // (E_INVALID_ARGUMENT); E_NOT_FOUND when the file is missing, E_IO_ERROR when it cannot be
    // opened otherwise, E_NOT_AVAILABLE for a footer or table of contents that does not check.
    ResultCode Load(const char* folder, const Key& key);
    // Takes the buffer (allocated with malloc; freed with free when the index goes) whatever the
    // result; the same checks as Load.
    ResultCode LoadFromMemory(void* buffer, uint64_t size, const Key& key);
    // The location of the entry whose first min(key size, keyBytes) bytes equal the key's, and
    // its stored key (keyBytes long) when storedKey is given. E_INVALID_KEY_FORMAT under 9 bytes,
    // E_NOT_AVAILABLE when not loaded, E_NOT_FOUND, or the block's E_IO_ERROR / E_DATA_ERROR.
    ResultCode FindKey(Span* out, const Key& key, Key* storedKey = nullptr);
    // Fills entriesPerBlock locations and keys at most; the count, 0 when the block cannot be read.
    uint32_t GetBlockEntries(uint32_t block, Span* locations, Key* keys);
    // Forgets the layout and the table of contents and closes the file; a memory buffer stays.
    void Unload();

    bool IsLoaded() const { return static_cast<bool>(m_file); }
    const Layout& GetLayout() const { return m_layout; }

private:
    ResultCode ReadFooter(const Key& key);
    ResultCode LoadBlock(uint32_t block, uint8_t* buffer);
    // The first block whose last key is not below the key's first n bytes; blockCount when none.
    uint32_t FindBlock(const uint8_t* key, uint32_t n) const;
    void DecodeLocation(const uint8_t* entry, Span* out) const;

    void* m_memory = nullptr;
    vmr::intrusive_ptr<IFile> m_file;
    Layout m_layout;
    std::mutex m_fileMutex;  // makes a block's seek and read one step: they share the position
    std::unique_ptr<uint8_t[]> m_toc;
    const uint8_t* m_tocKeys = nullptr;
    const uint8_t* m_blockHashes = nullptr;
};

}  // namespace vesp
