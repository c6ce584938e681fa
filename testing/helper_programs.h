// The small programs the tests start as children: where the build put them, and what the
// argv-echo program records.
//
//   argv-echo    appends one record of its arguments to <prefix>/argv-echo.log (platform.conf
//                `argv_echo.record` names another file), then exits with platform.conf
//                `argv_echo.exit_code` (default 0); also serves as the shell's opener and as a
//                registered browser in tests;
//   sleeper      sleeps for its first argument in milliseconds (default 10000), exits 0;
//   pipe-server  serves the pipe named by its first argument (`\\.\pipe\NAME`), one client at a
//                time, until a client sends "quit": "reply <n>" answers n bytes of PatternByte,
//                "empty" a zero-length message, "silent" nothing (the client's read waits
//                until it gives up), anything else is echoed;
//   http-peer    the scriptable HTTP/1.1 peer as a program (testing/helpers/http_peer.cpp): prints
//                "port N", serves until its standard input ends, then prints what it received;
//   collector    the analytics collector as a program (testing/helpers/collector.cpp): prints
//                "port N", serves until its standard input ends, then writes each request as
//                <folder>/<n>.txt and <n>.body and prints "records N";
//   share-probe  opens a file or folder with the access and share letters it is given, or
//                deletes, removes, renames or copies over it (share_probe.cpp), and exits with the
//                call's error, 0 when it succeeded: the second process of the share-mode tests;
//   partial-file-probe  opens a partial file as the streaming storage does, with no pauses
//                between its attempts (built with the legacy library, legacy/CMakeLists.txt),
//                and exits 0 read-only, 1 holding the lock, 2 when the open failed;
//   update-runner  one containerless update as the setup runs it (built by qdl_vesp/CMakeLists.txt,
//                testing/helpers/update_runner.cpp): the installation table file, the product
//                folder, the installed build's key or "-"; exits 0 when the update succeeded.
#pragma once

#include <string>
#include <vector>

namespace thalgrim::testing {

// Native path of a helper ("argv-echo", "sleeper", "pipe-server").
std::string HelperPath(const std::string& name);
// Its Windows form (Z:\...), as the program under test names it.
std::u16string HelperWindowsPath(const std::string& name);

// Runs the helper through the layer (CreateProcessW) with the arguments after its quoted path and
// waits up to timeoutMs for it: its exit code, 0xFFFFFFFF when it could not start, 0xFFFFFFFE when
// it did not end in time (it is left running).
unsigned long RunHelper(const std::string& name, const std::u16string& arguments, unsigned long timeoutMs = 30000);

struct EchoRecord {
    unsigned pid = 0;
    bool elevated = false;   // the child's token reported itself elevated
    std::string directory;   // its working folder, native
    std::vector<std::string> arguments;  // argv without argv[0]
};

// <prefix>/argv-echo.log of the current world.
std::string EchoRecordPath();
// Every record in the file, oldest first; empty when there is none.
std::vector<EchoRecord> ReadEchoRecords(const std::string& path = EchoRecordPath());

// Byte i of a "reply <n>" answer of pipe-server.
inline unsigned char PatternByte(size_t i) { return static_cast<unsigned char>((i * 31u + 7u) & 0xFFu); }

}  // namespace thalgrim::testing
