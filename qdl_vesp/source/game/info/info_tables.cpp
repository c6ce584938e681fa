/*
 * Defines the columns of the CDN, installation and version tables and the lookups and updates made
 * on their rows. Each DefineColumns ties a column's name to a row member, and the find and update
 * methods then work on the shared row list by linear search. CDN and installation rows turn their
 * server and host lists into download URLs through one common helper. Activating a branch stamps
 * its row with the current time, using the clock and timestamp functions at the end.
 */
#include "qdl_vesp/include/game/vesp/info_tables.h"

#include <cstdio>
#include <cstring>

#include "foundation/time.h"
#include "qdl_base/source/base/diag.h"
#include "qdl_dl2/fetcher/url.h"

namespace vesp {

namespace {

using Strings = std::vector<std::string>;

// Seconds from 1970-01-01 to 2000-01-01, the foundation clock's epoch.
constexpr int64_t kUnixSecondsAt2000 = 946684800;

// Servers take precedence, and hosts are a fallback used only when no server gives a valid URL.
// With one good and one bad server the result is the good one alone, and the hosts are not looked
// at. The result is empty when nothing in either list is usable.
std::vector<std::string> ServerUrls(const Strings& servers, const Strings& hosts, const std::string& rowName,
                                    const char* channel) {
    std::vector<std::string> urls;
    for (const std::string& server : servers) {
        const qdl::URL url(server);
        if (url.IsValid()) {
            urls.push_back(url.ToString());
            continue;
        }
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_WARNING, channel, __FILE__, __LINE__,
                              "invalid CDN server '%s' in CDN info entry for branch '%s'")
            << server.c_str() << rowName.c_str();
    }
    if (!urls.empty()) return urls;
    for (const std::string& host : hosts) {
        // The URL is made from its parts, so it is only usable when its text reads back.
        const std::string text = qdl::URL("http", nullptr, host.c_str(), 0, nullptr, nullptr, nullptr).ToString();
        const qdl::URL check(text);
        // Comparing the host catches text that parses as a valid URL but with another host, such
        // as one where part of the text was read as a port or path.
        if (check.IsValid() && check.GetHost() && host == check.GetHost()) {
            urls.push_back(text);
            continue;
        }
        qdl::Diag::LogMessage(qdl::Diag::LEVEL_WARNING, channel, __FILE__, __LINE__,
                              "invalid CDN host '%s' in CDN info entry for branch '%s'")
            << host.c_str() << rowName.c_str();
    }
    return urls;
}

}  // namespace

std::vector<std::string> CDNInfoEntry::GetServerUrls() const { return ServerUrls(Servers, Hosts, Name, "CDNInfo"); }

std::vector<std::string> InstallInfoEntry::GetServerUrls() const {
    return ServerUrls(CDNServers, CDNHosts, Branch, "InstallationInfo");
}

void CDNInfo::DefineColumns() {
    AddField("Name", &CDNInfoEntry::Name, PSV_FIELD_REQUIRED);
    AddField("Path", &CDNInfoEntry::Path, PSV_FIELD_REQUIRED);
    AddField("Hosts", &CDNInfoEntry::Hosts, PSV_FIELD_REQUIRED);
    AddField("Servers", &CDNInfoEntry::Servers, 0);
    AddField("ConfigPath", &CDNInfoEntry::ConfigPath, 0);
}

// Gives the first row of that name, or null when there is none or the name itself is null. The
// pointer refers to the table's own row, not a copy.
const CDNInfoEntry* CDNInfo::FindEntry(const char* name) const {
    for (const CDNInfoEntry& row : m_rows) {
        if (name && row.Name == name) return &row;
    }
    return nullptr;
}

void InstallationInfo::DefineColumns() {
    AddField("Branch", &InstallInfoEntry::Branch, PSV_FIELD_REQUIRED);
    AddField("Active", &InstallInfoEntry::Active, PSV_FIELD_WRITE_DEFAULT, false);
    AddField("Build Key", &InstallInfoEntry::BuildKey, PSV_FIELD_REQUIRED);
    // These names carry spaces, unlike the version table's "BuildConfig" style; they are the text
    // of the columns, so changing one changes the file format.
    AddField("CDN Key", &InstallInfoEntry::CDNKey, PSV_FIELD_REQUIRED);
    AddField("Install Key", &InstallInfoEntry::InstallKey, PSV_FIELD_COLUMN_REQUIRED);
    AddField("CDN Path", &InstallInfoEntry::CDNPath, PSV_FIELD_COLUMN_REQUIRED);
    AddField("CDN Hosts", &InstallInfoEntry::CDNHosts, 0);
    AddField("CDN Servers", &InstallInfoEntry::CDNServers, 0);
    AddField("Tags", &InstallInfoEntry::Tags, PSV_FIELD_COLUMN_REQUIRED);
    AddField("Pangolet", &InstallInfoEntry::Pangolet, PSV_FIELD_COLUMN_REQUIRED);
    AddField("Last Activated", &InstallInfoEntry::LastActivated, PSV_FIELD_COLUMN_REQUIRED);
    AddField("Version", &InstallInfoEntry::Version, 0);
    AddField("Keyring", &InstallInfoEntry::Keyring, 0);
    AddField("KeyService", &InstallInfoEntry::KeyService, 0);
}

// A null or empty branch means the active one, so a row with an empty Branch cannot be found by
// its name here.
InstallInfoEntry* InstallationInfo::FindEntry(const char* branch) {
    if (!branch || !*branch) return FindActiveEntry();
    for (InstallInfoEntry& row : m_rows) {
        if (row.Branch == branch) return &row;
    }
    return nullptr;
}

InstallInfoEntry* InstallationInfo::FindActiveEntry() {
    for (InstallInfoEntry& row : m_rows) {
        if (row.Active) return &row;
    }
    return nullptr;
}

// Leaves no other row active: each row's flag is overwritten, and a null or unknown branch
// therefore deactivates them all. Rows that are switched off keep their earlier LastActivated.
void InstallationInfo::ActivateBranch(const char* branch) {
    char stamp[21];
    FormatUtcTimestamp(CurrentUtcSeconds(), stamp);
    for (InstallInfoEntry& row : m_rows) {
        row.Active = branch && row.Branch == branch;
        if (row.Active) row.LastActivated = stamp;
    }
}

// Replaces the whole row of the same branch, its Active flag and LastActivated included, so a
// caller that wants to keep those must fill them in first. Rows with an empty branch are not
// matched and are added each time.
void InstallationInfo::AddOrUpdateEntry(const InstallInfoEntry& row) {
    if (!row.Branch.empty()) {
        for (InstallInfoEntry& existing : m_rows) {
            if (existing.Branch == row.Branch) {
                existing = row;
                return;
            }
        }
    }
    m_rows.push_back(row);
}

void VersionInfo::DefineColumns() {
    AddField("Region", &VersionInfoEntry::Region, PSV_FIELD_REQUIRED);
    AddField("BuildConfig", &VersionInfoEntry::BuildConfig, PSV_FIELD_REQUIRED);
    AddField("CDNConfig", &VersionInfoEntry::CDNConfig, PSV_FIELD_REQUIRED);
    AddField("BuildId", &VersionInfoEntry::BuildId, 0, 0u);
    AddField("VersionsName", &VersionInfoEntry::VersionsName, 0);
    AddField("KeyRing", &VersionInfoEntry::KeyRing, 0);
    AddField("ProductConfig", &VersionInfoEntry::ProductConfig, 0);
}

// The buffer must hold 21 bytes, 20 characters and the terminator. For example, 946684800 seconds
// becomes 0 on the foundation clock and prints as 2000-01-01T00:00:00Z.
char* FormatUtcTimestamp(uint64_t seconds, char* buffer) {
    Velmora::Time::TimeRecord record{};
    const int64_t since2000 = static_cast<int64_t>(seconds) - kUnixSecondsAt2000;
    // The clock counts nanoseconds; in 64 bits that reaches about 292 years either side of 2000.
    Velmora::Time::ToTimeRecord(&record, since2000 * 1000000000LL);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", record.year % 10000, record.month, record.day,
                  record.hour, record.minute, record.second);
    std::memcpy(buffer, text, 20);
    buffer[20] = '\0';
    return buffer;
}

uint64_t CurrentUtcSeconds() {
    const Velmora::Time::Timestamp now = Velmora::Time::Now();
    // The division drops the fraction of a second before the epoch is moved back to 1970, the
    // reverse of the shift made when formatting.
    return static_cast<uint64_t>(now / 1000000000LL + kUnixSecondsAt2000);
}

}  // namespace vesp
