// The world's hosts table and platform.conf are text anyone with the world may have written.
// Whatever the bytes, the hosts table gives only names (lower case, without blanks) with an
// address literal, a loopback one unless any address is allowed; platform.conf gives trimmed keys
// and values without comments or line breaks, and its numbers and flags read as what they say.
//
// Input: the same bytes are read as both texts.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "platform/core/hosts_table.h"
#include "fuzz/fuzz_world.h"
#include "platform/core/world.h"

namespace {

bool HasBlank(const std::string& text) { return text.find_first_of(" \t\n\v\f\r") != std::string::npos; }

void CheckHosts(const std::string& text, bool anyAddress) {
    std::istringstream in(text);
    for (const auto& [name, address] : platform::net::ParseHostsTable(in, anyAddress)) {
        if (name.empty() || HasBlank(name) || name.find('#') != std::string::npos) std::abort();
        for (char c : name) {
            if (c >= 'A' && c <= 'Z') std::abort();
        }
        // The address is a literal as a whole: nothing of it is left out of the check.
        if (address.find('\0') != std::string::npos || !platform::net::IsAddressLiteral(address)) std::abort();
        if (!anyAddress && !platform::net::IsLoopbackAddress(address)) std::abort();
    }
}

void CheckSettings(const std::string& text) {
    std::istringstream in(text);
    for (const auto& [key, value] : platform::world::ParseSettings(in)) {
        if (key.empty() || key.find_first_of("#=\n") != std::string::npos) std::abort();
        if (value.find_first_of("#\n") != std::string::npos) std::abort();
        const char* blanks = " \t\r";
        if (std::string(blanks).find(key.front()) != std::string::npos ||
            std::string(blanks).find(key.back()) != std::string::npos)
            std::abort();
        if (!value.empty() && (std::string(blanks).find(value.front()) != std::string::npos ||
                               std::string(blanks).find(value.back()) != std::string::npos))
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::EnterScratchWorld();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 16)) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    CheckHosts(text, false);
    CheckHosts(text, true);
    CheckSettings(text);
    // A setting's number and flag come from its text alone; the first key of the text is set
    // in the world and read back through them.
    std::istringstream in(text);
    const auto settings = platform::world::ParseSettings(in);
    if (!settings.empty()) {
        const auto& [key, value] = *settings.begin();
        platform::world::Set(key, value);
        if (platform::world::Value(key, "\x01") != (value.empty() ? "\x01" : value)) std::abort();
        (void)platform::world::Number(key, -7);
        if (value == "1" || value == "true" || value == "yes" || value == "on" || value == "accept") {
            if (!platform::world::Flag(key, false)) std::abort();
        } else if (value == "0" || value == "false" || value == "no" || value == "off" || value == "decline") {
            if (platform::world::Flag(key, true)) std::abort();
        } else if (!platform::world::Flag(key, true) || platform::world::Flag(key, false)) {
            std::abort();
        }
        platform::world::Set(key, "");
    }
    return 0;
}
