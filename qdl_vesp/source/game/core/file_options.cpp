#include "qdl_vesp/include/game/vesp/file_options.h"

#include "qdl_base/source/base/assertion.h"
#include "qdl_base/source/base/exit_registry.h"

namespace vesp {

bool FileOptionRegistry::Init() {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_map) return false;
    m_map = new std::map<std::string, uint32_t>();
    return true;
}

void FileOptionRegistry::Destroy() {
    std::lock_guard<std::mutex> guard(m_mutex);
    delete m_map;
    m_map = nullptr;
}

FileOptions FileOptionRegistry::Register(const char* name) {
    FileOptions result;
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_map || !name) return result;
    auto found = m_map->find(name);
    if (found == m_map->end()) {
        const uint32_t option = m_next;
        if (!QDL_CHECK(option <= 64U)) return result;
        ++m_next;
        found = m_map->emplace(name, option).first;
    }
    // Bit 64 does not fit the set: that name reads as no option at all.
    if (found->second < 64) result.bits = uint64_t{1} << found->second;
    return result;
}

// The process-wide objects of the library, built here in one unit so their order is the order of
// this file: the option registry's lock and map, then the options themselves.
namespace {

FileOptionRegistry g_registry;

void DestroyRegistry(void*) { g_registry.Destroy(); }

FileOptions g_randomAccess;
FileOptions g_shortRead;
FileOptions g_residentOnly;

struct StartUp {
    StartUp() {
        FileOptions::InitRegistry();
        FileOptions::Register(&g_randomAccess, "random-access");
        FileOptions::Register(&g_shortRead, "short-read");
        FileOptions::Register(&g_residentOnly, "resident-only");
    }
};
const StartUp g_startUp;

}  // namespace

void FileOptions::InitRegistry() {
    if (g_registry.Init()) qdl::ExitRegistry::Register(&DestroyRegistry, nullptr);
}

void FileOptions::Register(FileOptions* out, const char* name) { *out = g_registry.Register(name); }

const FileOptions& RandomAccessOption() { return g_randomAccess; }
const FileOptions& ShortReadOption() { return g_shortRead; }
const FileOptions& ResidentOnlyOption() { return g_residentOnly; }

}  // namespace vesp
