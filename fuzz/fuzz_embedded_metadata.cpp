// The metadata document embedded in the executable's certificate table: untrusted text (the table
// lies outside the signed content). Reading it must never crash, whatever the text and "now".
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "bootstrapper/embedded_metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int64_t now = 0;
    if (size >= sizeof now) {
        std::memcpy(&now, data, sizeof now);
        data += sizeof now;
        size -= sizeof now;
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    const Bootstrapper::EmbeddedMetadata document(text, now);
    (void)document.GetValue("session");
    (void)document.GetValue("client_id");
    (void)document.GetEncoded();
    return 0;
}
