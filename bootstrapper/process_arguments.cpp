/*
 * Fetches this process's own command line and hands its arguments to SplitArguments, which fills
 * the caller's list.
 */
#include "bootstrapper/command_line.h"
#include "foundation/process_info.h"

namespace Bootstrapper {

void SplitProcessArguments(std::vector<std::string>& output) {
  Velmora::Process::CommandLineArgs args = Velmora::Process::GetCommandLineArgs();
  std::vector<std::string> arguments(args.arguments.begin(), args.arguments.end());
  SplitArguments(arguments, output);
}

}  // namespace Bootstrapper
