// Clean-up functions run once at process exit, the last registered first. The network library's
// global locks and tables register their destruction here, so each is torn down only after
// everything that was set up later (and may still use it) has gone.
#pragma once

#include <cstddef>

#include "qdl_base/source/base/static_mutex.h"

namespace qdl {

typedef void (*ExitFunction)(void* argument);

// A table of up to 512 clean-up pairs and its lock. The process has one (below); a table with
// static storage is usable from static initializers.
class ExitTable {
public:
    static constexpr size_t kCapacity = 512;

    // True when stored; false when the table has already run or holds kCapacity entries.
    bool Register(ExitFunction function, void* argument);
    // Takes every pair under the lock, marks the table as run, then calls them outside the lock,
    // last registered first. Later registrations are refused; a second run does nothing.
    void RunAll();

private:
    struct Entry {
        ExitFunction function;
        void* argument;
    };
    Entry entries_[kCapacity] = {};
    size_t count_ = 0;
    bool ran_ = false;
    StaticMutex lock_;
};

// The process-wide table, run by the C runtime's exit handling (registered by this module's
// static initializer).
class ExitRegistry {
public:
    static bool Register(ExitFunction function, void* argument);
    static void RunAll();
};

}  // namespace qdl
