#include "platform/core/faults.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "platform/core/win32_errors.h"
#include "platform/core/world.h"

namespace platform::faults {
namespace {

struct Armed {
    unsigned remaining;  // 0: fires on every call
    DWORD error;
};

struct Faults {
    std::mutex lock;
    bool configLoaded = false;
    std::map<std::string, Armed> armed;
};

Faults& TheFaults() {
    static Faults* faults = new Faults;  // used from static destructors too
    return *faults;
}

// Fast path: no lock while nothing is armed in this process.
std::atomic<bool> g_anyArmed{false};
std::once_flag g_configOnce;

// platform.conf lines "fault.CreateThread = 8,1" arm faults in processes the tests start.
void LoadFromConfig() {
    const auto lines = platform::world::WithPrefix("fault.");
    Faults& faults = TheFaults();
    std::lock_guard<std::mutex> guard(faults.lock);
    for (const auto& [key, text] : lines) {
        char* end = nullptr;
        const unsigned long error = std::strtoul(text.c_str(), &end, 0);
        unsigned long count = 1;
        if (end && *end == ',') count = std::strtoul(end + 1, nullptr, 0);
        faults.armed[key.substr(6)] = Armed{static_cast<unsigned>(count), static_cast<DWORD>(error)};
    }
    if (!faults.armed.empty()) g_anyArmed.store(true);
}

}  // namespace

void Arm(const char* function, unsigned count, DWORD error) {
    std::call_once(g_configOnce, LoadFromConfig);
    Faults& faults = TheFaults();
    std::lock_guard<std::mutex> guard(faults.lock);
    faults.armed[function] = Armed{count, error};
    g_anyArmed.store(true);
}

void Clear(const char* function) {
    std::call_once(g_configOnce, LoadFromConfig);
    Faults& faults = TheFaults();
    std::lock_guard<std::mutex> guard(faults.lock);
    if (function) {
        faults.armed.erase(function);
    } else {
        faults.armed.clear();
    }
    g_anyArmed.store(!faults.armed.empty());
}

bool Fire(const char* function) {
    std::call_once(g_configOnce, LoadFromConfig);
    if (!g_anyArmed.load(std::memory_order_acquire)) return false;
    Faults& faults = TheFaults();
    std::lock_guard<std::mutex> guard(faults.lock);
    auto found = faults.armed.find(function);
    if (found == faults.armed.end()) return false;
    const DWORD error = found->second.error;
    if (found->second.remaining != 0 && --found->second.remaining == 0) faults.armed.erase(found);
    SetLastError(error);
    return true;
}

}  // namespace platform::faults
