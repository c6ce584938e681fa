// The body of an update run and of a verification: everything is read from the content system in
// a fixed order, the plan is made, files are installed next to or in place of the old ones, and
// the run ends with a commit or a rollback guarded by the marker file.
#pragma once

#include "qdl_vesp/source/user/tools/install_plan.h"

namespace vesp {
class ContainerlessUpdateState;
}

namespace vesp_ContainerlessUpdate {

// What a run leaves on the update object besides its archive groups.
struct RunRecord {
    ContainerlessWork work;
    VolatileFileMap volatileFiles;
};

ResultCode RunContainerlessUpdate(vesp::ContainerlessUpdateState& state, RunRecord* record);
// Checks every selected file of the installed build; bad files are deleted so that the next
// update fetches them again. oldBuildKey (when set) names the installed build.
ResultCode VerifyInstallation(vesp::ContainerlessUpdateState& state, RunRecord* record);

}  // namespace vesp_ContainerlessUpdate
