// Version resources are read from other programs' files (an installed setup, the agent). Whatever
// the bytes of a block, a query stays inside it and names a value that lies inside it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/version/version_block.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> block(data, data + size);  // exactly sized, so any overread shows
    static const std::u16string paths[] = {u"\\", u"\\VarFileInfo\\Translation", u"\\StringFileInfo\\040904b0\\FileVersion",
                                           u"\\StringFileInfo", u"\\a\\b\\c\\d"};
    for (const std::u16string& path : paths) {
        const uint8_t* value = nullptr;
        uint32_t length = 0;
        bool text = false;
        if (platform::version::FindValue(block.data(), block.size(), path, &value, &length, &text)) {
            const size_t bytes = text ? size_t(length) * 2 : length;
            if (value < block.data() || value + bytes > block.data() + block.size()) std::abort();
        }
    }
    return 0;
}
