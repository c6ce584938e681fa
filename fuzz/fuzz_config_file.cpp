// Build and CDN configurations come from the content servers. Whatever the bytes (not
// terminated), both parsers accept or refuse them; an accepted build configuration has its root
// and either an encoding pair or plain-data mode, and the readers never look past the range.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "qdl_vesp/include/game/vesp/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so reading one byte past the range is caught.
    std::unique_ptr<char[]> text(new char[size ? size : 1]);
    if (size) std::memcpy(text.get(), data, size);
    vesp::BuildConfig build;
    if (build.Parse(text.get(), size, vesp::Key())) {
        if (build.root.size == 0) __builtin_trap();
        if (!build.plainData && (build.encoding[0].size == 0 || build.encoding[1].size == 0)) __builtin_trap();
    }
    vesp::CdnConfig cdn;
    if (cdn.Parse(text.get(), size)) {
        if (cdn.archives.empty()) __builtin_trap();
        if (!cdn.archiveIndexSizes.empty() && cdn.archiveIndexSizes.size() != cdn.archives.size()) __builtin_trap();
    }
    std::vector<uint64_t> numbers;
    (void)vesp::Config::GetU64List(text.get(), size, "encoding-size", &numbers);
    const char* items[3];
    char buffer[64];
    (void)vesp::Config::GetValues(text.get(), size, "root", items, 3, buffer, sizeof buffer);
    (void)vesp::Config::IsValid(text.get(), size);
    return 0;
}
