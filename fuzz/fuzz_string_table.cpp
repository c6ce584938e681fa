// The STRINGS.BIN loader on arbitrary bytes: it must either accept a table whose every lookup
// stays inside the bytes, or fall back to the safe empty table.
#include <cstdint>
#include <cstring>
#include <vector>

#include "ui/strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly `size` bytes, so that any read past the end is a reported overflow.
    std::vector<uint8_t> bytes(data, data + size);
    using Bootstrapper::Strings;
    const bool valid = Strings::LoadFromMemory(bytes.data(), bytes.size());
    for (const std::string& code : Strings::LocaleCodes()) {
        Strings::SetLocale(code.c_str());
        Strings::Localize("Btn_Close");
        Strings::Localize("Installing_App");
        Strings::FormatByteSize(uint64_t(size) * 1000003u);
        Strings::GetLocaleRegion(code.c_str());
    }
    Strings::ResolveLocale("enCN");
    Strings::SetLocale("ptPT");
    Strings::FormatByteSize(999999);
    if (!valid && Strings::Localize("Btn_Close") != "{Btn_Close}") __builtin_trap();
    Strings::LoadFromMemory(nullptr, 0);  // nothing may point into `bytes` after this call
    return 0;
}
