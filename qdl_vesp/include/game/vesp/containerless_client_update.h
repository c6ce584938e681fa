// The containerless update as the application sees it: one object per product folder, made by
// CreateContainerlessUpdate, started, polled (or waited for) from the caller's thread, cancelled,
// and able to verify the installed files (Repair).
//
// After Cancel the object's downloader is shut down for good: a later Start on the same object
// runs but cannot download, and ends with a failure. Make a new object to update again.
#pragma once

#include "qdl_vesp/include/game/vesp/containerless_update.h"

namespace qdl {
class Downloader;
}

namespace vesp {

class IContainerLessClientUpdate {
public:
    virtual ~IContainerLessClientUpdate() = default;
    // Starts a run on the worker thread when idle; true in every case.
    virtual bool Start() = 0;
    // Once: sets the cancel flags and shuts the downloads down.
    virtual void Cancel() = 0;
    // True while a run is in progress; *succeeded receives the last run's outcome.
    virtual bool IsRunning(bool* succeeded) = 0;
    // Verifies the installed files on the caller's thread; bad files are deleted. True when
    // every file was good, or the check was cancelled.
    virtual bool Repair() = 0;
    virtual void Stop() = 0;
    // Not owned by the caller.
    virtual qdl::Downloader* GetDownloader() = 0;
    // Returns once the run in progress, if any, has ended (its worker thread joined): IsRunning
    // then returns false with the run's outcome. No time limit, as with destruction: for a run
    // that ends by itself or has been cancelled.
    virtual void WaitUntilEnded() = 0;
};

// Null (logged) when the object cannot be initialised.
IContainerLessClientUpdate* CreateContainerlessUpdate(const ContainerlessUpdateParams& params);

}  // namespace vesp
