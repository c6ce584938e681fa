// Named option flags that a file reports (random access, short reads, resident only), up to 64
// in one u64. Each name gets its bit on first registration, the same bit for the rest of the
// process; the three options the library knows are registered at start-up.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <mutex>

namespace vesp {

struct FileOptions {
    uint64_t bits = 0;

    bool IsEmpty() const { return bits == 0; }
    bool Has(const FileOptions& other) const { return (bits & other.bits) == other.bits && other.bits != 0; }
    bool operator==(const FileOptions& other) const { return bits == other.bits; }

    // Builds the process-wide registry once.
    static void InitRegistry();
    // The set holding the named option's bit; a new name gets the next bit (from 1). Empty
    // before the registry exists, and for the 64th name (whose bit 64 does not fit).
    static void Register(FileOptions* out, const char* name);
};

// A registry of option names. The process has one, built at start-up; tests may make their own.
class FileOptionRegistry {
public:
    // Builds the map once; true for the call that built it.
    bool Init();
    FileOptions Register(const char* name);
    void Destroy();

private:
    // Constant-initialised, so the process-wide registry is usable from any static initializer.
    std::mutex m_mutex;
    std::map<std::string, uint32_t>* m_map = nullptr;
    uint32_t m_next = 1;
};

// The options registered at start-up: "random-access" (2), "short-read" (4), "resident-only" (8).
const FileOptions& RandomAccessOption();
const FileOptions& ShortReadOption();
const FileOptions& ResidentOnlyOption();

}  // namespace vesp
