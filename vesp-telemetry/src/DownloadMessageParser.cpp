/*
 * Fills three protobuf messages from a downloader's records: transfer statistics, proxy findings
 * and truncated responses. Two of the parsers use the base class's gate, which tests a record only
 * if the gate key turns up. The proxy parser replaces that with its own stricter gate, which
 * depends on the order of the fields, and the statistics parser adds a test that holds back
 * messages with nothing counted.
 */
#include "vesp-telemetry/src/DownloadMessageParser.h"

#include "vesp-telemetry/src/ValueConversions.h"

namespace vesp {

namespace {

namespace Vesp = Velmora::Telemetry::Distribution::Vesp;

using Performance = Vesp::DownloadPerformance;
const FixedFieldParser<Performance>::Field kPerformanceFields[] = {
    {"product", [](Performance& m, const std::string& v) { m.set_product(v); }},
    {"hostname", [](Performance& m, const std::string& v) { m.set_hostname(v); }},
    {"hostip", [](Performance& m, const std::string& v) { m.set_hostip(v); }},
    {"avgthroughput", [](Performance& m, const std::string& v) { m.set_average_throughput(ToFloat(v)); }},
    {"totalbytes", [](Performance& m, const std::string& v) { m.set_total_bytes(ToInt64(v)); }},
    {"num3xx", [](Performance& m, const std::string& v) { m.set_error3xx(ToInt32(v)); }},
    {"num4xx", [](Performance& m, const std::string& v) { m.set_error4xx(ToInt32(v)); }},
    {"num404", [](Performance& m, const std::string& v) { m.set_error404(ToInt32(v)); }},
    {"num5xx", [](Performance& m, const std::string& v) { m.set_error5xx(ToInt32(v)); }},
};

using Proxy = Vesp::TransparentProxy;
const FixedFieldParser<Proxy>::Field kProxyFields[] = {
    {"product", [](Proxy& m, const std::string& v) { m.set_product(v); }},
    {"status", [](Proxy& m, const std::string& v) { m.set_status(v); }},
    {"path", [](Proxy& m, const std::string& v) { m.set_server_path(v); }},
    {"host_one", [](Proxy& m, const std::string& v) { m.set_host_one(v); }},
    {"host_two", [](Proxy& m, const std::string& v) { m.set_host_two(v); }},
};

using Truncated = Vesp::TruncatedError;
const FixedFieldParser<Truncated>::Field kTruncatedFields[] = {
    {"product", [](Truncated& m, const std::string& v) { m.set_product(v); }},
    {"host", [](Truncated& m, const std::string& v) { m.set_host(v); }},
    {"addr", [](Truncated& m, const std::string& v) { m.set_addr(v); }},
    {"path", [](Truncated& m, const std::string& v) { m.set_path(v); }},
    {"status", [](Truncated& m, const std::string& v) { m.set_status(ToInt32(v)); }},
};

}  // namespace

DownloadPerformanceMessageParser::DownloadPerformanceMessageParser()
    : FixedFieldParser("summary", "performance", kPerformanceFields) {}

// Asked after the record's last field and before the context fields are added, so the context
// cannot make an empty summary ready. "num404=1" alone is enough; "avgthroughput=3.5" alone is
// not.
bool DownloadPerformanceMessageParser::IsReady() const {
    return message_.total_bytes() != 0 || message_.error3xx() != 0 || message_.error4xx() != 0 ||
           message_.error404() != 0 || message_.error5xx() != 0;
}

// Null turns off the base's gate, which would let a record without "pattern" through.
TransparentProxyMessageParser::TransparentProxyMessageParser() : FixedFieldParser(nullptr, nullptr, kProxyFields) {}

// False makes the registry drop the record, so "pattern" must come before the other payload
// fields: "host_one=a|pattern=transparentProxy" fails at host_one.
bool TransparentProxyMessageParser::Parse(const std::string& key, const std::string& value) {
    if (key == "pattern") {
        // Acceptance is never withdrawn: a later "pattern" with another value still returns true.
        if (value == "transparentProxy") accepted_ = true;
        return accepted_;
    }
    // The base's result is ignored because without a gate it is always true.
    FixedFieldParser::Parse(key, value);
    return accepted_;
}

TruncatedErrorMessageParser::TruncatedErrorMessageParser() : FixedFieldParser("error", "truncated", kTruncatedFields) {}

}  // namespace vesp
