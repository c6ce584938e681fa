#include "bootstrapper/bounded_path.h"

#include <vector>

#include "foundation/path.h"

namespace Bootstrapper {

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

}  // namespace Bootstrapper
