// One index over all archives of a build: the archive indices merged, in the archive index
// format, with the number of the archive that holds each object in the top bytes of its offset
// field. A lookup reads one block of the group index whatever the number of archives; its key
// must equal the CDN configuration's "archive-group" (or "patch-archive-group").
//
// Memory mode (the caller hands over its loaded archive indices) merges into a buffer and
// touches no file. File mode reads "<archive key>.index" files from the current directory and
// keeps the merged index there as "<group key>.index", written through a temporary
// "index_group.<pid>.<n>" and a replacing rename.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qdl_base/source/base/ref_count.h"
#include "qdl_vesp/include/game/vesp/key.h"
#include "qdl_vesp/include/game/vesp/static_archive_index.h"

namespace vesp {

struct MergeHeapEntry {
    const uint8_t* key = nullptr;
    uint32_t keyLength = 0;
    uint32_t source = 0;
};

class StaticArchiveIndexGroup : public vmr::atomic_ref_count_base<StaticArchiveIndexGroup> {
public:
    // Two bytes of archive number are the most the offset field gives.
    static constexpr uint32_t MAX_ARCHIVES = 65536;
    static constexpr uint32_t GROUP_BLOCK_KIB = 4;
    static constexpr uint32_t GROUP_HASH_BYTES = 8;

    // sources: null (file mode), or count loaded indices in the order of indexKeys, which the
    // caller keeps until Create returns. On success *out is the new group, not yet counted (the
    // caller wraps it); on failure nothing is handed out.
    static ResultCode Create(StaticArchiveIndexGroup** out, const Key& groupKey, const Key* indexKeys, uint32_t count,
                             StaticArchiveIndex* const* sources);

    // The object's location in its archive and that archive's key. E_FAILURE without a loaded
    // group index; the lookup's own failures; E_DATA_ERROR for an archive number out of range.
    ResultCode Find(Span* out, Key* archiveKey, const Key& key);

    const Key& GetGroupKey() const { return m_groupKey; }
    uint32_t GetLocationBytes() const { return m_locationBytes; }
    const StaticArchiveIndex::Layout& GetLayout() const { return m_groupIndex->GetLayout(); }

    ~StaticArchiveIndexGroup() override;

private:
    StaticArchiveIndexGroup(const Key& groupKey, const Key* indexKeys, uint32_t count, StaticArchiveIndex* const* sources);

    ResultCode LoadGroupIndex();
    bool MakeIndexPath(char* out, const Key& key) const;
    // Merges the archive indices into the group index: in memory over the caller's sources, or
    // into the folder's index file over the folder's archive indices. Its steps share one run.
    struct MergeRun;
    ResultCode Merge();
    ResultCode LoadMergeSources(MergeRun& run);
    ResultCode PlanMergedLayout(MergeRun& run);
    ResultCode StartMergeHeap(MergeRun& run);
    ResultCode OpenMergeOutput(MergeRun& run);
    ResultCode WriteMergedBlocks(MergeRun& run);
    ResultCode WriteMergedFooter(MergeRun& run, uint8_t* mergedKey);
    ResultCode PublishMergedFile(MergeRun& run, const uint8_t* mergedKey);
    ResultCode FailMergeSource(MergeRun& run, uint32_t i);

    std::string m_folder = ".";
    Key m_groupKey;
    std::vector<Key> m_indexKeys;
    vmr::intrusive_ptr<StaticArchiveIndex> m_groupIndex;
    StaticArchiveIndex* const* m_sources;
    void* m_merged = nullptr;
    uint64_t m_mergedSize = 0;
    uint32_t m_locationBytes = 0;
};

}  // namespace vesp
