/*
 * Decides, at the top of a layer function, whether the call fails, kills the process or first runs
 * an action. The arming functions fill one mutex-guarded map keyed by function name, and Fire
 * looks the name up and counts the entry down. Faults from platform.conf are loaded before the
 * first arming, clearing, recording or firing. An atomic flag lets Fire return without the lock
 * while nothing is armed and no thread records. Recorded calls live in a per-thread list; only the
 * number of recording threads is shared.
 */
#include "platform/core/faults.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/win32_errors.h"
#include "platform/core/world.h"

namespace platform::faults {
namespace {

enum class Kind { kFail, kKill, kAction };

// One entry per function name; arming a name again replaces its entry, whatever the kind.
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
    unsigned recorders = 0;  // threads recording their calls
};

Faults& TheFaults() {
    static Faults* faults = new Faults;  // used from static destructors too
    return *faults;
}

// Fast path: no lock while nothing is armed in this process.
std::atomic<bool> g_anyArmed{false};
// Loading happens once and ahead of any other change to the map. A later load could overwrite an
// entry a test has armed, or bring back one it has cleared.
std::once_flag g_configOnce;
// The calls of this thread while it records them (StartRecording).
thread_local std::vector<std::string>* t_record = nullptr;

// With the faults' lock held: whether Fire must look at all.
void RefreshLocked(Faults& faults) { g_anyArmed.store(!faults.armed.empty() || faults.recorders > 0); }

// platform.conf lines "fault.CreateThread = 8,1" arm faults in processes the tests start.
void LoadFromConfig() {
    // This runs inside call_once, so nothing called from here may reach Fire, which would wait on
    // the same flag.
    const auto lines = platform::world::WithPrefix("fault.");
    Faults& faults = TheFaults();
    std::lock_guard<std::mutex> guard(faults.lock);
    for (const auto& [key, text] : lines) {
        // rfind with position 0 is a prefix test. "kill,3" dies at the third call; plain "kill" or
        // "kill,0" at the first.
        if (text.rfind("kill", 0) == 0) {
            const char* comma = std::strchr(text.c_str(), ',');
            const unsigned long nth = comma ? std::strtoul(comma + 1, nullptr, 0) : 1;
            faults.armed[key.substr(6)] = Armed{static_cast<unsigned>(nth ? nth : 1), 0, Kind::kKill, {}};
            continue;
        }
        char* end = nullptr;
        // Base 0 also accepts hexadecimal such as 0x8. "8,2" gives error 8 and count 2, "8" keeps
        // the count of 1, and "5,0" fails every call.
        const unsigned long error = std::strtoul(text.c_str(), &end, 0);
        unsigned long count = 1;
        if (end && *end == ',') count = std::strtoul(end + 1, nullptr, 0);
        // substr(6) drops "fault.", so "fault.CreateThread" is stored under "CreateThread", the
        // name Fire looks up.
        faults.armed[key.substr(6)] = Armed{static_cast<unsigned>(count), static_cast<DWORD>(error), Kind::kFail, {}};
    }
    RefreshLocked(faults);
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
    // An nth of 0 is taken as 1: Fire decrements before it compares, and an unsigned 0 would wrap
    // to a huge count.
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
    RefreshLocked(faults);
}

void StartRecording() {
    std::call_once(g_configOnce, LoadFromConfig);
    // A second start on the same thread keeps the list already running, and the thread stays
    // counted once.
    if (t_record) return;
    Faults& faults = TheFaults();
    std::lock_guard<std::mutex> guard(faults.lock);
    t_record = new std::vector<std::string>;
    ++faults.recorders;
    // Raises the flag even when nothing is armed; otherwise Fire would return before it records.
    RefreshLocked(faults);
}

std::vector<std::string> StopRecording() {
    std::vector<std::string> calls;
    if (!t_record) return calls;
    calls = std::move(*t_record);
    delete t_record;
    t_record = nullptr;
    Faults& faults = TheFaults();
    std::lock_guard<std::mutex> guard(faults.lock);
    --faults.recorders;
    RefreshLocked(faults);
    return calls;
}

bool Fire(const char* function) {
    std::call_once(g_configOnce, LoadFromConfig);
    if (!g_anyArmed.load(std::memory_order_acquire)) return false;
    // Recorded before the lookup, so calls that go on to fail are listed too. The list belongs to
    // this thread and needs no lock.
    if (t_record) t_record->push_back(function);
    Faults& faults = TheFaults();
    std::unique_lock<std::mutex> guard(faults.lock);
    auto found = faults.armed.find(function);
    if (found == faults.armed.end()) return false;
    if (found->second.kind != Kind::kFail) {
        // With nth 3 the first two calls leave 2 and 1 and pass; the third reaches 0 and fires.
        if (--found->second.remaining != 0) return false;
        if (found->second.kind == Kind::kKill) std::raise(SIGKILL);
        // The action is moved out, its entry erased and the lock released before it runs. It can
        // therefore arm faults or call the same function without deadlocking or meeting its own
        // entry.
        std::function<void()> action = std::move(found->second.action);
        faults.armed.erase(found);
        RefreshLocked(faults);
        guard.unlock();
        action();
        return false;
    }
    // Copied now, because the erase below may destroy the entry.
    const DWORD error = found->second.error;
    // A count of 2 goes to 1 and stays, then to 0 and is erased. An entry armed with 0 is never
    // decremented and keeps failing.
    if (found->second.remaining != 0 && --found->second.remaining == 0) faults.armed.erase(found);
    SetLastError(error);
    return true;
}

}  // namespace platform::faults
