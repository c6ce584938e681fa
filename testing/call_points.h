// Acting at every layer call of one operation: the operation runs once while its thread's layer
// calls are recorded, then once for each of those calls with an action armed at exactly that call
// (the k-th call of its function, counted from the run's start), or for those a CallSelection
// picks. A test swaps a file, removes a folder or changes a setting at each point and checks the
// outcome after every run.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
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
    size_t windowIndex = 0;  // position in the window acted in (0 = its first call)
};

// The recorded calls to act at: those of [begin, end) (`window`, from the recorded names; every
// call when unset), and of those every `parts`-th from the `part`-th, so that one operation's
// calls can be shared among tests that each stay short.
struct CallSelection {
    std::function<std::pair<size_t, size_t>(const std::vector<std::string>&)> window;
    unsigned part = 0, parts = 1;
};

// `prepare` puts the world back before every run (the recorded one too); `after` sees each armed
// run's point. Returns the recorded calls.
inline std::vector<std::string> AtEveryCall(const std::function<void()>& prepare, const std::function<void()>& operation,
                                            const std::function<void()>& action,
                                            const std::function<void(const CallPoint&)>& after,
                                            const CallSelection& selection = CallSelection()) {
    prepare();
    platform::faults::StartRecording();
    operation();
    const std::vector<std::string> calls = platform::faults::StopRecording();
    std::pair<size_t, size_t> window(0, calls.size());
    if (selection.window) window = selection.window(calls);
    window.second = std::min(window.second, calls.size());
    std::map<std::string, unsigned> seen;
    for (size_t i = 0; i < calls.size(); ++i) {
        CallPoint point;
        point.index = i;
        point.function = calls[i];
        point.occurrence = ++seen[calls[i]];
        if (i < window.first || i >= window.second) continue;
        point.windowIndex = i - window.first;
        if (selection.parts > 1 && point.windowIndex % selection.parts != selection.part) continue;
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

// The calls of a held program's start at which its file can be swapped to any effect: from the
// hold's own open of the file (the first of the opens, the file's then its folders', that come
// right before its image is copied) through the last ShellExecuteExW, which starts it. Before the
// hold a swap is simply the program that the check sees; once started, nothing reads the file
// again. A sequence without a hold, an image and a start is a failure, and then every call is
// acted at.
inline std::pair<size_t, size_t> HeldStartWindow(const std::vector<std::string>& calls) {
    static const std::string start = "ShellExecuteExW";
    size_t image = 0;
    while (image < calls.size() && calls[image] != "PlatformOpenProgramImage") ++image;
    size_t hold = image;
    while (hold > 0 && calls[hold - 1] == "CreateFileW") --hold;
    size_t started = calls.size();
    while (started > image && calls[started - 1] != start) --started;
    if (image == calls.size() || hold == image || started == image) {
        ADD_FAILURE() << "no hold, image and start of the program among the recorded calls";
        return {0, calls.size()};
    }
    return {hold, started};
}

// Checks a HeldStartWindow at an armed run's point, from whether the program file was open
// (OpenHere) when the action ran: not yet at the window's first call, the hold's own open; held
// at its second.
inline void ExpectHeldFromTheWindowsSecondCall(const CallPoint& point, bool held, const std::string& where) {
    if (!point.acted) return;
    if (point.windowIndex == 0) {
        EXPECT_FALSE(held) << "the program was held before the window, " << where;
    } else if (point.windowIndex == 1) {
        EXPECT_TRUE(held) << "the program was not held at the window's second call, " << where;
    }
}

// True when this process has `native` open (by its name as it is now): a program held.
inline bool OpenHere(const std::string& native) {
    std::error_code error;
    const std::filesystem::path file = std::filesystem::weakly_canonical(native, error);
    if (error) return false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        if (std::filesystem::read_symlink(entry.path(), error) == file) return true;
    }
    return false;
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

// The tests a swaps' table shares each way's calls in: short enough each under a sanitizer on a
// loaded machine.
constexpr int kSwapParts = 5;

// The test name of a share of the calls: "Calls1of5".
inline std::string SwapPartName(const ::testing::TestParamInfo<int>& info) {
    return "Calls" + std::to_string(info.param + 1) + "of" + std::to_string(kSwapParts);
}

// The test names of a swaps' table for parameters (way, share): the way and the share,
// "RenamedOver_Calls1of5".
inline std::string PlainSwapPartName(const ::testing::TestParamInfo<std::tuple<int, int>>& info) {
    const ::testing::TestParamInfo<int> way(std::get<0>(info.param), info.index);
    const ::testing::TestParamInfo<int> share(std::get<1>(info.param), info.index);
    return PlainSwapName(way) + "_" + SwapPartName(share);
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
