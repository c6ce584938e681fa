// The patch service's blob list ("blobs") and the digest it names, both from the network. Whatever
// the text, the "all" row's digest is a cell of one line (no line break, no '|'), and a digest
// check never matches a listed text that is not exactly 32 hex digits.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "bootstrapper/vesp_product.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string digest;
    if (Bootstrapper::VespProduct::FindListedBlobDigest(text, digest)) {
        if (digest.find_first_of("\r\n|") != std::string::npos) std::abort();
        if (digest.size() > text.size()) std::abort();
    }
    std::string computed;
    const bool matches = Bootstrapper::VespProduct::BlobMatchesDigest(text, digest, computed);
    if (computed.size() != 32) std::abort();
    if (matches && digest.size() != 32) std::abort();
    return 0;
}
