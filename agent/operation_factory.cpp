// The class of each job kind a game resource makes. Until a kind's own class is built, a job the
// agent lists is followed with the base requests (GET to its uri, which asks nothing of the
// agent), and one the client would start itself is a placeholder that sends nothing: the base
// create request is not the request of those kinds. The version check's create request is the
// base one.
#include "agent/game_resource.h"
#include "agent/update_agent.h"

namespace Agent {

namespace {

struct KindInfo {
    const char* name;
    const char* resource;
    uint32_t timeoutMs;
    bool keepOnCancelAll;
};

KindInfo Info(AgentOpType kind) {
    switch (kind) {
        case OPTYPE_INSTALL: return {"Update", kResourceInstall, kNoTimedRunMs, false};
        case OPTYPE_VERSION: return {"Version", kResourceVersion, kVersionCheckIntervalMs, true};
        case OPTYPE_GAMESESSION: return {"Execute", kResourceGameSession, kNoTimedRunMs, true};
        case OPTYPE_UNINSTALL: return {"Uninstall", kResourceGame, kNoTimedRunMs, true};
        case OPTYPE_DELINSTALLRES: return {"delinstallres", kResourceInstall, kNoTimedRunMs, true};
        case OPTYPE_BACKFILL: return {"backfill", kResourceBackfill, kNoTimedRunMs, true};
        case OPTYPE_REGISTER: return {"Register", kResourceRegister, kNoTimedRunMs, false};
        case OPTYPE_CREATESHORTCUT: return {"CreateShortcut", kResourceCreateShortcut, kNoTimedRunMs, true};
        default: return {"Ignored", "", kNoTimedRunMs, true};
    }
}

}  // namespace

Scoped<Operation> CreateKindOperation(AgentOpType kind, const std::string& uid, const Scoped<GameData>&, bool create) {
    switch (kind) {
        case OPTYPE_NONE:
        case OPTYPE_REPAIR:
        case OPTYPE_MOVE:
        case OPTYPE_MODIFY: return Scoped<Operation>(new IgnoredOperation(uid, kind));
        case OPTYPE_VERSION: {
            const KindInfo info = Info(kind);
            return Scoped<Operation>(new BasicOperation(uid, create, kind, info.name, info.resource, info.timeoutMs, info.keepOnCancelAll));
        }
        default: {
            if (create) return Scoped<Operation>(new IgnoredOperation(uid, kind));
            const KindInfo info = Info(kind);
            return Scoped<Operation>(new BasicOperation(uid, false, kind, info.name, info.resource, info.timeoutMs, info.keepOnCancelAll));
        }
    }
}

}  // namespace Agent
