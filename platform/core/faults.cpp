#include "platform/core/faults.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/core/win32_errors.h"
#include "platform/core/world.h"

namespace platform::faults {
namespace {

enum class Kind { kFail, kKill, kAction };

struct Armed {
    unsigned remaining;  // kFail: calls left to fail (0: every call); else calls until it fires
    DWORD error = 0;
    Kind kind = Kind::kFail;
    std::function<void()> action;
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
        if (text.rfind("kill", 0) == 0) {
            const char* comma = std::strchr(text.c_str(), ',');
            const unsigned long nth = comma ? std::strtoul(comma + 1, nullptr, 0) : 1;
            faults.armed[key.substr(6)] = Armed{static_cast<unsigned>(nth ? nth : 1), 0, Kind::kKill, {}};
            continue;
        }
        char* end = nullptr;
        const unsigned long error = std::strtoul(text.c_str(), &end, 0);
        unsigned long count = 1;
        if (end && *end == ',') count = std::strtoul(end + 1, nullptr, 0);
        faults.armed[key.substr(6)] = Armed{static_cast<unsigned>(count), static_cast<DWORD>(error), Kind::kFail, {}};
    }
    if (!faults.armed.empty()) g_anyArmed.store(true);
}

}  // namespace

void Arm(const char* function, unsigned count, DWORD error) {
    std::call_once(g_configOnce, LoadFromConfig);
    Faults& faults = TheFaults();
    std::lock_guard<std::mutex> guard(faults.lock);
    faults.armed[function] = Armed{count, error, Kind::kFail, {}};
    g_anyArmed.store(true);
}

void ArmKill(const char* function, unsigned nth) {
    std::call_once(g_configOnce, LoadFromConfig);
    Faults& faults = TheFaults();
    std::lock_guard<std::mutex> guard(faults.lock);
    faults.armed[function] = Armed{nth ? nth : 1, 0, Kind::kKill, {}};
    g_anyArmed.store(true);
}

void ArmAction(const char* function, unsigned nth, std::function<void()> action) {
    std::call_once(g_configOnce, LoadFromConfig);
    Faults& faults = TheFaults();
    std::lock_guard<std::mutex> guard(faults.lock);
    faults.armed[function] = Armed{nth ? nth : 1, 0, Kind::kAction, std::move(action)};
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
    std::unique_lock<std::mutex> guard(faults.lock);
    auto found = faults.armed.find(function);
    if (found == faults.armed.end()) return false;
    if (found->second.kind != Kind::kFail) {
        if (--found->second.remaining != 0) return false;
        if (found->second.kind == Kind::kKill) std::raise(SIGKILL);
        std::function<void()> action = std::move(found->second.action);
        faults.armed.erase(found);
        g_anyArmed.store(!faults.armed.empty());
        guard.unlock();
        action();
        return false;
    }
    const DWORD error = found->second.error;
    if (found->second.remaining != 0 && --found->second.remaining == 0) faults.armed.erase(found);
    SetLastError(error);
    return true;
}

}  // namespace platform::faults
