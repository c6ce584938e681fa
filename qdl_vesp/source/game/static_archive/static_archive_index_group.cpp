#include "qdl_vesp/include/game/vesp/static_archive_index_group.h"

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "foundation/qdl_md5.h"
#include "qdl_base/source/base/diag.h"
#include "qdl_base/source/base/file_io.h"
#include "qdl_vesp/include/game/vesp/path_ops.h"
#include "qdl_vesp/include/game/vesp/query_handler.h"

namespace vesp {

namespace {

constexpr const char* kChannel = "StaticArchiveIndexGroup";
constexpr uint32_t kMaxKeyBytes = 16;
// The offset field is read back as one 64-bit number.
constexpr uint32_t kMaxOffsetFieldBytes = 8;

std::atomic<uint32_t> g_mergeCounter{0};

void WriteBigEndian(uint8_t* out, uint64_t value, uint32_t count) {
    for (uint32_t i = count; i > 0; --i) {
        out[i - 1] = static_cast<uint8_t>(value);
        value >>= 8;
    }
}

// Key byte order over the shorter length, the shorter key first, then the lower archive.
bool HeapBefore(const MergeHeapEntry& a, const MergeHeapEntry& b) {
    const int order = std::memcmp(a.key, b.key, std::min(a.keyLength, b.keyLength));
    if (order != 0) return order < 0;
    if (a.keyLength != b.keyLength) return a.keyLength < b.keyLength;
    return a.source < b.source;
}

// std's heap functions keep the largest first; this order puts the smallest there.
bool HeapAfter(const MergeHeapEntry& a, const MergeHeapEntry& b) { return HeapBefore(b, a); }

// The temporary file of a file-mode merge: closed and deleted when the merge ends before its
// rename, so no half-written index is left behind.
class MergedIndexWriter {
public:
    ~MergedIndexWriter() {
        if (m_fd >= 0) _close(m_fd);
        if (!m_path.empty()) qdl_unlink(m_path.c_str());
    }
    bool Open(const char* path) {
        // A new file, never one that is already there: a link planted at the name is removed as
        // itself, not written through.
        m_fd = CreateNewFile(path, _O_RDWR);
        if (m_fd < 0) return false;
        m_path = path;
        return true;
    }
    bool Write(const void* data, uint64_t size) {
        const uint8_t* bytes = static_cast<const uint8_t*>(data);
        while (size > 0) {
            const unsigned int chunk = static_cast<unsigned int>(std::min<uint64_t>(size, 1u << 30));
            const int written = qdl_write(m_fd, bytes, chunk);
            if (written <= 0) {
                if (written == 0) errno = ENOSPC;
                return false;
            }
            bytes += written;
            size -= static_cast<uint64_t>(written);
        }
        return true;
    }
    void Close() {
        if (m_fd >= 0) _close(m_fd);
        m_fd = -1;
    }
    // The file has been renamed away: nothing is left to delete.
    void Release() { m_path.clear(); }
    const char* Path() const { return m_path.c_str(); }

private:
    int m_fd = -1;
    std::string m_path;
};

// One archive index as the merge walks it: its current block's entries and the position there.
struct MergeSource {
    StaticArchiveIndex* index = nullptr;
    std::unique_ptr<Span[]> locations;
    std::unique_ptr<Key[]> keys;
    uint32_t entries = 0;
    uint32_t position = 0;
    uint32_t block = 0;
};

}  // namespace

StaticArchiveIndexGroup::StaticArchiveIndexGroup(const Key& groupKey, const Key* indexKeys, uint32_t count,
                                                 StaticArchiveIndex* const* sources)
    : m_groupKey(groupKey), m_indexKeys(indexKeys, indexKeys + count), m_sources(sources) {}

StaticArchiveIndexGroup::~StaticArchiveIndexGroup() { std::free(m_merged); }

ResultCode StaticArchiveIndexGroup::Create(StaticArchiveIndexGroup** out, const Key& groupKey, const Key* indexKeys,
                                           uint32_t count, StaticArchiveIndex* const* sources) {
    if (out) *out = nullptr;
    // More archives than two bytes of archive number can tell apart are refused as well.
    if (!out || count == 0 || !indexKeys || count > MAX_ARCHIVES) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "invalid argument in 'Create()'");
        return E_INVALID_ARGUMENT;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if (indexKeys[i].size == 0 || indexKeys[i].size > kMaxKeyBytes) {
            qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                                  "invalid index key; indexKeys[%d] = %s")
                << i << indexKeys[i];
            return E_INVALID_ARGUMENT;
        }
    }
    if (groupKey.size > kMaxKeyBytes) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "invalid group key '%s'")
            << groupKey;
        return E_INVALID_ARGUMENT;
    }
    std::unique_ptr<StaticArchiveIndexGroup> group(new StaticArchiveIndexGroup(groupKey, indexKeys, count, sources));
    ResultCode result;
    if (sources) {
        // Nothing has been merged yet, and a memory group has no file to try first: loading one
        // would only fail, and its clean-up would delete "<group key>.index" from the process's
        // current directory.
        result = group->Merge();
        if (result == E_SUCCESS) result = group->LoadGroupIndex();
    } else {
        result = group->LoadGroupIndex();
        if (result != E_SUCCESS) {
            qdl::Diag::LogMessage(qdl::Diag::LEVEL_INFO, kChannel, __FILE__, __LINE__,
                                  "failed to load group index '%s', re-merging indices")
                << groupKey;
            result = group->Merge();
            if (result == E_SUCCESS) result = group->LoadGroupIndex();
        }
    }
    if (result != E_SUCCESS) return result;
    *out = group.release();
    return E_SUCCESS;
}

bool StaticArchiveIndexGroup::MakeIndexPath(char* out, const Key& key) const {
    char name[2 * Key::MAX_SIZE + sizeof ".index"];
    key.ToHex(name);
    std::strcat(name, ".index");
    return PathOps::Join(out, m_folder.c_str(), name) != nullptr;
}

ResultCode StaticArchiveIndexGroup::LoadGroupIndex() {
    if (m_groupKey.IsEmpty()) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "empty group key");
        return E_FAILURE;
    }
    char path[PathOps::MAX_PATH_LENGTH];
    if (!MakeIndexPath(path, m_groupKey)) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                              "failed to generate index path for group key '%s'")
            << m_groupKey;
        return E_FAILURE;
    }
    if (m_groupIndex) return E_FAILURE;
    vmr::intrusive_ptr<StaticArchiveIndex> index(new StaticArchiveIndex());
    ResultCode result;
    if (m_sources) {
        void* merged = m_merged;
        m_merged = nullptr;
        result = index->LoadFromMemory(merged, m_mergedSize, m_groupKey);
    } else {
        result = index->Load(m_folder.c_str(), m_groupKey);
    }
    if (result != E_SUCCESS) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_INFO, kChannel, __FILE__, __LINE__, "failed to load group index '%s': %s")
            << m_groupKey << result;
        // Only a file-mode group owns the file at that path; a memory group leaves the current
        // directory alone.
        if (!m_sources) qdl_unlink(path);
        return result;
    }
    const uint32_t offsetBytes = index->GetLayout().offsetBytes;
    const uint32_t archiveBytes = m_indexKeys.size() <= 256 ? 1 : 2;
    if (offsetBytes < archiveBytes + 1) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                              archiveBytes == 1 ? "offset bytes size is invalid %d < 2"
                                                : "offset bytes size is invalid %d < 3")
            << offsetBytes;
        return E_DATA_ERROR;
    }
    m_locationBytes = offsetBytes - archiveBytes;
    m_groupIndex = index;
    return E_SUCCESS;
}

// What the steps of one merge share.
struct StaticArchiveIndexGroup::MergeRun {
    explicit MergeRun(uint32_t count) : count(count), loaded(count), sources(count) {}
    uint32_t count;
    std::vector<vmr::intrusive_ptr<StaticArchiveIndex>> loaded;
    std::vector<MergeSource> sources;
    char path[PathOps::MAX_PATH_LENGTH] = {};
    bool bad = false;
    bool missing = false;
    // The merged layout.
    uint32_t keyBytes = 0;
    uint32_t sizeBytes = 0;
    uint32_t maxOffsetBytes = 0;
    uint32_t offsetBytes = 0;
    uint64_t total = 0;
    StaticArchiveIndex::Layout layout{};
    StaticArchiveIndex::Sizes sizes{};
    std::vector<MergeHeapEntry> heap;
    // The output: a buffer of the whole index, or the temporary file.
    MergedIndexWriter writer;
    uint8_t* memory = nullptr;
    std::vector<uint8_t> toc;

    ResultCode FailWrite() {
        const int error = errno;
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                              "merge: error writing to the merged index file '%s': %s")
            << writer.Path() << std::strerror(error);
        return error == ENOSPC ? E_DISK_FULL : E_IO_ERROR;
    }
    bool Emit(const void* data, uint64_t size, uint64_t at) {
        if (size == 0) return true;  // the table of contents of a group without entries
        if (memory) {
            std::memcpy(memory + at, data, size);
            return true;
        }
        return writer.Write(data, size);
    }
};

ResultCode StaticArchiveIndexGroup::Merge() {
    MergeRun run(static_cast<uint32_t>(m_indexKeys.size()));
    ResultCode result = LoadMergeSources(run);
    if (result == E_SUCCESS) result = PlanMergedLayout(run);
    if (result == E_SUCCESS) result = StartMergeHeap(run);
    if (result == E_SUCCESS) result = OpenMergeOutput(run);
    if (result == E_SUCCESS) result = WriteMergedBlocks(run);
    uint8_t mergedKey[16];
    if (result == E_SUCCESS) result = WriteMergedFooter(run, mergedKey);
    if (result != E_SUCCESS) return result;
    if (run.memory) {
        m_mergedSize = run.sizes.file;
        return E_SUCCESS;
    }
    return PublishMergedFile(run, mergedKey);
}

// 1. The sources: the caller's, or every archive index of the folder, each failure reported and
// its file removed before the next is tried.
ResultCode StaticArchiveIndexGroup::LoadMergeSources(MergeRun& run) {
    for (uint32_t i = 0; i < run.count; ++i) {
        if (m_sources) {
            run.sources[i].index = m_sources[i];
            if (!run.sources[i].index || !run.sources[i].index->IsLoaded()) {
                qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                                      "merge: base index '%s' in '%s': %s")
                    << m_indexKeys[i] << m_folder.c_str() << E_NOT_AVAILABLE;
                run.bad = true;
            }
            continue;
        }
        if (!MakeIndexPath(run.path, m_indexKeys[i])) {
            qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                                  "merge: failed to generate index path for index '%s'")
                << m_indexKeys[i];
            return E_FAILURE;
        }
        run.loaded[i] = new StaticArchiveIndex();
        const ResultCode result = run.loaded[i]->Load(m_folder.c_str(), m_indexKeys[i]);
        if (result == E_SUCCESS) {
            run.sources[i].index = run.loaded[i].Get();
            continue;
        }
        if (result == E_NOT_FOUND) {
            qdl::Diag::LogMessage(qdl::Diag::LEVEL_DEBUG, kChannel, __FILE__, __LINE__,
                                  "merge: index '%s' not found in '%s': %s")
                << m_indexKeys[i] << m_folder.c_str() << result;
            run.missing = true;
        } else {
            qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                                  "merge: base index '%s' in '%s': %s")
                << m_indexKeys[i] << m_folder.c_str() << result;
            run.bad = true;
        }
        run.loaded[i] = nullptr;
        qdl_unlink(run.path);
    }
    return E_SUCCESS;
}

// 2. The common key width, the widest size and offset and the total count, then the output
// layout. The archive number sits above the widest in-archive offset; a field wider than 64
// bits, or more entries than the tail can count, cannot be written.
ResultCode StaticArchiveIndexGroup::PlanMergedLayout(MergeRun& run) {
    bool first = true;
    for (uint32_t i = 0; i < run.count; ++i) {
        if (!run.sources[i].index) continue;
        const StaticArchiveIndex::Layout& layout = run.sources[i].index->GetLayout();
        if (first) {
            run.keyBytes = layout.keyBytes;
            first = false;
        } else if (layout.keyBytes != run.keyBytes) {
            qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                                  "merge: key size mismatch for index '%s'")
                << m_indexKeys[i];
            return E_DATA_ERROR;
        }
        run.sizeBytes = std::max(run.sizeBytes, layout.sizeBytes);
        run.maxOffsetBytes = std::max(run.maxOffsetBytes, layout.offsetBytes);
        run.total += layout.count;
    }
    if (run.bad) return E_DATA_ERROR;
    if (run.missing) return E_NOT_FOUND;

    const uint32_t archiveBytes = run.count <= 256 ? 1 : 2;
    run.offsetBytes = run.maxOffsetBytes + archiveBytes;
    if (run.offsetBytes > kMaxOffsetFieldBytes || run.total > UINT32_MAX) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                              "merge: merged index cannot hold %d entries with %d offset bytes")
            << static_cast<unsigned long long>(run.total) << run.offsetBytes;
        return E_DATA_ERROR;
    }
    run.layout = StaticArchiveIndex::ComputeLayout(run.offsetBytes, run.sizeBytes, run.keyBytes, GROUP_HASH_BYTES,
                                                   GROUP_BLOCK_KIB, static_cast<uint32_t>(run.total));
    run.sizes = StaticArchiveIndex::ComputeSizes(run.layout);
    return E_SUCCESS;
}

ResultCode StaticArchiveIndexGroup::FailMergeSource(MergeRun& run, uint32_t i) {
    qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                          "merge: error reading entry from index '%s' (%s)")
        << m_indexKeys[i] << (!m_sources && MakeIndexPath(run.path, m_indexKeys[i]) ? run.path : "");
    if (!m_sources) {
        run.sources[i].index->Unload();
        if (MakeIndexPath(run.path, m_indexKeys[i])) qdl_unlink(run.path);
    }
    return E_DATA_ERROR;
}

// 3. The heap, with each source's first key. An archive without entries is a valid index: it
// adds nothing to the heap but its widths still count in the layout, so the merged key is the
// one the build's publisher computed over the same archives.
ResultCode StaticArchiveIndexGroup::StartMergeHeap(MergeRun& run) {
    run.heap.reserve(run.count);
    for (uint32_t i = 0; i < run.count; ++i) {
        MergeSource& source = run.sources[i];
        const StaticArchiveIndex::Layout& sourceLayout = source.index->GetLayout();
        if (sourceLayout.count == 0) continue;
        source.locations.reset(new (std::nothrow) Span[sourceLayout.entriesPerBlock]);
        source.keys.reset(new (std::nothrow) Key[sourceLayout.entriesPerBlock]);
        if (!source.locations || !source.keys) return E_INSUFFICIENT_CAPACITY;
        source.entries = source.index->GetBlockEntries(0, source.locations.get(), source.keys.get());
        if (source.entries == 0) return FailMergeSource(run, i);
        run.heap.push_back(MergeHeapEntry{source.keys[0].data, source.keys[0].size, i});
        std::push_heap(run.heap.begin(), run.heap.end(), HeapAfter);
    }
    return E_SUCCESS;
}

// 4. The output: a buffer of the whole index, or the temporary file.
ResultCode StaticArchiveIndexGroup::OpenMergeOutput(MergeRun& run) {
    if (m_sources) {
        run.memory = static_cast<uint8_t*>(std::malloc(run.sizes.file));
        if (!run.memory) return E_INSUFFICIENT_CAPACITY;
        std::free(m_merged);
        m_merged = run.memory;
        m_mergedSize = 0;
        return E_SUCCESS;
    }
    char name[64];
    std::snprintf(name, sizeof name, "index_group.%d.%d", static_cast<int>(GetCurrentProcessId()),
                  static_cast<int>(g_mergeCounter.fetch_add(1) + 1));
    if (!PathOps::Join(run.path, m_folder.c_str(), name)) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                              "merge: failed to generate index path for group key '%s'")
            << m_groupKey;
        return E_FAILURE;
    }
    if (!run.writer.Open(run.path)) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                              "merge: error opening merged index file '%s': %s")
            << run.path << std::strerror(errno);
        return E_IO_ERROR;
    }
    return E_SUCCESS;
}

// 5. The blocks, each entry taken from the heap in key order.
ResultCode StaticArchiveIndexGroup::WriteMergedBlocks(MergeRun& run) {
    const StaticArchiveIndex::Layout& layout = run.layout;
    const uint32_t locationShift = 8 * run.maxOffsetBytes;
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[layout.blockBytes]);
    run.toc.assign(run.sizes.toc, 0);
    if (!block) return E_INSUFFICIENT_CAPACITY;
    uint8_t* tocKeys = run.toc.data();
    uint8_t* blockHashes = run.toc.data() + run.sizes.tocKeys;
    uint64_t written = 0;
    for (uint32_t b = 0; b < layout.blockCount; ++b) {
        std::memset(block.get(), 0, layout.blockBytes);
        const uint64_t end = std::min<uint64_t>(run.total, written + layout.entriesPerBlock);
        uint8_t* entry = block.get();
        while (written < end) {
            if (run.heap.empty()) return E_DATA_ERROR;
            std::pop_heap(run.heap.begin(), run.heap.end(), HeapAfter);
            const uint32_t s = run.heap.back().source;
            run.heap.pop_back();
            MergeSource& source = run.sources[s];
            const Key key = source.keys[source.position];
            const Span location = source.locations[source.position];
            if (++source.position >= source.entries) {
                const StaticArchiveIndex::Layout& sourceLayout = source.index->GetLayout();
                source.position = 0;
                source.entries = 0;
                if (++source.block < sourceLayout.blockCount) {
                    source.entries =
                        source.index->GetBlockEntries(source.block, source.locations.get(), source.keys.get());
                    if (source.entries == 0) return FailMergeSource(run, s);
                }
            }
            if (source.entries > 0) {
                run.heap.push_back(
                    MergeHeapEntry{source.keys[source.position].data, source.keys[source.position].size, s});
                std::push_heap(run.heap.begin(), run.heap.end(), HeapAfter);
            }
            std::memcpy(entry, key.data, run.keyBytes);
            WriteBigEndian(entry + run.keyBytes, location.size, run.sizeBytes);
            WriteBigEndian(entry + run.keyBytes + run.sizeBytes, uint64_t{s} << locationShift | location.offset,
                           run.offsetBytes);
            std::memcpy(tocKeys + uint64_t{b} * run.keyBytes, key.data, run.keyBytes);
            entry += layout.entrySize;
            ++written;
        }
        uint8_t digest[16];
        qdl_md5(digest, block.get(), layout.blockBytes);
        std::memcpy(blockHashes + uint64_t{b} * GROUP_HASH_BYTES, digest, GROUP_HASH_BYTES);
        if (!run.Emit(block.get(), layout.blockBytes, uint64_t{b} * layout.blockBytes)) return run.FailWrite();
    }
    return E_SUCCESS;
}

// 6. The table of contents, its digest and the tail; the merged key is the digest of the last two.
ResultCode StaticArchiveIndexGroup::WriteMergedFooter(MergeRun& run, uint8_t* mergedKey) {
    uint8_t footer[GROUP_HASH_BYTES + StaticArchiveIndex::TAIL_BYTES] = {};
    uint8_t digest[16];
    qdl_md5(digest, run.toc.data(), static_cast<uint32_t>(run.toc.size()));
    std::memcpy(footer, digest, GROUP_HASH_BYTES);
    uint8_t* tail = footer + GROUP_HASH_BYTES;
    tail[0] = 1;
    tail[3] = GROUP_BLOCK_KIB;
    tail[4] = static_cast<uint8_t>(run.offsetBytes);
    tail[5] = static_cast<uint8_t>(run.sizeBytes);
    tail[6] = static_cast<uint8_t>(run.keyBytes);
    tail[7] = GROUP_HASH_BYTES;
    for (int i = 0; i < 4; ++i) tail[8 + i] = static_cast<uint8_t>(run.total >> (8 * i));
    qdl_md5(digest, tail, StaticArchiveIndex::TAIL_BYTES);
    std::memcpy(tail + 12, digest, 8);
    if (!run.Emit(run.toc.data(), run.toc.size(), run.sizes.data) ||
        !run.Emit(footer, sizeof footer, run.sizes.data + run.sizes.toc)) {
        return run.FailWrite();
    }
    qdl_md5(mergedKey, footer, sizeof footer);
    return E_SUCCESS;
}

// 7. File mode: the key is checked, then the file takes its final name.
ResultCode StaticArchiveIndexGroup::PublishMergedFile(MergeRun& run, const uint8_t* mergedKey) {
    MergedIndexWriter& writer = run.writer;
    writer.Close();
    if (!m_groupKey.IsEmpty() && std::memcmp(mergedKey, m_groupKey.data, m_groupKey.size) != 0) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                              "merge: group index key mismatch (actual = '%s', expected = '%s')")
            << Key(mergedKey, 16) << m_groupKey;
        return E_FAILURE;
    }
    if (m_groupKey.IsEmpty()) m_groupKey = Key(mergedKey, 16);
    char finalPath[PathOps::MAX_PATH_LENGTH];
    if (!MakeIndexPath(finalPath, m_groupKey)) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                              "merge: failed to generate index path for group key '%s'")
            << m_groupKey;
        return E_FAILURE;
    }
    if (qdl_rename(writer.Path(), finalPath) == 0) {
        writer.Release();
        return E_SUCCESS;
    }
    const int error = errno;
    const std::string temporary = writer.Path();
    qdl_unlink(temporary.c_str());
    writer.Release();
    // Another merge of the same group may have put its file there first.
    if (qdl_access(finalPath, 0) == 0) return E_SUCCESS;
    qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                          "merge: failed to rename group index file '%s' -> '%s': %s")
        << temporary.c_str() << finalPath << std::strerror(error);
    return E_FAILURE;
}

ResultCode StaticArchiveIndexGroup::Find(Span* out, Key* archiveKey, const Key& key) {
    if (!m_groupIndex) return E_FAILURE;
    Span field;
    const ResultCode result = m_groupIndex->FindKey(&field, key);
    // A damaged group index would leave the storage's repair marker in the parent of the group's
    // folder; the folder is the current directory, whose text names no parent, so there is no
    // place for it and the failure is only returned.
    if (result != E_SUCCESS) return result;
    const uint32_t shift = 8 * m_locationBytes;
    const uint64_t archive = shift >= 64 ? 0 : field.offset >> shift;
    if (archive >= m_indexKeys.size()) return E_DATA_ERROR;
    *archiveKey = m_indexKeys[archive];
    out->offset = shift >= 64 ? field.offset : field.offset & ((uint64_t{1} << shift) - 1);
    out->size = field.size;
    return E_SUCCESS;
}

}  // namespace vesp
