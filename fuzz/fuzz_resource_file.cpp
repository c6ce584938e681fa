// The resource table of another program's file (an installed setup, the agent) is read from its
// ELF section headers, whose counts, offsets and sizes may be anything. Whatever the bytes, the
// reader takes no more memory than the file could justify, and every entry it gives lies inside
// the table it read. The same bytes are also taken as a table by themselves.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/core/world.h"
#include "platform/kernel32/resource.h"

namespace {

// One scratch folder per run, removed when the run ends.
const std::string& InputPath() {
    static const std::string path = [] {
        static const std::string folder = platform::world::MakeScratchPrefix();
        if (folder.empty()) std::abort();
        std::atexit([] { platform::world::RemoveTree(folder); });
        return folder + "/input.exe";
    }();
    return path;
}

void CheckInside(const std::vector<platform::ResourceEntry>& entries, const BYTE* begin, size_t size) {
    for (const platform::ResourceEntry& entry : entries) {
        if (entry.size == 0) continue;
        if (entry.data < begin || entry.data + entry.size > begin + size) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    {
        std::ofstream out(InputPath(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    platform::ResourceFile file;
    if (platform::ReadResourceTableFromFile(InputPath(), file)) {
        if (file.bytes.size() > size) std::abort();  // a table larger than its file
        CheckInside(file.entries, file.bytes.data(), file.bytes.size());
        file.Find(MAKEINTRESOURCEW(1), RT_VERSION);
        file.Find(u"screen.language.json", u"JSON");
    } else if (!file.entries.empty() || !file.bytes.empty()) {
        std::abort();  // a refused file leaves nothing behind
    }
    const std::vector<BYTE> table(data, data + size);  // exactly sized, so any overread shows
    std::vector<platform::ResourceEntry> entries;
    if (platform::ParseResourceTable(table.data(), table.size(), entries)) CheckInside(entries, table.data(), table.size());
    return 0;
}
