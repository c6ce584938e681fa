// Bootstrapper::Locator answers every "where" and "which" question of the setup: where the
// running executable lies, where the platform's data folder, the update agent and the installed
// copy of the setup live, which locale and region the run starts with, which patch-service
// address and product install uid apply, and which folders the environment check verifies. It
// also carries the state of legacy install media (installation disc, installer tome, setup
// archive; install_media.cpp).
//
// The worker makes one instance while it is constructed and holds it for its whole life. The
// constructor computes the folders and the initial locale and region; every other value is built
// on its first request and then kept. Those requests may come from the worker thread and the GUI
// thread at once: the getters that build a value serialise on one lock. Nothing here throws for a
// missing file, folder, registry value or setting.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Bootstrapper {

// Fixed names of the setup's surroundings.
inline constexpr const char* kPlatformFolderName = "Quendra";
inline constexpr const char* kAgentFolderName = "Agent";
inline constexpr const char* kSetupFolderName = "Setup";
inline constexpr const char* kAgentExecutableName = "Agent.exe";
inline constexpr const char* kPortableLayoutFolder = "/Apps/Quendra";
inline constexpr const char* kPortableLayoutMarker = ".agent.db";
inline constexpr const char* kLocaleFileName = "Launcher.db";
inline constexpr const char* kMakerFolderName = "Velmora Entertainment";
inline constexpr const char* kSetupVersion = "1.15.0.2916";
inline constexpr int32_t kSetupBuildNumber = 2916;
// The patch service listens on this port in every region.
inline constexpr int kPatchServicePort = 1119;

// A region or country code that may go into a host name or a command line: 1 to 8 ASCII letters
// and digits. Anything else (a forged geo-IP answer, a mistyped option) counts as absent.
bool IsSafeRegionCode(const std::string& code);

// The patch service's domain ("http://<region>.<domain>:1119"): the build setting
// THALGRIM_PATCH_HOST_SUFFIX unless replaced here (tests, the demo).
std::string GetPatchServiceDomain();
void SetPatchServiceDomain(const std::string& domain);

class Locator {
public:
    // Computes the folders, arms the crash reporter, turns the archive library's repair off and
    // determines the initial locale and region from the process-wide command line and settings.
    Locator();
    // Closes the setup archive when one is open.
    ~Locator();
    Locator(const Locator&) = delete;
    Locator& operator=(const Locator&) = delete;

    // "1.15.0.2916".
    std::string GetSetupVersion() const;
    // setupFolder joined with "<product code>_2" in lower case ("super.strapper_2" when the
    // settings serve several games).
    std::string GetSetupInstallFolder();
    // The installed setup executable inside it.
    std::string GetInstalledSetupPath();
    // The build number (fourth version part) of the installed setup; 0 when it is missing or has
    // no readable version.
    int32_t GetInstalledSetupBuild();
    // patchUrl + "/" + productCode; patchUrl is the option `patchurl`, else
    // "http://<lower-case region>.<domain>:1119".
    std::string GetPatchUrl(const std::string& productCode);
    // ProductUid, with "_" + locale when the settings ask for a locale-specific uid, lower-cased.
    std::string GetProductInstallUid();
    // The region; an empty one is first asked from the geo-IP service ("US" when that fails).
    // Waits for a lookup that BeginRegionLookup started (never longer than the lookup's own time
    // limits), so call it only where the region is needed, never on the window's thread.
    std::string GetRegion();
    // Starts the geo-IP lookup on a thread of its own when the region is not known yet, so that
    // nothing waits for the network before a state needs the region. Does nothing when the
    // region is known or a lookup was started already.
    void BeginRegionLookup();
    // (platformFolder, -1 unlimited depth) and (common application data\Velmora Entertainment, 2).
    std::vector<std::pair<std::string, int>> GetPathsToCheck() const;
    // -1 when nothing exists at agentExecutablePath; else the highest build among the versioned
    // agent folders of the kinds in kindMask (1 release, 2 beta, 4 ptr), 0 when there is none.
    int32_t GetInstalledAgentVersion(int32_t kindMask) const;
    // The worker's change of the current locale: a different locale also drops the patch address
    // and the product install uid, which are built again on their next request.
    void ChangeLocale(const std::string& newLocale);

    // ---- install media and setup archive (install_media.cpp) ----

    // Once per locator: sets installSource, discInstall, tomePath, tomeKind, mediaFolder.
    void DetectInstallMedia();
    // tomePath when it is not empty, else GetFoundTomePath.
    std::string GetTomePath();
    // tomePath when it names an existing file, else the tome in the executable folder; empty
    // when there is none.
    std::string GetFoundTomePath();
    std::string GetMediaFolder();
    // The value of the first line "expansion = ..." or "majorinstallver = ..." of the media
    // folder's "Setup.db" (a carriage return before the line feed stays in it); empty when none.
    std::string GetMajorInstallVersion();
    // The setup archive "SetupWin.tvx": next to the previous process's executable, inside its
    // "Installer Tome 1.TVX", or next to this executable. Kept open until the locator goes; 0
    // when none opens.
    uint64_t OpenSetupArchive();
    // The text of the archive's entry "Launcher.db" up to its first NUL; false when it cannot be
    // read.
    static bool ReadLocaleFromArchive(uint64_t archive, std::string& locale);
    // Whether the setup archive holds a file or folder under "Quendra".
    bool SetupArchiveHasPlatformFiles();

    // ---- fields (read directly by the worker and the user interface) ----
    std::string modulePath;
    std::string moduleFolder;
    std::string moduleFileName;
    uint64_t setupArchive = 0;
    std::string setupArchivePath;
    std::string platformFolder;
    std::string agentFolder;
    std::string setupFolder;
    std::string setupInstallFolder;
    std::string installedSetupPath;
    int32_t installedSetupBuild = -1;
    std::string locale;
    std::string initialLocale;
    std::string region;
    std::string initialRegion;
    std::string productInstallUid;
    std::string majorInstallVersion;
    std::string foundTomePath;
    int32_t installSource = 1;  // 1 download (`torrentinstall`), 0 local media (`diskinstall`)
    std::string tomePath;
    int32_t tomeKind = 0;       // 1 plain tome, 2 encrypted tome, 0 none (yet)
    bool mediaDetected = false;
    std::string mediaFolder;
    bool discInstall = false;
    std::string processPath;
    std::string processExecutableName;
    std::string processFolder;
    std::string patchUrl;
    std::string agentExecutablePath;
    bool hasProcessPath = false;
    bool customPlatformFolder = true;
    std::string metadata;

    // processFolder when it is not empty, else moduleFolder.
    const std::string& ExecutableFolder() const;
    // processExecutableName when it is not empty, else moduleFileName.
    const std::string& ExecutableFileName() const;

private:
    bool FindLocalPlatformFolder();
    std::string DetermineInitialLocale();
    std::string DetermineInitialRegion() const;
    std::string SetupInstallFolderLocked();

    // install media
    static bool FindInstallerTome(const std::string& folder, std::string& path, int32_t& kind);
    static bool IsEncryptedTomeName(const std::string& fileName);
    bool OpenArchiveAt(const std::string& path);
    uint64_t TryOpenSetupArchiveNear(const std::string& path);
    static bool OpenNestedSetupArchive(const std::string& outerPath, uint64_t& handle, std::string& openedPath);
    std::string FoundTomePathLocked();

    // Serialises the getters that build a value on first request.
    mutable std::recursive_mutex lazyLock_;

    // The background lookup's answer, shared with its thread so that a locator destroyed before
    // the network answered does not wait for it.
    struct RegionLookup;
    std::shared_ptr<RegionLookup> regionLookup_;
};

}  // namespace Bootstrapper
