// The log sources of the analytics code: "Analytics" for the manager, the Logger and the BI
// sinks, "Analytics_MP" for the measurement-protocol sink.
#pragma once

#include "log/log.h"

namespace qdp::analytics {

const qdra::log::LogSource& AnalyticsLog();
const qdra::log::LogSource& MeasurementLog();

}  // namespace qdp::analytics
