// Registers the base runtime's module table from static initializers, each shutdown function
// printing its module's name, and returns: the lines show the order of the exit-time shutdowns.
#include <cstdio>

#include "foundation/module_registry.h"

namespace {

using Velmora::Using::StaticModule;

#define PROBE_SHUTDOWN(fn, text) \
    void fn() { std::printf("%s\n", text); std::fflush(stdout); }
PROBE_SHUTDOWN(DebugDown, "Velmora::Debug")
PROBE_SHUTDOWN(MemoryDown, "Velmora::Memory")
PROBE_SHUTDOWN(AllocatorStacksDown, "Velmora::AllocatorStacks")
PROBE_SHUTDOWN(InodeDown, "Velmora::Inode")
PROBE_SHUTDOWN(FileDown, "Velmora::File")
PROBE_SHUTDOWN(ThreadDown, "Velmora::Thread")
PROBE_SHUTDOWN(TlsDown, "Velmora::ThreadLocalStorage")
PROBE_SHUTDOWN(TimeDown, "Velmora::Time")
PROBE_SHUTDOWN(LogDown, "Velmora::Log")
PROBE_SHUTDOWN(GlobalUseDown, "Velmora::Using::GlobalUse")

// Registered in an order unlike the dependency order, so that only the use counts can explain
// the order of the output.
StaticModule g_time("Velmora::Time", TimeDown, {});
StaticModule g_log("Velmora::Log", LogDown, {"Velmora::Time"});
StaticModule g_debug("Velmora::Debug", DebugDown, {});
StaticModule g_globalUse("Velmora::Using::GlobalUse", GlobalUseDown, {"Velmora::File", "Velmora::Memory"});
StaticModule g_file("Velmora::File", FileDown,
                    {"Velmora::Memory", "Velmora::ThreadLocalStorage", "Velmora::Inode"});
StaticModule g_memory("Velmora::Memory", MemoryDown, {"Velmora::Debug"});
StaticModule g_tls("Velmora::ThreadLocalStorage", TlsDown, {"Velmora::Memory", "Velmora::Thread"});
StaticModule g_allocatorStacks("Velmora::AllocatorStacks", AllocatorStacksDown, {"Velmora::Memory"});
StaticModule g_inode("Velmora::Inode", InodeDown, {"Velmora::Memory"});
StaticModule g_thread("Velmora::Thread", ThreadDown, {"Velmora::Memory"});

}  // namespace

int main() {
    std::printf("main returns\n");
    std::fflush(stdout);
    return 0;
}
