// What the running program knows about itself: its executable's path and folder (Windows form,
// UTF-8), its arguments in UTF-8, and whether the user is an administrator.
#pragma once

#include <cstddef>
#include <vector>

namespace Velmora::Process {

// Writes the program's full path (at most 260 UTF-16 units before conversion). False for a null
// buffer, a size below 1, a path that cannot be read, or one that does not fit (nothing cut).
bool GetExecutablePath(char* out, size_t size);
// Writes the folder of that path with its trailing separator; false as above.
bool GetExecutableDirectory(char* out, size_t size);

// The process's arguments: every argument, whole, with its terminating zero in one byte store,
// and a pointer to each. Moving keeps the pointers valid; copying is not offered.
struct CommandLineArgs {
    std::vector<const char*> arguments;
    std::vector<char> store;

    CommandLineArgs() = default;
    CommandLineArgs(CommandLineArgs&&) = default;
    CommandLineArgs& operator=(CommandLineArgs&&) = default;
    CommandLineArgs(const CommandLineArgs&) = delete;
    CommandLineArgs& operator=(const CommandLineArgs&) = delete;
};

// The runtime's argument vector (the program path first) in UTF-8; both vectors empty when the
// runtime holds none.
CommandLineArgs GetCommandLineArgs();

// True when the current user is an administrator (shell32's IsUserAnAdmin); false when shell32
// or the entry cannot be found.
bool IsCurrentUserAdmin();

}  // namespace Velmora::Process
