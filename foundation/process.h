// Starting other programs ("Velmora::Process"): the setup's respawn of itself (plain or
// elevated), the platform application's start as the desktop user, the update agent's and the
// crash reporter's starts; the optional monitor thread that waits for a started program; and how
// many copies of a program run. Nothing here throws or logs: failures come back in the result.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/thread.h"

namespace Velmora::Process {

// Launch error codes (LaunchResult::error). The first three names appear in the setup's log.
enum LaunchError : int32_t {
    LAUNCH_OK = 0,
    PATH_DOES_NOT_EXIST = 1,  // null path, not absolute-able, or not an existing file
    BAD_ARGUMENT = 2,         // reserved: forming the command line never fails
    FAILED = 3,               // the shell or CreateProcessWithTokenW refused
    TOKEN_UNAVAILABLE = 4,    // a step of the desktop-user start failed before the start
    ACCESS_DENIED = 5,        // the user declined elevation
    TIMED_OUT = 6,            // the monitor's limit passed first
    CANCELED = 7,             // the monitor was stopped first
};

// The name of a launch error ("PATH_DOES_NOT_EXIST", ...); "UNKNOWN" for other values.
const char* LaunchErrorName(int32_t error);

// Elevation of LaunchOptions.
enum : int32_t { ELEVATION_NONE = 0, ELEVATION_DESKTOP_USER = 1, ELEVATION_ELEVATED = 2 };
// LaunchOptions.flags: the foreground window owns the shell request.
constexpr uint32_t LAUNCH_FLAG_FOREGROUND_OWNER = 2;

struct LaunchOptions {
    LaunchOptions();  // every field zero or empty

    // The program's arguments, without the program; a line feed inside an element separates
    // further arguments.
    std::vector<std::string> arguments;
    const char* workingDirectory;  // UTF-8, null: the caller's
    int32_t elevation;             // ELEVATION_*
    bool waitForExit;              // with a monitor, LaunchProcess returns once it has ended
    bool hidden;                   // start the window hidden
    uint64_t timeout;              // monitor limit in nanoseconds of the foundation's clock; 0 none
    void (*onExit)(void* context); // called on the monitor thread when the program ended; may be null
    void* onExitContext;
    uint32_t flags;                // LAUNCH_FLAG_*
    // A sealed program image (HeldProgram::Image) to start in place of the file at the path: the
    // program runs these bytes, and is refused rather than started by its path when it cannot.
    void* image;
};

// The caller presets status, error, processId and exitCode to -1, systemError to 0, cancel to
// false, monitorThread to null and monitor as it wishes. The monitor thread writes status, error
// and exitCode while the caller may read them: each field is read whole (relaxed atomics).
struct LaunchResult {
    std::atomic<int32_t> status{-1};   // 2 not started, 1 running, 0 exited
    std::atomic<int32_t> error{-1};    // LaunchError
    std::atomic<uint32_t> processId{0xFFFFFFFFu};
    std::atomic<uint32_t> exitCode{0xFFFFFFFFu};
    std::atomic<uint32_t> systemError{0};  // GetLastError after a failed shell start
    bool monitor = false;                  // start a monitor thread after a successful start
    std::atomic<bool> cancel{false};       // set by StopMonitor
    Thread::ThreadRecord* monitorThread = nullptr;

    // Sets cancel, waits for a running monitor without a time limit and releases its thread
    // record. Call it before the result goes out of scope whenever a monitor was started.
    void StopMonitor();
};

// Starts the program at `path` (UTF-8). options and result may be null. True when it started;
// false with result->error saying why and result->status 2.
bool LaunchProcess(const char* path, const LaunchOptions* options, LaunchResult* result);

// Forms the command line of `arguments` (see LaunchOptions.arguments): elements and the pieces
// between line feeds are separated by one space, a piece with a blank or a quote is quoted so
// that the receiver's start-up code splits out exactly that piece (backslashes before a quote or
// before the closing quote are doubled, an inner quote escaped). Never fails.
void FormCommandLine(const std::vector<std::string>& arguments, std::string& out);

// Appends one piece to a command line so that the receiver's start-up code splits out exactly
// that piece: quoted when it holds a blank or a quote (always with `always`), n backslashes
// before a quote become 2n + 1 and the quote, before the closing quote 2n, elsewhere n.
void AppendQuotedArgument(const std::string& piece, std::string& out, bool always = false);

// Adds to `counter` the number of running processes whose executable file name is `name`
// (compared without case), this process excluded. False for a null name or an unreadable list.
bool CountOtherProcesses(const char* name, uint32_t& counter);

// True when the update agent "Agent.exe" runs.
bool IsAgentProcessRunning();

// Inside the foundation: a program name of the list matches `name` (the file-name part of a
// path, '/' taken as '\', case ignored); only names with the extension exe or com are searched.
bool IsProcessRunning(const char* name);

}  // namespace Velmora::Process
