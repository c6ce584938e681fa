// Acting at every layer call of one operation: the operation runs once while its thread's layer
// calls are recorded, then once for each of those calls with an action armed at exactly that call
// (the k-th call of its function, counted from the run's start). A test swaps a file, removes a
// folder or changes a setting at each point and checks the outcome after every run.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "platform/core/faults.h"
#include "platform/core/unicode.h"
#include "testing/helper_programs.h"

namespace thalgrim::testing {

struct CallPoint {
    size_t index = 0;       // position in the recorded calls
    std::string function;   // the layer function
    unsigned occurrence = 0;  // 1 = its first call in the run
    bool acted = false;     // the action ran (the run reached the call)
};

// `prepare` puts the world back before every run (the recorded one too); `after` sees each armed
// run's point. Returns the recorded calls.
inline std::vector<std::string> AtEveryCall(const std::function<void()>& prepare, const std::function<void()>& operation,
                                            const std::function<void()>& action,
                                            const std::function<void(const CallPoint&)>& after) {
    prepare();
    platform::faults::StartRecording();
    operation();
    const std::vector<std::string> calls = platform::faults::StopRecording();
    std::map<std::string, unsigned> seen;
    for (size_t i = 0; i < calls.size(); ++i) {
        CallPoint point;
        point.index = i;
        point.function = calls[i];
        point.occurrence = ++seen[calls[i]];
        prepare();
        bool acted = false;
        platform::faults::ArmAction(point.function.c_str(), point.occurrence, [&] {
            acted = true;
            action();
        });
        operation();
        platform::faults::Clear(point.function.c_str());
        point.acted = acted;
        after(point);
    }
    return calls;
}

// A folder on the way to a swapped file and a free name beside it to move it to.
struct FolderMove {
    std::u16string folder, away;
};

// What another process of the world tries, in turn, to have `planted` found at `target` (Windows
// paths; `folders` are the target's folder and folders above it, nearest first, and `planted`
// lies outside them): rename it over the target; delete the target and rename it there; copy it
// over the target; move one of the folders away and make the way anew around a copy. True when
// one of them succeeded. The caller's last error is kept, as the action runs at the top of a
// layer call.
inline bool SwapFromAnotherProcess(const std::u16string& target, const std::u16string& planted,
                                   const std::vector<FolderMove>& folders) {
    const DWORD saved = GetLastError();
    auto probe = [](const std::u16string& arguments) { return RunHelper("share-probe", arguments) == 0; };
    bool swapped = probe(planted + u" move " + target) ||
                   (probe(target + u" delete") && probe(planted + u" move " + target)) ||
                   probe(planted + u" copy " + target);
    for (size_t i = 0; !swapped && i < folders.size(); ++i) {
        if (!probe(folders[i].folder + u" move " + folders[i].away)) continue;
        swapped = true;
        for (size_t k = i + 1; k-- > 0;) swapped = swapped && CreateDirectoryW(folders[k].folder.c_str(), nullptr);
        swapped = swapped && CopyFileW(planted.c_str(), target.c_str(), FALSE);
    }
    SetLastError(saved);
    return swapped;
}

// The ways a process of the machine that never goes through the layer (`plain-swap`, bound by no
// share mode of the world) puts another program at a program's path.
enum class PlainSwap {
    kRename,   // a copy of the other program renamed over it
    kRewrite,  // the file opened for writing, truncated and written anew
    kLink,     // a hard link to the other program renamed over it
    kFolder,   // a folder on its way moved away and a symbolic link to a decoy folder put there
};

// The test names of the swaps' tables, in their order: rename, rewrite, link, the program's
// folder moved for a link, a folder above it moved for one.
inline std::string PlainSwapName(const ::testing::TestParamInfo<int>& info) {
    static const char* const names[] = {"RenamedOver", "RewrittenInPlace", "LinkedOver", "FolderMovedForALink",
                                        "ParentFolderMovedForALink"};
    return names[info.param];
}

// Has `plain-swap` put `planted` at `target` (native paths) so; for kFolder, `folder` (the
// target's folder or one above it) is moved to `away`. True when the swap was done. The helper is
// started from a thread of its own (the caller may be inside a start that runs one program only),
// and the caller's last error is kept, as the action runs at the top of a layer call.
inline bool SwapFromPlainProcess(PlainSwap how, const std::string& target, const std::string& planted,
                                 const std::string& folder = std::string(), const std::string& away = std::string()) {
    static const char* const verbs[] = {"rename", "rewrite", "link", "folder"};
    const DWORD saved = GetLastError();
    std::string arguments = std::string(verbs[static_cast<int>(how)]) + " \"" + target + "\" \"" + planted + "\"";
    if (how == PlainSwap::kFolder) arguments += " \"" + folder + "\" \"" + away + "\"";
    unsigned long outcome = 1;
    std::thread([&] { outcome = RunHelper("plain-swap", platform::Utf8ToWide(arguments)); }).join();
    SetLastError(saved);
    return outcome == 0;
}

}  // namespace thalgrim::testing
