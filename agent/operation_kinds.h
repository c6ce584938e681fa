// The kinds of the agent's jobs as the client knows them, the phase that picks an operation's
// next request, and the activity reported to listeners.
#pragma once

#include <cstdint>
#include <string>

namespace Agent {

enum AgentOpType : int32_t {
    OPTYPE_NONE = 0,
    OPTYPE_INSTALL = 1,
    OPTYPE_VERSION = 2,
    OPTYPE_GAMESESSION = 3,
    OPTYPE_REPAIR = 4,
    OPTYPE_UNINSTALL = 5,
    OPTYPE_DELINSTALLRES = 6,
    OPTYPE_BACKFILL = 7,
    OPTYPE_MOVE = 8,
    OPTYPE_MODIFY = 9,
    OPTYPE_REGISTER = 10,  // never named by the agent
    OPTYPE_CREATESHORTCUT = 11,
};

// The agent's name of a job ("install" and "update" are one kind; case matters); any other text
// is OPTYPE_NONE.
AgentOpType OperationTypeFromName(const std::string& name);

enum OperationPhase : int32_t {
    PHASE_CREATE = 0,
    PHASE_ATTACH = 1,
    PHASE_FORM = 2,
    PHASE_POLL = 3,
    PHASE_IDLE = 5,
    PHASE_NOT_FOUND = 6,
    PHASE_CANCEL = 7,
};

enum OperationStatus : int32_t {
    ACTIVITY_STOPPED = 0,
    ACTIVITY_ACTIVE = 1,
    ACTIVITY_PAUSED = 2,
};

}  // namespace Agent
