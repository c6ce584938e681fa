/*
 * Serializes a build's tables into byte strings or text, with nothing written to disk. The
 * encoding table is the involved one: its entries are sorted by content key, their E-specs
 * numbered, and the same entries laid out twice, by content key and by encoded key, in fixed-size
 * pages behind an index of first keys and digests. The install manifest, configuration and PSV
 * writers run straight through their input and keep its order. Input that breaks a checked rule
 * throws, so no partial table is returned.
 */
#include "tools/content_builder/table_writer.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

namespace thalgrim::content_builder {

namespace {

constexpr size_t kPageBytes = 4096;

// Entries packed into pages of kPageBytes; a page ends where the next entry would not fit.
std::vector<Bytes> Paginate(const std::vector<Bytes>& entries, uint8_t fill) {
    std::vector<Bytes> pages;
    Bytes page;
    for (const Bytes& entry : entries) {
        if (entry.size() > kPageBytes) throw std::invalid_argument("entry larger than a page");
        if (page.size() + entry.size() > kPageBytes) {
            page.resize(kPageBytes, fill);
            pages.push_back(std::move(page));
            // Brings the moved-from vector back to a known empty state before it is filled again.
            page.clear();
        }
        page.insert(page.end(), entry.begin(), entry.end());
    }
    // Without entries this still yields one page made of fill bytes, so the index code can read a
    // first key from every page.
    if (!page.empty() || pages.empty()) {
        page.resize(kPageBytes, fill);
        pages.push_back(std::move(page));
    }
    return pages;
}

}  // namespace

Bytes WriteEncodingTable(const std::vector<EncodingEntry>& input, const std::string& ownEspec) {
    // The copy must be sorted before the loop below takes pointers into it, and must not change
    // afterwards, since byEncoded holds those pointers until the E records are built.
    std::vector<EncodingEntry> byContent = input;
    std::sort(byContent.begin(), byContent.end(), [](const auto& a, const auto& b) { return a.ckey < b.ckey; });
    std::map<Digest, const EncodingEntry*> byEncoded;
    std::vector<std::string> especs;
    std::map<std::string, uint32_t> especNumbers;
    for (const EncodingEntry& entry : byContent) {
        // emplace keeps the first entry for an encoded key, so contents sharing one yield a single
        // E record, taken from the lowest content key.
        byEncoded.emplace(entry.ekey, &entry);
        // A number is the E-spec's position in especs, given at first sight: "n", "z", "n" in
        // content key order give 0, 1, 0.
        if (especNumbers.emplace(entry.espec, static_cast<uint32_t>(especs.size())).second) especs.push_back(entry.espec);
    }
    if (especs.empty()) especs.push_back("n");
    std::vector<Bytes> ceEntries;
    std::vector<Digest> ceFirst;
    for (const EncodingEntry& entry : byContent) {
        // A C/E record has 38 bytes (1 + 5 + 16 + 16), so a page holds 107 and ends with 30 bytes
        // of padding.
        Bytes record{1};
        AppendBigEndian(record, entry.contentSize, 5);
        record.insert(record.end(), entry.ckey.begin(), entry.ckey.end());
        record.insert(record.end(), entry.ekey.begin(), entry.ekey.end());
        ceEntries.push_back(record);
    }
    std::vector<Bytes> eEntries;
    for (const auto& [ekey, entry] : byEncoded) {
        // An E record has 25 bytes (16 + 4 + 5); a page holds 163 and leaves 21 bytes of fill,
        // enough for the key and E-spec number of one more entry to read as all ones.
        Bytes record(ekey.begin(), ekey.end());
        AppendBigEndian(record, especNumbers.at(entry->espec), 4);
        AppendBigEndian(record, entry->encodedSize, 5);
        eEntries.push_back(record);
    }
    const std::vector<Bytes> cePages = Paginate(ceEntries, 0x00);
    const std::vector<Bytes> ePages = Paginate(eEntries, 0xFF);
    Bytes especTable;
    for (const std::string& espec : especs) {
        if (espec.empty()) throw std::invalid_argument("empty E-spec");
        especTable.insert(especTable.end(), espec.begin(), espec.end());
        // The strings carry no number of their own: a reader finds one by counting terminators, so
        // the order of especs must match especNumbers.
        especTable.push_back(0);
    }
    Bytes out{'E', 'N', 1, 16, 16};
    // Page sizes are stored in KiB, here 4, first for the C/E pages and then for the E pages.
    AppendBigEndian(out, kPageBytes / 1024, 2);
    AppendBigEndian(out, kPageBytes / 1024, 2);
    AppendBigEndian(out, cePages.size(), 4);
    AppendBigEndian(out, ePages.size(), 4);
    out.push_back(0);
    AppendBigEndian(out, especTable.size(), 4);
    out.insert(out.end(), especTable.begin(), especTable.end());
    // C/E index entries name the page's first content key (after count and size); E index
    // entries its first encoded key (at the start).
    for (const Bytes& page : cePages) {
        out.insert(out.end(), page.begin() + 6, page.begin() + 22);
        // The digest covers the whole page, padding included, so changing the fill changes it too.
        const Digest digest = Md5(page);
        out.insert(out.end(), digest.begin(), digest.end());
    }
    for (const Bytes& page : cePages) out.insert(out.end(), page.begin(), page.end());
    for (const Bytes& page : ePages) {
        out.insert(out.end(), page.begin(), page.begin() + 16);
        const Digest digest = Md5(page);
        out.insert(out.end(), digest.begin(), digest.end());
    }
    for (const Bytes& page : ePages) out.insert(out.end(), page.begin(), page.end());
    // Neither length nor terminator is written; the text is whatever follows the last E page.
    out.insert(out.end(), ownEspec.begin(), ownEspec.end());
    return out;
}

Bytes WriteInstallManifest(const std::vector<InstallRecord>& records, const std::vector<TagDefinition>& tags) {
    if (records.empty() || tags.empty()) throw std::invalid_argument("an install manifest needs entries and tags");
    Bytes out{'I', 'N', 1, 16};
    AppendBigEndian(out, tags.size(), 2);
    AppendBigEndian(out, records.size(), 4);
    // Rounds up to whole bytes: 10 records need 2 bytes per tag.
    const size_t bitmapBytes = (records.size() + 7) / 8;
    for (const TagDefinition& tag : tags) {
        out.insert(out.end(), tag.name.begin(), tag.name.end());
        out.push_back(0);
        AppendBigEndian(out, tag.groupId, 2);
        Bytes bitmap(bitmapBytes, 0);
        // Bits run from the highest down: record 0 sets 0x80 in byte 0, record 10 sets 0x20 in
        // byte 1.
        for (size_t i = 0; i < records.size(); ++i)
            if (std::find(records[i].tags.begin(), records[i].tags.end(), tag.name) != records[i].tags.end())
                bitmap[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
        out.insert(out.end(), bitmap.begin(), bitmap.end());
    }
    // Entries must follow the order of records, because bit i of the tag bitmaps stands for the
    // i-th entry here.
    for (const InstallRecord& record : records) {
        out.insert(out.end(), record.name.begin(), record.name.end());
        out.push_back(0);
        out.insert(out.end(), record.ckey.begin(), record.ckey.end());
        AppendBigEndian(out, record.size, 4);
    }
    return out;
}

std::string WriteConfig(const std::string& title, const std::vector<std::pair<std::string, std::string>>& lines) {
    std::string out = "# " + title + "\n\n";
    for (const auto& [name, value] : lines) out += name + " = " + value + "\n";
    return out;
}

std::string WritePsv(const std::vector<PsvColumn>& columns, const std::vector<std::vector<std::string>>& rows,
                     const std::vector<std::string>& metadata) {
    // Metadata follows the header: before it, readers accept it only in tables without required
    // columns.
    std::string out;
    // Gives a header such as "Name!STRING:0|Size!DEC:4", with the bar between columns but not
    // after the last.
    for (size_t i = 0; i < columns.size(); ++i) out += (i ? "|" : "") + columns[i].name + "!" + columns[i].type;
    out += "\n";
    for (const std::string& line : metadata) out += "## " + line + "\n";
    for (const auto& row : rows) {
        // Cells are matched to columns by position alone, so a row of another length would shift
        // its values.
        if (row.size() != columns.size()) throw std::invalid_argument("row and columns differ");
        for (size_t i = 0; i < row.size(); ++i) out += (i ? "|" : "") + row[i];
        out += "\n";
    }
    return out;
}

}  // namespace thalgrim::content_builder
