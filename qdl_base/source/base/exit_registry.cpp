#include "qdl_base/source/base/exit_registry.h"

#include <cstdlib>

namespace qdl {

bool ExitTable::Register(ExitFunction function, void* argument) {
    StaticMutex::Construct(lock_);
    StaticMutex::Guard guard(lock_);
    if (ran_ || count_ >= kCapacity) return false;
    entries_[count_++] = Entry{function, argument};
    return true;
}

void ExitTable::RunAll() {
    Entry copy[kCapacity];
    size_t count = 0;
    {
        StaticMutex::Construct(lock_);
        StaticMutex::Guard guard(lock_);
        if (ran_) return;
        ran_ = true;
        count = count_;
        for (size_t i = 0; i < count; ++i) copy[i] = entries_[i];
        count_ = 0;
    }
    while (count > 0) {
        --count;
        copy[count].function(copy[count].argument);
    }
}

namespace {

constinit ExitTable g_exitTable;  // constant-initialised: zero storage, usable before any initializer

void RunAtExit() { g_exitTable.RunAll(); }

// Registered first thing, so that the table runs after the exit-time work of everything
// initialised later.
const bool g_registeredAtExit = (std::atexit(RunAtExit), true);

}  // namespace

bool ExitRegistry::Register(ExitFunction function, void* argument) { return g_exitTable.Register(function, argument); }

void ExitRegistry::RunAll() { g_exitTable.RunAll(); }

}  // namespace qdl
