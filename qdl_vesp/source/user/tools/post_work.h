// How the containerless update changes a product folder with a way back: temporary names, the
// records of every step (a created folder, new content put under a name, an old file moved
// aside) and the array that either commits them (old copies deleted) or undoes them in reverse.
// Two strategies decide how new content reaches its name: UseTempForNew keeps it under a
// temporary name until the cleanup, UseTempForOld moves the old file aside at once. Also the
// stale-file sweep, the marker written around the commit and the case-sensitivity probe.
//
// Everything here runs on the update's worker thread; only the temporary-name counter and the
// probe's remembered answers are shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "qdl_vesp/include/game/vesp/key.h"

namespace vesp {
class ReporterGate;
class FileBufferHandler;
}  // namespace vesp

namespace vesp_ContainerlessUpdate {

using vesp::ResultCode;

// The marker left in the target folder while a commit or revert runs.
constexpr const char* kCleanupMarkerName = "cleanup.marker";

// Builds this process's temporary suffix (".<pid>.temp") and resets the counter. Run before
// any update; TempName and IsTempName build it on first use when nobody did.
void InitTempFileSuffix();
const std::string& TempExt();

// "<folder>/.<base>.<random>.<counter>.<pid>.temp" for path (only '/' separates folders): 16
// random hexadecimal digits, fewer where a long path leaves no room for them and the decoder's
// ".temp" swap; for a path that is itself a temporary name, "<folder>/.<random>.<counter>.<pid>.temp"
// (names never nest). False, with out left empty, when the name would not fit the 260-byte path
// buffers.
bool TempName(const std::string& path, std::string* out);
// The path ends with this process's suffix.
bool IsTempName(const std::string& path);
// A temporary name of any process: ".<anything>.<digits>.<digits>.temp" after the last '/' (the
// random part is within "<anything>").
bool IsStaleTempName(const char* name);

// What a name is, the name itself not followed: a link (symbolic link or junction) is a link,
// whatever it points to.
enum class PathKind { kMissing, kFile, kFolder, kLink };
PathKind KindOf(const std::string& path);
// A folder of path below root (root itself and the name aside) is a link: a step on such a path
// would reach outside the folder. False for a path not below root.
bool PassesThroughLink(const std::string& root, const std::string& path);

// A second name for the file at path, made new: a hard link, or a copy where the volume has none;
// whatever held the name is removed first.
bool SecondName(const std::string& path, const std::string& name);
// Success when nothing is there; a file is deleted, a folder removed when empty.
bool RemovePath(const std::string& path);
// Sweeps the folder: stale temporary names go, and folders whose name holds ".incomp" go with
// all they hold. Links are never followed: a link is removed as itself, what it points to stays.
// Names in keep (file names, no folder) are the running update's own and stay.
void RemoveStaleFiles(const std::string& folder, const std::set<std::string>* keep = nullptr);
// Creates or truncates the file and writes every byte.
bool WriteWholeFile(const std::string& path, const void* bytes, size_t size);

// Whether names in the folder differ by case. Probed once per folder and remembered; a failed
// probe is not remembered. The probe of the lower-case name can be replaced for tests: it gets
// the folder and answers whether "fscheck.temp" opened after "FSCHECK.temp" was made.
bool IsCaseSensitive(const std::string& folder);
using CaseFoldProbe = std::function<bool(const std::string& folder)>;
void SetCaseFoldProbeForTests(CaseFoldProbe probe);
void ForgetCaseSensitivityForTests();

class IPostWork;
using PostWorkList = std::vector<std::unique_ptr<IPostWork>>;

// One recorded step: a is the name the product uses, b where the content is now.
class IPostWork {
public:
    virtual ~IPostWork() = default;

    // A record of the same strategy and inPlace with these fields.
    std::unique_ptr<IPostWork> Clone(const std::string& a, const std::string& b, bool isNew) const;
    virtual std::unique_ptr<IPostWork> NewInstance() const = 0;
    // Makes room for content that a handler holds; *out is the name to put it under.
    virtual ResultCode PrepareFromHandler(vesp::FileBufferHandler& handler, const std::string& name,
                                          std::string* out, PostWorkList* undo, bool* moved) = 0;
    // Makes room for name whose old copy is base; *out is the name to put the content under.
    virtual ResultCode PrepareTarget(const std::string& base, const std::string& name, std::string* out,
                                     PostWorkList* undo, bool* moved) = 0;
    // This record's part of the commit; its own steps go to listB.
    virtual ResultCode CleanupStep(PostWorkList* listB) = 0;
    // Puts this record's change in place at once; *done when the record has nothing left to undo.
    virtual ResultCode EarlyCleanup(bool* done) = 0;

    // Undoes the record; false (logged) when it cannot.
    bool Rollback();
    // Moves the old copy of a aside and b onto a, recording both in list.
    ResultCode Commit(PostWorkList* list);

    std::string a;
    std::string b;
    bool isNew = false;
    bool inPlace = false;
    // The folder the update changes; no step goes through a link below it.
    std::string root;
};

class StrategyUseTempForNew : public IPostWork {
public:
    std::unique_ptr<IPostWork> NewInstance() const override;
    ResultCode PrepareFromHandler(vesp::FileBufferHandler& handler, const std::string& name, std::string* out,
                                  PostWorkList* undo, bool* moved) override;
    ResultCode PrepareTarget(const std::string& base, const std::string& name, std::string* out,
                             PostWorkList* undo, bool* moved) override;
    ResultCode CleanupStep(PostWorkList* listB) override;
    ResultCode EarlyCleanup(bool* done) override;
};

class StrategyUseTempForOld : public IPostWork {
public:
    std::unique_ptr<IPostWork> NewInstance() const override;
    ResultCode PrepareFromHandler(vesp::FileBufferHandler& handler, const std::string& name, std::string* out,
                                  PostWorkList* undo, bool* moved) override;
    ResultCode PrepareTarget(const std::string& base, const std::string& name, std::string* out,
                             PostWorkList* undo, bool* moved) override;
    ResultCode CleanupStep(PostWorkList* listB) override;
    ResultCode EarlyCleanup(bool* done) override;
};

class PostWorkArray {
public:
    // The reporter hears of old files the cleanup cannot delete; it may be null.
    PostWorkArray(const std::string& sourceRoot, const std::string& targetRoot, bool useTempForNew,
                  bool earlyCleanup, vesp::ReporterGate* reporter);
    PostWorkArray(const PostWorkArray&) = delete;
    PostWorkArray& operator=(const PostWorkArray&) = delete;
    // Remaining records are dropped without being undone.
    ~PostWorkArray() = default;

    // Creates the missing parent folders of path, recording each. An obsolete file of the old
    // build where a folder goes is moved aside first (a revert puts it back); anything else in
    // the way, a link included, is E_NOT_DIRECTORY.
    ResultCode MakeParentDirectories(const std::string& path);
    // Puts the handler's file (the new content) in place for target, whose old copy is base.
    ResultCode PrepareFile(const std::string& base, const std::string& target, vesp::FileBufferHandler& handler);
    // Copies an existing file that holds the new content to target.
    ResultCode PrepareFromExisting(vesp::FileBufferHandler& handler, const std::string& target);
    // Replaces oldPath by newPath; an empty newPath marks oldPath obsolete.
    ResultCode PrepareReplace(const std::string& oldPath, const std::string& newPath);
    // Tries, at the cleanup, to remove the folder of an obsolete file that is gone already (a run
    // ended before its cleanup removed it), as the cleanup removes the folders it empties.
    void RemoveFolderIfEmptied(const std::string& path);
    // Commits (E_SUCCESS) or reverts (E_ROLLBACK) every recorded step, with the marker around it.
    ResultCode Finish(bool commit);
    ResultCode Cleanup();
    ResultCode Revert(PostWorkList* list);

    PostWorkList& ListA() { return m_listA; }
    // The file names of the temporary names the recorded steps hold (old files moved aside).
    std::set<std::string> TemporaryNames() const;
    PostWorkList& ListB() { return m_listB; }
    bool InPlace() const { return m_inPlace; }

private:
    void RemoveOldFiles();
    ResultCode MoveObsoleteAside(const std::string& path);
    bool WriteMarker(bool commit, std::string* path);

    PostWorkList m_listA;
    PostWorkList m_listB;
    std::string m_sourceRoot;
    std::string m_targetRoot;
    bool m_inPlace;
    bool m_earlyCleanup;
    vesp::ReporterGate* m_reporter;
    std::unique_ptr<IPostWork> m_prototype;
    std::set<std::string> m_emptiedFolders;  // relative to the target root, each ending in '/'
};

}  // namespace vesp_ContainerlessUpdate
