// update-runner: one containerless update as the setup runs it (the update object over the
// installation table, with its own network and downloader, rollback on failure), for tests that
// stop it from outside. argv[1] the installation table (native path), argv[2] the product folder
// as the update names it ("C:/game"), argv[3] the installed build's configuration key in hex, or
// "-" for none. Exits 0 when the update succeeded, 1 when it failed (also when it fails before
// its install pass; the first error the update reported goes to stderr), 2 on bad arguments.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "qdl_vesp/include/game/vesp/containerless_client_update.h"
#include "qdl_vesp/include/game/vesp/info_tables.h"
#include "qdl_vesp/source/user/tools/first_error_for_tests.h"

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    std::ifstream table(argv[1]);
    vesp::InstallationInfo info;
    if (!table || !info.Load(table)) return 2;
    vesp::test::FirstErrorReporter errors;
    vesp::ContainerlessUpdateParams params;
    params.sourcePath = params.targetPath = argv[2];
    params.installationInfo = &info;
    params.rollbackOnFailure = true;
    params.reporter = &errors;
    if (std::strcmp(argv[3], "-") != 0 &&
        params.oldBuildKey.ParseHex(argv[3], static_cast<uint32_t>(std::strlen(argv[3]))) != 32)
        return 2;
    std::unique_ptr<vesp::IContainerLessClientUpdate> update(vesp::CreateContainerlessUpdate(params));
    if (!update) return 1;
    update->Start();
    update->WaitUntilEnded();
    bool succeeded = false;
    (void)update->IsRunning(&succeeded);
    if (!succeeded) std::fprintf(stderr, "update failed: %s\n", errors.FirstError().c_str());
    return succeeded ? 0 : 1;
}
