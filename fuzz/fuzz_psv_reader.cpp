// PSV tables come from the patch service. Whatever the text, each table kind either loads or
// refuses it; every row it keeps obeys the column types (keys of at most 23 bytes, rows of the
// version table with their three required cells).
#include <cstdint>
#include <sstream>
#include <string>

#include "qdl_vesp/include/game/vesp/info_tables.h"

namespace {

template <class Table>
Table& Load(Table& table, const std::string& text) {
    std::istringstream in(text);
    table.Load(in);
    return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    vesp::VersionInfo versions;
    for (const vesp::VersionInfoEntry& row : Load(versions, text).Rows()) {
        if (row.Region.empty() || row.BuildConfig.size == 0 || row.CDNConfig.size == 0) __builtin_trap();
        if (row.BuildConfig.size > vesp::Key::MAX_SIZE || row.KeyRing.size > vesp::Key::MAX_SIZE) __builtin_trap();
    }
    vesp::CDNInfo cdns;
    for (const vesp::CDNInfoEntry& row : Load(cdns, text).Rows()) {
        if (row.Name.empty() || row.Hosts.empty()) __builtin_trap();
        for (const std::string& url : row.GetServerUrls()) (void)url.size();
    }
    vesp::InstallationInfo install;
    Load(install, text);
    if (install.FindEntry(nullptr) && !install.FindEntry(nullptr)->Active) __builtin_trap();
    for (const vesp::PSVMetadata& entry : versions.GetHeader().Metadata()) (void)entry.values.size();
    const char* tags[4];
    (void)versions.GetHeader().GetTagNames(tags, 4);
    return 0;
}
