/*
 * Reads an archive index: blocks of entries, then a table of contents with one key and one hash
 * per block, and a footer. Both loaders drop the old state, open a file or wrap a buffer, and
 * leave the checking to ReadFooter, which keeps the layout and table of contents in memory. A
 * lookup searches those keys for the one block that can hold the entry, then reads, verifies and
 * scans it. Blocks are not cached, so every lookup reads again. The mutex covers only the seek and
 * read of a block, so loading or unloading must not overlap with lookups.
 */
#include "qdl_vesp/include/game/vesp/static_archive_index.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "foundation/qdl_md5.h"
#include "qdl_base/source/base/diag.h"
#include "qdl_vesp/include/game/vesp/byte_order.h"
#include "qdl_vesp/include/game/vesp/path_ops.h"

namespace vesp {

namespace {

constexpr const char* kChannel = "StaticArchiveIndex";
constexpr uint32_t kKeyBytes = 16;

// Widths a reader can hold: a stored key fits a Key, a size or offset fits 64 bits.
constexpr uint32_t kMaxNumberBytes = 8;

// Compares only the first prefixBytes of the MD5, since the format stores shortened hashes.
// prefixBytes must not exceed 16, and 0 matches anything. The size is cut to 32 bits, so callers
// must keep it within that range.
bool DigestBegins(const void* data, uint64_t size, const uint8_t* prefix, uint32_t prefixBytes) {
    uint8_t digest[16];
    qdl_md5(digest, data, static_cast<uint32_t>(size));
    return std::memcmp(digest, prefix, prefixBytes) == 0;
}

// Reads until size bytes arrived or the file ends (E_SUCCESS with fewer bytes); the read's error.
ResultCode ReadFully(IFile& file, uint8_t* buffer, uint32_t size, uint32_t* got) {
    *got = 0;
    while (*got < size) {
        uint32_t chunk = size - *got;
        // chunk carries the wanted count in and the received count out, so a short read simply
        // leads to another round.
        const ResultCode result = file.Read(buffer + *got, &chunk);
        if (result != E_SUCCESS) return result;
        if (chunk == 0) break;
        *got += chunk;
    }
    return E_SUCCESS;
}

}  // namespace

// Entries never cross a block boundary; the rest of a block is padding. With 16-byte keys, 4-byte
// sizes and offsets and 4 KiB blocks, an entry takes 24 bytes and 170 fit, leaving 16 bytes over.
// A count of 171 then gives (171 + 169) / 170 = 2 blocks. The sum is made in 64 bits so that a
// large count cannot wrap, and empty entries or blocks give 0 instead of a division by zero.
StaticArchiveIndex::Layout StaticArchiveIndex::ComputeLayout(uint32_t offsetBytes, uint32_t sizeBytes,
                                                             uint32_t keyBytes, uint32_t hashBytes,
                                                             uint32_t blockKiB, uint32_t count) {
    Layout layout;
    layout.offsetBytes = offsetBytes;
    layout.sizeBytes = sizeBytes;
    layout.keyBytes = keyBytes;
    layout.hashBytes = hashBytes;
    layout.blockKiB = blockKiB;
    layout.count = count;
    layout.blockBytes = blockKiB * 1024;
    layout.entrySize = offsetBytes + sizeBytes + keyBytes;
    layout.entriesPerBlock = layout.entrySize ? layout.blockBytes / layout.entrySize : 0;
    layout.blockCount = layout.entriesPerBlock
                            ? static_cast<uint32_t>((uint64_t{count} + layout.entriesPerBlock - 1) / layout.entriesPerBlock)
                            : 0;
    return layout;
}

// Adds up the file in its order on disk: blocks, block keys, block hashes, the hash of that table,
// tail. For 2 blocks of 4 KiB with 16-byte keys and 8-byte hashes, the data is 8192 bytes and the
// table 32 + 16 = 48; with the 28 bytes of an empty index the file has 8268.
StaticArchiveIndex::Sizes StaticArchiveIndex::ComputeSizes(const Layout& layout) {
    Sizes sizes;
    sizes.data = uint64_t{layout.blockCount} * layout.blockBytes;
    sizes.tocKeys = uint64_t{layout.blockCount} * layout.keyBytes;
    sizes.blockHashes = uint64_t{layout.blockCount} * layout.hashBytes;
    sizes.toc = sizes.tocKeys + sizes.blockHashes;
    sizes.file = layout.hashBytes + TAIL_BYTES + sizes.data + sizes.toc;
    return sizes;
}

// The file goes first because it may still refer to the buffer that is freed after it.
StaticArchiveIndex::~StaticArchiveIndex() {
    Unload();
    std::free(m_memory);
}

// m_tocKeys and m_blockHashes point into m_toc, so they are cleared along with it. The buffer from
// LoadFromMemory is kept here; it is freed by the next LoadFromMemory or the destructor.
void StaticArchiveIndex::Unload() {
    if (m_file) m_file->Close();
    m_file = nullptr;
    m_layout = Layout{};
    m_toc.reset();
    m_tocKeys = nullptr;
    m_blockHashes = nullptr;
}

// The key serves twice: its hex form names the file in the folder, and ReadFooter checks the
// content against it. It must have its full 16 bytes.
ResultCode StaticArchiveIndex::Load(const char* folder, const Key& key) {
    Unload();
    if (key.size != kKeyBytes) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "Failed to load the index file - %s")
            << key;
        return E_INVALID_ARGUMENT;
    }
    // Room for 32 hex digits and the suffix; sizeof of the literal already counts the terminating
    // zero.
    char name[2 * kKeyBytes + sizeof ".index"];
    key.ToHex(name);
    std::strcat(name, ".index");
    char path[PathOps::MAX_PATH_LENGTH];
    if (!folder || !PathOps::Join(path, folder, name)) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                              "The path concatenation failed - %s + %s")
            << folder << name;
        return E_INVALID_ARGUMENT;
    }
    vmr::intrusive_ptr<FileTree> tree(new FileTree(nullptr, true));
    vmr::intrusive_ptr<IFile> file;
    const ResultCode opened = tree->OpenFileByName(&file, path, OPEN_READ);
    // A missing file stays distinguishable for the caller; every other failure to open becomes
    // E_IO_ERROR.
    if (opened != E_SUCCESS) return opened == E_NOT_FOUND ? E_NOT_FOUND : E_IO_ERROR;
    m_file = file;
    const ResultCode result = ReadFooter(key);
    if (result != E_SUCCESS) Unload();
    return result;
}

// Takes ownership of buffer, which must come from malloc because it is released with std::free. It
// is stored before the first check, so the caller must not free it even when loading fails. It
// must also not be the buffer already held, which is freed first.
ResultCode StaticArchiveIndex::LoadFromMemory(void* buffer, uint64_t size, const Key& key) {
    Unload();
    std::free(m_memory);
    m_memory = buffer;
    if (key.size != kKeyBytes) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "Failed to load the index file - %s")
            << key;
        return E_INVALID_ARGUMENT;
    }
    m_file = new MemoryFile(buffer, size, true, true, false);
    const ResultCode result = ReadFooter(key);
    if (result != E_SUCCESS) Unload();
    return result;
}

ResultCode StaticArchiveIndex::ReadFooter(const Key& key) {
    // The footer is read by the file's size, not by whether a seek before the start fails: a
    // memory file clamps such a seek to 0, and an empty index (28 bytes) must load from memory
    // as it does from disk.
    uint64_t fileSize = 0;
    if (m_file->GetSize(&fileSize) != E_SUCCESS) return E_NOT_AVAILABLE;
    uint8_t footer[FOOTER_BYTES] = {};
    uint32_t hashLimit = MAX_HASH_BYTES;
    uint32_t got = 0;
    // The width of the hash before the tail is known only once the tail is read, so the longest
    // possible footer is fetched.
    if (fileSize >= FOOTER_BYTES) {
        int64_t position = -static_cast<int64_t>(FOOTER_BYTES);
        if (m_file->Seek(&position, SEEK_FROM_END) != E_SUCCESS) return E_NOT_AVAILABLE;
        if (ReadFully(*m_file, footer, FOOTER_BYTES, &got) != E_SUCCESS || got != FOOTER_BYTES) return E_NOT_AVAILABLE;
    } else {
        if (fileSize < TAIL_BYTES + 4) return E_NOT_AVAILABLE;
        const uint32_t shortSize = static_cast<uint32_t>(fileSize);
        int64_t position = 0;
        if (m_file->Seek(&position, SEEK_FROM_START) != E_SUCCESS) return E_NOT_AVAILABLE;
        // A short file is placed at the end of the zeroed footer, so the tail lands where the code
        // below expects it.
        if (ReadFully(*m_file, footer + FOOTER_BYTES - shortSize, shortSize, &got) != E_SUCCESS || got != shortSize)
            return E_NOT_AVAILABLE;
        // Only bytes that came from the file may count as hash. For the 28-byte index that leaves
        // 8, and a greater width would reach into the zero padding.
        hashLimit = shortSize - TAIL_BYTES;
    }
    uint8_t* tail = footer + MAX_HASH_BYTES;
    if (tail[0] != 1) return E_NOT_AVAILABLE;
    uint8_t checked[TAIL_BYTES];
    std::memcpy(checked, tail, TAIL_BYTES);
    // The tail's own hash was taken with its hash field set to zero, so the check works on a copy
    // with that field cleared.
    std::memset(checked + 12, 0, 8);
    if (!DigestBegins(checked, TAIL_BYTES, tail + 12, 8)) return E_NOT_AVAILABLE;
    const uint32_t hashBytes = tail[7];
    if (hashBytes > hashLimit) return E_NOT_AVAILABLE;
    // The key covers the table's hash and the tail. The table's hash covers the block hashes, and
    // those cover the blocks, so every part of the file is tied to the key.
    if (key.size >= 1 && key.size <= kKeyBytes &&
        !DigestBegins(tail - hashBytes, hashBytes + TAIL_BYTES, key.data, key.size))
        return E_NOT_AVAILABLE;
    // The count is little-endian, unlike the numbers inside the entries: bytes 1, 1, 0, 0 mean
    // 257.
    const uint32_t count = uint32_t{tail[8]} | uint32_t{tail[9]} << 8 | uint32_t{tail[10]} << 16 |
                           uint32_t{tail[11]} << 24;
    const Layout layout = ComputeLayout(tail[4], tail[5], tail[6], hashBytes, tail[3], count);
    // An entry larger than a block would give no entries per block. A block size of 0 is also
    // refused here.
    if (layout.entrySize == 0 || layout.entrySize > layout.blockBytes) return E_NOT_AVAILABLE;
    // Wider fields than a reader can hold would be cut silently: an entry's key is handed out as
    // a Key, its size and offset as 64-bit numbers.
    if (layout.keyBytes == 0 || layout.keyBytes > Key::MAX_SIZE || layout.sizeBytes > kMaxNumberBytes ||
        layout.offsetBytes > kMaxNumberBytes)
        return E_NOT_AVAILABLE;
    const Sizes sizes = ComputeSizes(layout);
    // An exact match refuses truncated files as well as trailing bytes, and keeps the block
    // offsets computed later inside the file.
    if (fileSize != sizes.file) return E_NOT_AVAILABLE;
    int64_t position = static_cast<int64_t>(sizes.data);
    if (m_file->Seek(&position, SEEK_FROM_START) != E_SUCCESS) return E_NOT_AVAILABLE;
    const uint64_t tocRead = sizes.toc + hashBytes;
    // Both ReadFully and the MD5 take 32-bit lengths.
    if (tocRead > UINT32_MAX) return E_NOT_AVAILABLE;
    std::unique_ptr<uint8_t[]> toc(new (std::nothrow) uint8_t[tocRead ? tocRead : 1]);
    if (!toc) return E_INSUFFICIENT_CAPACITY;
    if (ReadFully(*m_file, toc.get(), static_cast<uint32_t>(tocRead), &got) != E_SUCCESS || got != tocRead)
        return E_IO_ERROR;
    if (!DigestBegins(toc.get(), sizes.toc, toc.get() + sizes.toc, hashBytes)) return E_NOT_AVAILABLE;
    // Members are set only after the last check, so a refused index never leaves a partly filled
    // layout or table behind.
    m_layout = layout;
    m_toc = std::move(toc);
    m_tocKeys = m_toc.get();
    m_blockHashes = m_toc.get() + sizes.tocKeys;
    return E_SUCCESS;
}

// buffer must hold blockBytes, and the caller must have checked block against blockCount, because
// it indexes m_blockHashes directly.
ResultCode StaticArchiveIndex::LoadBlock(uint32_t block, uint8_t* buffer) {
    const uint32_t blockBytes = m_layout.blockBytes;
    const uint64_t blockOffset = uint64_t{block} * blockBytes;
    {
        // Seek and read share the file's one position, so another thread must not come between
        // them. The hash is checked after the lock is released, as it needs only the caller's
        // buffer.
        std::lock_guard<std::mutex> lock(m_fileMutex);
        uint64_t fileSize = 0;
        // The size is used only in the messages below, so its result is not checked.
        m_file->GetSize(&fileSize);
        int64_t position = static_cast<int64_t>(blockOffset);
        const ResultCode sought = m_file->Seek(&position, SEEK_FROM_START);
        if (sought != E_SUCCESS) {
            qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                                  "LoadBlock: Seek failed - %s(%s); size:%d, bo:%d, bi:%d, bs:%d")
                << m_file->GetPath() << sought << static_cast<unsigned long long>(fileSize)
                << static_cast<unsigned long long>(blockOffset) << block << blockBytes;
            return E_IO_ERROR;
        }
        uint32_t got = 0;
        const ResultCode read = ReadFully(*m_file, buffer, blockBytes, &got);
        if (read != E_SUCCESS || got != blockBytes) {
            qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                                  "LoadBlock: Read failed - %s(%s); size:%d, bo:%d, bi:%d, bs:%d, rs:%d")
                << m_file->GetPath() << read << static_cast<unsigned long long>(fileSize)
                << static_cast<unsigned long long>(blockOffset) << block << blockBytes << got;
            return E_IO_ERROR;
        }
    }
    if (!DigestBegins(buffer, blockBytes, m_blockHashes + uint64_t{block} * m_layout.hashBytes, m_layout.hashBytes))
        return E_DATA_ERROR;
    return E_SUCCESS;
}

// Finds the first block whose table key is not below the wanted key; that table key is the upper
// bound of its block. With table keys 20, 40 and 60, key 30 gives block 1, and key 70 gives 3,
// which equals blockCount and means that no block can hold it.
uint32_t StaticArchiveIndex::FindBlock(const uint8_t* key, uint32_t n) const {
    uint32_t lo = 0;
    uint32_t hi = m_layout.blockCount;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        const int order = std::memcmp(m_tocKeys + uint64_t{mid} * m_layout.keyBytes, key, n);
        if (order < 0) {
            lo = mid + 1;
        } else if (order > 0) {
            hi = mid;
        } else {
            return mid;
        }
    }
    return lo;
}

// An entry is the key, then the size, then the offset, both numbers big-endian.
void StaticArchiveIndex::DecodeLocation(const uint8_t* entry, Span* out) const {
    const uint8_t* size = entry + m_layout.keyBytes;
    out->size = ReadBigEndian(size, static_cast<int>(m_layout.sizeBytes));
    out->offset = ReadBigEndian(size + m_layout.sizeBytes, static_cast<int>(m_layout.offsetBytes));
}

// Compares only as many bytes as both the given and the stored key have, so a shortened key finds
// an entry by its beginning. out and storedKey are written only on success.
ResultCode StaticArchiveIndex::FindKey(Span* out, const Key& key, Key* storedKey) {
    if (key.size < MIN_LOOKUP_KEY_BYTES) return E_INVALID_KEY_FORMAT;
    if (!m_file) return E_NOT_AVAILABLE;
    const uint32_t n = std::min<uint32_t>(key.size, m_layout.keyBytes);
    const uint32_t block = FindBlock(key.data, n);
    if (block >= m_layout.blockCount) return E_NOT_FOUND;
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[m_layout.blockBytes]);
    if (!buffer) return E_INSUFFICIENT_CAPACITY;
    const ResultCode loaded = LoadBlock(block, buffer.get());
    if (loaded != E_SUCCESS) return loaded;
    // The last block may be partly filled: with 171 entries at 170 per block, block 1 holds one.
    // Without this limit its padding would be compared as entries.
    const uint32_t entries =
        std::min<uint32_t>(m_layout.entriesPerBlock, m_layout.count - block * m_layout.entriesPerBlock);
    for (uint32_t i = 0; i < entries; ++i) {
        const uint8_t* entry = buffer.get() + uint64_t{i} * m_layout.entrySize;
        if (std::memcmp(entry, key.data, n) != 0) continue;
        DecodeLocation(entry, out);
        // Gives a caller that searched with a shortened key the key as the index stores it.
        if (storedKey) *storedKey = Key(entry, m_layout.keyBytes);
        return E_SUCCESS;
    }
    return E_NOT_FOUND;
}

// Both arrays need room for entriesPerBlock elements. An index that is not loaded, a block out of
// range and a block that fails to load all return 0, so the caller cannot tell them apart.
uint32_t StaticArchiveIndex::GetBlockEntries(uint32_t block, Span* locations, Key* keys) {
    if (!m_file || block >= m_layout.blockCount) return 0;
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[m_layout.blockBytes]);
    if (!buffer || LoadBlock(block, buffer.get()) != E_SUCCESS) return 0;
    const uint32_t entries =
        std::min<uint32_t>(m_layout.entriesPerBlock, m_layout.count - block * m_layout.entriesPerBlock);
    for (uint32_t i = 0; i < entries; ++i) {
        const uint8_t* entry = buffer.get() + uint64_t{i} * m_layout.entrySize;
        DecodeLocation(entry, &locations[i]);
        keys[i] = Key(entry, m_layout.keyBytes);
    }
    return entries;
}

}  // namespace vesp
