// The parsers of the download library's records: its performance summaries ("info"), the
// transparent-proxy suspicions ("WARNING") and the truncated responses ("ERROR").
#pragma once

#include "vesp-telemetry/proto/DownloadPerformance.pb.h"
#include "vesp-telemetry/proto/TransparentProxy.pb.h"
#include "vesp-telemetry/proto/TruncatedError.pb.h"
#include "vesp-telemetry/src/FixedFieldParser.h"

namespace vesp {

// Gate "summary" = "performance". Ready only when total_bytes or one of the four status
// counters is not 0: host names and the throughput alone say nothing worth sending.
class DownloadPerformanceMessageParser : public FixedFieldParser<Velmora::Telemetry::Distribution::Vesp::DownloadPerformance> {
public:
    DownloadPerformanceMessageParser();
    bool IsReady() const override;
};

// Gate "pattern" = "transparentProxy", sticky: every field is answered with whether the gate
// has passed, so a record is rejected at its first payload field unless that is the gate.
class TransparentProxyMessageParser : public FixedFieldParser<Velmora::Telemetry::Distribution::Vesp::TransparentProxy> {
public:
    TransparentProxyMessageParser();
    bool Parse(const std::string& key, const std::string& value) override;

private:
    bool accepted_ = false;
};

// Gate "error" = "truncated".
class TruncatedErrorMessageParser : public FixedFieldParser<Velmora::Telemetry::Distribution::Vesp::TruncatedError> {
public:
    TruncatedErrorMessageParser();
};

}  // namespace vesp
