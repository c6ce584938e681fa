// The legacy-media side of the locator: an installation disc, an installer tome (an archive of
// the legacy format carrying the installation's files), the setup archive "SetupWin.tvx" next to
// the executable or stored inside the tome, and the values the setup takes from them.
#include "bootstrapper/install_media.h"

#include <cstring>
#include <memory>

#include "bootstrapper/bounded_path.h"
#include "bootstrapper/locator.h"
#include "bootstrapper/main_log.h"
#include "log/log.h"
#include "bootstrapper/text_pattern.h"
#include "bootstrapper/whole_file.h"
#include "foundation/file.h"
#include "foundation/memory.h"
#include "foundation/path.h"
#include "foundation/string.h"
#include "legacy/tarvex_api.h"

namespace Bootstrapper {

namespace {

constexpr uint32_t kSetupArchivePriority = 1;

// A folder of the same name does not count, and an empty path is answered without asking the file
// system.
bool IsExistingFile(const std::string& path) {
    return !path.empty() && Velmora::File::GetPathType(path.c_str()) == Velmora::File::KIND_FILE;
}

// Handles that live only during one operation close themselves.
struct ArchiveCloser {
    // The handle is a number, so the smart pointer owns a small heap cell holding it. Zero means
    // the open never succeeded: then there is nothing to close, but the cell is still deleted.
    void operator()(ZFileArchiveHandle* handle) const {
        if (*handle != 0) ZFileCloseArchive(*handle);
        delete handle;
    }
};
using ScopedArchive = std::unique_ptr<ZFileArchiveHandle, ArchiveCloser>;

struct FileCloser {
    void operator()(HZFILERecord* file) const { ZFileCloseFile(file); }
};
using ScopedFile = std::unique_ptr<HZFILERecord, FileCloser>;

struct EnumeratorCloser {
    void operator()(Velmora::Tarvex::Enumerator* enumerator) const { ZFileCloseArchiveEnumerator(enumerator); }
};
using ScopedEnumerator = std::unique_ptr<Velmora::Tarvex::Enumerator, EnumeratorCloser>;

// Compiled on first use and kept for the process. Group 1 is the key, group 2 the value that
// FindMajorInstallVersion asks for.
const TextPattern& MajorInstallVersionPattern() {
    static const TextPattern pattern("(expansion|majorinstallver)\\s*=\\s*(.*)");
    return pattern;
}

}  // namespace

bool FindMajorInstallVersion(const std::string& text, std::string& value) {
    return MajorInstallVersionPattern().FindFirst(text.data(), text.size(), 2, value);
}

// Clears both outputs before looking, so a failed search overwrites what the caller had there: an
// empty path and kind 0 mean no tome.
bool Locator::FindInstallerTome(const std::string& folder, std::string& path, int32_t& kind) {
    path.clear();
    kind = 0;
    // The encrypted tome wins when both are there.
    std::string candidate = JoinedPath(folder, kEncryptedTomeName);
    if (IsExistingFile(candidate)) {
        path = candidate;
        kind = 2;
        return true;
    }
    candidate = JoinedPath(folder, kPlainTomeName);
    if (IsExistingFile(candidate)) {
        path = candidate;
        kind = 1;
        return true;
    }
    return false;
}

// Compares the whole name, ignoring case: "installer tome 1.tvxe" is encrypted, while "Other.TVXE"
// is not, despite its extension.
bool Locator::IsEncryptedTomeName(const std::string& fileName) {
    return Velmora::String::EqualI(fileName.c_str(), kEncryptedTomeName);
}

// Decides once where the installation comes from; installSource becomes 0 when a disc marker or a
// tome is found and stays 1 otherwise. The marker is tested first, then a tome is searched for if
// none was named, else the named one is checked.
void Locator::DetectInstallMedia() {
    std::lock_guard<std::recursive_mutex> guard(lazyLock_);
    if (mediaDetected) return;
    // Kind 1 survives for a disc and for a named tome that does not exist. A search that finds
    // nothing replaces it with 0.
    tomeKind = 1;
    installSource = 1;
    if (mediaFolder.empty()) mediaFolder = ExecutableFolder();
    // With a marker present the tomes are not looked at, so tomePath stays as it was even if a
    // tome lies beside the marker.
    if (IsExistingFile(JoinedPath(mediaFolder, kDiscMarkerFile))) {
        installSource = 0;
        discInstall = true;
    } else if (tomePath.empty()) {
        if (FindInstallerTome(mediaFolder, tomePath, tomeKind)) installSource = 0;
    } else if (IsExistingFile(tomePath)) {
        installSource = 0;
        // The kind comes from the file's name alone; the tome is not opened here.
        tomeKind = IsEncryptedTomeName(Velmora::Path::GetFileName(tomePath.c_str())) ? 2 : 1;
    }
    // Set even when nothing was found, so media that appear later do not change the result.
    mediaDetected = true;
}

// The caller must hold lazyLock_. A found path is kept, while an empty one makes the next call
// look again. A named tome that does not exist falls back to the executable's folder, not to the
// media folder.
std::string Locator::FoundTomePathLocked() {
    if (foundTomePath.empty()) {
        if (!tomePath.empty() && IsExistingFile(tomePath)) {
            foundTomePath = tomePath;
        } else {
            int32_t kind = 0;
            FindInstallerTome(ExecutableFolder(), foundTomePath, kind);
        }
    }
    return foundTomePath;
}

std::string Locator::GetFoundTomePath() {
    std::lock_guard<std::recursive_mutex> guard(lazyLock_);
    return FoundTomePathLocked();
}

// Unlike GetFoundTomePath, returns a named tome without checking that it exists; the search is
// used only when no tome was named.
std::string Locator::GetTomePath() {
    std::lock_guard<std::recursive_mutex> guard(lazyLock_);
    return !tomePath.empty() ? tomePath : FoundTomePathLocked();
}

std::string Locator::GetMediaFolder() {
    std::lock_guard<std::recursive_mutex> guard(lazyLock_);
    return mediaFolder;
}

std::string Locator::GetMajorInstallVersion() {
    std::lock_guard<std::recursive_mutex> guard(lazyLock_);
    // Does not run the detection itself: while no media folder is known, the answer is empty. A
    // value once found is not read again, even if the file changes.
    if (majorInstallVersion.empty() && !mediaFolder.empty()) {
        std::string path;
        std::string text;
        if (JoinBoundedPath(path, mediaFolder, kMediaSettingsFile) && ReadWholeFile(path, text)) {
            // A file without a match leaves the value empty: the next request reads it again.
            FindMajorInstallVersion(text, majorInstallVersion);
        }
    }
    return majorInstallVersion;
}

// Sets the handle and its path together, and only on success. It overwrites the old handle without
// closing it, so OpenSetupArchive closes any leftover first.
bool Locator::OpenArchiveAt(const std::string& path) {
    ZFileArchiveHandle handle = 0;
    if (!ZFileOpenArchive(path.c_str(), kSetupArchivePriority, ZFILE_OPEN_LOAD_TABLES, &handle)) return false;
    setupArchive = handle;
    setupArchivePath = path;
    return true;
}

// For E:\Kit\Thalgrim-Setup.exe this tries E:\Kit\SetupWin.tvx first and then the executable
// itself as an archive. Returns 0 when neither opens.
uint64_t Locator::TryOpenSetupArchiveNear(const std::string& path) {
    char folder[260] = {};
    Velmora::Path::Split(path.c_str(), folder, sizeof folder, nullptr, 0);
    std::string beside;
    if (JoinBoundedPath(beside, folder, kSetupArchiveName) && OpenArchiveAt(beside)) return setupArchive;
    if (OpenArchiveAt(path)) return setupArchive;
    return 0;
}

// Opens the setup archive stored as an entry of the tome. The outputs are written only on success,
// and openedPath is the tome's path, since the nested archive has none of its own.
bool Locator::OpenNestedSetupArchive(const std::string& outerPath, uint64_t& handle, std::string& openedPath) {
    ScopedArchive outer(new ZFileArchiveHandle(0));
    if (!ZFileOpenArchive(outerPath.c_str(), kSetupArchivePriority, ZFILE_OPEN_LOAD_TABLES, outer.get())) return false;
    HZFILE entryHandle = nullptr;
    if (ZFileOpenFile(kSetupArchiveName, 0, *outer, &entryHandle) == 0 || !entryHandle) return false;
    // Declared after the tome's handle, so it is destroyed first: the entry closes before the
    // archive it was read from.
    ScopedFile entry(entryHandle);
    ZFileArchiveHandle nested = 0;
    // The nested archive keeps its own reference to the entry: the entry and the tome may close.
    if (!ZFileOpenArchiveFromFile(entry.get(), kSetupArchiveName, kSetupArchivePriority, ZFILE_OPEN_LOAD_TABLES,
                                  &nested)) {
        return false;
    }
    handle = nested;
    openedPath = outerPath;
    return true;
}

// Returns the archive already open, or tries in order: beside the running executable, the
// executable itself, the plain tome in its folder, and then the same two places for modulePath.
// The locator keeps the handle, so callers must not close it. A failure is not remembered, so the
// next call tries again.
uint64_t Locator::OpenSetupArchive() {
    std::lock_guard<std::recursive_mutex> guard(lazyLock_);
    if (!setupArchivePath.empty() && setupArchive != 0) return setupArchive;
    // A handle without a path does not count as open; it is closed here before the members are
    // filled anew.
    if (setupArchive != 0) {
        ZFileCloseArchive(setupArchive);
        setupArchive = 0;
    }
    uint64_t handle = 0;
    if (!processPath.empty()) {
        handle = TryOpenSetupArchiveNear(processPath);
        std::string tome;
        if (handle == 0 && JoinBoundedPath(tome, processFolder, kPlainTomeName)) {
            std::string outer;
            if (OpenNestedSetupArchive(tome, handle, outer)) {
                // Kept like an archive opened at a path, so it is closed with the locator and
                // later requests reuse it instead of opening the tome again.
                setupArchive = handle;
                setupArchivePath = outer;
                LogMainInfo(std::string("Setup archive (") + kSetupArchiveName + ") opened from within " + qdra::log::EscapeOutsideText(outer));
                return handle;
            }
        }
    }
    // Reached with 0 when processPath is empty or when none of its places gave an archive.
    if (handle == 0) handle = TryOpenSetupArchiveNear(modulePath);
    if (handle == 0) return 0;
    if (!setupArchivePath.empty()) {
        LogMainInfo(std::string("Setup archive (") + kSetupArchiveName + ") opened at " + qdra::log::EscapeOutsideText(setupArchivePath));
    }
    return handle;
}

// Leaves the locale unchanged when the entry cannot be read. The text is taken up to its first
// zero byte or its full size, and is not checked against a list of locales here.
bool Locator::ReadLocaleFromArchive(uint64_t archive, std::string& locale) {
    void* data = nullptr;
    uint32_t size = 0;
    if (!ZFileReadWholeFile(kLocaleFileName, &data, archive, &size, 1) || !data) return false;
    // One zero byte follows the data, so the text always ends.
    locale.assign(static_cast<const char*>(data), strnlen(static_cast<const char*>(data), size));
    // The read hands over a buffer that has to be freed here; the text was copied out of it just
    // before.
    Velmora::Memory::FreeEx(data, 0, nullptr);
    return true;
}

bool Locator::SetupArchiveHasPlatformFiles() {
    const uint64_t archive = OpenSetupArchive();
    if (archive == 0) return false;
    Velmora::Tarvex::Enumerator* opened = nullptr;
    if (!ZFileOpenArchiveEnumerator(kPlatformFilesPrefix, Velmora::Tarvex::ENUM_FILES | Velmora::Tarvex::ENUM_FOLDERS,
                                    archive, &opened) ||
        !opened) {
        return false;
    }
    ScopedEnumerator enumerator(opened);
    // The first file or folder under the prefix settles the answer. Deletion markers are skipped,
    // so an archive holding nothing but those under the prefix counts as having no platform files.
    for (;;) {
        char name[261] = {};
        switch (enumerator->Next(name, sizeof name)) {
            case Velmora::Tarvex::ENUM_FILE:
            case Velmora::Tarvex::ENUM_FOLDER:
                return true;
            case Velmora::Tarvex::ENUM_DELETION_MARKER:
                continue;
            default:
                return false;
        }
    }
}

}  // namespace Bootstrapper
