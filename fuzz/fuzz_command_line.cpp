// The setup's command-line parser over arbitrary arguments: the input is split at NUL bytes into
// an argument list, parsed into the installer's and the platform application's command lines,
// written back, and also fed whole through the re-split of a single-argument relaunch.
// Every known option logs a debug line; run with -close_fd_mask=2 to keep the run fast.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bootstrapper/app_command_line.h"
#include "bootstrapper/command_line.h"
#include "bootstrapper/installer_command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> arguments{"Thalgrim-Setup.exe"};
  std::string::size_type start = 0;
  for (;;) {
    std::string::size_type end = input.find('\0', start);
    arguments.push_back(input.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }

  std::vector<std::string> split;
  Bootstrapper::SplitArguments(arguments, split);
  std::vector<std::string> resplit;
  Bootstrapper::SplitArguments({"Thalgrim-Setup.exe", "--elevated --" + input}, resplit);

  Bootstrapper::InstallerCommandLine line;
  line.Parse(split);
  line.Parse(resplit);
  Bootstrapper::InstallerCommandLine copy(line);
  copy.Set(copy.cmdverHandle, 1);
  std::vector<std::string> written;
  copy.ToArguments(written);

  Bootstrapper::AppCommandLine app;
  app.Parse(line.PassThroughArguments());
  app.ToArguments(written);

  std::string escaped = input;
  Bootstrapper::EscapeArgument(escaped);
  Bootstrapper::FormatArgumentList(written);
  return 0;
}
