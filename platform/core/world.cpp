// POSIX note: this file may use the host's headers; nothing outside platform/ does.
#include "platform/core/world.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

namespace platform::world {
namespace {

// One instance serves the process. lock guards the other fields; loaded is set once the prefix and
// the settings have been worked out.
struct World {
    std::mutex lock;
    bool loaded = false;
    std::string prefix;
    std::map<std::string, std::string> values;
};

World& TheWorld() {
    static World* world = new World;  // used from static destructors too
    return *world;
}

// Creates each missing parent in turn: "/a/b" makes "/a", then "/a/b". The i > 0 test skips the
// leading slash. Results of mkdir are ignored, as folders that already exist are the usual case.
void MakeDirs(const std::string& path) {
    std::string partial;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || (path[i] == '/' && i > 0)) {
            partial = path.substr(0, i);
            ::mkdir(partial.c_str(), 0755);
        }
    }
}

std::string Trim(const std::string& text) {
    // The carriage return is included so that lines with Windows endings give clean values.
    const char* space = " \t\r\n";
    const size_t first = text.find_first_not_of(space);
    if (first == std::string::npos) return std::string();
    const size_t last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

// An empty variable counts as unset, so the search moves on to the next choice.
std::string DefaultPrefix() {
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data) {
        return std::string(data) + "/thalgrim-platform";
    }
    if (const char* home = std::getenv("HOME"); home && *home) {
        return std::string(home) + "/.local/share/thalgrim-platform";
    }
    return "/tmp/thalgrim-platform";
}

// Call with world.lock held. The public functions take the lock first, and since std::mutex is not
// recursive none of them may be called from here.
void LoadLocked(World& world) {
    if (world.loaded) return;
    world.loaded = true;
    // A prefix already set by ResetForTesting wins over the environment.
    if (world.prefix.empty()) {
        const char* env = std::getenv("PLATFORM_PREFIX");
        world.prefix = (env && *env) ? std::string(env) : DefaultPrefix();
        while (world.prefix.size() > 1 && world.prefix.back() == '/') world.prefix.pop_back();
    }
    // The path mapper compares native paths with the prefix, so keep it absolute.
    if (world.prefix.empty() || world.prefix[0] != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd)) world.prefix = std::string(cwd) + "/" + world.prefix;
    }
    MakeDirs(world.prefix);
    // Drive C: always exists; other drives exist when their folder does.
    MakeDirs(world.prefix + "/drives/c");
    // A missing file needs no special case: reading from the unopened stream ends at once and
    // leaves no settings.
    std::ifstream conf(world.prefix + "/platform.conf");
    world.values = ParseSettings(conf);
}

}  // namespace

std::map<std::string, std::string> ParseSettings(std::istream& text) {
    std::map<std::string, std::string> values;
    std::string line;
    while (std::getline(text, line)) {
        const size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        // Splits at the first '=', so "a = b = c" gives key "a" and value "b = c".
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = Trim(line.substr(0, eq));
        // An empty value is stored too. Value then returns it instead of the fallback, while
        // Number and Flag still use theirs.
        if (!key.empty()) values[key] = Trim(line.substr(eq + 1));
    }
    return values;
}

const std::string& Prefix() {
    World& world = TheWorld();
    std::lock_guard<std::mutex> guard(world.lock);
    LoadLocked(world);
    return world.prefix;
}

std::string Value(const std::string& key, const std::string& fallback) {
    World& world = TheWorld();
    std::lock_guard<std::mutex> guard(world.lock);
    LoadLocked(world);
    auto found = world.values.find(key);
    return found == world.values.end() ? fallback : found->second;
}

long long Number(const std::string& key, long long fallback) {
    // Value takes and releases the lock itself, so it must not be held here.
    const std::string text = Value(key);
    if (text.empty()) return fallback;
    char* end = nullptr;
    errno = 0;
    // Base 0 follows the C prefixes: "0x10" is 16 and "010" is 8.
    const long long value = std::strtoll(text.c_str(), &end, 0);
    // Rejects values out of range and trailing text, so "12ms" gives the fallback.
    if (errno != 0 || end == text.c_str() || *end != '\0') return fallback;
    return value;
}

bool Flag(const std::string& key, bool fallback) {
    const std::string text = Value(key);
    // The comparison is exact, so "True" gives the fallback.
    if (text == "1" || text == "true" || text == "yes" || text == "on" || text == "accept") return true;
    if (text == "0" || text == "false" || text == "no" || text == "off" || text == "decline") return false;
    return fallback;
}

std::map<std::string, std::string> WithPrefix(const std::string& prefix) {
    World& world = TheWorld();
    std::lock_guard<std::mutex> guard(world.lock);
    LoadLocked(world);
    std::map<std::string, std::string> found;
    // The map is sorted, so keys sharing the prefix stand together: start at the first candidate
    // and stop at the first mismatch.
    for (auto it = world.values.lower_bound(prefix); it != world.values.end(); ++it) {
        if (it->first.compare(0, prefix.size(), prefix) != 0) break;
        found.insert(*it);
    }
    return found;
}

void Set(const std::string& key, const std::string& value) {
    World& world = TheWorld();
    std::lock_guard<std::mutex> guard(world.lock);
    LoadLocked(world);
    if (value.empty()) {
        world.values.erase(key);
    } else {
        world.values[key] = value;
    }
}

void ResetForTesting(const std::string& prefix) {
    World& world = TheWorld();
    std::lock_guard<std::mutex> guard(world.lock);
    world.loaded = false;
    // Drops overrides made with Set as well. An empty prefix sends LoadLocked back to the
    // environment.
    world.values.clear();
    world.prefix = prefix;
    LoadLocked(world);
}

std::string MakeScratchPrefix() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/thalgrim-world-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so pattern holds the real path
    // afterwards.
    if (!::mkdtemp(pattern.data())) return std::string();
    return pattern;
}

namespace {
// Called by nftw for each entry; a nonzero result ends the walk, so the first failure makes
// RemoveTree return false.
int RemoveEntry(const char* path, const struct stat*, int type, struct FTW*) {
    // FTW_PHYS: a link is removed itself, its target is never visited.
    return (type == FTW_DP ? ::rmdir(path) : ::unlink(path)) == 0 ? 0 : -1;
}
}  // namespace

bool RemoveTree(const std::string& path) {
    if (path.empty() || path == "/") return false;
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT;
    // FTW_DEPTH visits a folder after its contents, because rmdir needs it empty; 32 limits the
    // folders held open at once.
    return ::nftw(path.c_str(), RemoveEntry, 32, FTW_DEPTH | FTW_PHYS) == 0;
}

}  // namespace platform::world
