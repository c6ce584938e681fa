// The class of each job kind a game resource makes. Kinds the client only notes (repair, move,
// modify, an unknown name) are idle placeholders that send nothing.
#include "agent/game_resource.h"
#include "agent/install_operation.h"
#include "agent/other_operations.h"

namespace Agent {

Scoped<Operation> CreateKindOperation(AgentOpType kind, const std::string& uid, const Scoped<GameData>& game, bool create) {
    switch (kind) {
        case OPTYPE_INSTALL: return Scoped<Operation>(new InstallOperation(uid, game, create));
        case OPTYPE_VERSION: return Scoped<Operation>(new VersionOperation(uid, game, create));
        case OPTYPE_GAMESESSION: return Scoped<Operation>(new ExecuteOperation(uid, create));
        case OPTYPE_UNINSTALL: return Scoped<Operation>(new UninstallOperation(uid, game, create));
        case OPTYPE_DELINSTALLRES: return Scoped<Operation>(new DeleteInstallResourceOperation(uid, create));
        case OPTYPE_BACKFILL: return Scoped<Operation>(new BackfillOperation(uid, game, create));
        case OPTYPE_REGISTER: return Scoped<Operation>(new RegisterOperation(uid, game));
        case OPTYPE_CREATESHORTCUT: return Scoped<Operation>(new CreateShortcutOperation(uid, create));
        default: return Scoped<Operation>(new IgnoredOperation(uid, kind));
    }
}

}  // namespace Agent
