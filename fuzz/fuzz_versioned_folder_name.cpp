// The update agent's versioned folders are named on disk, where anyone may add one. Whatever the
// executable's base name and the folder's name (NUL-separated in the input), a build is only
// found in a name of a known kind that ends in exactly that build's digits.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bootstrapper/versioned_folders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t cut = input.find('\0');
    if (cut == std::string::npos) return 0;
    const std::string base = input.substr(0, cut);
    std::string name = input.substr(cut + 1);
    name = name.substr(0, name.find('\0'));
    int32_t kind = -7;
    const int32_t build = Bootstrapper::VersionedFolderSearch::ParseFolderName(base.c_str(), name.c_str(), &kind);
    if (build < -1) std::abort();
    if (kind != 0 && kind != Bootstrapper::VersionedFolderSearch::kRelease &&
        kind != Bootstrapper::VersionedFolderSearch::kBeta && kind != Bootstrapper::VersionedFolderSearch::kPtr)
        std::abort();
    if (build >= 0) {
        if (kind == 0 || name.size() <= base.size()) std::abort();
        const size_t digits = name.find_last_not_of("0123456789") + 1;
        const std::string tail = name.substr(digits);
        const size_t significant = tail.find_first_not_of('0');
        const std::string number = significant == std::string::npos ? "0" : tail.substr(significant);
        if (std::to_string(build) != number) std::abort();
    }
    return 0;
}
