// Tags of a tagged manifest: every tag owns one bit per manifest entry, tags live in named groups
// (inclusion groups of alternative values such as platforms or locales, exclusion groups of
// optional features), and a tag query selects the entries an installation with those tags
// needs. The set is built once, from the "tag-<type>-<group>" metadata of a PSV header or from
// the binary tag section of a binary install manifest. Messages go to the channel "Tags".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vesp {

class PSVHeader;

enum TagGroupType : int {
    TG_NONE = 0,
    TG_INCLUSION = 1,
    TG_EXCLUSION = 2,
};

constexpr uint32_t c_tagInclusionMin = 1;
constexpr uint32_t c_tagExclusionMin = 16384;
constexpr uint32_t c_tagExclusionMax = 32767;
constexpr uint32_t c_noTagId = 0xFFFFFFFFu;

// 1..16383 inclusion, 16384..32767 exclusion, anything else TG_NONE.
TagGroupType TagGroupIdToType(uint32_t id);
// A letter or '_', then letters, digits, '-', '.' or '_' (ASCII only).
bool IsValidTagName(const char* name);

class TagGroup {
public:
    // Each of type, name and id is set once, type and name before the id.
    bool SetType(TagGroupType type);
    bool SetName(const char* name);
    // False, adding nothing, when any name is null or invalid; else the list stays sorted
    // byte-wise and free of duplicates.
    bool AddTags(const char* const* names, uint32_t count);
    bool ReplaceTags(const char* const* names, uint32_t count);
    // Not 0, at most 32767, and of the group's type.
    bool SetId(uint32_t id);

    TagGroupType GetType() const { return m_type; }
    const std::string& GetName() const { return m_name; }
    uint32_t GetId() const { return m_groupId; }
    // Parallel lists: each sorted name and the id of its tag (c_noTagId before allocation).
    const std::vector<std::string>& GetTagNames() const { return m_tagNames; }
    const std::vector<uint32_t>& GetTagIds() const { return m_tagIds; }

private:
    friend class TagSet;

    TagGroupType m_type = TG_NONE;
    std::string m_name;
    std::vector<std::string> m_tagNames;
    std::vector<uint32_t> m_tagIds;
    uint32_t m_groupId = 0;
};

class Tag {
public:
    bool Get(uint32_t entry) const;
    void Set(uint32_t entry);
    // Room for n entries (at least atLeast when it grows); new bytes are all ones, the bits of
    // the entries already covered are kept.
    void Reserve(uint32_t n, uint32_t atLeast);

    const std::string& GetName() const { return m_name; }
    uint32_t GetId() const { return m_id; }
    const TagGroup* GetGroup() const { return m_group; }
    uint32_t GetNumEntries() const { return m_numEntries; }
    uint32_t GetNumAllocated() const { return m_numAllocated; }
    const uint8_t* GetBitmap() const { return m_bitmap.data(); }
    size_t GetBitmapBytes() const { return m_bitmap.size(); }

private:
    friend class TagSet;

    std::string m_name;
    uint32_t m_id = 0;
    TagGroup* m_group = nullptr;
    uint32_t m_groupIndex = 0;
    uint32_t m_numEntries = 0;
    uint32_t m_numAllocated = 0;
    std::vector<uint8_t> m_bitmap;
};

// Tag ids, ascending and without duplicates.
using TagIdList = std::vector<uint32_t>;

// Clauses ORed together; each clause names tags. Always at least one clause once parsed.
struct TagQuery {
    std::vector<TagIdList> clauses;
};

class TagSet {
public:
    TagSet() = default;
    TagSet(const TagSet&) = delete;
    TagSet& operator=(const TagSet&) = delete;

    // The tag definitions of a parsed PSV header, then "num-entries" when no entry count is set.
    bool InitFromHeader(const PSVHeader& header);
    // The binary tag section: numTags records {name NUL, group id u16, bitmap}. Returns the bytes
    // consumed, 0 on failure and also for numTags 0 (an empty, initialised set).
    size_t ReadBinary(const uint8_t* data, size_t size, uint32_t numTags, uint32_t numEntries);
    // The group of that type and name, made when new; null for TG_NONE or an invalid name.
    TagGroup* AddGroup(TagGroupType type, const char* name);
    // Ids for every named tag of every group (see the source for the numbering).
    bool AllocateTagIds();
    // Every bitmap covers n entries; entries added are cleared.
    void SetNumEntries(uint32_t n);

    // How many tags entry i has; their ids, ascending, as far as max allows.
    uint32_t GetTagsOfEntry(uint32_t entry, uint32_t* out, uint32_t max) const;
    // The tags of inclusion groups of which none of ids is a member (out may be null).
    uint32_t GetImpliedTags(const uint32_t* ids, uint32_t count, uint32_t* out) const;
    // Sorts ids, drops duplicates and the tags of inclusion groups present whole; the new count.
    uint32_t RemoveImpliedTags(uint32_t* ids, uint32_t count) const;
    // Null when every word resolves; else the alternative that did not.
    const char* LookupTags(char* const* words, uint32_t count, TagIdList* out) const;
    bool ParseQuery(const char* text, TagQuery* out) const;
    // (numEntries + 7) / 8 bytes of mask, one bit per entry the query selects.
    void Evaluate(const TagQuery& query, uint8_t* outMask, uint32_t numEntries) const;

    // The id of the tag of that name, or c_noTagId.
    uint32_t FindTag(const char* name) const;

    bool IsInitialized() const { return m_initialized; }
    uint32_t GetNumTags() const { return static_cast<uint32_t>(m_tags.size()); }
    uint32_t GetNumEntries() const { return m_numEntries; }
    uint32_t GetNumGroups() const { return static_cast<uint32_t>(m_groups.size()); }
    const Tag& GetTag(uint32_t id) const { return *m_tags[id]; }
    Tag& GetTag(uint32_t id) { return *m_tags[id]; }
    const TagGroup& GetGroup(uint32_t index) const { return *m_groups[index]; }

private:
    void BuildNameIndex();

    std::vector<std::unique_ptr<TagGroup>> m_groups;
    std::vector<std::unique_ptr<Tag>> m_tags;
    // Tag ids ordered by name, for lookups.
    std::vector<uint32_t> m_byName;
    uint32_t m_numEntries = 0;
    bool m_initialized = false;
};

}  // namespace vesp
