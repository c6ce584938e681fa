// The parsers of local storage compaction: a compaction's summary ("info" from "MorlDefrag") and
// a garbage collection ("info" from "GarbageCollection").
#pragma once

#include "vesp-telemetry/proto/Compaction.pb.h"
#include "vesp-telemetry/proto/GarbageCollection.pb.h"
#include "vesp-telemetry/src/FixedFieldParser.h"

namespace vesp {

// Gate "summary" = "defrag".
class CompactionMessageParser : public FixedFieldParser<Velmora::Telemetry::Distribution::Vesp::Compaction> {
public:
    CompactionMessageParser();
};

// Gate "action" = "garbage_collection".
class GarbageCollectionMessageParser
    : public FixedFieldParser<Velmora::Telemetry::Distribution::Vesp::GarbageCollection> {
public:
    GarbageCollectionMessageParser();
};

}  // namespace vesp
