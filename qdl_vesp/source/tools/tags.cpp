/*
 * Keeps named tags in groups, with a bitmap per tag of the entries that have it, and answers text
 * queries over those entries. A set is filled once, either from header metadata through AddGroup,
 * AddTags and AllocateTagIds, or from a binary section through ReadBinary. A tag's id is its index
 * in m_tags, and the name index and the groups' id lists refer to tags by it. ParseQuery turns
 * text into clauses of ids, and Evaluate combines the bitmaps into a mask. Inclusion groups ask
 * which of their tags an entry has; exclusion groups hide an entry until its tag is named.
 */
#include "qdl_vesp/include/tools/vesp/tags.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "qdl_base/source/base/assertion.h"
#include "qdl_base/source/base/diag.h"
#include "qdl_base/source/base/text_utils.h"
#include "qdl_vesp/include/game/vesp/byte_order.h"
#include "qdl_vesp/include/game/vesp/psv.h"
#include "qdl_vesp/include/tools/vesp/bit_array.h"

namespace vesp {

namespace {

constexpr const char* kChannel = "Tags";
constexpr uint32_t kInclusionLimit = 16383;  // the first id an inclusion group may not receive

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// A bitmap byte; bytes past a bitmap's end count as no entry having the tag.
uint8_t BitmapByte(const Tag& tag, size_t k) { return k < tag.GetBitmapBytes() ? tag.GetBitmap()[k] : 0; }

}  // namespace

TagGroupType TagGroupIdToType(uint32_t id) {
    // The inclusion range ends just before c_tagExclusionMin, while c_tagExclusionMax still
    // belongs to its range.
    if (id >= c_tagInclusionMin && id < c_tagExclusionMin) return TG_INCLUSION;
    if (id >= c_tagExclusionMin && id <= c_tagExclusionMax) return TG_EXCLUSION;
    return TG_NONE;
}

bool IsValidTagName(const char* name) {
    // An empty name fails too, as its first character is the NUL. Spaces, commas, colons and
    // question marks are refused, which lets queries use them as separators.
    if (!name || !(IsAsciiLetter(name[0]) || name[0] == '_')) return false;
    for (const char* p = name + 1; *p; ++p) {
        if (!(IsAsciiLetter(*p) || IsAsciiDigit(*p) || *p == '-' || *p == '.' || *p == '_')) return false;
    }
    return true;
}

// ---- groups ----

bool TagGroup::SetType(TagGroupType type) {
    // The type can be set once, and before the id, because SetId checks the id against it.
    if (!QDL_CHECK(type != TG_NONE && m_type == TG_NONE && m_groupId == 0)) return false;
    m_type = type;
    return true;
}

bool TagGroup::SetName(const char* name) {
    if (!QDL_CHECK(IsValidTagName(name) && m_name.empty() && m_groupId == 0)) return false;
    m_name = name;
    return true;
}

bool TagGroup::AddTags(const char* const* names, uint32_t count) {
    // All names are checked before the first is added, so a bad one leaves the group unchanged.
    for (uint32_t i = 0; i < count; ++i) {
        if (!IsValidTagName(names[i])) return false;
    }
    for (uint32_t i = 0; i < count; ++i) m_tagNames.emplace_back(names[i]);
    // Names stay sorted and unique, also when a group is defined over several header lines.
    std::sort(m_tagNames.begin(), m_tagNames.end());
    m_tagNames.erase(std::unique(m_tagNames.begin(), m_tagNames.end()), m_tagNames.end());
    // Sorting may have moved the names, and m_tagIds runs parallel to them, so all ids are reset.
    // The real ids must be filled in after the last AddTags.
    m_tagIds.assign(m_tagNames.size(), c_noTagId);
    return true;
}

bool TagGroup::ReplaceTags(const char* const* names, uint32_t count) {
    // The old names go first, so a refused new list leaves the group empty.
    m_tagNames.clear();
    m_tagIds.clear();
    return AddTags(names, count);
}

bool TagGroup::SetId(uint32_t id) {
    // A group gets its id once, and the id must lie in the range of the group's type.
    if (!QDL_CHECK(m_groupId == 0 && id != 0 && id <= c_tagExclusionMax && TagGroupIdToType(id) == m_type)) {
        return false;
    }
    m_groupId = id;
    return true;
}

// ---- tags ----

bool Tag::Get(uint32_t entry) const {
    if (!QDL_CHECK(entry < m_numEntries)) return false;
    return BitArray::GetBit(m_bitmap.data(), entry);
}

void Tag::Set(uint32_t entry) {
    if (!QDL_CHECK(entry < m_numEntries)) return;
    BitArray::SetBit(m_bitmap.data(), entry, true);
}

void Tag::Reserve(uint32_t n, uint32_t atLeast) {
    // Room only grows. This changes the allocated size and not m_numEntries, so the new bits do
    // not count as entries yet.
    if (n <= m_numAllocated) return;
    m_numAllocated = std::max(n, atLeast);
    const size_t bytes = (static_cast<size_t>(m_numAllocated) + 7) / 8;
    // The spare bits of the last byte may be enough: going from 10 to 12 entries still takes 2
    // bytes.
    if (bytes <= m_bitmap.size()) return;
    // New bytes start as ones, so whoever raises the entry count must clear the new bits first, as
    // SetNumEntries does.
    std::vector<uint8_t> grown(bytes, 0xFF);
    // Only bytes that hold counted entries are copied; with 10 entries those are the first 2.
    const size_t kept = std::min(m_bitmap.size(), (static_cast<size_t>(m_numEntries) + 7) / 8);
    std::copy(m_bitmap.begin(), m_bitmap.begin() + static_cast<ptrdiff_t>(kept), grown.begin());
    m_bitmap.swap(grown);
}

// ---- building the set ----

TagGroup* TagSet::AddGroup(TagGroupType type, const char* name) {
    if (type == TG_NONE || !IsValidTagName(name)) return nullptr;
    // Groups are fixed once tags have ids, since tags refer to their group by pointer and by
    // index.
    if (!QDL_CHECK(m_tags.empty())) return nullptr;
    for (auto& group : m_groups) {
        // A repeated definition extends the existing group. The same name under the other type
        // makes a group of its own.
        if (group->m_type == type && group->m_name == name) return group.get();
    }
    auto group = std::make_unique<TagGroup>();
    group->SetType(type);
    group->SetName(name);
    m_groups.push_back(std::move(group));
    return m_groups.back().get();
}

void TagSet::BuildNameIndex() {
    // FindTag does a binary search on this index, so it must be rebuilt whenever m_tags is
    // replaced.
    m_byName.resize(m_tags.size());
    for (uint32_t i = 0; i < m_byName.size(); ++i) m_byName[i] = i;
    std::sort(m_byName.begin(), m_byName.end(),
              [this](uint32_t a, uint32_t b) { return m_tags[a]->m_name < m_tags[b]->m_name; });
}

bool TagSet::AllocateTagIds() {
    if (!QDL_CHECK(m_tags.empty() && !m_initialized)) return false;
    size_t total = 0;
    for (const auto& group : m_groups) total += group->m_tagNames.size();
    // A header without tags is valid and gives an initialized set in which no tag can be found.
    if (total == 0) {
        m_initialized = true;
        return true;
    }
    std::vector<std::unique_ptr<Tag>> tags;
    tags.reserve(total);
    // Groups are numbered from the start of their type's range, so the two types count separately.
    uint32_t nextInclusion = c_tagInclusionMin;
    uint32_t nextExclusion = c_tagExclusionMin;
    for (uint32_t g = 0; g < m_groups.size(); ++g) {
        TagGroup& group = *m_groups[g];
        // An empty group uses up no id and keeps 0.
        if (group.m_tagNames.empty()) continue;
        uint32_t& next = group.m_type == TG_INCLUSION ? nextInclusion : nextExclusion;
        const uint32_t limit = group.m_type == TG_INCLUSION ? kInclusionLimit : c_tagExclusionMax;
        if (next >= limit || group.m_groupId != 0) return false;
        group.SetId(next++);
        for (size_t j = 0; j < group.m_tagNames.size(); ++j) {
            auto tag = std::make_unique<Tag>();
            tag->m_name = group.m_tagNames[j];
            // Ids run on across groups, in sorted name order within each. If Platform with Windows
            // and Mac comes before Feature with HD, then Mac is 0, Windows 1 and HD 2.
            tag->m_id = static_cast<uint32_t>(tags.size());
            tag->m_group = &group;
            tag->m_groupIndex = g;
            group.m_tagIds[j] = tag->m_id;
            tags.push_back(std::move(tag));
        }
    }
    // Queries name a tag without its group, so a name must be unique in the whole set and not just
    // in its group. After sorting, equal names are neighbours. The pointers stay valid because
    // each Tag has its own allocation.
    std::vector<const std::string*> names;
    for (const auto& tag : tags) names.push_back(&tag->m_name);
    std::sort(names.begin(), names.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    for (size_t i = 1; i < names.size(); ++i) {
        if (*names[i] == *names[i - 1]) return false;
    }
    // The tags enter the set only once the names are known to be unique.
    m_tags.swap(tags);
    BuildNameIndex();
    m_initialized = true;
    return true;
}

bool TagSet::InitFromHeader(const PSVHeader& header) {
    if (!QDL_CHECK(!m_initialized)) return false;
    for (const PSVMetadata& meta : header.Metadata()) {
        const std::string& name = meta.name;
        // Other metadata, such as num-entries, is not a tag definition and is passed over.
        if (name.size() < 4 || name.compare(0, 4, "tag-") != 0) continue;
        // The first dash after the prefix ends the type word; later ones belong to the group name.
        // So tag-group-a-b is the inclusion group a-b.
        const size_t dash = name.find('-', 4);
        if (dash == std::string::npos) {
            qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                                  "missing tag group name in tag definition '%s'")
                << name.c_str();
            return false;
        }
        const std::string keyword = name.substr(4, dash - 4);
        TagGroupType type = TG_NONE;
        if (keyword == "group" || keyword == "inclusion" || keyword == "include") {
            type = TG_INCLUSION;
        } else if (keyword == "xgroup" || keyword == "exgroup" || keyword == "egroup" || keyword == "exclusion" ||
                   keyword == "exclude") {
            type = TG_EXCLUSION;
        } else {
            qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                                  "unrecognized tag group type '%s'")
                << keyword.c_str();
            return false;
        }
        const std::string groupName = name.substr(dash + 1);
        if (!IsValidTagName(groupName.c_str())) {
            qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "invalid tag group name '%s'")
                << groupName.c_str();
            return false;
        }
        // A definition with no values creates no group, but its type and name have been checked by
        // now.
        if (meta.values.empty()) continue;
        TagGroup* group = AddGroup(type, groupName.c_str());
        std::vector<const char*> values;
        for (const std::string& value : meta.values) values.push_back(value.c_str());
        if (!group || !group->AddTags(values.data(), static_cast<uint32_t>(values.size()))) {
            qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                                  "invalid tags specified for tag group '%s'")
                << groupName.c_str();
            return false;
        }
    }
    if (!AllocateTagIds()) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__, "error allocating tag IDs");
        return false;
    }
    // This comes after AllocateTagIds because SetNumEntries sizes the bitmaps of the tags that
    // exist. A count set earlier takes precedence over the header's.
    if (m_numEntries == 0) {
        const PSVMetadata* count = header.FindMetadata("num-entries");
        if (count && !count->values.empty()) {
            const std::string& text = count->values[0];
            uint64_t value = 0;
            const size_t used = qdl::ParseU64(&value, text.c_str());
            // The whole text must be a number that fits 32 bits. Anything else counts as not
            // declared and is no error.
            if (used != 0 && used == text.size() && value <= 0xFFFFFFFFull) {
                if (value == 0) {
                    qdl::Diag::LogMessage(qdl::Diag::LEVEL_WARNING, kChannel, __FILE__, __LINE__,
                                          "value 0 for 'num-entries' in manifest header");
                } else {
                    SetNumEntries(static_cast<uint32_t>(value));
                }
            }
        }
    }
    return true;
}

size_t TagSet::ReadBinary(const uint8_t* data, size_t size, uint32_t numTags, uint32_t numEntries) {
    if (!QDL_CHECK(!m_initialized)) return 0;
    // The 0 returned here means that no bytes were used, yet the set is initialized. A caller that
    // needs tags has to treat it as failure.
    if (numTags == 0) {
        m_numEntries = numEntries;
        m_initialized = true;
        return 0;
    }
    // One bit per entry, rounded up: 10 entries take 2 bytes in each tag.
    const size_t bitmapBytes = (static_cast<size_t>(numEntries) + 7) / 8;
    std::vector<std::unique_ptr<Tag>> tags;
    std::vector<uint32_t> groupIds;
    size_t at = 0;
    for (uint32_t i = 0; i < numTags; ++i) {
        const void* nul = at < size ? std::memchr(data + at, 0, size - at) : nullptr;
        if (!nul) return 0;
        const size_t nameLength = static_cast<const uint8_t*>(nul) - (data + at);
        const size_t rest = size - at - nameLength - 1;
        // Tests for the two id bytes first, so that rest - 2 cannot wrap below zero.
        if (rest < 2 || rest - 2 < bitmapBytes) return 0;
        auto tag = std::make_unique<Tag>();
        tag->m_name.assign(reinterpret_cast<const char*>(data + at), nameLength);
        at += nameLength + 1;
        const uint32_t groupId = static_cast<uint32_t>(ReadBigEndian(data + at, 2));
        at += 2;
        // An id of no group type (0, or above the exclusion range) cannot be placed in a group.
        if (TagGroupIdToType(groupId) == TG_NONE) return 0;
        // Ids follow the order of the data here, not the sorted names, and match the tag's later
        // index in m_tags.
        tag->m_id = i;
        tag->m_numEntries = tag->m_numAllocated = numEntries;
        tag->m_bitmap.assign(data + at, data + at + bitmapBytes);
        at += bitmapBytes;
        // The group id waits in m_groupIndex until the groups exist.
        tag->m_groupIndex = groupId;
        groupIds.push_back(groupId);
        tags.push_back(std::move(tag));
    }
    // Each group id is kept once, in ascending order, so the groups come out in id order whatever
    // the order of the tags.
    std::sort(groupIds.begin(), groupIds.end());
    groupIds.erase(std::unique(groupIds.begin(), groupIds.end()), groupIds.end());

    std::vector<std::unique_ptr<TagGroup>> groups;
    for (uint32_t g = 0; g < groupIds.size(); ++g) {
        const uint32_t id = groupIds[g];
        const TagGroupType type = TagGroupIdToType(id);
        char name[16];
        // The binary form has no group names, so one is made from the id. An id comes from two
        // bytes and gives at most four hex digits, which fits the buffer.
        std::snprintf(name, sizeof name, type == TG_INCLUSION ? "i-id-%x" : "x-id-%x", id);
        auto group = std::make_unique<TagGroup>();
        group->SetType(type);
        group->m_name = name;  // generated: "i-id-..." starts with a letter but is not a tag name form
        std::vector<const char*> names;
        std::vector<Tag*> members;
        for (auto& tag : tags) {
            // m_groupIndex is a raw id only while m_group is null; a placed tag holds an index
            // there instead.
            if (tag->m_group == nullptr && tag->m_groupIndex == id) {
                names.push_back(tag->m_name.c_str());
                members.push_back(tag.get());
            }
        }
        // ReplaceTags removes repeated names, so a shorter list means that two tags of this group
        // had the same name.
        if (!group->ReplaceTags(names.data(), static_cast<uint32_t>(names.size())) ||
            group->m_tagNames.size() != names.size()) {
            qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                                  "duplicate tag in binary tag set, group 0x%x")
                << id;
            return 0;
        }
        for (size_t j = 0; j < group->m_tagNames.size(); ++j) {
            for (auto& other : tags) {
                // Tags with a group belong to groups already built, so a match is a name used in
                // two groups. This group's members get their pointer only further down, which
                // keeps them from matching themselves.
                if (other->m_group && other->m_name == group->m_tagNames[j]) {
                    qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                                          "duplicate tag in binary tag set, tag '%s'")
                        << other->m_name.c_str();
                    return 0;
                }
            }
            // The group's names are sorted but the members are in data order, so ids are matched
            // by name. With Windows as tag 0 and Mac as tag 1, the sorted list Mac, Windows gets
            // the ids 1, 0.
            for (Tag* member : members) {
                if (member->m_name == group->m_tagNames[j]) {
                    group->m_tagIds[j] = member->m_id;
                    break;
                }
            }
        }
        for (Tag* member : members) {
            // The pointer stays valid when the group moves into the vector and the vectors are
            // swapped, because only the unique_ptr moves.
            member->m_group = group.get();
            member->m_groupIndex = g;
        }
        group->SetId(id);
        groups.push_back(std::move(group));
    }
    // Earlier returns leave the set untouched: groups and tags were built in locals and are taken
    // over together here.
    m_groups.swap(groups);
    m_tags.swap(tags);
    BuildNameIndex();
    m_numEntries = numEntries;
    m_initialized = true;
    return at;
}

void TagSet::SetNumEntries(uint32_t n) {
    for (auto& tag : m_tags) {
        tag->Reserve(n, 0);
        // Clears the bits that become entries, as Reserve fills new bytes with ones. From 10 to 20
        // entries this clears bits 10 to 19; bits 20 to 23 keep their ones and belong to no entry.
        // After shrinking, a later growth clears from the smaller count.
        if (n > tag->m_numEntries) BitArray::SetRange(tag->m_bitmap.data(), tag->m_numEntries, n, false);
        tag->m_numEntries = n;
    }
    m_numEntries = n;
}

// ---- questions ----

uint32_t TagSet::FindTag(const char* name) const {
    // The index holds ids sorted by name. lower_bound gives the first name not less than the key,
    // so the match still has to be tested.
    auto it = std::lower_bound(m_byName.begin(), m_byName.end(), name,
                               [this](uint32_t id, const char* key) { return m_tags[id]->m_name.compare(key) < 0; });
    if (it != m_byName.end() && m_tags[*it]->m_name == name) return *it;
    return c_noTagId;
}

uint32_t TagSet::GetTagsOfEntry(uint32_t entry, uint32_t* out, uint32_t max) const {
    uint32_t count = 0;
    for (const auto& tag : m_tags) {
        // An entry past a tag's count has no tags, even if the bitmap has room for it.
        if (entry >= tag->m_numEntries || !BitArray::GetBit(tag->m_bitmap.data(), entry)) continue;
        if (out && count < max) out[count] = tag->m_id;
        // Counts beyond max as well, so a call with a null out tells how large the list must be.
        // Ids come out in ascending order.
        ++count;
    }
    return count;
}

uint32_t TagSet::GetImpliedTags(const uint32_t* ids, uint32_t count, uint32_t* out) const {
    // Marks the groups that the given tags belong to. Inclusion groups left unmarked do not
    // restrict the entry, which is stored as having all their tags.
    std::vector<uint8_t> marked(m_groups.size(), 0);
    for (uint32_t i = 0; i < count; ++i) {
        if (ids[i] < m_tags.size()) marked[m_tags[ids[i]]->m_groupIndex] = 1;
    }
    uint32_t implied = 0;
    for (const auto& tag : m_tags) {
        // With Windows and Mac in an inclusion group and HD in an exclusion group, HD alone
        // implies Mac and Windows, Mac implies nothing, and HD is never implied.
        if (tag->m_group->m_type != TG_INCLUSION || marked[tag->m_groupIndex]) continue;
        if (out) out[implied] = tag->m_id;
        ++implied;
    }
    return implied;
}

uint32_t TagSet::RemoveImpliedTags(uint32_t* ids, uint32_t count) const {
    // Duplicates must go before counting, or one tag given twice would pass for a complete group
    // of two. The ids must be valid, as they index m_tags directly.
    std::sort(ids, ids + count);
    count = static_cast<uint32_t>(std::unique(ids, ids + count) - ids);
    std::vector<uint32_t> present(m_groups.size(), 0);
    for (uint32_t i = 0; i < count; ++i) ++present[m_tags[ids[i]]->m_groupIndex];
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const Tag& tag = *m_tags[ids[i]];
        const TagGroup& group = *tag.m_group;
        // A complete inclusion group is what GetImpliedTags would add again, so leaving it out
        // loses nothing. Mac alone is 1 of 2 and stays.
        if (group.m_type == TG_INCLUSION && present[tag.m_groupIndex] == group.m_tagNames.size()) continue;
        // Writing in place works because kept never gets ahead of i.
        ids[kept++] = ids[i];
    }
    return kept;
}

const char* TagSet::LookupTags(char* const* words, uint32_t count, TagIdList* out) const {
    TagIdList ids;
    for (uint32_t w = 0; w < count; ++w) {
        char* word = words[w];
        const size_t length = std::strlen(word);
        // A question mark at the end makes the word optional: if none of its alternatives is
        // known, it is dropped without an error.
        const bool optional = length > 0 && word[length - 1] == '?';
        const char* lastTried = word;
        uint32_t found = c_noTagId;
        // Tries the alternatives from left to right and stops at the first known one. In xx?Mac,
        // xx fails and Mac is taken. Each question mark is replaced by a NUL for the lookup and
        // then put back, so the words must be writable.
        for (char* alternative = word; found == c_noTagId;) {
            char* mark = std::strchr(alternative, '?');
            if (mark) *mark = '\0';
            if (*alternative) {
                lastTried = alternative;
                found = FindTag(alternative);
            }
            if (mark) *mark = '?';
            if (!mark) break;
            alternative = mark + 1;
        }
        if (found != c_noTagId) {
            ids.push_back(found);
        } else if (!optional) {
            // The caller reports the text; cut it at its own end so it names one alternative.
            char* end = const_cast<char*>(std::strchr(lastTried, '?'));
            if (end) *end = '\0';
            // This points into the caller's word, so it is valid only as long as that buffer is.
            return lastTried;
        }
    }
    // Clauses hold sorted, unique ids, and out is written only when all words were resolved.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    *out = std::move(ids);
    return nullptr;
}

bool TagSet::ParseQuery(const char* text, TagQuery* out) const {
    // LookupTags writes into the words and they are cut in place, so this works on a copy. A null
    // text counts as empty.
    std::string copy = text ? text : "";
    std::vector<TagIdList> clauses;
    std::vector<char*> words;
    const auto finishClause = [&]() -> bool {
        // An empty clause, as between two colons, adds nothing. A clause of unknown optional words
        // does add one, with an empty id list.
        if (words.empty()) return true;
        TagIdList ids;
        // LookupTags needs NUL-terminated words, so separators are overwritten before this is
        // called. The last word ends at the string's own NUL.
        if (const char* missing = LookupTags(words.data(), static_cast<uint32_t>(words.size()), &ids)) {
            qdl::Diag::LogMessage(qdl::Diag::LEVEL_WARNING, kChannel, __FILE__, __LINE__, "unrecognized tag '%s'")
                << missing;
            return false;
        }
        clauses.push_back(std::move(ids));
        words.clear();
        return true;
    };
    char* p = copy.data();
    char* const end = p + copy.size();
    while (p < end) {
        if (qdl::IsSpace(*p) || *p == ',') {
            *p++ = '\0';
            continue;
        }
        if (*p == ':') {
            *p++ = '\0';
            if (!finishClause()) return false;
            continue;
        }
        words.push_back(p);
        while (p < end && *p != ':' && *p != ',' && !qdl::IsSpace(*p)) ++p;
        if (p < end && *p == ':') {
            *p++ = '\0';
            if (!finishClause()) return false;
        } else if (p < end) {
            *p++ = '\0';
        }
    }
    if (!finishClause()) return false;
    // An empty query becomes one clause without tags, and so selects the entries that need no tag
    // to be named. With no clause at all, Evaluate would select nothing.
    if (clauses.empty()) clauses.emplace_back();
    out->clauses = std::move(clauses);
    return true;
}

void TagSet::Evaluate(const TagQuery& query, uint8_t* outMask, uint32_t numEntries) const {
    const size_t bytes = (static_cast<size_t>(numEntries) + 7) / 8;
    // Clauses are ORed into the mask, so it has to start at zero. Bits past numEntries in the last
    // byte may end up set and carry no meaning.
    std::memset(outMask, 0, bytes);
    std::vector<uint8_t> clauseMask(bytes);
    std::vector<uint8_t> groupMask(bytes);
    std::vector<uint8_t> named(m_tags.size());
    for (const TagIdList& clause : query.clauses) {
        // A clause starts with all entries, and each group can only take some away.
        std::fill(clauseMask.begin(), clauseMask.end(), 0xFF);
        std::fill(named.begin(), named.end(), 0);
        for (uint32_t id : clause) {
            if (id < named.size()) named[id] = 1;
        }
        for (const auto& group : m_groups) {
            if (group->m_type == TG_EXCLUSION) {
                for (uint32_t id : group->m_tagIds) {
                    // Naming an exclusion tag lifts its restriction; entries with a tag that was
                    // not named are removed. An entry with two exclusion tags needs both named.
                    if (id == c_noTagId || named[id]) continue;
                    for (size_t k = 0; k < bytes; ++k) clauseMask[k] &= static_cast<uint8_t>(~BitmapByte(*m_tags[id], k));
                }
                continue;
            }
            bool any = false;
            // Decides between two rules for the group: with a tag named, having one of the named
            // tags is enough; with none named, an entry must have all the group's tags.
            for (uint32_t id : group->m_tagIds) any = any || (id != c_noTagId && named[id]);
            if (any) {
                // With Windows as 0xC0 and Mac as 0x40, naming Mac keeps 0x40, and naming both
                // keeps 0xC0.
                std::fill(groupMask.begin(), groupMask.end(), 0);
                for (uint32_t id : group->m_tagIds) {
                    if (id == c_noTagId || !named[id]) continue;
                    for (size_t k = 0; k < bytes; ++k) groupMask[k] |= BitmapByte(*m_tags[id], k);
                }
                BitArray::AndBits(clauseMask.data(), clauseMask.data(), groupMask.data(), bytes);
            } else {
                // With neither named, 0xC0 & 0x40 leaves 0x40: the entry that is not tied to one
                // platform.
                for (uint32_t id : group->m_tagIds) {
                    if (id == c_noTagId) continue;
                    for (size_t k = 0; k < bytes; ++k) clauseMask[k] &= BitmapByte(*m_tags[id], k);
                }
            }
        }
        BitArray::OrBits(outMask, outMask, clauseMask.data(), bytes);
    }
}

}  // namespace vesp
