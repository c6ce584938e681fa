/*
 * Keeps modules, their use counts and their dependencies in fixed arrays, and runs a module's
 * shutdown once its count has dropped to zero. A name hashes to a slot, the slot holds a module
 * id, and the id indexes the record. Each need is a node from a shared pool, linked to the record
 * and counted as a use of the needed module. The registration classes add a use when constructed,
 * and when destroyed give it back and call ReleaseUnusedModules.
 */
#include "foundation/module_registry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Velmora::Using {

namespace {

constexpr uint32_t kPrime = 16777619u;
constexpr uint32_t kSlots = 64;
constexpr uint16_t kMaxModules = 32;
constexpr uint32_t kMaxNodes = 128;
constexpr uint32_t kNameStoreSize = 1024;

struct Slot {
    uint32_t hash;  // 0: free
    uint16_t moduleId;
};

// Zero-initialised process-wide state; never torn down.
Slot g_slots[kSlots];
uint32_t g_hashedNames;
ModuleRecord g_modules[kMaxModules];
uint16_t g_nextModuleId;
DependencyNode g_nodes[kMaxNodes];
uint32_t g_nextNode;
char g_names[kNameStoreSize];
uint32_t g_namesUsed;

// Stands in where no shutdown was given. Null would mean "already run", and ReleaseUnusedModules
// would then skip the module and never give back its needs.
void DoNothing() {}

[[noreturn]] void LimitReached(const char* what, const char* name) {
    std::fprintf(stderr, "Velmora::Using: %s exhausted registering \"%s\"\n", what, name ? name : "");
    std::fflush(stderr);
    std::abort();
}

bool g_visited[kMaxModules];
bool g_onPath[kMaxModules];

// Depth-first walk over the needs. A module met again is a cycle only while it is still on the
// current path: if A needs B and C, and both need D, the second visit to D reports nothing. The
// name written is that of the module whose need closes the cycle.
void VisitForCycles(uint16_t id) {
    g_visited[id] = true;
    g_onPath[id] = true;
    for (DependencyNode* node = g_modules[id].needs; node; node = node->next) {
        const uint16_t needed = node->moduleId;
        if (!g_visited[needed]) {
            VisitForCycles(needed);
        } else if (g_onPath[needed]) {
            std::fprintf(stderr, "Cycle involving %s\n", g_modules[id].name);
        }
    }
    g_onPath[id] = false;
}

}  // namespace

uint32_t HashModuleName(const char* name) {
    uint32_t h = kPrime;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) h = (h ^ *p) * kPrime;
    return h == 0 ? 1 : h;
}

// Probes linearly from the low six bits of the hash, going from slot 63 on to 0. Slots are never
// emptied, so the first free one proves the name absent. Only hashes are compared, and the call
// aborts when all 64 slots hold other hashes.
bool LookupModuleName(const char* name, uint32_t* slot) {
    const uint32_t h = HashModuleName(name);
    uint32_t at = h & (kSlots - 1);
    for (uint32_t probes = 0; probes < kSlots; ++probes) {
        if (g_slots[at].hash == 0) {
            *slot = at;
            return false;
        }
        if (g_slots[at].hash == h) {
            *slot = at;
            return true;
        }
        at = (at + 1) & (kSlots - 1);
    }
    LimitReached("the 64 name slots are", name);
}

bool InsertModuleName(const char* name, uint16_t moduleId) {
    uint32_t slot = 0;
    if (LookupModuleName(name, &slot)) return false;
    g_slots[slot].hash = HashModuleName(name);
    g_slots[slot].moduleId = moduleId;
    ++g_hashedNames;
    return true;
}

ModuleRecord* ModuleById(uint16_t moduleId) { return moduleId < g_nextModuleId ? &g_modules[moduleId] : nullptr; }

ModuleRecord* FindOrAddModule(const char* name) {
    uint32_t slot = 0;
    if (LookupModuleName(name, &slot)) return &g_modules[g_slots[slot].moduleId];
    if (g_nextModuleId >= kMaxModules) LimitReached("the 32 module records are", name);
    const size_t length = std::strlen(name) + 1;
    // The length includes the terminator, so "abc" takes 4 bytes. Both limits are checked before
    // any state changes.
    if (length > kNameStoreSize - g_namesUsed) LimitReached("the 1024-byte name store is", name);
    const uint16_t id = g_nextModuleId++;
    ModuleRecord& record = g_modules[id];
    record.id = id;
    record.useCount = 0;
    record.shutdown = DoNothing;
    record.needCount = 0;
    record.needs = nullptr;
    std::memcpy(g_names + g_namesUsed, name, length);
    record.name = g_names + g_namesUsed;
    g_namesUsed += static_cast<uint32_t>(length);
    // The slot found by the lookup is still the right one, as nothing has been inserted since.
    g_slots[slot].hash = HashModuleName(name);
    g_slots[slot].moduleId = id;
    ++g_hashedNames;
    return &record;
}

void CheckModuleCycles(uint16_t moduleId) {
    std::memset(g_visited, 0, sizeof g_visited);
    std::memset(g_onPath, 0, sizeof g_onPath);
    if (moduleId < g_nextModuleId) VisitForCycles(moduleId);
}

void UseModule(const char* name) {
    ModuleRecord* record = FindOrAddModule(name);
    ++record->useCount;
    CheckModuleCycles(record->id);
}

void AddModuleDependency(const char* name, const char* needed) {
    ModuleRecord* a = FindOrAddModule(name);
    ModuleRecord* b = FindOrAddModule(needed);
    // Points at the link to fill, so an empty list and the end of a longer one are handled alike.
    DependencyNode** tail = &a->needs;
    for (; *tail; tail = &(*tail)->next) {
        if ((*tail)->moduleId == b->id) return;
    }
    if (g_nextNode >= kMaxNodes) LimitReached("the 128 dependency nodes are", name);
    DependencyNode* node = &g_nodes[g_nextNode++];
    node->moduleId = b->id;
    node->next = nullptr;
    *tail = node;
    ++a->needCount;
    ++b->useCount;
    CheckModuleCycles(a->id);
}

// Walks the slots in hash order, not dependency order. A needed module whose slot was already
// passed becomes due only after its user goes, so another pass follows each pass that shut
// something down.
void ReleaseUnusedModules() {
    bool changed = true;
    while (changed) {
        changed = false;
        for (uint32_t slot = 0; slot < kSlots; ++slot) {
            if (g_slots[slot].hash == 0) continue;
            ModuleRecord& record = g_modules[g_slots[slot].moduleId];
            if (!record.shutdown || record.useCount > 0) continue;
            ShutdownFunction shutdown = record.shutdown;
            // Cleared before the call, so a shutdown that leads back into this function cannot run
            // a second time.
            record.shutdown = nullptr;
            shutdown();
            // Needs are given back after the shutdown has returned, which keeps the needed modules
            // up while it runs.
            for (DependencyNode* node = record.needs; node; node = node->next) --g_modules[node->moduleId].useCount;
            record.needs = nullptr;
            record.needCount = 0;
            changed = true;
        }
    }
}

StaticModule::StaticModule(const char* name, ShutdownFunction shutdown, std::initializer_list<const char*> needs)
    : name_(name) {
    UseModule(name);
    ModuleRecord* record = FindOrAddModule(name);
    record->shutdown = shutdown ? shutdown : DoNothing;
    CheckModuleCycles(record->id);
    for (const char* needed : needs) AddModuleDependency(name, needed);
}

StaticModule::~StaticModule() {
    // The module is looked up by name again, so the string passed to the constructor must still
    // exist here.
    --FindOrAddModule(name_)->useCount;
    ReleaseUnusedModules();
}

ModuleUse::ModuleUse(const char* name) : name_(name) { UseModule(name); }

ModuleUse::~ModuleUse() {
    --FindOrAddModule(name_)->useCount;
    ReleaseUnusedModules();
}

ModuleHolder::ModuleHolder(const char* name, ShutdownFunction shutdown) : name_(name) {
    UseModule(name);
    ModuleRecord* record = FindOrAddModule(name);
    record->shutdown = shutdown ? shutdown : DoNothing;
    CheckModuleCycles(record->id);
}

ModuleHolder::~ModuleHolder() {
    --FindOrAddModule(name_)->useCount;
    ReleaseUnusedModules();
}

}  // namespace Velmora::Using
