/*
 * Builds paths that are refused rather than cut when too long, and checks absolute folder paths by
 * form alone, without touching the disk.
 */
#include "bootstrapper/bounded_path.h"

#include <vector>

#include "foundation/path.h"
#include "foundation/relative_name.h"

namespace Bootstrapper {

// out must not be the same string as first or second, because it is cleared before they are read.
bool JoinBoundedPath(std::string& out, const std::string& first, const std::string& second, size_t maxLength) {
    out.clear();
    // Room for both parts, the separator between them and a byte more, so a cut shows.
    const size_t room = first.size() + second.size() + 3;
    std::vector<char> buffer(room, '\0');
    Velmora::Path::Join(buffer.data(), buffer.size(), first.c_str(), second.c_str());
    std::string joined(buffer.data());
    if (joined.size() > maxLength) return false;
    out = std::move(joined);
    return true;
}

std::string JoinedPath(const std::string& first, const std::string& second, size_t maxLength) {
    std::string out;
    JoinBoundedPath(out, first, second, maxLength);
    return out;
}

bool IsSafeFolderPath(const std::string& path) {
    if (path.size() < 3) return false;
    const char drive = path[0];
    const bool letter = (drive >= 'A' && drive <= 'Z') || (drive >= 'a' && drive <= 'z');
    if (!letter || path[1] != ':' || (path[2] != '\\' && path[2] != '/')) return false;
    std::string_view rest(path);
    rest.remove_prefix(3);
    if (!rest.empty() && (rest.back() == '\\' || rest.back() == '/')) rest.remove_suffix(1);
    // Only one final separator was removed, so a drive followed by two separators also arrives
    // here empty; its size of 4 refuses it.
    if (rest.empty()) return path.size() == 3;  // the drive's root, with its one separator
    return Velmora::RelativeName::IsSafe(rest, Velmora::RelativeName::Separators::kEither);
}

}  // namespace Bootstrapper
