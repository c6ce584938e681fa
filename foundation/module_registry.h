// The module registry: every base-runtime module registers by name, names the modules it needs
// and gives a shutdown function. Uses are counted, so at exit each module shuts down only once
// nothing needs it any more, whatever the order of the exit-time functions.
//
// The registry is process-wide, zero-initialised and uses no heap, so static initializers may
// register at any point. It is not locked: registration runs in static initializers and release
// in exit-time functions, both on the main thread. Beyond its fixed limits (64 hashed names, 32
// modules, 128 dependencies, 1024 bytes of names) it writes a message and aborts.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace Velmora::Using {

typedef void (*ShutdownFunction)();

struct DependencyNode {
    uint16_t moduleId;
    DependencyNode* next;
};

struct ModuleRecord {
    const char* name;          // copy in the registry's name store
    uint16_t id;
    int16_t useCount;
    ShutdownFunction shutdown;  // null once it has run
    int16_t needCount;
    DependencyNode* needs;      // in the order they were added
};

// 32-bit identity of a module name: h = 16777619, then h = (h ^ byte) * 16777619 for each byte;
// 0 becomes 1 (0 marks a free slot). Two names with the same hash are the same module.
uint32_t HashModuleName(const char* name);

// The record of that name, registered (use count 0, a do-nothing shutdown) on first mention.
ModuleRecord* FindOrAddModule(const char* name);
// Adds one use of the module, then checks for cycles.
void UseModule(const char* name);
// Records that `name` needs `needed` (a second call for the same pair does nothing), then checks
// for cycles.
void AddModuleDependency(const char* name, const char* needed);
// Runs every shutdown that has become due, repeating until nothing changes. A module shut down
// gives back its uses of the modules it needs.
void ReleaseUnusedModules();
// Writes "Cycle involving <name>" to standard error when the needs reachable from the module
// close a cycle; the registration goes on.
void CheckModuleCycles(uint16_t moduleId);
// True with *slot set when the name is hashed; false with *slot the free slot it would take.
bool LookupModuleName(const char* name, uint32_t* slot);
// False when the name is already there.
bool InsertModuleName(const char* name, uint16_t moduleId);

// The record of a module id, or null.
ModuleRecord* ModuleById(uint16_t moduleId);

// A module's static registration: uses itself, stores its shutdown function, checks for cycles
// and adds its needs; its exit-time destruction gives the use back and releases what is due.
// Declare one at namespace scope in the module's unit.
class StaticModule {
public:
    StaticModule(const char* name, ShutdownFunction shutdown, std::initializer_list<const char*> needs);
    ~StaticModule();
    StaticModule(const StaticModule&) = delete;
    StaticModule& operator=(const StaticModule&) = delete;

private:
    const char* name_;
};

// A unit that needs another module only while it is loaded: one use, given back at exit.
class ModuleUse {
public:
    explicit ModuleUse(const char* name);
    ~ModuleUse();
    ModuleUse(const ModuleUse&) = delete;
    ModuleUse& operator=(const ModuleUse&) = delete;

private:
    const char* name_;
};

// A module registered at run time: one use and its shutdown function, given back by the
// destructor.
class ModuleHolder {
public:
    ModuleHolder(const char* name, ShutdownFunction shutdown);
    ~ModuleHolder();
    ModuleHolder(const ModuleHolder&) = delete;
    ModuleHolder& operator=(const ModuleHolder&) = delete;

private:
    const char* name_;
};

}  // namespace Velmora::Using
