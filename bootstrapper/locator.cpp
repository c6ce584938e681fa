/*
 * Works out the setup's folders, locale, region and patch address from the command line, the
 * settings and the files around the executable. The constructor goes in a fixed order, since each
 * step uses earlier ones: executable and previous process, platform folder, agent and setup
 * folders, then locale and region. Later values are built on first request under lazyLock_ and
 * kept in their fields, where an empty string or -1 means not built yet. A missing region comes
 * from a geo-IP lookup, either started ahead on its own thread or made by GetRegion, which
 * GetPatchUrl calls before it builds an address.
 */
#include "bootstrapper/locator.h"

#include <windows.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "bootstrapper/bounded_path.h"
#include "bootstrapper/crash_reporter_config.h"
#include "bootstrapper/file_version.h"
#include "bootstrapper/geo_ip.h"
#include "bootstrapper/installer_command_line.h"
#include "bootstrapper/main_log.h"
#include "bootstrapper/settings.h"
#include "bootstrapper/system_functions.h"
#include "bootstrapper/versioned_folders.h"
#include "bootstrapper/whole_file.h"
#include "foundation/file.h"
#include "foundation/path.h"
#include "foundation/process_info.h"
#include "foundation/system_info.h"
#include "legacy/tarvex_api.h"
#include "log/log.h"
#include "ui/strings.h"

#ifndef THALGRIM_PATCH_HOST_SUFFIX
// Applies when the build sets no domain; names under .invalid are reserved and never resolve.
#define THALGRIM_PATCH_HOST_SUFFIX "patch.thalgrim.invalid"
#endif

namespace Bootstrapper {

namespace {

bool SameLocaleCode(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

std::mutex g_domainLock;

// The caller must hold g_domainLock for as long as it uses the returned reference.
std::string& PatchServiceDomain() {
    static std::string domain = THALGRIM_PATCH_HOST_SUFFIX;
    return domain;
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The common application data folder (C:\ProgramData on a usual machine); empty when unknown.
std::string CommonAppDataFolder() {
    char folder[260] = {};
    if (!Velmora::System::GetCommonAppDataFolder(folder, sizeof folder)) return std::string();
    return folder;
}

std::string PathJoin260(const std::string& base, const char* relative) {
    char out[260];
    Velmora::Path::Join(out, sizeof out, base.c_str(), relative);
    return out;
}

// A locale file counts only when it exists, reads completely and holds exactly 4 bytes.
std::string ReadLocaleFile(const std::string& folder) {
    std::string path;
    std::string text;
    if (folder.empty() || !JoinBoundedPath(path, folder, kLocaleFileName)) return std::string();
    if (!ReadWholeFile(path, text, 4) || text.size() != 4) return std::string();
    return text;
}

}  // namespace

// The explicit ranges keep the result independent of the C locale, unlike isalnum. "eu" passes;
// "eu.x" fails on its dot, which would otherwise add a label to the host name.
bool IsSafeRegionCode(const std::string& code) {
    if (code.empty() || code.size() > 8) return false;
    for (char c : code) {
        const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!alnum) return false;
    }
    return true;
}

std::string GetPatchServiceDomain() {
    // The result is a copy, because another thread may replace the string as soon as the lock is
    // released.
    std::lock_guard<std::mutex> guard(g_domainLock);
    return PatchServiceDomain();
}

void SetPatchServiceDomain(const std::string& domain) {
    std::lock_guard<std::mutex> guard(g_domainLock);
    PatchServiceDomain() = domain;
}

Locator::Locator() {
    const InstallerCommandLine& options = g_installerCommandLine;

    char path[260] = {};
    if (Velmora::Process::GetExecutablePath(path, sizeof path)) {
        modulePath = path;
        char folder[260] = {};
        char name[260] = {};
        Velmora::Path::Split(path, folder, sizeof folder, name, sizeof name);
        moduleFolder = folder;
        // Split may leave the separator at the end of the folder; "C:\Setup\" is stored as
        // "C:\Setup".
        while (!moduleFolder.empty() &&
               (moduleFolder.back() == ' ' || moduleFolder.back() == '\t' || moduleFolder.back() == '\\')) {
            moduleFolder.pop_back();
        }
        moduleFileName = name;
    }

    tomePath = options.tomepath;
    mediaFolder = options.mediadir;
    patchUrl = options.patchurl;
    processPath = options.processpath;
    // ExecutableFolder and ExecutableFileName prefer these values to the module's own, so they
    // have to be set before the search for the platform folder and for the locale files.
    if (!processPath.empty()) {
        char folder[520] = {};
        char name[520] = {};
        Velmora::Path::Split(processPath.c_str(), folder, sizeof folder, name, sizeof name);
        processFolder = folder;
        processExecutableName = name;
        hasProcessPath = true;
    }

    // With the option given, customPlatformFolder keeps its initial true. Otherwise
    // FindLocalPlatformFolder stores platformFolder itself when it succeeds, and only its failure
    // leads to the common application data folder.
    if (!options.qdradir.empty()) {
        platformFolder = options.qdradir;
    } else {
        customPlatformFolder = FindLocalPlatformFolder();
        if (!customPlatformFolder) platformFolder = PathJoin260(CommonAppDataFolder(), kPlatformFolderName);
    }
    agentFolder = !options.agentdir.empty() ? options.agentdir : JoinedPath(platformFolder, kAgentFolderName);
    setupFolder = !options.setupdir.empty() ? options.setupdir : JoinedPath(platformFolder, kSetupFolderName);

    ConfigureCrashReporter(agentFolder, kSetupBuildNumber);
    agentExecutablePath = JoinedPath(agentFolder, kAgentExecutableName);

    // The setup reads its archives as they are: a damaged one fails instead of being repaired.
    CRITICAL_SECTION* optionsLock = ZFileGetGlobalOptionsLock();
    EnterCriticalSection(optionsLock);
    ZFileGetGlobalOptions()->noRepair = 1;
    LeaveCriticalSection(optionsLock);

    const std::string found = DetermineInitialLocale();
    if (!found.empty()) {
        initialLocale = Strings::ResolveLocale(found.c_str());
        // A locale the string table does not know becomes the table's fallback language: the log
        // says so, with the value that was asked for (an alias of a known one is no fallback).
        const std::string fallback = Strings::ResolveLocale("");
        // Without a loaded table nothing can be called unknown, so no warning is given. If the
        // fallback is "enUS", a found "ENUS" differs only in case and stays silent, while an
        // unknown "xxXX" that resolves to "enUS" is logged.
        const bool tableLoaded = !Strings::LocaleCodes().empty();
        if (tableLoaded && initialLocale == fallback && !SameLocaleCode(found, fallback))
            LogMainWarning("Unknown locale \"" + qdra::log::EscapeOutsideText(found) + "\"; falling back to " + fallback);
    }
    initialRegion = DetermineInitialRegion();
    region = initialRegion;
}

Locator::~Locator() {
    if (setupArchive != 0) ZFileCloseArchive(setupArchive);
}

const std::string& Locator::ExecutableFolder() const { return !processFolder.empty() ? processFolder : moduleFolder; }

const std::string& Locator::ExecutableFileName() const {
    return !processExecutableName.empty() ? processExecutableName : moduleFileName;
}

bool Locator::FindLocalPlatformFolder() {
    // The portable layout: the setup sits somewhere below <root>/Apps/Quendra, and <root> holds
    // the marker file. The working path uses forward slashes, and so does what is stored.
    char working[520] = {};
    Velmora::Path::CopyWithForwardSlashes(ExecutableFolder().c_str(), working, 519);
    if (const char* occurrence = Velmora::Path::FindLastAppsQuendra(working)) {
        // For "D:/Games/Apps/Quendra/Setup" the match starts at 8 and is 13 characters long, so
        // the path is cut at 21 to "D:/Games/Apps/Quendra" and the marker looked for is
        // "D:/Games/.agent.db". The cut remains when the marker is missing.
        const size_t at = static_cast<size_t>(occurrence - working);
        working[at + std::char_traits<char>::length(kPortableLayoutFolder)] = '\0';
        const std::string marker = std::string(working, at) + "/" + kPortableLayoutMarker;
        if (Velmora::File::GetPathType(marker.c_str()) == Velmora::File::KIND_FILE) {
            platformFolder = working;
            return true;
        }
    }
    char candidate[520];
    // The second layout has Apps/Quendra below the working path; here an existing directory is
    // enough and no marker is needed.
    Velmora::Path::Join(candidate, sizeof candidate, working, kPortableLayoutFolder);
    if (Velmora::File::GetPathType(candidate) == Velmora::File::KIND_DIRECTORY) {
        platformFolder = candidate;
        return true;
    }
    return false;
}

// The first source with a value wins: the option, the locale file in the game folder (only with
// superstrapper), the one beside the executable, the setup archive, the default setting, the
// installed game and last the registry. The value is returned as found; the constructor resolves
// it against the string table.
std::string Locator::DetermineInitialLocale() {
    const InstallerCommandLine& options = g_installerCommandLine;
    Settings& settings = Settings::Get();
    if (!options.locale.empty()) return options.locale;
    std::string found;
    if (settings.superstrapper && !(found = ReadLocaleFile(options.gamepath)).empty()) return found;
    if (!(found = ReadLocaleFile(ExecutableFolder())).empty()) return found;
    if (const uint64_t archive = OpenSetupArchive()) {
        if (ReadLocaleFromArchive(archive, found) && !found.empty()) return found;
    }
    if (!settings.DefaultLocale.empty()) return settings.DefaultLocale;
    // A failed archive read may have left text in found, which must not pass for the game's
    // locale.
    found.clear();
    const std::string gameFolder = !options.gamepath.empty() ? options.gamepath : ExecutableFolder();
    if (SettingsAccessor::Instance()->DetectInstalledGameLocale(gameFolder, found) && !found.empty()) return found;
    std::string stored;
    if (ReadMakerRegistryValue("Launcher", "Locale", stored) && stored.size() == 4) return stored;
    return std::string();
}

std::string Locator::DetermineInitialRegion() const {
    const InstallerCommandLine& options = g_installerCommandLine;
    if (IsSafeRegionCode(options.region)) return options.region;
    const std::string& defaultRegion = Settings::Get().DefaultRegion;
    if (IsSafeRegionCode(defaultRegion)) return defaultRegion;
    // The locale option implies a region only when a previous process was named and cmdver is
    // below 1. In the other cases the region stays empty and GetRegion asks for it later.
    if (!options.locale.empty() && hasProcessPath && options.cmdver < 1) {
        const std::string tableRegion = Strings::GetLocaleRegion(options.locale.c_str());
        if (IsSafeRegionCode(tableRegion)) return tableRegion;
    }
    return std::string();
}

std::string Locator::GetSetupVersion() const { return kSetupVersion; }

// The caller must hold lazyLock_. A product code "ABC" gives the folder name "abc_2"; once built,
// the path no longer follows changes of the settings.
std::string Locator::SetupInstallFolderLocked() {
    if (setupInstallFolder.empty()) {
        const std::string name = Settings::Get().superstrapper ? "super.strapper" : Settings::Get().ProductCode;
        setupInstallFolder = JoinedPath(setupFolder, Lower(name + "_2"));
    }
    return setupInstallFolder;
}

std::string Locator::GetSetupInstallFolder() {
    std::lock_guard<std::recursive_mutex> guard(lazyLock_);
    return SetupInstallFolderLocked();
}

std::string Locator::GetInstalledSetupPath() {
    std::lock_guard<std::recursive_mutex> guard(lazyLock_);
    if (installedSetupPath.empty()) {
        installedSetupPath =
            JoinedPath(SetupInstallFolderLocked(), SettingsAccessor::Instance()->GetSetupExecutableName());
    }
    return installedSetupPath;
}

int32_t Locator::GetInstalledSetupBuild() {
    std::lock_guard<std::recursive_mutex> guard(lazyLock_);
    // -1 means not read yet. A missing or unreadable version is kept as 0, so the file is not
    // tried again. GetInstalledSetupPath takes lazyLock_ a second time here, which is why the
    // mutex is recursive.
    if (installedSetupBuild == -1) {
        FileVersion version;
        installedSetupBuild = ReadFileVersion(GetInstalledSetupPath(), &version) ? version.revision : 0;
    }
    return installedSetupBuild;
}

// Owned jointly by the locator and the lookup thread. finished is separate from answer because an
// empty answer is also a result.
struct Locator::RegionLookup {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    std::string answer;
};

void Locator::BeginRegionLookup() {
    std::lock_guard<std::recursive_mutex> guard(lazyLock_);
    if (!region.empty() || regionLookup_) return;
    auto lookup = std::make_shared<RegionLookup>();
    try {
        // The thread captures the shared state and not the locator, so it may outlive the locator.
        // The network call runs before the lock is taken, so a waiting GetRegion is held up only
        // by its own time limit.
        std::thread([lookup] {
            std::string answer = LookupGeoIp().first;
            std::lock_guard<std::mutex> done(lookup->lock);
            lookup->answer = std::move(answer);
            lookup->finished = true;
            lookup->done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return;  // no thread: GetRegion asks the service itself
    }
    // Stored only after the thread has started; otherwise GetRegion would wait its full time limit
    // for an answer that nobody delivers.
    regionLookup_ = lookup;
}

std::string Locator::GetRegion() {
    std::shared_ptr<RegionLookup> lookup;
    {
        std::lock_guard<std::recursive_mutex> guard(lazyLock_);
        if (!region.empty()) return region;
        lookup = regionLookup_;
    }
    // The lookup may take seconds: it is waited for outside the lock (it has its own).
    std::string answer;
    if (lookup) {
        std::unique_lock<std::mutex> wait(lookup->lock);
        const auto limit = std::chrono::milliseconds(kGeoIpConnectTimeoutMs + kGeoIpTotalTimeoutMs);
        // The predicate covers both an answer that came before the wait began and a spurious
        // wakeup. When both timeouts together have passed, the region counts as "US".
        answer = lookup->done.wait_for(wait, limit, [&lookup] { return lookup->finished; }) ? lookup->answer : "US";
    } else {
        answer = LookupGeoIp().first;
    }
    if (!answer.empty() && !IsSafeRegionCode(answer)) answer = "US";  // a forged answer counts as a failure
    std::lock_guard<std::recursive_mutex> guard(lazyLock_);
    // Another thread may have stored a region while this one waited without the lock; the first
    // one stays, so all callers get the same region.
    if (region.empty()) region = answer;
    return region;
}

std::string Locator::GetPatchUrl(const std::string& productCode) {
    {
        std::lock_guard<std::recursive_mutex> guard(lazyLock_);
        if (!patchUrl.empty()) return patchUrl + "/" + productCode;
    }
    // The region may still be on its way from the geo-IP service: waited for without the lock.
    const std::string currentRegion = GetRegion();
    std::lock_guard<std::recursive_mutex> guard(lazyLock_);
    // Tested again because the lock was released during GetRegion, and another caller may have
    // built the address meanwhile.
    if (patchUrl.empty()) {
        const std::string built = "http://" + Lower(currentRegion) + "." + GetPatchServiceDomain() + ":" +
                                  std::to_string(kPatchServicePort);
        // An address without a region names no host: it is not kept, so the next request asks
        // for the region again.
        if (currentRegion.empty()) return built + "/" + productCode;
        patchUrl = built;
    }
    return patchUrl + "/" + productCode;
}

std::string Locator::GetProductInstallUid() {
    std::lock_guard<std::recursive_mutex> guard(lazyLock_);
    if (productInstallUid.empty()) {
        const Settings& settings = Settings::Get();
        std::string uid = settings.ProductUid;
        // A uid "Game" with locale "deDE" becomes "game_dede"; this dependence on locale is why
        // ChangeLocale clears the stored uid.
        if (settings.HasLocaleSpecificUid) uid += "_" + locale;
        productInstallUid = Lower(uid);
    }
    return productInstallUid;
}

// The region is left alone. An unchanged locale returns early, so the values already built are
// kept.
void Locator::ChangeLocale(const std::string& newLocale) {
    std::lock_guard<std::recursive_mutex> guard(lazyLock_);
    if (newLocale == locale) return;
    locale = newLocale;
    patchUrl.clear();
    productInstallUid.clear();
}

std::vector<std::pair<std::string, int>> Locator::GetPathsToCheck() const {
    return {{platformFolder, -1}, {PathJoin260(CommonAppDataFolder(), kMakerFolderName), 2}};
}

int32_t Locator::GetInstalledAgentVersion(int32_t kindMask) const {
    if (agentExecutablePath.empty() ||
        Velmora::File::GetPathType(agentExecutablePath.c_str()) == Velmora::File::KIND_NOTHING) {
        return -1;
    }
    VersionedFolderSearch search(kindMask);
    search.Run(agentExecutablePath.c_str());
    // A negative best build means that no versioned folder matched; it becomes 0, because -1
    // already stands for a missing agent.
    return search.BestBuild() < 0 ? 0 : search.BestBuild();
}

}  // namespace Bootstrapper
