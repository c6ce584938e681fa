// Shared between the thread and thread-local storage modules: the module start's state.
#pragma once

#include <windows.h>

#include "foundation/thread.h"
#include "foundation/thread_local_storage.h"

namespace Velmora::ThreadLocalStorage::Internal {

// The slot whose value, on every thread started here, is that thread's ThreadRecord.
TlsSlot* RecordSlot();
// The TLS lock, guarding the slot registry and the remembered destructors.
CRITICAL_SECTION* Lock();
// True once the module start has run.
bool IsInitialized();
// Sets the initialised flag; false when it was already set.
bool MarkInitialized();
// The calling thread's own record (the worker's, on a pool worker), without the job lookup.
Thread::ThreadRecord* RawCurrentRecord();

}  // namespace Velmora::ThreadLocalStorage::Internal
