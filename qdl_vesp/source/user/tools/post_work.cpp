#include "qdl_vesp/source/user/tools/post_work.h"

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "qdl_base/source/base/diag.h"
#include "qdl_base/source/base/file_io.h"
#include "qdl_vesp/include/game/vesp/containerless_update.h"
#include "qdl_vesp/include/game/vesp/path_ops.h"
#include "qdl_vesp/include/game/vesp/query_handler.h"
#include "foundation/random_text.h"

namespace vesp_ContainerlessUpdate {

using namespace vesp;

namespace {

constexpr const char* kChannel = "ContainerlessUpdate";
constexpr size_t kMaxPathChars = PathOps::MAX_PATH_LENGTH - 1;  // the terminator aside
// The random bytes each temporary name shows: 64 bits.
constexpr size_t kTempRandomBytes = 8;
// Room a temporary name leaves in the path buffers for the name swap of a decoded file, which
// parks the file under its temporary name with ".temp" added.
constexpr size_t kSwapRoom = 5;
// A link (symbolic link or junction) as a folder listing reports it.
constexpr unsigned kLinkAttribute = 0x400;

std::once_flag g_suffixOnce;
std::mutex g_suffixMutex;
std::string g_tempExt;
std::atomic<uint32_t> g_tempCounter{0};

void BuildSuffix() {
    std::lock_guard<std::mutex> lock(g_suffixMutex);
    g_tempExt = "." + std::to_string(static_cast<unsigned long>(GetCurrentProcessId())) + ".temp";
}

void EnsureSuffix() { std::call_once(g_suffixOnce, BuildSuffix); }

#define CU_LOG(level, format) qdl::Diag::LogMessage(qdl::Diag::level, kChannel, __FILE__, __LINE__, format)

bool Exists(const std::string& path, bool* isFolder = nullptr) {
    struct _stat64 st;
    if (qdl_stat(path.c_str(), &st) != 0) return false;
    if (isFolder) *isFolder = (st.st_mode & _S_IFMT) == _S_IFDIR;
    return true;
}

bool Rename(const std::string& from, const std::string& to) { return qdl_rename(from.c_str(), to.c_str()) == 0; }

// The path lies below root (root itself excluded).
bool IsBelow(const std::string& root, const std::string& path) {
    return !root.empty() && path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 &&
           path[root.size()] == '/';
}

bool EqualsNoCase(const std::string& x, const std::string& y) {
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
        const unsigned char a = static_cast<unsigned char>(x[i]), b = static_cast<unsigned char>(y[i]);
        if ((a >= 'A' && a <= 'Z' ? a + 32 : a) != (b >= 'A' && b <= 'Z' ? b + 32 : b)) return false;
    }
    return true;
}

bool EndsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

void InitTempFileSuffix() {
    EnsureSuffix();
    g_tempCounter.store(0);
}

const std::string& TempExt() {
    EnsureSuffix();
    return g_tempExt;
}

bool TempName(const std::string& path, std::string* out) {
    out->clear();
    const size_t slash = path.rfind('/');
    const size_t baseStart = slash == std::string::npos ? 0 : slash + 1;
    // The temporary name of a temporary name (a download's decoded copy) stands beside the first
    // one without repeating its base: names never nest, so a path that has room for one
    // temporary name has room for all the update makes of it.
    const bool nested = IsTempName(path);
    const std::string base = nested ? std::string() : "." + path.substr(baseStart);
    const uint32_t counter = g_tempCounter.fetch_add(1) + 1;
    // A random part that nobody else on the machine can foresee, so that no name can be taken
    // before the update makes it. It stands before the counter: the sweep of any process's
    // leftovers still reads the name.
    char randomText[2 * kTempRandomBytes + 1];
    if (!Velmora::Util::RandomHex(randomText, 2 * kTempRandomBytes)) return false;
    // The random part gives way, digit by digit, where the whole of it would not leave a long
    // path room for its name swap: every path that fits the names without it still installs,
    // and the counter and the exclusive creates keep such a name the update's own.
    const std::string tail = std::to_string(counter) + TempExt();
    const size_t fixed = baseStart + base.size() + 1 + tail.size();
    size_t randomDigits = 2 * kTempRandomBytes;
    if (fixed + randomDigits + 1 + kSwapRoom > kMaxPathChars)
        randomDigits = fixed + 1 + kSwapRoom < kMaxPathChars ? kMaxPathChars - kSwapRoom - fixed - 1 : 0;
    // A name without its base needs the random part to be read as a temporary name.
    if (nested && randomDigits == 0) return false;
    std::string name = path.substr(0, baseStart) + base + ".";
    if (randomDigits > 0) name += std::string(randomText, randomDigits) + ".";
    name += tail;
    if (name.size() > kMaxPathChars) return false;
    *out = std::move(name);
    return true;
}

bool IsTempName(const std::string& path) { return EndsWith(path, TempExt()); }

bool IsStaleTempName(const char* name) {
    if (!name) return false;
    size_t length = std::strlen(name);
    // A temporary file's name swap (`FileBufferHandler::SwapName`) parks it under its name with
    // ".temp" added: a process that died mid-swap leaves that, and it is as stale as the name.
    if (length > 10 && std::strcmp(name + length - 10, ".temp.temp") == 0) length -= 5;
    if (length < 9) return false;
    const char* slash = std::strrchr(name, '/');
    const char* base = slash ? slash + 1 : name;
    if (base[0] != '.') return false;
    if (std::strncmp(name + length - 5, ".temp", 5) != 0) return false;
    // Backwards from before ".temp": digits and '.', until the second '.' is read.
    int dots = 0;
    for (const char* p = name + length - 6; p > base; --p) {
        if (*p == '.') {
            if (++dots == 2) return true;
        } else if (*p < '0' || *p > '9') {
            return false;
        }
    }
    return false;
}

PathKind KindOf(const std::string& path) {
    WCHAR wide[PathOps::MAX_PATH_LENGTH];
    if (path.empty() || MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, wide, PathOps::MAX_PATH_LENGTH) <= 0)
        return PathKind::kMissing;
    const DWORD attributes = GetFileAttributesW(wide);
    if (attributes == INVALID_FILE_ATTRIBUTES) return PathKind::kMissing;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return PathKind::kLink;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return PathKind::kFolder;
    return PathKind::kFile;
}

bool PassesThroughLink(const std::string& rootPath, const std::string& path) {
    // The root as the joined paths of the entries spell it.
    char normalized[PathOps::MAX_PATH_LENGTH];
    const std::string root = PathOps::Join(normalized, rootPath.c_str(), "") ? normalized : rootPath;
    if (!IsBelow(root, path)) return false;
    for (size_t slash = path.find('/', root.size() + 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        switch (KindOf(path.substr(0, slash))) {
            case PathKind::kLink:
                return true;
            case PathKind::kFolder:
                continue;
            default:
                return false;  // nothing further on is there to be reached
        }
    }
    return false;
}

bool RemovePath(const std::string& path) {
    const PathKind kind = KindOf(path);
    if (kind == PathKind::kMissing) return true;
    if (kind == PathKind::kLink) {
        // A link goes as itself, whatever it points to.
        if (qdl_unlink(path.c_str()) != 0 && qdl_rmdir(path.c_str()) != 0) {
            CU_LOG(LEVEL_ERROR, "Couldn't delete the file - %s") << path.c_str();
            return false;
        }
        return true;
    }
    if (kind == PathKind::kFile) {
        if (qdl_unlink(path.c_str()) != 0) {
            CU_LOG(LEVEL_ERROR, "Couldn't delete the file - %s") << path.c_str();
            return false;
        }
        return true;
    }
    if (qdl_rmdir(path.c_str()) != 0) {
        CU_LOG(LEVEL_ERROR, "Couldn't delete the folder - %s") << path.c_str();
        return false;
    }
    return true;
}

namespace {

// A link goes as itself: whatever it points to is outside the sweep.
void RemoveLink(const std::string& path) {
    if (qdl_unlink(path.c_str()) != 0) qdl_rmdir(path.c_str());
}

// True when the sweep removed something from the folder and left it empty: such a folder held
// only leftovers of a run that ended early, and goes as a finished update leaves no such folder.
bool Sweep(const std::string& folder, bool removeAll, const std::set<std::string>* keep) {
    qdl_DIR* dir = qdl_opendir(folder.c_str());
    if (!dir) return false;
    struct Item {
        std::string name;
        bool link;
    };
    std::vector<Item> items;
    while (qdl_dirent* entry = qdl_readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        items.push_back({entry->d_name, (dir->found.attrib & kLinkAttribute) != 0});
    }
    qdl_closedir(dir);
    size_t removed = 0;
    for (const Item& item : items) {
        const std::string path = folder + "/" + item.name;
        if (path.size() > kMaxPathChars) continue;
        // The running update's own old files, moved aside before the sweep, are no leftovers.
        const bool stale = IsStaleTempName(item.name.c_str()) && !(keep && keep->count(item.name) != 0);
        if (item.link) {
            if (removeAll || stale) {
                RemoveLink(path);
                removed += KindOf(path) == PathKind::kMissing;
            }
            continue;
        }
        bool isFolder = false;
        if (!Exists(path, &isFolder)) continue;
        if (isFolder) {
            const bool removeFolder = removeAll || stale || item.name.find(".incomp") != std::string::npos;
            const bool emptied = Sweep(path, removeFolder, keep);
            if ((removeFolder || emptied) && qdl_rmdir(path.c_str()) == 0) ++removed;
        } else if ((removeAll || stale) && qdl_unlink(path.c_str()) == 0) {
            ++removed;
        }
    }
    return removed > 0 && removed == items.size();
}

}  // namespace

void RemoveStaleFiles(const std::string& folder, const std::set<std::string>* keep) {
    // The case probe's file, left by a run that ended in the middle of the probe.
    const std::string probe = folder + "/FSCHECK.temp";
    const PathKind kind = KindOf(probe);
    if (kind == PathKind::kFile || kind == PathKind::kLink) RemovePath(probe);
    Sweep(folder, false, keep);
}

bool WriteWholeFile(const std::string& path, const void* bytes, size_t size) {
    // A new file: a link planted at the name is removed, never written through.
    const int fd = CreateNewFile(path, _O_WRONLY);
    if (fd < 0) return false;
    const uint8_t* at = static_cast<const uint8_t*>(bytes);
    size_t left = size;
    bool ok = true;
    while (left > 0) {
        const unsigned chunk = static_cast<unsigned>(std::min<size_t>(left, 1u << 30));
        const int written = qdl_write(fd, at, chunk);
        if (written <= 0) {
            ok = false;
            break;
        }
        at += written;
        left -= static_cast<size_t>(written);
    }
    return _close(fd) == 0 && ok;
}

namespace {

std::mutex g_caseMutex;
std::map<std::string, bool> g_caseAnswers;
CaseFoldProbe g_caseProbe;

bool OpensLowerName(const std::string& folder) {
    const std::string lower = folder + "/fscheck.temp";
    const int fd = qdl_open(lower.c_str(), _O_BINARY | _O_RDONLY, 0);
    if (fd < 0) return false;
    _close(fd);
    return true;
}

}  // namespace

bool IsCaseSensitive(const std::string& folder) {
    CaseFoldProbe probe;
    {
        std::lock_guard<std::mutex> lock(g_caseMutex);
        const auto found = g_caseAnswers.find(folder);
        if (found != g_caseAnswers.end()) return found->second;
        probe = g_caseProbe;
    }
    const std::string upper = folder + "/FSCHECK.temp";
    const int fd = CreateNewFile(upper, _O_WRONLY);
    if (fd < 0) {
        CU_LOG(LEVEL_ERROR, "Couldn't create the file system check file - %s") << upper.c_str();
        return false;
    }
    _close(fd);
    const bool folded = probe ? probe(folder) : OpensLowerName(folder);
    if (qdl_unlink(upper.c_str()) != 0) {
        CU_LOG(LEVEL_ERROR, "Couldn't delete the file system check file - %s") << upper.c_str();
    }
    std::lock_guard<std::mutex> lock(g_caseMutex);
    g_caseAnswers[folder] = !folded;
    return !folded;
}

void SetCaseFoldProbeForTests(CaseFoldProbe probe) {
    std::lock_guard<std::mutex> lock(g_caseMutex);
    g_caseProbe = std::move(probe);
}

void ForgetCaseSensitivityForTests() {
    std::lock_guard<std::mutex> lock(g_caseMutex);
    g_caseAnswers.clear();
}

bool SecondName(const std::string& path, const std::string& name) {
    if (qdl_hardlink(path.c_str(), name.c_str()) == 0) return true;
    // Something holds the name (a leftover, or planted): it goes, and the name is made again.
    if (errno == EEXIST) {
        if (!RemovePath(name)) return false;
        if (qdl_hardlink(path.c_str(), name.c_str()) == 0) return true;
        if (errno == EEXIST) return false;
    }
    // No second name on this volume: a copy, made as a new file.
    FileBufferHandler source(path, true, 0, false);
    if (source.WriteToFile(name.c_str())) return true;
    qdl_unlink(name.c_str());
    return false;
}

// ---- records ----

std::unique_ptr<IPostWork> IPostWork::Clone(const std::string& newA, const std::string& newB, bool newIsNew) const {
    std::unique_ptr<IPostWork> record = NewInstance();
    record->a = newA;
    record->b = newB;
    record->isNew = newIsNew;
    record->inPlace = inPlace;
    record->root = root;
    return record;
}

namespace {

// A step whose path goes through a link below the folder is not taken: it would reach outside.
bool ThroughLink(const IPostWork& record, const std::string& path) {
    if (!PassesThroughLink(record.root, path)) return false;
    CU_LOG(LEVEL_ERROR, "A link stands where a folder of the product goes - %s") << path.c_str();
    return true;
}

}  // namespace

bool IPostWork::Rollback() {
    if (isNew && ThroughLink(*this, b)) {
        CU_LOG(LEVEL_ERROR, "Rollback: Couldn't delete - %s") << b.c_str();
        return false;
    }
    if (!isNew && !b.empty() && (ThroughLink(*this, b) || ThroughLink(*this, a))) {
        CU_LOG(LEVEL_ERROR, "Rollback: Couldn't rename %s > %s") << b.c_str() << a.c_str();
        return false;
    }
    if (isNew) {
        if (!RemovePath(b)) {
            CU_LOG(LEVEL_ERROR, "Rollback: Couldn't delete - %s") << b.c_str();
            return false;
        }
    } else if (!b.empty()) {
        if (!Rename(b, a)) {
            CU_LOG(LEVEL_ERROR, "Rollback: Couldn't rename %s > %s") << b.c_str() << a.c_str();
            return false;
        }
        // A second name of the very file the name still holds (the commit's old copy, when the
        // commit failed before its rename) is not taken away by the rename: it goes by itself.
        if (IsTempName(b) && Exists(b)) RemovePath(b);
    }
    return true;
}

ResultCode IPostWork::Commit(PostWorkList* list) {
    if (a.empty()) return E_SUCCESS;
    // An obsolete file that a new folder needed is aside already; the cleanup deletes it.
    if (!isNew && IsTempName(b)) return E_SUCCESS;
    if (ThroughLink(*this, a) || ThroughLink(*this, b)) return E_FAILURE;
    // An obsolete file goes only as a file: a folder (the new build's) or a link under its name is
    // not the old build's file.
    if (b.empty() && KindOf(a) != PathKind::kFile) return E_SUCCESS;
    if (inPlace && Exists(a)) {
        std::string temp;
        if (!TempName(a, &temp)) return E_INVALID_PATH;
        // With new content to put in place, the old file keeps its content under the temporary
        // name as a second name (or a copy where the volume allows no second name), and the
        // rename below replaces it in one step: the file's name is never without a whole file,
        // even when the process dies between the two steps.
        const bool kept = !b.empty() && SecondName(a, temp);
        if (!kept && !Rename(a, temp)) {
            CU_LOG(LEVEL_ERROR, "Couldn't rename the old name into the temp old name - %s") << a.c_str();
            return E_FAILURE;
        }
        list->push_back(Clone(a, temp, false));
    }
    if (!b.empty()) {
        if (!Rename(b, a)) {
            CU_LOG(LEVEL_ERROR, "Couldn't rename the new name into the original name - %s") << b.c_str();
            return E_FAILURE;
        }
        list->push_back(Clone(b, a, false));
    }
    return E_SUCCESS;
}

std::unique_ptr<IPostWork> StrategyUseTempForNew::NewInstance() const {
    return std::make_unique<StrategyUseTempForNew>();
}

ResultCode StrategyUseTempForNew::PrepareTarget(const std::string&, const std::string& name, std::string* out,
                                                PostWorkList*, bool*) {
    out->clear();
    if (name.empty()) return E_SUCCESS;
    return TempName(name, out) ? E_SUCCESS : E_INVALID_PATH;
}

ResultCode StrategyUseTempForNew::PrepareFromHandler(FileBufferHandler&, const std::string& name, std::string* out,
                                                     PostWorkList* undo, bool* moved) {
    return PrepareTarget(std::string(), name, out, undo, moved);
}

ResultCode StrategyUseTempForNew::CleanupStep(PostWorkList* listB) { return Commit(listB); }

ResultCode StrategyUseTempForNew::EarlyCleanup(bool* done) {
    *done = false;
    if (a.empty() || !IsTempName(b) || !inPlace) return E_SUCCESS;
    if (ThroughLink(*this, a) || ThroughLink(*this, b)) return E_FAILURE;
    // The rename replaces the old file in one step: when it fails the old file is still there.
    if (!Rename(b, a)) {
        CU_LOG(LEVEL_ERROR, "Couldn't rename the temp new name into the old name(early cleanup) - %s") << a.c_str();
        return E_FAILURE;
    }
    *done = true;
    return E_SUCCESS;
}

std::unique_ptr<IPostWork> StrategyUseTempForOld::NewInstance() const {
    return std::make_unique<StrategyUseTempForOld>();
}

ResultCode StrategyUseTempForOld::PrepareTarget(const std::string& base, const std::string& name, std::string* out,
                                                PostWorkList* undo, bool* moved) {
    out->clear();
    if (!base.empty() && ThroughLink(*this, base)) return E_NOT_DIRECTORY;
    // An obsolete file goes only as a file, never a folder or a link under its name.
    const bool obsoleteFile = !name.empty() || KindOf(base) == PathKind::kFile;
    if (!base.empty() && inPlace && obsoleteFile && Exists(base)) {
        std::string temp;
        if (!TempName(base, &temp)) return E_INVALID_PATH;
        // The old file that new content will replace keeps its name until the new content is
        // renamed over it, in one step; its old content waits under the temporary name as a
        // second name. An obsolete file, or an old copy under another name, is moved aside.
        const bool replaced = !name.empty() && name == base;
        if (!(replaced && SecondName(base, temp)) && !Rename(base, temp)) {
            CU_LOG(LEVEL_ERROR, "Couldn't rename the old name into the temp old name - %s") << base.c_str();
            return E_FAILURE;
        }
        undo->push_back(Clone(base, temp, false));
        *moved = true;
    }
    *out = name;
    return E_SUCCESS;
}

ResultCode StrategyUseTempForOld::PrepareFromHandler(FileBufferHandler& handler, const std::string& name,
                                                     std::string* out, PostWorkList* undo, bool* moved) {
    out->clear();
    if (inPlace) {
        const std::string path = handler.GetPath();
        if (ThroughLink(*this, path)) return E_NOT_DIRECTORY;
        std::string temp;
        if (!TempName(path, &temp)) return E_INVALID_PATH;
        if (!handler.Rename(temp.c_str())) {
            CU_LOG(LEVEL_ERROR, "Couldn't rename the old name into the temp old name - %s") << path.c_str();
            return E_FAILURE;
        }
        undo->push_back(Clone(path, temp, false));
        *moved = true;
    }
    *out = name;
    return E_SUCCESS;
}

ResultCode StrategyUseTempForOld::CleanupStep(PostWorkList*) { return E_SUCCESS; }

ResultCode StrategyUseTempForOld::EarlyCleanup(bool* done) {
    *done = false;
    if (b.empty() || !IsTempName(b) || !inPlace) return E_SUCCESS;
    if (ThroughLink(*this, b)) return E_FAILURE;
    if (qdl_unlink(b.c_str()) != 0 && errno != ENOENT) {
        CU_LOG(LEVEL_ERROR, "Couldn't delete the file(early cleanup) - %s") << a.c_str();
        return E_FAILURE;
    }
    *done = true;
    return E_SUCCESS;
}

// ---- the array ----

PostWorkArray::PostWorkArray(const std::string& sourceRoot, const std::string& targetRoot, bool useTempForNew,
                             bool earlyCleanup, ReporterGate* reporter)
    : m_sourceRoot(sourceRoot),
      m_targetRoot(targetRoot),
      m_inPlace(sourceRoot == targetRoot),
      m_earlyCleanup(earlyCleanup),
      m_reporter(reporter) {
    if (useTempForNew) {
        m_prototype = std::make_unique<StrategyUseTempForNew>();
    } else {
        m_prototype = std::make_unique<StrategyUseTempForOld>();
    }
    m_prototype->inPlace = m_inPlace;
    // The root as the joined paths of the entries spell it.
    char normalized[PathOps::MAX_PATH_LENGTH];
    m_prototype->root = PathOps::Join(normalized, targetRoot.c_str(), "") ? normalized : targetRoot;
}

ResultCode PostWorkArray::MakeParentDirectories(const std::string& path) {
    if (path.empty()) return E_INVALID_ARGUMENT;
    if (path.size() > kMaxPathChars) return E_INVALID_PATH;
    size_t start = 1;
    const size_t drive = path.find(":/");
    if (drive != std::string::npos && path.find('/') == drive + 1) start = drive + 2;
    const std::string& root = m_prototype->root;
    for (size_t slash = path.find('/', start); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        if (!IsBelow(root, prefix)) {
            // The install folder and the folders that hold it are the user's to place, links
            // included.
            bool isFolder = false;
            if (Exists(prefix, &isFolder)) {
                if (isFolder) continue;
                CU_LOG(LEVEL_ERROR, "A file stands where a folder of the product goes - %s") << prefix.c_str();
                return E_NOT_DIRECTORY;
            }
        } else {
            // Below it every folder is the product's own: a link there is never followed.
            const PathKind kind = KindOf(prefix);
            if (kind == PathKind::kFolder) continue;
            if (kind == PathKind::kLink) {
                CU_LOG(LEVEL_ERROR, "A link stands where a folder of the product goes - %s") << prefix.c_str();
                return E_NOT_DIRECTORY;
            }
            if (kind == PathKind::kFile) {
                const ResultCode moved = MoveObsoleteAside(prefix);
                if (moved != E_SUCCESS) return moved;
            }
        }
        if (qdl_mkdir(prefix.c_str()) != 0) return E_IO_ERROR;
        m_listA.push_back(m_prototype->Clone(std::string(), prefix, true));
    }
    return E_SUCCESS;
}

ResultCode PostWorkArray::MoveObsoleteAside(const std::string& path) {
    // Only a file the old build had and the new one drops may go: its removal is recorded.
    IPostWork* obsolete = nullptr;
    for (const std::unique_ptr<IPostWork>& record : m_listA) {
        if (record->isNew || !record->b.empty() || record->a.empty()) continue;
        if (record->a == path) {
            obsolete = record.get();
            break;
        }
        if (!obsolete && EqualsNoCase(record->a, path)) obsolete = record.get();
    }
    if (!obsolete) {
        CU_LOG(LEVEL_ERROR, "A file that is not the product's stands where a folder of the product goes - %s")
            << path.c_str();
        return E_NOT_DIRECTORY;
    }
    std::string temp;
    if (!TempName(obsolete->a, &temp)) return E_INVALID_PATH;
    if (!Rename(obsolete->a, temp)) {
        CU_LOG(LEVEL_ERROR, "Couldn't rename the old name into the temp old name - %s") << obsolete->a.c_str();
        return E_FAILURE;
    }
    // The record now says where the old file waits: a revert renames it back once the folder
    // made in its place is gone again, the cleanup deletes it.
    obsolete->b = temp;
    return E_SUCCESS;
}

std::set<std::string> PostWorkArray::TemporaryNames() const {
    std::set<std::string> names;
    for (const PostWorkList* list : {&m_listA, &m_listB})
        for (const std::unique_ptr<IPostWork>& record : *list)
            if (IsTempName(record->b)) names.insert(record->b.substr(record->b.rfind('/') + 1));
    return names;
}

void PostWorkArray::RemoveFolderIfEmptied(const std::string& path) {
    const std::string& root = m_prototype->root;
    if (!IsBelow(root, path)) return;
    const size_t lastSlash = path.rfind('/');
    if (lastSlash > root.size()) m_emptiedFolders.insert(path.substr(root.size() + 1, lastSlash - root.size()));
}

ResultCode PostWorkArray::PrepareFile(const std::string& base, const std::string& target, FileBufferHandler& handler) {
    std::string out;
    bool moved = false;
    ResultCode result = m_prototype->PrepareTarget(base, target, &out, &m_listA, &moved);
    if (result != E_SUCCESS) return result;
    if (!out.empty()) {
        result = MakeParentDirectories(out);
        if (result != E_SUCCESS) return result;
    }
    if (out.empty() || !handler.Rename(out.c_str())) {
        CU_LOG(LEVEL_ERROR, "Failed to create file - %s") << out.c_str();
        return E_IO_ERROR;
    }
    if (!(m_earlyCleanup && out == target)) {
        m_listA.push_back(m_prototype->Clone(target, out, true));
        moved = true;
    }
    if (moved && m_earlyCleanup) {
        handler.Close(false);
        bool done = false;
        result = m_listA.back()->EarlyCleanup(&done);
        if (result != E_SUCCESS) return result;
        if (done) m_listA.pop_back();
    }
    return E_SUCCESS;
}

ResultCode PostWorkArray::PrepareFromExisting(FileBufferHandler& handler, const std::string& target) {
    std::string out;
    bool moved = false;
    ResultCode result = m_prototype->PrepareFromHandler(handler, target, &out, &m_listA, &moved);
    if (result != E_SUCCESS) return result;
    if (!out.empty()) {
        result = MakeParentDirectories(out);
        if (result != E_SUCCESS) return result;
    }
    if (out.empty() || !handler.WriteToFile(out.c_str())) {
        CU_LOG(LEVEL_ERROR, "Failed to create file - %s") << out.c_str();
        return E_IO_ERROR;
    }
    m_listA.push_back(m_prototype->Clone(target, out, true));
    return E_SUCCESS;
}

ResultCode PostWorkArray::PrepareReplace(const std::string& oldPath, const std::string& newPath) {
    std::string out;
    bool moved = false;
    ResultCode result = m_prototype->PrepareTarget(oldPath, newPath, &out, &m_listA, &moved);
    if (result != E_SUCCESS) return result;
    if (!out.empty()) {
        result = MakeParentDirectories(out);
        if (result != E_SUCCESS) return result;
    }
    if (newPath.empty() && moved && m_earlyCleanup) {
        bool done = false;
        result = m_listA.back()->EarlyCleanup(&done);
        if (result != E_SUCCESS) return result;
        if (done) {
            m_listA.pop_back();
            // Deleted at once: its folder goes at the cleanup as the folder of any removed file.
            RemoveFolderIfEmptied(oldPath);
        }
    }
    m_listA.push_back(m_prototype->Clone(oldPath, newPath, false));
    return E_SUCCESS;
}

bool PostWorkArray::WriteMarker(bool commit, std::string* path) {
    char joined[PathOps::MAX_PATH_LENGTH];
    if (!PathOps::Join(joined, m_targetRoot.c_str(), kCleanupMarkerName)) {
        path->clear();
        return false;
    }
    *path = joined;
    const char* text = commit ? "Cleanup" : "Rollback";
    if (!WriteWholeFile(*path, text, std::strlen(text))) {
        CU_LOG(LEVEL_ERROR, "Couldn't create the marker file - %s") << path->c_str();
        return false;
    }
    return true;
}

ResultCode PostWorkArray::Finish(bool commit) {
    CU_LOG(LEVEL_INFO, commit ? "Cleanup" : "Rollback");
    std::string marker;
    WriteMarker(commit, &marker);
    const ResultCode result = commit ? Cleanup() : Revert(&m_listA);
    if (!marker.empty()) qdl_unlink(marker.c_str());
    return result;
}

ResultCode PostWorkArray::Cleanup() {
    for (size_t i = m_listA.size(); i-- > 0;) {
        if (m_listA[i]->CleanupStep(&m_listB) != E_SUCCESS) {
            Revert(&m_listB);
            CU_LOG(LEVEL_INFO, "Enforced Rollback");
            return Revert(&m_listA);
        }
    }
    RemoveOldFiles();
    m_listA.clear();
    m_listB.clear();
    return E_SUCCESS;
}

ResultCode PostWorkArray::Revert(PostWorkList* list) {
    while (!list->empty()) {
        // When the record undone next puts the old content back under this record's name by a
        // rename, that rename replaces what is there in one step: taking the new content away
        // first would leave the name without a file in between.
        const size_t count = list->size();
        const IPostWork& last = *list->back();
        // A folder made where the old content goes back is removed first, whatever follows.
        if (count > 1 && !last.b.empty() && !last.a.empty()) {
            const IPostWork& next = *(*list)[count - 2];
            if (!next.isNew && !next.b.empty() && next.a == last.b && (last.isNew || IsTempName(last.a))) {
                list->pop_back();
                continue;
            }
        }
        if (!list->back()->Rollback()) {
            CU_LOG(LEVEL_ERROR, "Critical error happened while reverting, need to run 'Repair'");
            return E_FAILURE;
        }
        list->pop_back();
    }
    return E_ROLLBACK;
}

void PostWorkArray::RemoveOldFiles() {
    const PostWorkList& list = m_listB.empty() ? m_listA : m_listB;
    std::vector<const IPostWork*> records;
    for (const std::unique_ptr<IPostWork>& record : list) records.push_back(record.get());
    // Obsolete files moved aside for a folder stay in list A when the commit wrote list B.
    if (&list == &m_listB) {
        for (const std::unique_ptr<IPostWork>& record : m_listA)
            if (!record->isNew && IsTempName(record->b)) records.push_back(record.get());
    }
    std::set<std::string> folders = m_emptiedFolders;
    const std::string& root = m_prototype->root;
    const std::string rootPrefix = root + "/";
    for (size_t i = records.size(); i-- > 0;) {
        const std::string& old = records[i]->b;
        if (!IsTempName(old)) continue;
        if (PassesThroughLink(root, old) || !RemovePath(old)) {
            CU_LOG(LEVEL_WARNING, "Cleanup: Couldn't delete the old file - %s") << old.c_str();
            if (m_reporter) m_reporter->CleanupFailure(old.c_str());
            continue;
        }
        if (old.compare(0, rootPrefix.size(), rootPrefix) != 0) continue;
        const size_t lastSlash = old.rfind('/');
        if (lastSlash + 1 > rootPrefix.size()) folders.insert(old.substr(rootPrefix.size(), lastSlash + 1 - rootPrefix.size()));
    }
    // Folders that the removals emptied go too, deepest first; the others refuse harmlessly.
    for (const std::string& relative : folders) {
        std::string folder = relative;
        while (!folder.empty()) {
            if (folder.back() == '/') folder.pop_back();
            if (folder.empty()) break;
            const std::string path = rootPrefix + folder;
            // Never a folder reached through a link, nor a link in a folder's place.
            if (PassesThroughLink(root, path) || KindOf(path) != PathKind::kFolder) break;
            qdl_rmdir(path.c_str());
            const size_t slash = folder.rfind('/');
            folder = slash == std::string::npos ? std::string() : folder.substr(0, slash);
        }
    }
}

}  // namespace vesp_ContainerlessUpdate
