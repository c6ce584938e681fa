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

namespace vesp_ContainerlessUpdate {

using namespace vesp;

namespace {

constexpr const char* kChannel = "ContainerlessUpdate";
constexpr size_t kMaxPathChars = PathOps::MAX_PATH_LENGTH - 1;  // the terminator aside
// The bytes of a random UUID that each temporary name shows: 64 random bits, without the
// version and variant bits.
constexpr size_t kTempRandomBytes = 8;
constexpr size_t kTempRandomAt[kTempRandomBytes] = {0, 1, 2, 3, 4, 5, 10, 11};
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
    const uint32_t counter = g_tempCounter.fetch_add(1) + 1;
    // A random part that nobody else on the machine can foresee, so that no name can be taken
    // before the update makes it. It stands before the counter: the sweep of any process's
    // leftovers still reads the name.
    UUID random{};
    if (UuidCreate(&random) != RPC_S_OK) return false;
    uint8_t bytes[sizeof random];
    std::memcpy(bytes, &random, sizeof bytes);
    static const char kHex[] = "0123456789abcdef";
    char randomText[2 * kTempRandomBytes + 1];
    for (size_t i = 0; i < kTempRandomBytes; ++i) {
        const uint8_t byte = bytes[kTempRandomAt[i]];
        randomText[2 * i] = kHex[byte >> 4];
        randomText[2 * i + 1] = kHex[byte & 15];
    }
    randomText[2 * kTempRandomBytes] = '\0';
    std::string name = path.substr(0, baseStart) + "." + path.substr(baseStart) + "." + randomText + "." +
                       std::to_string(counter) + TempExt();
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

bool RemovePath(const std::string& path) {
    bool folder = false;
    if (!Exists(path, &folder)) return true;
    if (!folder) {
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

void Sweep(const std::string& folder, bool removeAll) {
    qdl_DIR* dir = qdl_opendir(folder.c_str());
    if (!dir) return;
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
    for (const Item& item : items) {
        const std::string path = folder + "/" + item.name;
        if (path.size() > kMaxPathChars) continue;
        const bool stale = IsStaleTempName(item.name.c_str());
        if (item.link) {
            if (removeAll || stale) RemoveLink(path);
            continue;
        }
        bool isFolder = false;
        if (!Exists(path, &isFolder)) continue;
        if (isFolder) {
            const bool removeFolder = removeAll || stale || item.name.find(".incomp") != std::string::npos;
            Sweep(path, removeFolder);
            if (removeFolder) qdl_rmdir(path.c_str());
        } else if (removeAll || stale) {
            qdl_unlink(path.c_str());
        }
    }
}

}  // namespace

void RemoveStaleFiles(const std::string& folder) { Sweep(folder, false); }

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
    return record;
}

bool IPostWork::Rollback() {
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
    if (!base.empty() && inPlace && Exists(base)) {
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
}

ResultCode PostWorkArray::MakeParentDirectories(const std::string& path) {
    if (path.empty()) return E_INVALID_ARGUMENT;
    if (path.size() > kMaxPathChars) return E_INVALID_PATH;
    size_t start = 1;
    const size_t drive = path.find(":/");
    if (drive != std::string::npos && path.find('/') == drive + 1) start = drive + 2;
    for (size_t slash = path.find('/', start); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        bool isFolder = false;
        if (Exists(prefix, &isFolder)) {
            if (!isFolder) return E_EXISTS;
            continue;
        }
        if (qdl_mkdir(prefix.c_str()) != 0) return E_IO_ERROR;
        m_listA.push_back(m_prototype->Clone(std::string(), prefix, true));
    }
    return E_SUCCESS;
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
        if (done) m_listA.pop_back();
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
        if (count > 1 && !last.b.empty()) {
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
    std::set<std::string> folders;
    const std::string rootPrefix = m_targetRoot + "/";
    for (size_t i = list.size(); i-- > 0;) {
        const std::string& old = list[i]->b;
        if (!IsTempName(old)) continue;
        if (!RemovePath(old)) {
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
            qdl_rmdir((rootPrefix + folder).c_str());
            const size_t slash = folder.rfind('/');
            folder = slash == std::string::npos ? std::string() : folder.substr(0, slash);
        }
    }
}

}  // namespace vesp_ContainerlessUpdate
