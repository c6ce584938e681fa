// The plan of an update run: which entries of the new install manifest must be installed, how
// many bytes that means, how much disk space it needs and which files of the old build must go.
// The same scan serves the verification of an installation. Digests of existing files are the
// expensive part: a process-wide cache keyed by path and modification time, and the two
// size-trust options, keep a file from being hashed twice.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "qdl_vesp/include/game/vesp/key.h"

namespace vesp {
struct InstallEntry;
class InstallManifest;
class EncodingTable;
class ClientPatchManifest;
}  // namespace vesp

namespace vesp_ContainerlessUpdate {

using vesp::Key;
using vesp::ResultCode;

class PostWorkArray;

// The safety margin of free space that early cleanup keeps.
constexpr uint64_t kEarlyCleanupMargin = 1048576;

struct ContainerlessWork {
    std::vector<const vesp::InstallEntry*> entries;  // in manifest order; the manifest owns them
    uint64_t doneBytes = 0;
    uint64_t totalBytes = 0;
    uint64_t downloadEstimate = 0;
    uint64_t diskSpaceNeeded = 0;
    uint64_t downloadedBytes = 0;
    uint32_t filesDone = 0;
    uint64_t freedBytes = 0;
    const vesp::ClientPatchManifest* patchManifest = nullptr;
    vesp::EncodingTable* oldEncodingTable = nullptr;
    std::string root;
    // The early-cleanup accounting; signed so that a shrinking file gives space back.
    int64_t m_free = 0;
    uint64_t extraSpace = 0;
    bool earlyCleanup = false;
    bool checkExisting = true;
    bool trustUnhashedSize = false;
    bool trustUnchangedSize = false;
    // Names that would fight over one path fail the scan: the build to be installed or checked.
    // The old build's scans, which only find its files, take its names as they are.
    bool refuseConflictingNames = true;
    std::map<std::string, Key> oldNames;
};

// Every selected entry is visited (see VisitEntry); a tag query that names a tag the manifest
// does not know is E_INVALID_ARGUMENT, not an empty plan.
ResultCode ScanInstall(ContainerlessWork& work, const std::string& root, const vesp::InstallManifest& manifest,
                       const std::string& tagQuery, bool removeVolatile);
// The scan's per-entry accounting; path is the joined path of the entry.
bool VisitEntry(ContainerlessWork& work, const char* path, const vesp::InstallEntry& entry);
void FinishScan(ContainerlessWork& work);
void FillOldNames(ContainerlessWork& work, const vesp::InstallManifest& oldManifest);

// The file at path (of size fileSize) holds the entry's content. With trustSize a right size is
// enough, and the name joins the size-trusted names.
bool IsUpToDate(uint64_t fileSize, const char* path, const vesp::InstallEntry& entry, bool trustSize);
ResultCode FileDigest(const char* path, Key* digest);
ResultCode FileDigestCached(const char* path, Key* digest);
bool IsDigestCached(const char* path);
uint64_t EstimateDownload(const ContainerlessWork& work, const char* path, const vesp::InstallEntry& entry);
// The first patch to targetContentKey from sourceEncodedKey (the patch manifest names the old
// version by its encoded key).
bool FindPatch(const vesp::ClientPatchManifest& manifest, const Key& targetContentKey, const Key& sourceEncodedKey,
               Key* patchKey, uint64_t* patchSize);

// root/name through the path operations; false for a name that would leave root or that holds
// ':' (no stream names).
bool JoinEntryPath(std::string* out, const std::string& root, const std::string& name);

bool IsSizeTrusted(const std::string& name);
// Empties the digest cache and the size-trusted names (an update object going away).
void ForgetProcessScanState();

// Name to (content key, local path) of old files that only the "Volatile" tag selected, under
// their encoded key.
using VolatileFileMap = std::map<Key, std::pair<Key, std::string>>;

// The paths of the old build's files that the new selection no longer has and that the folder
// holds as files (a folder or a link under such a name, or a path through a link, is not one).
ResultCode FindObsoleteFiles(const ContainerlessWork& newWork, const vesp::InstallManifest& oldManifest,
                             const std::string& sourcePath, const std::string& tagQuery, bool caseSensitive,
                             std::vector<std::string>* paths);
// Every folder that a selected file needs below root is a folder, missing (the install makes it)
// or one of obsoleteFiles (moved aside first); a file of anyone else, or a link, in the way is
// E_NOT_DIRECTORY before anything changes.
ResultCode CheckFoldersOfNewFiles(const ContainerlessWork& work, const std::string& root,
                                  const std::vector<std::string>& obsoleteFiles, bool caseSensitive);

// Registers the removal of the old build's files that the new selection no longer has.
// newWork is the update's scanned record; its freedBytes grow by the removed files' sizes.
ResultCode CollectObsoleteFiles(ContainerlessWork& newWork, PostWorkArray& postWork,
                                const vesp::InstallManifest& oldManifest, const std::string& sourcePath,
                                const std::string& tagQuery, bool caseSensitive,
                                vesp::EncodingTable* oldEncodingTable, VolatileFileMap* volatileFiles);

}  // namespace vesp_ContainerlessUpdate
