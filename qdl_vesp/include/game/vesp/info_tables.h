// The patch service's tables of where builds live: the version table (per region, the build and
// CDN configuration keys of the current build), the CDN table (per region, the content path and
// servers) and the installation info (per branch, the keys and servers one installation uses,
// and which branch is active).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qdl_vesp/include/game/vesp/key.h"
#include "qdl_vesp/include/game/vesp/psv.h"

namespace vesp {

struct CDNInfoEntry {
    std::string Name;
    std::string Path;
    std::string ConfigPath;
    std::vector<std::string> Hosts;
    std::vector<std::string> Servers;

    // Every Servers text that parses as a URL; only when none does, "http://<host>" for each
    // valid host. Unusable entries are skipped with a warning (channel "CDNInfo").
    std::vector<std::string> GetServerUrls() const;
};

class CDNInfo : public SimpleManifest<CDNInfoEntry> {
public:
    CDNInfo() { DefineColumns(); }
    void DefineColumns();
    // The first row whose Name is exactly name, or null.
    const CDNInfoEntry* FindEntry(const char* name) const;
};

struct InstallInfoEntry {
    std::string Branch;
    bool Active = false;
    Key BuildKey;
    Key CDNKey;
    Key InstallKey;
    Key Keyring;
    std::string CDNPath;
    std::vector<std::string> CDNHosts;
    std::vector<std::string> CDNServers;
    std::string Tags;
    std::string Pangolet;
    std::string LastActivated;
    std::string Version;
    std::string KeyService;

    // As CDNInfoEntry::GetServerUrls over "CDN Servers" and "CDN Hosts" (channel
    // "InstallationInfo").
    std::vector<std::string> GetServerUrls() const;
};

class InstallationInfo : public SimpleManifest<InstallInfoEntry> {
public:
    InstallationInfo() { DefineColumns(); }
    void DefineColumns();
    // The first row of that branch; a null or empty branch gives FindActiveEntry. Null when none.
    InstallInfoEntry* FindEntry(const char* branch);
    // The first active row, or null.
    InstallInfoEntry* FindActiveEntry();
    // The row of that branch becomes active with "Last Activated" stamped now; every other row
    // becomes inactive and keeps its stamp.
    void ActivateBranch(const char* branch);
    // Overwrites the row of the same non-empty branch, else appends a copy.
    void AddOrUpdateEntry(const InstallInfoEntry& row);
};

struct VersionInfoEntry {
    std::string Region;
    Key BuildConfig;
    Key CDNConfig;
    Key KeyRing;
    Key ProductConfig;
    uint32_t BuildId = 0;
    std::string VersionsName;
};

class VersionInfo : public SimpleManifest<VersionInfoEntry> {
public:
    VersionInfo() { DefineColumns(); }
    void DefineColumns();
};

// "YYYY-MM-DDTHH:MM:SSZ" of seconds since 1970 (UTC) into buffer (21 bytes); returns buffer.
char* FormatUtcTimestamp(uint64_t seconds, char* buffer);
// Seconds since 1970 now (UTC).
uint64_t CurrentUtcSeconds();

}  // namespace vesp
