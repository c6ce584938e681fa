/*
 * Gives paths small numbers and keeps a set of open file records, two independent registries that
 * each have their own lock. GetInodeNumber looks up the caller's spelling first; on a miss it
 * normalises the path and looks that up, so a new spelling of a known file gets the old number and
 * is remembered too. TrackOpenFile and UntrackOpenFile maintain the set, which is created on the
 * first Track. ReportLeakedFiles detaches the set, prints what is left in it and destroys it.
 */
#include "foundation/inode_registry.h"

#include <windows.h>

#include <cstdio>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "foundation/file.h"
#include "foundation/format.h"
#include "foundation/module_registry.h"
#include "foundation/path.h"
#include "foundation/string.h"

namespace Velmora::Inode {
namespace {

struct Registry {
    // Keyed by the caller's exact text; several keys may carry the same number.
    std::unordered_map<std::string, uint32_t> asWritten;
    // Keyed by the result of Normalise, so it has one entry per resolved path.
    std::unordered_map<std::string, uint32_t> byFullPath;
};

// There is no destructor, so the section is never deleted and ShutdownModule can still enter it
// late in the process's exit.
struct InodeLock {
    CRITICAL_SECTION section;
    InodeLock() { InitializeCriticalSection(&section); }
};

InodeLock g_lock;  // made by the module's static initialiser
Registry* g_registry = nullptr;
// Kept outside Registry so that neither Clear nor ShutdownModule resets it; a number is not handed
// out twice.
uint32_t g_lastNumber = 0;

// Leaves the section on every return path of the functions that use it.
class Held {
public:
    Held() { EnterCriticalSection(&g_lock.section); }
    ~Held() { LeaveCriticalSection(&g_lock.section); }
};

// '\' separators, the full path (forward slashes), one trailing separator removed, lower case.
bool Normalise(const char* path, char* out) {
    char backslashed[MAX_PATH];
    // The comparison is >=, because the terminating null needs the last place in the buffer.
    if (String::Length(path) >= sizeof backslashed) return false;  // a cut path would be another file
    Path::CopyWithBackslashes(path, backslashed, sizeof backslashed);
    if (!File::GetFullPath(backslashed, out)) return false;
    Path::RemoveTrailingSeparator(out);
    String::ToLower(out);
    return true;
}

}  // namespace

uint32_t GetInodeNumber(const char* path) {
    if (!path) return 0;
    Held held;
    if (!g_registry) g_registry = new Registry;
    auto written = g_registry->asWritten.find(path);
    // Answers without resolving the path again.
    if (written != g_registry->asWritten.end() && written->second != 0) return written->second;
    char full[MAX_PATH];
    // Nothing is stored for a path that fails here, so the next request for it tries again.
    if (!Normalise(path, full)) return 0;
    auto found = g_registry->byFullPath.find(full);
    if (found != g_registry->byFullPath.end()) {
        // Remembers this spelling, so that its next lookup ends at the first map.
        g_registry->asWritten[path] = found->second;
        return found->second;
    }
    // Incremented before use, so the first number is 1 and 0 stays free to mean "no number".
    const uint32_t number = ++g_lastNumber;
    g_registry->byFullPath[full] = number;
    g_registry->asWritten[path] = number;
    return number;
}

void Clear() {
    Held held;
    if (g_registry) {
        g_registry->asWritten.clear();
        g_registry->byFullPath.clear();
    }
}

void ShutdownModule() {
    Held held;
    delete g_registry;
    // With the pointer null, a later GetInodeNumber makes an empty registry instead of touching
    // the deleted one.
    g_registry = nullptr;
}

namespace {
Using::StaticModule g_inodeModule("Velmora::Inode", ShutdownModule, {"Velmora::Memory"});
}

}  // namespace Velmora::Inode

namespace Velmora::File {
namespace {

// Hashes the address alone and never reads the record, so a record's contents may change while it
// is in the set.
struct AddressHash {
    size_t operator()(const StreamRecord* record) const {
        return static_cast<size_t>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(record) * 0x9E3779B1u));
    }
};

struct OpenFiles {
    CRITICAL_SECTION lock;
    std::unordered_set<StreamRecord*, AddressHash> records;
    OpenFiles() { InitializeCriticalSection(&lock); }
    ~OpenFiles() { DeleteCriticalSection(&lock); }
};

OpenFiles* g_openFiles = nullptr;  // made on first use, destroyed by the leak report

OpenFiles& Files() {
    // First use comes from Open, after static initialisation, on any thread: make it once.
    OpenFiles* files = __atomic_load_n(&g_openFiles, __ATOMIC_ACQUIRE);
    if (files) return *files;
    auto* made = new OpenFiles;
    OpenFiles* expected = nullptr;
    // Threads may race to here with a set each, but one exchange succeeds. A loser deletes its own
    // set and uses the winner's, which the failed exchange has written into expected.
    if (!__atomic_compare_exchange_n(&g_openFiles, &expected, made, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        delete made;
        return *expected;
    }
    return *made;
}

}  // namespace

bool TrackOpenFile(StreamRecord* record) {
    OpenFiles& files = Files();
    EnterCriticalSection(&files.lock);
    const bool added = files.records.insert(record).second;
    LeaveCriticalSection(&files.lock);
    return added;
}

void UntrackOpenFile(StreamRecord* record) {
    OpenFiles* files = __atomic_load_n(&g_openFiles, __ATOMIC_ACQUIRE);
    // No set means nothing is tracked, so none is created just to erase from it.
    if (!files) return;
    EnterCriticalSection(&files->lock);
    files->records.erase(record);
    LeaveCriticalSection(&files->lock);
}

void ReportLeakedFiles() {
    // Taking the pointer out first means that a later Track starts a new set and a second report
    // finds nothing.
    OpenFiles* files = __atomic_exchange_n(&g_openFiles, nullptr, __ATOMIC_ACQ_REL);
    if (!files) return;
    for (StreamRecord* record : files->records) {
        char quoted[1024];
        // The record is read here, so it must be untracked before its memory is released.
        String::Format(quoted, sizeof quoted, "\"%s\"", record->path);
        char line[1200];
        // g++ names types mangled, so the type's name is written as the program has always shown
        // it; the address takes all 64 bits.
        String::Format(line, sizeof line, "Leaked %s %08llX {%s}\n", "struct Velmora::File::StreamRecord",
                       static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(record)), quoted);
        std::fputs(line, stderr);
    }
    std::fflush(stderr);
    delete files;
}

}  // namespace Velmora::File
