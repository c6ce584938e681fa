// A structured "analytic" record is text the network and content libraries build from what
// servers answered (hosts, paths, statuses). Whatever it holds, the registry sends at most one
// message, the message's encoding reads back into its own type, and the fields it split hold no
// separator and never an empty key.
#include <google/protobuf/message_lite.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "vesp-telemetry/src/MessageParserRegistry.h"

namespace {

int g_sent = 0;

void Check(const google::protobuf::MessageLite& message) {
    ++g_sent;
    std::unique_ptr<google::protobuf::MessageLite> copy(message.New());
    if (!copy->ParseFromString(message.SerializeAsString())) std::abort();
    if (copy->SerializeAsString() != message.SerializeAsString()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const vesp::MessageParserRegistry registry(&Check, "product=bts");
    const std::string record(reinterpret_cast<const char*>(data), size);
    for (const auto& [key, value] : vesp::SplitFields(record)) {
        if (key.empty() || key.find_first_of("|=") != std::string::npos || value.find('|') != std::string::npos)
            std::abort();
    }
    g_sent = 0;
    registry.HandleRecord(record);
    if (g_sent > 1) std::abort();
    return 0;
}
