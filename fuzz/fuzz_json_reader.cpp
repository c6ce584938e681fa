// The JSON reader meets text from outside: the product configuration from a content server, the
// update agent's replies and metadata embedded in the executable. Whatever the bytes, reading gives
// a document or the reader's exception, and a document read once writes as text that reads again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "json/reader.h"
#include "json/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    json::Object document;
    try {
        json::Reader::Read(document, std::string(reinterpret_cast<const char*>(data), size));
    } catch (const json::Exception&) {
        return 0;
    }
    std::string text;
    json::Writer::Write(document, text);
    json::Object again;
    try {
        json::Reader::Read(again, text);
    } catch (const json::Exception& e) {
        std::fprintf(stderr, "written document does not read back: %s\n%s\n", e.what(), text.c_str());
        std::abort();
    }
    if (again.Size() != document.Size()) {
        std::fprintf(stderr, "member count changed: %zu -> %zu\n", document.Size(), again.Size());
        std::abort();
    }
    return 0;
}
