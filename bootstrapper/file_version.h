// The four-part version number in the version resource of an executable: the setup compares the
// installed setup's and the agent's builds with the patch service's, and prints its own version.
#pragma once

#include <cstdint>
#include <string>

namespace Bootstrapper {

struct FileVersion {
    int32_t major = 0;
    int32_t minor = 0;
    int32_t build = 0;
    int32_t revision = 0;  // the build number the patch service's is compared with

    // "major.minor.build.revision", each part in decimal with its sign ("1.15.0.2916").
    std::string ToString() const;
};

// Reads the version resource of the executable at `path` (UTF-8, either separator) into
// `version`: major and minor from the high and low 16 bits of the file version's most significant
// word, build and revision from the least significant word. False for a null version, an empty
// path, a path that names no existing file, or a file without a readable version resource (its
// fixed file information shorter than 52 bytes counts as unreadable); `version` is then left as
// it was, so callers preset -1 or 0 to tell failure apart. Never throws.
bool ReadFileVersion(const char* path, FileVersion* version);
bool ReadFileVersion(const std::string& path, FileVersion* version);

}  // namespace Bootstrapper
