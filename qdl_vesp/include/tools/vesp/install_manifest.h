// The install manifest: every file of a build with its path, content key and size, optionally
// its encoded key and size, and the tags that say which installations need it. The update loads
// the binary form ("IN"); the text form is a PSV table whose header's metadata defines the tag
// groups and the entry count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "qdl_vesp/include/game/vesp/key.h"
#include "qdl_vesp/include/game/vesp/psv.h"
#include "qdl_vesp/include/tools/vesp/tags.h"

namespace vesp {

struct InstallEntry {
    uint32_t ordinal = 0xFFFFFFFFu;
    Key CKey;
    uint64_t CSize = 0;
    Key EKey;
    uint64_t ESize = 0;
    std::string name;
};

class TaggedManifestBase {
public:
    virtual ~TaggedManifestBase() = default;
    virtual void Resize(uint32_t n) = 0;

    TagSet m_tagSet;

protected:
    // One slot per tag, for the Tags column.
    std::vector<uint32_t> m_scratchTagIds;
};

// Rows of any type with an ordinal; entry i has ordinal i.
template <class Row>
class TaggedManifest : public TaggedManifestBase {
public:
    // A manifest without entries gets n fresh ones, none of them tagged.
    void Resize(uint32_t n) override;
    // Room for n entries and n bits per tag.
    void Reserve(uint32_t n);
    // The entry's tags without the implied ones, names joined by spaces in id order.
    void GetEntryTags(std::string* out, const Row& entry);
    // Records the tags a Tags column text names (and the implied ones) for the entry.
    bool SetEntryTags(const Row& entry, const std::string& text);
    // The PSV header's tag definitions and entry count (run once, after the header).
    bool HeaderHook(const PSVHeader& header);

    uint32_t m_numEntries = 0;
    std::vector<Row> m_entries;  // its size is the capacity; the first m_numEntries are in use
    PSVReaderWriter<Row> m_psv;
    // The most entries a header may declare: a table cannot describe more entries than it has
    // lines, and the entries and tag bitmaps are made at the declared size.
    uint32_t m_maxDeclaredEntries = 0xFFFFFFFFu;
};

class InstallManifest : public TaggedManifest<InstallEntry> {
public:
    InstallManifest();
    InstallManifest(const InstallManifest&) = delete;
    InstallManifest& operator=(const InstallManifest&) = delete;

    // The binary form; the bytes consumed (trailing bytes are not looked at), 0 on failure.
    size_t LoadBinary(const uint8_t* data, size_t size);
    // The text form, rows in order after the header hook sized the manifest; false on a refused
    // line (the PSV reader reports it).
    bool LoadText(std::istream& in);
    // Fills (numEntries + 7) / 8 bytes of mask from a tag query; false, the mask untouched, when
    // the query names a tag the manifest does not have.
    bool SelectEntries(uint8_t* mask, const char* query) const;
};

// The binary form's limits.
constexpr size_t kInstallManifestHeaderSize = 10;
constexpr uint32_t kInstallManifestVersion = 1;

}  // namespace vesp
