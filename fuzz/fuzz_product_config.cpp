// A product configuration is the content system's JSON text, from the network. Whatever the
// text, the parser either reads it or throws the JSON reader's exception, and the tags and the
// update method it then gives are strings of the document.
#include <cstdint>
#include <string>

#include "bootstrapper/product_config_parser.h"
#include "json/exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto parser = Bootstrapper::CreateJsonProductConfigParser();
    try {
        parser->Parse(text);
    } catch (const json::Exception&) {
        // refused: the parser keeps the document it had (none)
    }
    for (const std::string& tag : parser->GetTags()) (void)tag.size();
    (void)parser->GetUpdateMethod();
    return 0;
}
