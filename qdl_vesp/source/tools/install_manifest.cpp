/*
 * Loads an install manifest, from its binary form or from PSV text, into rows plus a tag set, and
 * selects entries by a tag query. Tags are not stored in the rows: a row's ordinal is its bit
 * position in the tag set's bitmaps, so the ordinal must be right before tags are read or written.
 * In text, the header hook sets up the tags and makes room for a declared entry count before the
 * rows arrive; in binary, the tag section is read before the entries. Both loaders expect a fresh
 * manifest.
 */
#include "qdl_vesp/include/tools/vesp/install_manifest.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "qdl_base/source/base/assertion.h"
#include "qdl_base/source/base/diag.h"
#include "qdl_base/source/base/text_utils.h"
#include "qdl_vesp/include/game/vesp/byte_order.h"
#include "qdl_vesp/include/tools/vesp/bit_array.h"

namespace vesp {

namespace {

constexpr const char* kTaggedChannel = "TaggedManifest";
constexpr const char* kInstallChannel = "InstallManifest";

// The Tags column: reading goes through SetEntryTags, so a tag the manifest does not define
// makes the row bad.
template <class Row>
class TagsField : public internal::PSVFieldBase<Row> {
public:
    explicit TagsField(TaggedManifest<Row>* manifest) : internal::PSVFieldBase<Row>("Tags", 0), m_manifest(manifest) {}

    bool Parse(const char* text, size_t length, const PSVColumn&, Row& row) override {
        // The row needs its ordinal by now, because the tags go into the tag set's bitmaps and not
        // into the row.
        if (!m_manifest->SetEntryTags(row, std::string(text, length))) return false;
        this->seen = true;
        return true;
    }
    uint32_t Format(char* buffer, uint32_t capacity, const PSVColumn& column, const Row& row) const override {
        std::string text;
        m_manifest->GetEntryTags(&text, row);
        // The text is also empty for an entry that has all tags of each inclusion group and no
        // exclusion tag.
        if (!(this->flags & PSV_FIELD_WRITE_DEFAULT) && text.empty()) return 0;
        return internal::PSVCodec<std::string>::Format(buffer, capacity, column, text);
    }
    bool AcceptsColumn(const PSVColumn& column) const override {
        return internal::PSVCodec<std::string>::Accepts(column, this->flags);
    }
    uint32_t DefaultWidth() const override { return 0; }
    int DefaultEncoding() const override { return PSV_COLUMN_STRING; }
    bool IsDefault(const Row& row) const override {
        std::string text;
        m_manifest->GetEntryTags(&text, row);
        return text.empty();
    }
    // Empty text still sets bits: SetEntryTags then gives the entry all tags of each inclusion
    // group.
    void SetDefault(Row& row) const override { m_manifest->SetEntryTags(row, std::string()); }

private:
    TaggedManifest<Row>* m_manifest;
};

}  // namespace

// ---- the tagged manifest ----

template <class Row>
void TaggedManifest<Row>::Resize(uint32_t n) {
    // Works on an empty manifest only. Reserve makes the rows and the bitmap room, then
    // SetNumEntries clears the bits of the new entries.
    if (!QDL_CHECK(m_entries.empty() && m_numEntries == 0)) return;
    Reserve(n);
    m_numEntries = n;
    m_tagSet.SetNumEntries(n);
}

template <class Row>
void TaggedManifest<Row>::Reserve(uint32_t n) {
    if (n > m_entries.size()) {
        std::vector<Row> grown(n);
        for (size_t i = 0; i < m_entries.size(); ++i) grown[i] = std::move(m_entries[i]);
        // Spare rows are numbered too, so a row's ordinal equals its index from the start.
        for (uint32_t i = 0; i < n; ++i) grown[i].ordinal = i;
        m_entries.swap(grown);
    }
    // The bitmaps get room for n entries, but their entry count stays as it is until
    // SetNumEntries.
    for (uint32_t id = 0; id < m_tagSet.GetNumTags(); ++id) m_tagSet.GetTag(id).Reserve(n, 0);
}

template <class Row>
void TaggedManifest<Row>::GetEntryTags(std::string* out, const Row& entry) {
    out->clear();
    // The first call only counts; the second fills the scratch list, which is kept between calls
    // to save allocations.
    const uint32_t count = m_tagSet.GetTagsOfEntry(entry.ordinal, nullptr, 0);
    if (count == 0) return;
    m_scratchTagIds.resize(std::max<size_t>(m_tagSet.GetNumTags(), count));
    m_tagSet.GetTagsOfEntry(entry.ordinal, m_scratchTagIds.data(), count);
    // Tags of a complete inclusion group say nothing about the entry and are dropped. With Windows
    // and Mac in one group, an entry that has both gives empty text.
    const uint32_t kept = m_tagSet.RemoveImpliedTags(m_scratchTagIds.data(), count);
    for (uint32_t i = 0; i < kept; ++i) {
        if (i) out->push_back(' ');
        out->append(m_tagSet.GetTag(m_scratchTagIds[i]).GetName());
    }
}

template <class Row>
bool TaggedManifest<Row>::SetEntryTags(const Row& entry, const std::string& text) {
    // Without an entry count the bitmaps have no bits to set, so the text is accepted unread.
    if (m_tagSet.GetNumEntries() == 0) return true;
    std::vector<uint32_t> ids;
    size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && qdl::IsSpace(text[at])) ++at;
        size_t end = at;
        while (end < text.size() && !qdl::IsSpace(text[end])) ++end;
        if (end == at) break;
        const std::string word = text.substr(at, end - at);
        const uint32_t id = m_tagSet.FindTag(word.c_str());
        if (id == c_noTagId) {
            qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kTaggedChannel, __FILE__, __LINE__,
                                  "invalid tag '%s' in tagged manifest")
                << word.c_str();
            return false;
        }
        ids.push_back(id);
        at = end;
    }
    // All words are resolved and the ordinal is checked before any bit is set, so a refused row
    // leaves the bitmaps as they were.
    if (entry.ordinal >= m_tagSet.GetNumEntries()) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kTaggedChannel, __FILE__, __LINE__,
                              "too many entries in PSV manifest (declared size is %d)")
            << m_tagSet.GetNumEntries();
        return false;
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    const uint32_t implied = m_tagSet.GetImpliedTags(ids.data(), static_cast<uint32_t>(ids.size()), nullptr);
    const size_t named = ids.size();
    // The list must grow before its data pointer is taken for the second call, which writes the
    // implied ids behind the named ones.
    ids.resize(named + implied);
    m_tagSet.GetImpliedTags(ids.data(), static_cast<uint32_t>(named), ids.data() + named);
    std::sort(ids.begin(), ids.end());
    // Bits are only added here. Calling this again for the same entry keeps the tags it already
    // had.
    for (uint32_t id : ids) m_tagSet.GetTag(id).Set(entry.ordinal);
    return true;
}

template <class Row>
bool TaggedManifest<Row>::HeaderHook(const PSVHeader& header) {
    // InitFromHeader accepts only a fresh tag set, so one that is already set up is left alone.
    if (m_tagSet.IsInitialized()) return true;
    const PSVMetadata* declared = header.FindMetadata("num-entries");
    if (declared && !declared->values.empty()) {
        uint64_t count = 0;
        const std::string& text = declared->values[0];
        // Each row takes a line of text, so a larger count cannot be true. Refusing it here,
        // before InitFromHeader, keeps a short text from causing a huge allocation. Text that is
        // not wholly a number passes, and InitFromHeader ignores it as well.
        if (qdl::ParseU64(&count, text.c_str()) == text.size() && count > m_maxDeclaredEntries) {
            qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kTaggedChannel, __FILE__, __LINE__,
                                  "declared size %d exceeds the %d lines of the PSV manifest")
                << count << m_maxDeclaredEntries;
            return false;
        }
    }
    if (!m_tagSet.InitFromHeader(header)) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kTaggedChannel, __FILE__, __LINE__,
                              "invalid tag definitions in PSV Header");
        return false;
    }
    // With a declared count, the rows exist before the first one is parsed, and LoadText then
    // fills them in place.
    if (m_numEntries == 0 && m_entries.empty() && m_tagSet.GetNumEntries() != 0) Resize(m_tagSet.GetNumEntries());
    return true;
}

template class TaggedManifest<InstallEntry>;

// ---- the install manifest ----

InstallManifest::InstallManifest() {
    m_psv.AddField("CKey", &InstallEntry::CKey, PSV_FIELD_REQUIRED);
    m_psv.AddField("CSize", &InstallEntry::CSize, PSV_FIELD_REQUIRED, uint64_t{0});
    m_psv.AddField("EKey", &InstallEntry::EKey, 0);
    m_psv.AddField("ESize", &InstallEntry::ESize, 0, uint64_t{0});
    // This field and the hook below both keep the address of this manifest, so it must not move
    // after construction.
    m_psv.AddField(std::make_unique<TagsField<InstallEntry>>(this));
    m_psv.AddField("Install", &InstallEntry::name, PSV_FIELD_REQUIRED);
    m_psv.AddPostHeaderHook([this](const PSVHeader& header) { return HeaderHook(header); });
}

size_t InstallManifest::LoadBinary(const uint8_t* data, size_t size) {
    // The size test must come first, since the header bytes are read without further checks.
    if (size < kInstallManifestHeaderSize || data[0] != 'I' || data[1] != 'N' || data[2] != kInstallManifestVersion) {
        return 0;
    }
    const uint32_t keySize = data[3];
    const uint32_t numTags = static_cast<uint32_t>(ReadBigEndian(data + 4, 2));
    const uint32_t numEntries = static_cast<uint32_t>(ReadBigEndian(data + 6, 4));
    // A key longer than a Key holds cannot name the file it stands for.
    if (numEntries == 0 || keySize > Key::MAX_SIZE) return 0;
    size_t at = kInstallManifestHeaderSize;
    // ReadBinary also returns 0 when the tag count is 0, so a manifest without tags is refused.
    const size_t tagBytes = m_tagSet.ReadBinary(data + at, size - at, numTags, numEntries);
    if (tagBytes == 0) return 0;
    at += tagBytes;
    // Each entry takes at least a NUL, the key and 4 size bytes: refuse a count the data cannot
    // hold before making room for it.
    if ((size - at) / (1 + keySize + 4) < numEntries) return 0;
    std::vector<InstallEntry> entries(numEntries);
    for (uint32_t i = 0; i < numEntries; ++i) {
        InstallEntry& entry = entries[i];
        // The search is limited to the bytes left, so a name without its NUL fails instead of
        // running past the data.
        const void* nul = at < size ? std::memchr(data + at, 0, size - at) : nullptr;
        if (!nul) return 0;
        const size_t nameLength = static_cast<const uint8_t*>(nul) - (data + at);
        entry.name.assign(reinterpret_cast<const char*>(data + at), nameLength);
        at += nameLength + 1;
        // The NUL was found inside the data, so at is at most size and the subtraction cannot
        // wrap.
        if (size - at < keySize + 4u) return 0;
        entry.CKey = Key(data + at, keySize);
        at += keySize;
        entry.CSize = ReadBigEndian(data + at, 4);
        at += 4;
        entry.ordinal = i;
    }
    // The entries replace the old ones only after the last has been read. The result is the number
    // of bytes used, so bytes after the manifest are allowed.
    m_entries.swap(entries);
    m_numEntries = numEntries;
    return at;
}

bool InstallManifest::LoadText(std::istream& in) {
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(std::move(line));
    // Reading all lines first gives HeaderHook its upper limit, which must be set before the first
    // ParseRow call.
    m_maxDeclaredEntries = static_cast<uint32_t>(std::min<size_t>(lines.size(), 0xFFFFFFFFu));
    uint32_t rows = 0;
    for (const std::string& line : lines) {
        if (std::all_of(line.begin(), line.end(), [](char c) { return qdl::IsSpace(c); })) continue;
        InstallEntry row;
        // Set before parsing because the Tags column uses it. It counts stored rows, so header and
        // blank lines do not use up ordinals.
        row.ordinal = rows;
        const int result = m_psv.ParseRow(line.c_str(), row);
        // 2 ends the load, 0 means a row to store, and any other result moves on to the next line.
        if (result == 2) return false;
        if (result != 0) continue;
        if (rows >= m_numEntries) {
            // Without a declared count the manifest grows with its rows; with one, a row past it
            // was refused by the Tags column already when the table has one.
            if (m_tagSet.GetNumEntries() != 0) {
                qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kTaggedChannel, __FILE__, __LINE__,
                                      "too many entries in PSV manifest (declared size is %d)")
                    << m_tagSet.GetNumEntries();
                return false;
            }
            // Doubling keeps the number of reallocations low: 1, 2, 4, 8 rows and so on.
            Reserve(std::max<uint32_t>(rows + 1, static_cast<uint32_t>(m_entries.size()) * 2));
            m_numEntries = rows + 1;
        }
        m_entries[rows] = std::move(row);
        ++rows;
    }
    return m_psv.Finish() != 2;
}

bool InstallManifest::SelectEntries(uint8_t* mask, const char* query) const {
    TagQuery parsed;
    // The query is parsed before the mask is touched, so a bad query leaves the mask unchanged.
    // The mask must have room for one bit per entry of the tag set, rounded up to whole bytes.
    if (!m_tagSet.ParseQuery(query, &parsed)) {
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_WARNING, kInstallChannel, __FILE__, __LINE__,
                              "invalid tag in tag query '%s'")
            << (query ? query : "");
        return false;
    }
    m_tagSet.Evaluate(parsed, mask, m_tagSet.GetNumEntries());
    return true;
}

}  // namespace vesp
