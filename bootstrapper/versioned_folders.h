// The search for the highest build of a program kept in versioned folders beside its launcher:
// the update agent keeps each build in a folder named after its executable and the build number
// ("Agent.1234"), optionally with a channel word ("Agent.beta.1234", "Agent.ptr.1234").
#pragma once

#include <cstdint>
#include <memory>

namespace Bootstrapper {

class VersionedFolderSearch {
public:
    // Kind mask bits: release folders, beta folders, ptr folders. 0 counts as kRelease; -1
    // accepts every kind.
    enum : int32_t { kRelease = 1, kBeta = 2, kPtr = 4, kAny = -1 };

    explicit VersionedFolderSearch(int32_t kindMask);
    ~VersionedFolderSearch();
    VersionedFolderSearch(const VersionedFolderSearch&) = delete;
    VersionedFolderSearch& operator=(const VersionedFolderSearch&) = delete;

    // Looks through the folder of `executablePath` (UTF-8) for folders "<base>.[<word>.]<digits>"
    // of an accepted kind that hold "<base>.exe", base being the executable's name without its
    // extension, and keeps the highest build (the first listed among equal builds). When none
    // is accepted, looks again accepting every kind. Null does nothing. Never throws.
    void Run(const char* executablePath);

    // What a walk makes of one folder name, for the executable's base name: the build number,
    // -1 when the name does not match or the number does not fit 31 bits; `kind` (may be null)
    // gets its kind bit, 0 when the name is of no kind.
    static int32_t ParseFolderName(const char* baseName, const char* name, int32_t* kind);

    // The best build found, -1 while none.
    int32_t BestBuild() const;
    // The best folder's executable ("<folder>\<base>.<n>\<base>.exe"), empty while none.
    const char* BestPath() const;

private:
    struct BestMatch {
        int32_t build = -1;
        char path[260] = {};
    };
    struct Pass;

    char baseName_[260] = {};
    int32_t kindMask_;
    std::unique_ptr<BestMatch> best_;
};

}  // namespace Bootstrapper
