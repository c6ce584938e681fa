// Inside the layer: how a folder dialog gets its answer (shell_dialogs.h describes the order:
// the test driver's answer, else the host's chooser on a display, else a cancel).
#pragma once

#include <string>

#include "platform/user32/test_driver.h"

namespace platform::shell32 {

// Shows the dialog the record describes, starting in `startFolder` (a Windows path, may be
// empty), and keeps the calling thread's messages flowing until it is answered. True with the
// Windows path the user picked; false when cancelled or the chooser failed.
bool RunFolderDialog(const user32::driver::FolderDialogRecord& record, const std::u16string& startFolder,
                     std::u16string& picked);

}  // namespace platform::shell32
