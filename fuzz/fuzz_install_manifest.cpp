// Install manifests come from the content servers. Whatever the bytes, a binary load either
// refuses them or yields entries whose count matches the tag set, tag queries built from the
// manifest's own tag names select only entries that exist, and the same bytes read as the text
// form load or are refused.
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "qdl_vesp/include/tools/vesp/install_manifest.h"

// The text form: loaded or refused; a loaded one has as many entries as its tag set covers when
// it declares a count.
void LoadText(const uint8_t* data, size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    vesp::InstallManifest manifest;
    if (!manifest.LoadText(in)) return;
    const uint32_t declared = manifest.m_tagSet.GetNumEntries();
    if (declared != 0 && manifest.m_numEntries != declared) __builtin_trap();
    std::string tags;
    for (uint32_t i = 0; i < manifest.m_numEntries && i < 64; ++i) manifest.GetEntryTags(&tags, manifest.m_entries[i]);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    LoadText(data, size);
    vesp::InstallManifest manifest;
    const size_t consumed = manifest.LoadBinary(data, size);
    if (consumed == 0) return 0;
    if (consumed > size || manifest.m_numEntries == 0) __builtin_trap();
    if (manifest.m_tagSet.GetNumEntries() != manifest.m_numEntries) __builtin_trap();
    std::string query;
    for (uint32_t id = 0; id < manifest.m_tagSet.GetNumTags() && id < 8; ++id) {
        query += manifest.m_tagSet.GetTag(id).GetName();
        query += id % 3 == 2 ? ":" : (id % 3 == 1 ? "? " : ",");
    }
    const size_t bytes = (static_cast<size_t>(manifest.m_numEntries) + 7) / 8;
    std::vector<uint8_t> mask(bytes + 1, 0x5A);
    if (!manifest.SelectEntries(mask.data(), query.c_str())) __builtin_trap();
    if (mask[bytes] != 0x5A) __builtin_trap();
    std::string tags;
    for (uint32_t i = 0; i < manifest.m_numEntries && i < 64; ++i) manifest.GetEntryTags(&tags, manifest.m_entries[i]);
    // The tail of the input as a query of its own: parsed or refused, never more.
    const std::string text(reinterpret_cast<const char*>(data + consumed), size - consumed);
    (void)manifest.SelectEntries(mask.data(), text.c_str());
    if (mask[bytes] != 0x5A) __builtin_trap();
    return 0;
}
