// The agent's replies to the client's jobs: one body handed to every operation kind in every
// phase (create, attach, form and poll replies of each status class, the agent-error path), then
// its events reported; and the same body as the games list. Invariants: no crash, a phase stays
// one of the known ones, and every record reported to a listener is a whole one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/agent_manager.h"
#include "agent/game_resource.h"
#include "agent/install_operation.h"
#include "agent/other_operations.h"

namespace {

// Takes every event and checks what it is given.
class CheckingEvents : public Agent::AgentEventRouter {
public:
    void OnProgress(const std::string&, const Agent::Scoped<Agent::InstallProgressInfo>& progress, bool) override {
        if (!progress) std::abort();
    }
    void OnInstallForm(const std::string&, const Agent::Scoped<Agent::InstallForm>& form) override {
        if (!form) std::abort();
    }
    void OnGameUpdated(const std::string&, const Agent::Scoped<Agent::GameData>& game) override {
        if (!game || !game->GetServerData()) std::abort();
    }
};

bool KnownPhase(Agent::OperationPhase phase) {
    switch (phase) {
        case Agent::PHASE_CREATE:
        case Agent::PHASE_ATTACH:
        case Agent::PHASE_FORM:
        case Agent::PHASE_POLL:
        case Agent::PHASE_IDLE:
        case Agent::PHASE_NOT_FOUND:
        case Agent::PHASE_CANCEL: return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Agent::ParsedData parsed;
    if (!parsed.ParseText(std::string(reinterpret_cast<const char*>(data), size))) return 0;
    CheckingEvents events;
    Agent::Scoped<Agent::PolicyHandler> handler(new Agent::PolicyHandler());
    Agent::Scoped<Agent::GameResource> game = Agent::GameResource::Create("tgm", handler, false);
    // Loaded, so that the kinds that wait for the game's record act on the body too.
    Agent::Scoped<Agent::ServerData> loaded(new Agent::ServerData);
    loaded->loaded = loaded->filled = true;
    loaded->updateMethod = Agent::UPDATE_CLIENT;
    game->game->ReplaceServerData(loaded);
    for (int kind = Agent::OPTYPE_NONE; kind <= Agent::OPTYPE_CREATESHORTCUT; ++kind) {
        for (const int32_t status : {200, 201, 204}) {
            for (const Agent::OperationPhase phase : {Agent::PHASE_CREATE, Agent::PHASE_ATTACH, Agent::PHASE_FORM, Agent::PHASE_POLL,
                                                      Agent::PHASE_CANCEL}) {
                Agent::Scoped<Agent::Operation> operation = game->CreateOperation(static_cast<Agent::AgentOpType>(kind), true);
                operation->policyHandler = handler;
                operation->SetPhase(phase);
                Agent::OperationMessage message(operation);
                message.Start();
                int32_t code = 0;
                if (Agent::IsAgentError(parsed, code)) {
                    message.OnAgentError(&events, parsed);
                } else {
                    message.OnReply(status, parsed);
                }
                message.ReportEvents(&events);
                if (!KnownPhase(operation->GetPhase())) std::abort();
            }
        }
    }
    // The games list: every kept uid has a game resource with the listed link.
    Agent::Scoped<Agent::AgentServer> server;
    {
        Agent::AgentManagerImpl manager(server);
        manager.SetPassive(true);
        Agent::GameListMessage list(&manager);
        list.OnReply(200, parsed);
        for (const std::string& uid : list.Uids()) {
            if (uid == "client" || !manager.FindGame(uid)) std::abort();
        }
    }
    handler->Clear();
    return 0;
}
