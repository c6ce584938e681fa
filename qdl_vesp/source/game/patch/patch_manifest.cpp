/*
 * Loads a patch manifest through a query handler and walks its records one block at a time. Load
 * reads the header, checks it field by field and against the manifest's key, and keeps the handler
 * for later block reads. RecordIterator then fetches each block when the walk reaches it and
 * exposes its records after the block's MD5 has matched the table; ReadPatchEntry decodes single
 * patches from them. A bad header makes Load return null and ask the handler to drop the stored
 * bytes, while a bad block just ends the walk.
 */
#include "qdl_vesp/include/game/vesp/patch_manifest.h"

#include <cstring>
#include <new>

#include "foundation/qdl_md5.h"
#include "qdl_base/source/base/diag.h"
#include "qdl_vesp/include/game/vesp/byte_order.h"

namespace vesp {

namespace {

constexpr const char* kChannel = "ClientPatchManifest";
constexpr uint32_t kMinBlockShift = 12;
// Blocks are 4096 bytes to 16 MiB, so 1u << shift cannot overflow.
constexpr uint32_t kMaxBlockShift = 24;
constexpr uint32_t kSizeBytes = 5;
constexpr uint32_t kExtendedFixedPart = 9;  // two u32 values and the text length

}  // namespace

// ---- loading ----

uint64_t ClientPatchManifest::DeclaredHeaderLength(const uint8_t* data, size_t size) {
    // 0 means that there are too few bytes to tell. Nothing else is validated here.
    if (size < kFixedHeaderSize) return 0;
    const uint32_t keySize = data[3];
    uint64_t length = kFixedHeaderSize;
    if (data[9] & 2) {
        const uint64_t fixedPart = kFixedHeaderSize + keySize + data[4] + kExtendedFixedPart;
        // The text length is the last byte of the fixed part. If the data stops before it, the
        // text counts as 0 and the result is a lower bound. With 16-byte keys the fixed part is 51
        // bytes; a 4-byte text and two blocks make 55 + 2 * 36 = 127.
        length = fixedPart + (size >= fixedPart ? data[fixedPart - 1] : 0);
    }
    return length + ReadBigEndian(data + 7, 2) * (keySize + kDigestSize + 4);
}

// The request to drop is a write query over the whole stored size with no data set. Its failure is
// logged and otherwise ignored, since the caller refuses the manifest in either case.
void ClientPatchManifest::Invalidate(IQueryHandler* handler, const Key& key, uint64_t size) {
    QueryParams params;
    params.flags = QueryParams::QUERY_WRITE;
    params.span = Span{0, size};
    params.key = key;
    const QueryResult result = handler->Execute(params);
    if (result.result != E_SUCCESS) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                              "error invalidating patch manifest '%s': %s")
            << key << result.result;
    }
}

Velmora::Lock::RefPtr<ClientPatchManifest> ClientPatchManifest::Load(IQueryHandler* handler, const Key& key) {
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kMaxHeaderSize]);
    // A missing handler or buffer says nothing about the stored bytes, so nothing is invalidated.
    if (!handler || !buffer) return nullptr;
    QueryParams params;
    // The total size is needed by refuse, which invalidates the whole file and not just the part
    // read here.
    params.flags = QueryParams::QUERY_READ | QueryParams::QUERY_TOTAL_SIZE;
    params.span = Span{0, kMaxHeaderSize};
    params.data = buffer.get();
    params.key = key;
    const QueryResult read = handler->Execute(params);
    if (read.result != E_SUCCESS) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                              "error fetching patch manifest '%s': %s")
            << key << read.result;
        return nullptr;
    }
    const uint8_t* data = buffer.get();
    // The checks below compare against got, so it must not exceed the buffer.
    const uint64_t got = read.transferred < kMaxHeaderSize ? read.transferred : kMaxHeaderSize;
    // Every refusal below is of the stored bytes: the handler is asked to drop them.
    const auto refuse = [&](int level, const char* format, auto... arguments) -> Velmora::Lock::RefPtr<ClientPatchManifest> {
        {
            // The inner scope ends the message before Invalidate may log one of its own. The
            // braced list streams the arguments from left to right, matching the order of the
            // format's placeholders.
            qdl::Diag::LogMessage message(level, kChannel, __FILE__, __LINE__, format);
            (void)std::initializer_list<int>{((message << arguments), 0)...};
        }
        Invalidate(handler, key, read.totalSize);
        return nullptr;
    };
    if (got < kFixedHeaderSize) return refuse(qdl::Diag::LEVEL_ERROR, "short read on patch manifest '%s'", key);
    if (data[0] != 'P' || data[1] != 'A') return refuse(qdl::Diag::LEVEL_ERROR, "not a patch manifest: '%s'", key);
    const uint32_t version = data[2];
    if (version != 1 && version != 2) {
        return refuse(qdl::Diag::LEVEL_WARNING, "unsupported patch manifest version %d for '%s'", version, key);
    }
    const uint32_t keySize = data[3];
    const uint32_t oldKeySize = data[4];
    const uint32_t patchKeySize = data[5];
    // The three key sizes are checked before any offset is computed from them and before table
    // keys are copied into the fixed part of a Block.
    if (keySize == 0 || keySize > kMaxKeySize) {
        return refuse(qdl::Diag::LEVEL_ERROR, "invalid C-key size %d for patch manifest '%s'", keySize, key);
    }
    if (oldKeySize == 0 || oldKeySize > kMaxKeySize) {
        return refuse(qdl::Diag::LEVEL_ERROR, "invalid O-key size %d for patch manifest '%s'", oldKeySize, key);
    }
    if (patchKeySize == 0 || patchKeySize > kMaxKeySize) {
        return refuse(qdl::Diag::LEVEL_ERROR, "invalid patch key size %d for patch manifest '%s'", patchKeySize, key);
    }
    const uint32_t shift = data[6];
    if (shift < kMinBlockShift || shift > kMaxBlockShift) {
        return refuse(qdl::Diag::LEVEL_ERROR, "invalid block size for patch manifest '%s'", key);
    }
    const uint32_t flags = data[9];
    const bool plainData = (flags & 1) != 0;
    if (plainData) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_INFO, kChannel, __FILE__, __LINE__, "plain-data mode patch manifest '%s'")
            << key;
    }
    const uint32_t blockCount = static_cast<uint32_t>(ReadBigEndian(data + 7, 2));
    if (blockCount == 0) return refuse(qdl::Diag::LEVEL_ERROR, "invalid empty patch manifest '%s'", key);

    Velmora::Lock::RefPtr<ClientPatchManifest> manifest(new (std::nothrow) ClientPatchManifest);
    if (!manifest) return nullptr;
    uint64_t at = kFixedHeaderSize;
    if (flags & 2) {
        const uint64_t fixedPart = kFixedHeaderSize + keySize + oldKeySize + kExtendedFixedPart;
        // The first comparison must come first: it makes sure that the text length byte has been
        // read before the second one uses it.
        if (got < fixedPart || got < fixedPart + data[fixedPart - 1]) {
            return refuse(qdl::Diag::LEVEL_ERROR, "invalid extended header in patch manifest '%s'", key);
        }
        manifest->m_hasExtended = true;
        manifest->m_extCKey = Key(data + at, keySize);
        at += keySize;
        manifest->m_extOKey = Key(data + at, oldKeySize);
        at += oldKeySize;
        manifest->m_extValue1 = static_cast<uint32_t>(ReadBigEndian(data + at, 4));
        manifest->m_extValue2 = static_cast<uint32_t>(ReadBigEndian(data + at + 4, 4));
        const uint32_t textLength = data[at + 8];
        at += kExtendedFixedPart;
        manifest->m_extText.assign(reinterpret_cast<const char*>(data + at), textLength);
        at += textLength;
    }
    const uint64_t entrySize = keySize + kDigestSize + 4;
    const uint64_t headerLength = at + uint64_t{blockCount} * entrySize;
    // Both limits must hold before hashing, which reads headerLength bytes from the buffer. A
    // header over the maximum could not have been read whole, so it gets its own message.
    if (headerLength > kMaxHeaderSize) return refuse(qdl::Diag::LEVEL_ERROR, "header too large in patch manifest '%s'", key);
    if (got < headerLength) return refuse(qdl::Diag::LEVEL_ERROR, "truncated patch manifest '%s'", key);

    uint8_t digest[kDigestSize];
    // The key is the MD5 of the header alone, block table included. Blocks are covered indirectly,
    // by their digests in that table, and damage in them is found by LoadBlock.
    qdl_md5(digest, data, static_cast<uint32_t>(headerLength));
    const Key headerHash(digest, kDigestSize);
    if (!(headerHash == key)) {
        // Held in a local so that the c_str pointer stays valid while refuse logs it.
        const std::string computed = headerHash.ToHexString();
        return refuse(qdl::Diag::LEVEL_ERROR, "key mismatch for patch manifest '%s' (header hash '%s')", key,
                      computed.c_str());
    }
    manifest->m_blocks.resize(blockCount);
    for (uint32_t i = 0; i < blockCount; ++i) {
        const uint8_t* entry = data + at + uint64_t{i} * entrySize;
        Block& block = manifest->m_blocks[i];
        std::memcpy(block.key, entry, keySize);
        std::memcpy(block.digest, entry + keySize, kDigestSize);
        block.offset = static_cast<uint32_t>(ReadBigEndian(entry + keySize + kDigestSize, 4));
        // Equal neighbours are accepted, a smaller key after a larger one is not: 5, 5 loads and
        // 6, 5 is refused.
        if (i > 0 && std::memcmp(manifest->m_blocks[i - 1].key, block.key, keySize) > 0) {
            return refuse(qdl::Diag::LEVEL_ERROR, "block table not sorted for patch manifest '%s'", key);
        }
    }
    manifest->m_handler = handler;
    manifest->m_key = key;
    manifest->m_blockCount = blockCount;
    manifest->m_keySize = keySize;
    manifest->m_patchKeySize = patchKeySize;
    manifest->m_blockSize = 1u << shift;
    manifest->m_plainData = plainData;
    return manifest;
}

// Does no bounds check: position must be the start of a whole entry in a loaded block. With
// 16-byte keys an entry is 16 + 5 + 16 + 4 + 1 = 42 bytes.
PatchEntry ClientPatchManifest::ReadPatchEntry(const uint8_t* position) const {
    PatchEntry entry;
    entry.oldKey = Key(position, m_keySize);
    position += m_keySize;
    entry.oldSize = ReadBigEndian(position, kSizeBytes);
    position += kSizeBytes;
    entry.patchKey = Key(position, m_patchKeySize);
    position += m_patchKeySize;
    entry.patchSize = ReadBigEndian(position, 4);
    entry.lastByte = position[4];
    return entry;
}

// ---- walking the records ----

ClientPatchManifest::RecordIterator::RecordIterator(const ClientPatchManifest& manifest)
    : m_manifest(&manifest), m_block(manifest.m_blockCount) {}

ClientPatchManifest::RecordIterator::RecordIterator(const ClientPatchManifest& manifest, uint32_t startBlock)
    : m_manifest(&manifest), m_block(startBlock) {
    // A first block that cannot be loaded gives an end iterator straight away; later blocks are
    // not tried.
    if (m_block >= m_manifest->m_blockCount || !LoadBlock() || !Settle()) SetEnd();
}

// Compares positions, with every end iterator reduced to block count and 0. The manifests are not
// compared, so use it on iterators of the same one.
bool ClientPatchManifest::RecordIterator::operator==(const RecordIterator& other) const {
    const uint32_t mine = IsEnd() ? 0 : m_patchesStart;
    const uint32_t theirs = other.IsEnd() ? 0 : other.m_patchesStart;
    const uint32_t a = IsEnd() ? m_manifest->m_blockCount : m_block;
    const uint32_t b = other.IsEnd() ? other.m_manifest->m_blockCount : other.m_block;
    return a == b && mine == theirs;
}

void ClientPatchManifest::RecordIterator::SetEnd() {
    m_block = m_manifest->m_blockCount;
    m_patchesStart = 0;
    m_nextRecord = 0;
    m_patchCount = 0;
}

bool ClientPatchManifest::RecordIterator::LoadBlock() {
    const ClientPatchManifest& manifest = *m_manifest;
    const uint32_t blockSize = manifest.m_blockSize;
    // One buffer serves the whole walk, so pointers into a block's records are good only until the
    // next block is loaded.
    if (!m_buffer) m_buffer.reset(new (std::nothrow) uint8_t[blockSize]);
    if (!m_buffer) return false;
    QueryParams params;
    params.flags = QueryParams::QUERY_READ;
    params.span = Span{manifest.m_blocks[m_block].offset, blockSize};
    params.data = m_buffer.get();
    params.key = manifest.m_key;
    const QueryResult read = manifest.m_handler->Execute(params);
    if (read.result != E_SUCCESS) return false;
    // The last block may be cut short by the end of the file, so fewer bytes than a block are
    // accepted.
    const uint32_t valid = read.transferred < blockSize ? static_cast<uint32_t>(read.transferred) : blockSize;

    // Find where the block's records end before any of them is used: at a count byte 0 (which
    // the digest covers), at the block's end, or where the bytes read end.
    const uint32_t recordFixed = 1 + manifest.m_keySize + kSizeBytes;
    uint32_t at = 0;
    uint32_t digestEnd = 0;
    for (;;) {
        if (at == blockSize || at == valid) {
            digestEnd = at;
            break;
        }
        const uint32_t count = m_buffer[at];
        // In bounds, because at never passes valid and the case where they are equal has just been
        // handled.
        if (count == 0) {
            digestEnd = at + 1;
            break;
        }
        if (count > kMaxPatches) return false;
        // With 16-byte keys a record with one patch takes 22 + 42 = 64 bytes, so 64 of them reach
        // 4096 and the loop stops without a terminator. The sum is 64-bit, and a record that runs
        // past the bytes read fails the block.
        const uint64_t next = uint64_t{at} + recordFixed + uint64_t{count} * manifest.PatchEntrySize();
        if (next > valid) return false;
        at = static_cast<uint32_t>(next);
    }
    uint8_t digest[kDigestSize];
    qdl_md5(digest, m_buffer.get(), digestEnd);
    // Until this matches, the counts have served only to measure the block, within checked bounds.
    if (std::memcmp(digest, manifest.m_blocks[m_block].digest, kDigestSize) != 0) return false;
    // Excludes the terminator, which the digest includes, so that Settle does not take it for a
    // record.
    m_validEnd = at;
    m_cursor = 0;
    return true;
}

bool ClientPatchManifest::RecordIterator::Settle() {
    // A loop, as a block may hold no records at all. False covers both the end of the last block
    // and one that fails to load, so blocks after a bad one are not visited.
    while (m_cursor >= m_validEnd) {
        if (++m_block >= m_manifest->m_blockCount || !LoadBlock()) return false;
    }
    const uint8_t* record = m_buffer.get() + m_cursor;
    m_patchCount = record[0];
    m_fileKey = Key(record + 1, m_manifest->m_keySize);
    m_fileSize = ReadBigEndian(record + 1 + m_manifest->m_keySize, kSizeBytes);
    m_patchesStart = m_cursor + 1 + m_manifest->m_keySize + kSizeBytes;
    m_nextRecord = m_patchesStart + m_patchCount * m_manifest->PatchEntrySize();
    return true;
}

void ClientPatchManifest::RecordIterator::Advance() {
    // Advancing an iterator at the end changes nothing.
    if (IsEnd()) return;
    m_cursor = m_nextRecord;
    if (!Settle()) SetEnd();
}

}  // namespace vesp
