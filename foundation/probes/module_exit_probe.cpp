// The exit-time module shutdowns of a program linking the base runtime as the setup links it:
// every module registers itself from its own static initializer, with its own needs. Before main
// returns, each registered shutdown is wrapped so that it first prints its module's name: the
// lines show the order in which the registry shuts the real modules down.
#include <cstdio>
#include <utility>

#include "foundation/module_registry.h"

namespace {

using Velmora::Using::ModuleById;
using Velmora::Using::ModuleRecord;
using Velmora::Using::ShutdownFunction;

// The registry holds at most 32 modules.
constexpr int kMaxModules = 32;
ShutdownFunction g_shutdowns[kMaxModules];
const char* g_names[kMaxModules];

template <int Id>
void PrintThenShutDown() {
    std::printf("%s\n", g_names[Id]);
    std::fflush(stdout);
    g_shutdowns[Id]();
}

template <int... Id>
void WrapAll(std::integer_sequence<int, Id...>) {
    constexpr ShutdownFunction wrappers[] = {&PrintThenShutDown<Id>...};
    for (int id = 0; id < kMaxModules; ++id) {
        ModuleRecord* record = ModuleById(static_cast<uint16_t>(id));
        if (!record) break;
        if (!record->shutdown) continue;
        g_shutdowns[id] = record->shutdown;
        g_names[id] = record->name;
        record->shutdown = wrappers[id];
    }
}

}  // namespace

int main() {
    WrapAll(std::make_integer_sequence<int, kMaxModules>());
    std::printf("main returns\n");
    std::fflush(stdout);
    return 0;
}
