// The three enumerators behind Velmora::Tarvex::Enumerator: the archive's name list in list order,
// the same names in the order of their block indexes (so that reading them reads the container
// front to back), and the files and folders of a disk folder for an archive opened on a folder.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "foundation/hash.h"
#include "legacy/archive/archive_record.h"
#include "legacy/tarvex_enumerator.h"

namespace Velmora::Tarvex {

struct FolderNameHash {
    size_t operator()(const std::string& folder) const { return Velmora::Hash::Fnv1a32(folder.c_str()); }
};

// The longest root an enumerator keeps, in characters.
constexpr size_t kMaxEnumeratorRoot = 1024;

// The base: a counted reference to the archive, the flags and the root ('\' separators, with a
// trailing '\' unless empty).
class ArchiveEnumeratorBase : public Enumerator {
public:
    ArchiveEnumeratorBase(uint64_t handle, const char* path, uint32_t flags);
    ~ArchiveEnumeratorBase() override;
    void SetRoot(const char* path) override;
    const std::string& Root() const { return root_; }

protected:
    System_ZFile::ArchiveRecord* archive_ = nullptr;
    uint32_t flags_;
    std::string root_;
};

// The archive's names in list order.
class TVXEnumerator : public ArchiveEnumeratorBase {
public:
    TVXEnumerator(uint64_t handle, const char* path, uint32_t flags);
    ~TVXEnumerator() override;
    bool Start() override;
    uint32_t Next(char* buffer, uint32_t size) override;
    bool EnterFolder(const char* path) override;

protected:
    // The names walked: the name list itself, or the block-ordered copy.
    virtual size_t NameCount() const;
    virtual const std::string* NameAt(size_t i, uint32_t* blockIndex) const;
    void ResetKnownFolders(const std::string& folder);
    // The highest folder of the name not yet known, made known; empty when there is none.
    std::string NewFolder(const std::string& name);

    bool acquired_ = false;
    bool holdsNameList_ = false;
    size_t cursor_ = 0;
    std::unordered_set<std::string, FolderNameHash> knownFolders_;  // lower-cased: names compare without case
};

// The same names, sorted by block index.
class TVXEnumeratorBlockOrder : public TVXEnumerator {
public:
    using TVXEnumerator::TVXEnumerator;
    bool Start() override;

protected:
    size_t NameCount() const override { return ordered_.size(); }
    const std::string* NameAt(size_t i, uint32_t* blockIndex) const override;

private:
    std::vector<std::pair<uint32_t, std::string>> ordered_;
};

// A disk folder, for archives opened on a folder: files first, then folders in byte order.
class OnDiskEnumerator : public ArchiveEnumeratorBase {
public:
    using ArchiveEnumeratorBase::ArchiveEnumeratorBase;
    bool Start() override;
    uint32_t Next(char* buffer, uint32_t size) override;

private:
    // Appends the folder's entries to the queues; how many folders it added, -1 on failure.
    int Scan(const std::string& folder);
    std::deque<std::string> files_;
    std::deque<std::string> folders_;
};

}  // namespace Velmora::Tarvex
