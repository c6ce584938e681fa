// The parsers of local storage repair: the summary of a repair ("info" from "MORLRepair") and
// the failure of a container's repair ("ERROR" from "ContainerRepair").
#pragma once

#include "vesp-telemetry/proto/RepairDetails.pb.h"
#include "vesp-telemetry/proto/RepairFailure.pb.h"
#include "vesp-telemetry/src/FixedFieldParser.h"

namespace vesp {

// Gate "summary" = "repair".
class RepairSummaryMessageParser : public FixedFieldParser<Velmora::Telemetry::Distribution::Vesp::RepairDetails> {
public:
    RepairSummaryMessageParser();
};

// No gate.
class RepairFailureMessageParser : public FixedFieldParser<Velmora::Telemetry::Distribution::Vesp::RepairFailure> {
public:
    RepairFailureMessageParser();
};

}  // namespace vesp
