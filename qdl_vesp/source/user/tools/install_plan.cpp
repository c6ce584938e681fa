/*
 * Builds the plan by filling one ContainerlessWork record from a tag query over an install
 * manifest. ScanInstall marks the selected entries in a bit mask, refuses bad names before
 * anything is counted, and then has the loose-file walk pass entries to VisitEntry, which adds up
 * bytes and disk space. The old build is scanned the same way, and the two selections are compared
 * as sorted name lists. Digests and size-trusted names sit in process-wide state behind one mutex.
 * FillOldNames must run before the scan that reads oldNames, CollectObsoleteFiles after that scan,
 * and FinishScan last, because it needs the final freedBytes.
 */
#include "qdl_vesp/source/user/tools/install_plan.h"

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

#include "foundation/relative_name.h"
#include "qdl_base/source/base/diag.h"
#include "qdl_base/source/base/file_io.h"
#include "qdl_vesp/include/game/vesp/containerless_update.h"
#include "qdl_vesp/include/game/vesp/encoding_table.h"
#include "qdl_vesp/include/game/vesp/loose_file_check.h"
#include "qdl_vesp/include/game/vesp/md5_util.h"
#include "qdl_vesp/include/game/vesp/path_ops.h"
#include "qdl_vesp/include/game/vesp/patch_manifest.h"
#include "qdl_vesp/include/tools/vesp/bit_array.h"
#include "qdl_vesp/include/tools/vesp/install_manifest.h"
#include "qdl_vesp/source/user/tools/post_work.h"

namespace vesp_ContainerlessUpdate {

namespace {

constexpr const char* kChannel = "ContainerlessUpdate";
constexpr const char* kVolatileTag = "Volatile";

// Lives as long as the process, so its contents outlast a single ContainerlessWork. The digests
// belong to one state of one file, while sizeTrusted holds bare entry names as the manifest spells
// them, without the root folder. Both containers are read and written under the mutex.
struct ProcessScanState {
    std::mutex mutex;
    std::map<std::string, Key> digests;  // path followed by the modification time
    std::set<std::string> sizeTrusted;
};

// The function-local static is built on first use, and the language makes that step thread-safe.
// Nothing is locked for the caller: take the mutex before touching a container, and do not call
// FileDigestCached or IsSizeTrusted while holding it, because std::mutex is not recursive.
ProcessScanState& Shared() {
    static ProcessScanState state;
    return state;
}

bool StatFile(const char* path, struct _stat64* info) { return qdl_stat(path, info) == 0; }

// The path followed by the last write time in 100 ns units and the size. The C runtime's status
// has whole seconds only: a file that an update replaces within the second it was hashed in would
// keep the old content's digest, and a damaged file could pass for current.
std::string CacheKey(const char* path, const struct _stat64& info) {
    std::string key(path);
    WCHAR wide[vesp::PathOps::MAX_PATH_LENGTH];
    WIN32_FILE_ATTRIBUTE_DATA data;
    // Both the UTF-16 conversion and the attribute query have to succeed. If either fails, the key
    // falls back to the whole-second time that the caller's status call returned, so a key is
    // produced in either case.
    if (MultiByteToWideChar(CP_UTF8, 0, path, -1, wide, vesp::PathOps::MAX_PATH_LENGTH) > 0 &&
        GetFileAttributesExW(wide, GetFileExInfoStandard, &data)) {
        // The high half is widened to 64 bits before the shift, since shifting a 32-bit DWORD by
        // 32 is undefined.
        const uint64_t written = (uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) | data.ftLastWriteTime.dwLowDateTime;
        key += std::to_string(written);
    } else {
        key += std::to_string(static_cast<long long>(info.st_mtime));
    }
    // The colon keeps time and size apart: without it, time 12 with size 3 and time 1 with size 23
    // would both end in 123.
    return key + ":" + std::to_string(static_cast<long long>(info.st_size));
}

std::string RemoveWord(std::string text, const char* word) {
    const size_t length = std::strlen(word);
    // The search resumes where the word was cut out, so a repeated word goes as well. Blanks
    // around it stay: "Windows Volatile" becomes "Windows " with its trailing space.
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at)) text.erase(at, length);
    return text;
}

// Returns a negative, zero or positive value. Without case sensitivity only A to Z are folded, so
// "B.txt" sorts after "a.txt", while bytes of non-ASCII UTF-8 letters are compared as they are.
// When one name is the start of the other, the shorter comes first. The lists given to Missing
// must be sorted with the same caseSensitive value that Missing gets.
int CompareNames(const std::string& a, const std::string& b, bool caseSensitive) {
    if (caseSensitive) return a.compare(b);
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        const int lx = (x >= 'A' && x <= 'Z') ? x + 32 : x, ly = (y >= 'A' && y <= 'Z') ? y + 32 : y;
        if (lx != ly) return lx < ly ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Entries sorted by name, later duplicates of a name dropped.
std::vector<const vesp::InstallEntry*> SortedUnique(std::vector<const vesp::InstallEntry*> entries,
                                                   bool caseSensitive) {
    // The stable sort keeps equal names in manifest order, so the entry that std::unique leaves is
    // the one the manifest lists first. The vector is taken by value, which leaves the caller's
    // order alone.
    std::stable_sort(entries.begin(), entries.end(), [&](const vesp::InstallEntry* x, const vesp::InstallEntry* y) {
        return CompareNames(x->name, y->name, caseSensitive) < 0;
    });
    entries.erase(std::unique(entries.begin(), entries.end(),
                              [&](const vesp::InstallEntry* x, const vesp::InstallEntry* y) {
                                  return CompareNames(x->name, y->name, caseSensitive) == 0;
                              }),
                  entries.end());
    return entries;
}

// The sorted entries of from that sorted (unique) others does not name.
std::vector<const vesp::InstallEntry*> Missing(const std::vector<const vesp::InstallEntry*>& from,
                                              const std::vector<const vesp::InstallEntry*>& others,
                                              bool caseSensitive) {
    std::vector<const vesp::InstallEntry*> out;
    // Both lists are walked once, side by side. With from = a, b, d and others = b, c, the result
    // is a, d: j stops at b, then moves past c when d is compared. A match does not advance j,
    // because the next entry of from may carry the same name.
    size_t j = 0;
    for (const vesp::InstallEntry* entry : from) {
        while (j < others.size() && CompareNames(others[j]->name, entry->name, caseSensitive) < 0) ++j;
        if (j < others.size() && CompareNames(others[j]->name, entry->name, caseSensitive) == 0) continue;
        out.push_back(entry);
    }
    return out;
}

// The name as Windows compares names: upper-cased, UTF-16.
std::u16string Folded(const std::string& name) {
    std::u16string wide(name.size() + 1, u'\0');
    // A UTF-8 string never needs more UTF-16 units than it has bytes, so the buffer is large
    // enough. The extra unit also gives an empty name a buffer to point at; its conversion returns
    // 0 and the result is an empty string.
    const int length = MultiByteToWideChar(CP_UTF8, 0, name.c_str(), static_cast<int>(name.size()),
                                           reinterpret_cast<WCHAR*>(&wide[0]), static_cast<int>(wide.size()));
    wide.resize(length > 0 ? static_cast<size_t>(length) : 0);
    if (!wide.empty()) CharUpperBuffW(reinterpret_cast<WCHAR*>(&wide[0]), static_cast<DWORD>(wide.size()));
    return wide;
}

// Two selected names that Windows takes for one file (they differ in case only), or a name that
// another one needs as its folder, would have two files fight over one path.
ResultCode CheckNamesMeetNoOther(const vesp::InstallManifest& manifest, const uint8_t* mask) {
    std::map<std::u16string, const std::string*> names;
    for (uint32_t i = 0; i < manifest.m_numEntries; ++i) {
        if (!vesp::BitArray::GetBit(mask, i)) continue;
        const std::string& name = manifest.m_entries[i].name;
        const auto placed = names.emplace(Folded(name), &name);
        // The same spelling listed twice is accepted, since both entries ask for one path under
        // one name. "Data.txt" beside "data.txt" is refused: both fold to "DATA.TXT", but the
        // spellings differ.
        if (!placed.second && *placed.first->second != name) {
            qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                                  "Refused two file names of the install manifest that name one file - '%s' and '%s'")
                << placed.first->second->c_str() << name.c_str();
            return vesp::E_INVALID_ARGUMENT;
        }
    }
    for (const auto& [folded, name] : names) {
        // Each leading part of a name is looked up as if it were a file. For "a/b/c.txt" these are
        // "a" and "a/b"; if another selected entry is called "A", the fold finds it and the scan
        // is refused. This needs the finished map, because the entry that blocks the folder may
        // come later in the manifest.
        for (size_t slash = name->find('/'); slash != std::string::npos; slash = name->find('/', slash + 1)) {
            const auto file = names.find(Folded(name->substr(0, slash)));
            if (file == names.end()) continue;
            qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                                  "Refused a file name of the install manifest that another one needs as its folder - '%s' and '%s'")
                << file->second->c_str() << name->c_str();
            return vesp::E_INVALID_ARGUMENT;
        }
    }
    return vesp::E_SUCCESS;
}

// The old build's entries that the new selection no longer names, in name order, with the old
// selection itself (sorted, unique).
ResultCode ObsoleteEntries(const ContainerlessWork& newWork, const vesp::InstallManifest& oldManifest,
                           const std::string& sourcePath, const std::string& tagQuery, bool caseSensitive,
                           std::vector<const vesp::InstallEntry*>* oldSorted,
                           std::vector<const vesp::InstallEntry*>* obsolete) {
    // The old build is scanned into a record of its own, so its totals do not mix with the
    // update's. With checkExisting off, VisitEntry only collects entries and no file is hashed.
    // The collected pointers lead into oldManifest, which must therefore outlive both result
    // lists.
    ContainerlessWork old;
    old.earlyCleanup = newWork.earlyCleanup;
    old.checkExisting = false;
    old.refuseConflictingNames = false;
    const ResultCode result = ScanInstall(old, sourcePath, oldManifest, tagQuery, true);
    if (result != vesp::E_SUCCESS) return result;
    *oldSorted = SortedUnique(old.entries, caseSensitive);
    // Sorted copies keep the new selection's manifest order intact, whatever its size.
    *obsolete = Missing(*oldSorted, SortedUnique(newWork.entries, caseSensitive), caseSensitive);
    return vesp::E_SUCCESS;
}

// The path of an obsolete entry when a file of the product's folder holds it: a file, neither a
// folder (the new build may have made one there) nor a link, nor anything reached through a link.
bool ObsoleteFilePath(const std::string& sourcePath, const vesp::InstallEntry& entry, std::string* path,
                      bool* present) {
    *present = false;
    // A false return means that the entry has no usable path at all. That differs from true with
    // present unset, where the path is valid but no removable file is there; CollectObsoleteFiles
    // treats the two cases differently.
    if (!JoinEntryPath(path, sourcePath, entry.name)) return false;
    *present = !PassesThroughLink(sourcePath, *path) && KindOf(*path) == PathKind::kFile;
    return true;
}

}  // namespace

// Gathers the paths without registering a removal or changing the folder, so the result can serve
// as the obsoleteFiles of CheckFoldersOfNewFiles. An old selection that fails to scan is returned
// as an error with an empty list.
ResultCode FindObsoleteFiles(const ContainerlessWork& newWork, const vesp::InstallManifest& oldManifest,
                             const std::string& sourcePath, const std::string& tagQuery, bool caseSensitive,
                             std::vector<std::string>* paths) {
    paths->clear();
    std::vector<const vesp::InstallEntry*> oldSorted, obsolete;
    const ResultCode result =
        ObsoleteEntries(newWork, oldManifest, sourcePath, tagQuery, caseSensitive, &oldSorted, &obsolete);
    if (result != vesp::E_SUCCESS) return result;
    for (const vesp::InstallEntry* entry : obsolete) {
        std::string path;
        bool present = false;
        if (ObsoleteFilePath(sourcePath, *entry, &path, &present) && present) paths->push_back(path);
    }
    return vesp::E_SUCCESS;
}

ResultCode CheckFoldersOfNewFiles(const ContainerlessWork& work, const std::string& root,
                                  const std::vector<std::string>& obsoleteFiles, bool caseSensitive) {
    // Many entries share their folders, so a folder found once is remembered and its disk lookup
    // is not repeated.
    std::set<std::string> folders;  // found to be folders already
    for (const vesp::InstallEntry* entry : work.entries) {
        std::string path, base;
        if (!JoinEntryPath(&path, root, entry->name) || !JoinEntryPath(&base, root, std::string())) continue;
        // The search starts behind the joined root, so the root's own parts are not tested. With
        // base "C:/game" and path "C:/game/data/x.txt" it starts at index 8 and finds the slash at
        // 12, which gives the folder "C:/game/data". The last part, the file itself, has no slash
        // behind it and is not tested here.
        for (size_t slash = path.find('/', base.size() + 1); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            const std::string folder = path.substr(0, slash);
            if (folders.count(folder) != 0) continue;
            const PathKind kind = KindOf(folder);
            if (kind == PathKind::kMissing) break;  // made by the install, and all below it
            if (kind == PathKind::kFolder) {
                folders.insert(folder);
                continue;
            }
            if (kind == PathKind::kFile) {
                const bool obsolete = std::any_of(obsoleteFiles.begin(), obsoleteFiles.end(), [&](const std::string& file) {
                    return CompareNames(file, folder, caseSensitive) == 0;
                });
                // The old build's file goes aside before the folder is made in its place.
                if (obsolete) break;
                qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                                      "A file that is not the product's stands where a folder of the product goes - %s")
                    << folder.c_str();
            } else {
                qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                                      "A link stands where a folder of the product goes - %s")
                    << folder.c_str();
            }
            return vesp::E_NOT_DIRECTORY;
        }
    }
    return vesp::E_SUCCESS;
}

// Counters and entries are added to work and not reset, so a fresh record is needed for each plan.
// The checks run over the whole selection before the walk starts: when one of them fails, nothing
// has been added to entries or to the totals.
ResultCode ScanInstall(ContainerlessWork& work, const std::string& root, const vesp::InstallManifest& manifest,
                       const std::string& tagQuery, bool removeVolatile) {
    const std::string query = removeVolatile ? RemoveWord(tagQuery, kVolatileTag) : tagQuery;
    work.root = root;
    // The walk reports every entry good, so it only fails when the query selects nothing valid.
    std::vector<uint8_t> mask((static_cast<size_t>(manifest.m_numEntries) + 7) / 8 + 1, 0);
    // The mask has one bit per entry, rounded up to bytes, plus one spare byte: 9 entries get 3
    // bytes, and an empty manifest still has a valid buffer.
    if (!manifest.SelectEntries(mask.data(), query.c_str())) return vesp::E_INVALID_ARGUMENT;
    // Every name the run will place must stay inside the folder as Windows resolves it, and fit
    // its paths: one that does not fails the whole run before any file changes, never skipped.
    for (uint32_t i = 0; i < manifest.m_numEntries; ++i) {
        if (!vesp::BitArray::GetBit(mask.data(), i)) continue;
        const std::string& name = manifest.m_entries[i].name;
        if (!Velmora::RelativeName::IsSafe(name, Velmora::RelativeName::Separators::kSlash)) {
            qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                                  "Refused a file name of the install manifest that leaves the folder - '%s'")
                << name.c_str();
            return vesp::E_INVALID_ARGUMENT;
        }
        // A path the folder cannot hold would be passed over by the walk: the run fails instead.
        std::string path;
        if (!JoinEntryPath(&path, root, name)) {
            qdl::Diag::LogMessage(qdl::Diag::LEVEL_ERROR, kChannel, __FILE__, __LINE__,
                                  "Refused a file name of the install manifest too long for the folder - '%s'")
                << name.c_str();
            return vesp::E_INVALID_PATH;
        }
    }
    // This runs after the checks of the single names, so the names compared here have already
    // passed those.
    if (work.refuseConflictingNames) {
        const ResultCode names = CheckNamesMeetNoOther(manifest, mask.data());
        if (names != vesp::E_SUCCESS) return names;
    }
    // The first callback stands in for the content check and reports RS_GOOD without reading
    // anything. The real decision is made in VisitEntry, which is reached through the second
    // callback for the status RS_CHECKING; other statuses just let the walk go on.
    vesp::LooseFileCheck(
        manifest, query.c_str(), root.c_str(), [](const char*, const vesp::InstallEntry&) { return vesp::RS_GOOD; },
        [&work](const char* path, const vesp::InstallEntry& entry, vesp::ReportStatus status) {
            return status != vesp::RS_CHECKING || VisitEntry(work, path, entry);
        });
    return vesp::E_SUCCESS;
}

// Download figures add up the encoded size ESize, disk figures the content size CSize. A current
// file counts as done and needs neither download nor space. The return value is true on every
// path, so this function does not stop the walk.
bool VisitEntry(ContainerlessWork& work, const char* path, const vesp::InstallEntry& entry) {
    work.totalBytes += entry.ESize;
    work.entries.push_back(&entry);
    if (!work.checkExisting) return true;
    struct _stat64 info;
    const bool exists = StatFile(path, &info);
    if (exists) {
        const auto old = work.oldNames.find(entry.name);
        // Trusting the size alone needs the old build to have had the same name with the same
        // content key. A name that is new or whose key changed is still hashed, even with
        // trustUnchangedSize set.
        const bool unchanged = old != work.oldNames.end() && old->second == entry.CKey;
        if (IsUpToDate(static_cast<uint64_t>(info.st_size), path, entry, work.trustUnchangedSize && unchanged)) {
            work.doneBytes += entry.ESize;
            return true;
        }
    }
    if (!work.trustUnchangedSize) work.downloadEstimate += EstimateDownload(work, path, entry);
    // Here the free space is followed file by file. With m_free 0, a 3000-byte file that becomes
    // 1000 bytes is short by 1000: extraSpace grows by 1000 and m_free is raised to 1000. Taking
    // off 1000 - 3000 then leaves 3000 for the entries that follow. The old size is credited only
    // after the whole new size had to fit, since both files exist for a while.
    if (work.earlyCleanup) {
        const int64_t need = static_cast<int64_t>(entry.CSize);
        if (work.m_free < need) {
            work.extraSpace += static_cast<uint64_t>(need - work.m_free);
            work.m_free = need;
        }
        work.m_free -= need - (exists ? static_cast<int64_t>(info.st_size) : 0);
    } else {
        work.diskSpaceNeeded += entry.CSize;
    }
    return true;
}

// The size is compared first because it costs no read, and a different size settles the matter. A
// digest that cannot be had, be it through a read error or a cancel, counts as not up to date.
bool IsUpToDate(uint64_t fileSize, const char* path, const vesp::InstallEntry& entry, bool trustSize) {
    if (fileSize != entry.CSize) return false;
    if (trustSize) {
        std::lock_guard<std::mutex> lock(Shared().mutex);
        Shared().sizeTrusted.insert(entry.name);
        return true;
    }
    Key digest;
    return FileDigestCached(path, &digest) == vesp::E_SUCCESS && digest == entry.CKey;
}

ResultCode FileDigestCached(const char* path, Key* digest) {
    struct _stat64 info;
    if (!StatFile(path, &info)) return vesp::E_FAILURE;
    // The key is made before the file is read. If a write during the hashing moves the time or
    // changes the size, the digest is filed under the earlier state and the next lookup misses.
    const std::string key = CacheKey(path, info);
    {
        std::lock_guard<std::mutex> lock(Shared().mutex);
        const auto hit = Shared().digests.find(key);
        if (hit != Shared().digests.end()) {
            *digest = hit->second;
            return vesp::E_SUCCESS;
        }
    }
    // The cancel flag is tested after the cache lookup, so a known digest is still returned during
    // a cancel.
    if (vesp::ProcessCancelFlag().load()) return vesp::E_CANCEL;
    // The chunk is the file size, held between 1 and KEY_CHUNK_SIZE, so an empty file still asks
    // for a chunk of 1 byte.
    const uint32_t chunk = static_cast<uint32_t>(
        std::max<int64_t>(1, std::min<int64_t>(info.st_size, vesp::MD5Util::KEY_CHUNK_SIZE)));
    uint8_t bytes[16];
    const ResultCode result = vesp::MD5Util::FileMd5(bytes, path, chunk, nullptr);
    // The flag is tested again before the result is used, so nothing computed during a cancel
    // enters the cache. The mutex is not held while hashing; two threads may hash one file at the
    // same time, and the later one stores its digest over the other's.
    if (vesp::ProcessCancelFlag().load()) return vesp::E_CANCEL;
    if (result != vesp::E_SUCCESS) return result;
    *digest = Key(bytes, 16);
    std::lock_guard<std::mutex> lock(Shared().mutex);
    Shared().digests[key] = *digest;
    return vesp::E_SUCCESS;
}

ResultCode FileDigest(const char* path, Key* digest) { return FileDigestCached(path, digest); }

bool IsDigestCached(const char* path) {
    struct _stat64 info;
    if (!StatFile(path, &info)) return false;
    std::lock_guard<std::mutex> lock(Shared().mutex);
    return Shared().digests.count(CacheKey(path, info)) != 0;
}

// Goes from the file on disk to its digest, from there to the encoded key in the old encoding
// table, and from that to a patch. Where a step fails, for instance because the file is missing or
// was changed locally, the full encoded size is the estimate. The first test comes before the
// digest so that no file is hashed when a patch cannot be looked up.
uint64_t EstimateDownload(const ContainerlessWork& work, const char* path, const vesp::InstallEntry& entry) {
    if (work.trustUnchangedSize || !work.patchManifest || !work.oldEncodingTable) return entry.ESize;
    Key digest, encoded, patchKey;
    uint64_t patchSize = 0;
    if (FileDigest(path, &digest) != vesp::E_SUCCESS) return entry.ESize;
    if (work.oldEncodingTable->GetEKey(digest, &encoded) != vesp::E_SUCCESS) return entry.ESize;
    if (!FindPatch(*work.patchManifest, entry.CKey, encoded, &patchKey, &patchSize)) return entry.ESize;
    return patchSize;
}

bool FindPatch(const vesp::ClientPatchManifest& manifest, const Key& targetContentKey, const Key& sourceEncodedKey,
               Key* patchKey, uint64_t* patchSize) {
    // A linear search. When the target is found but none of its patches starts from the source
    // key, the loop goes on to later records. The outputs are written only on a match.
    for (auto it = manifest.begin(); it != manifest.end(); it.Advance()) {
        if (!(it.FileKey() == targetContentKey)) continue;
        for (const uint8_t* p = it.PatchesBegin(); p < it.PatchesEnd(); p += it.PatchStride()) {
            const vesp::PatchEntry patch = manifest.ReadPatchEntry(p);
            if (patch.oldKey == sourceEncodedKey) {
                *patchKey = patch.patchKey;
                *patchSize = patch.patchSize;
                return true;
            }
        }
    }
    return false;
}

// Expects a finished scan and the final freedBytes. With extraSpace 1000 and m_free 1500, the
// margin lacks 1048576 - 1500, so extraSpace becomes 1048076; with 600 bytes freed, 1047476 are
// needed. The shortfall is added to extraSpace itself, so call this once per record.
void FinishScan(ContainerlessWork& work) {
    if (!work.earlyCleanup) return;
    if (work.m_free < static_cast<int64_t>(kEarlyCleanupMargin))
        work.extraSpace += static_cast<uint64_t>(static_cast<int64_t>(kEarlyCleanupMargin) - work.m_free);
    work.diskSpaceNeeded = work.freedBytes < work.extraSpace ? work.extraSpace - work.freedBytes : 0;
}

// Takes every entry of the old manifest, whatever its tags. For a name listed twice, the later
// content key stays.
void FillOldNames(ContainerlessWork& work, const vesp::InstallManifest& oldManifest) {
    for (uint32_t i = 0; i < oldManifest.m_numEntries; ++i)
        work.oldNames[oldManifest.m_entries[i].name] = oldManifest.m_entries[i].CKey;
}

// The path is built in a fixed buffer, and out is written only on success, so a caller must not
// use it after false.
bool JoinEntryPath(std::string* out, const std::string& root, const std::string& name) {
    char path[vesp::PathOps::MAX_PATH_LENGTH];
    if (name.find(':') != std::string::npos || !vesp::PathOps::Join(path, root.c_str(), name.c_str())) return false;
    *out = path;
    return true;
}

bool IsSizeTrusted(const std::string& name) {
    std::lock_guard<std::mutex> lock(Shared().mutex);
    return Shared().sizeTrusted.count(name) != 0;
}

void ForgetProcessScanState() {
    std::lock_guard<std::mutex> lock(Shared().mutex);
    Shared().digests.clear();
    Shared().sizeTrusted.clear();
}

ResultCode CollectObsoleteFiles(ContainerlessWork& newWork, PostWorkArray& postWork,
                                const vesp::InstallManifest& oldManifest, const std::string& sourcePath,
                                const std::string& tagQuery, bool caseSensitive,
                                vesp::EncodingTable* oldEncodingTable, VolatileFileMap* volatileFiles) {
    std::vector<const vesp::InstallEntry*> oldSorted, obsolete;
    ResultCode result =
        ObsoleteEntries(newWork, oldManifest, sourcePath, tagQuery, caseSensitive, &oldSorted, &obsolete);
    if (result != vesp::E_SUCCESS) return result;
    for (const vesp::InstallEntry* entry : obsolete) {
        std::string path;
        bool present = false;
        struct _stat64 info;
        if (!ObsoleteFilePath(sourcePath, *entry, &path, &present)) continue;
        if (!present || !StatFile(path.c_str(), &info)) {
            // Gone already (a run that ended before its cleanup): its folder goes as the cleanup
            // would have taken it, when nothing else is left in it.
            if (!present && KindOf(path) == PathKind::kMissing) postWork.RemoveFolderIfEmptied(path);
            continue;
        }
        // The empty second argument gives no new file for the path, which makes this a removal.
        // The size was read beforehand and is credited only once the removal is registered. An
        // error ends the collection, with the earlier removals still registered in postWork.
        result = postWork.PrepareReplace(path, std::string());
        if (result != vesp::E_SUCCESS) return result;
        newWork.freedBytes += static_cast<uint64_t>(info.st_size);
    }
    // The mask serves only to ask whether the old manifest knows the "Volatile" tag. Without that
    // tag, or without a map or an encoding table, there is nothing to collect, and that is a
    // success.
    std::vector<uint8_t> mask((static_cast<size_t>(oldManifest.m_numEntries) + 7) / 8 + 1, 0);
    if (!volatileFiles || !oldEncodingTable || !oldManifest.SelectEntries(mask.data(), kVolatileTag))
        return vesp::E_SUCCESS;
    ContainerlessWork full;
    full.checkExisting = false;
    full.refuseConflictingNames = false;
    // The volatile files are merely possible starting points for patches, so a failure of this
    // second scan does not fail the update. It keeps the "Volatile" word in the query; what it
    // selects beyond oldSorted was selected by that word alone.
    if (ScanInstall(full, sourcePath, oldManifest, tagQuery, false) != vesp::E_SUCCESS) return vesp::E_SUCCESS;
    for (const vesp::InstallEntry* entry :
         Missing(SortedUnique(full.entries, caseSensitive), oldSorted, caseSensitive)) {
        std::string path;
        Key digest, encoded;
        if (!JoinEntryPath(&path, sourcePath, entry->name) || FileDigest(path.c_str(), &digest) != vesp::E_SUCCESS) continue;
        // The lookup uses the digest of the file on disk, not the manifest's key. A file whose
        // present content the old encoding table does not know is left out, since it could not be
        // matched to a patch.
        if (oldEncodingTable->GetEKey(digest, &encoded) != vesp::E_SUCCESS) continue;
        (*volatileFiles)[encoded] = {digest, path};
    }
    return vesp::E_SUCCESS;
}

}  // namespace vesp_ContainerlessUpdate
