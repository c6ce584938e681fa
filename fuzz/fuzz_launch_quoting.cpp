// The launcher's quoting against the start-up code's splitting: the input, cut at NUL bytes into
// an argument list, is formed into one command line and split again the way the started program
// splits it; every piece (arguments cut at line feeds, empty ones dropped) must come back whole
// and in order, so no argument can swallow, split or add another.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/process.h"
#include "platform/core/unicode.h"
#include "platform/kernel32/process.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> arguments, expected;
  std::string::size_type start = 0;
  for (;;) {
    const std::string::size_type end = input.find('\0', start);
    arguments.push_back(input.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  for (const std::string& argument : arguments) {
    std::string::size_type at = 0;
    while (at <= argument.size()) {
      std::string::size_type end = argument.find('\n', at);
      if (end == std::string::npos) end = argument.size();
      // The round trip goes through UTF-16, which turns malformed UTF-8 into U+FFFD.
      if (end > at) expected.push_back(platform::WideToUtf8(platform::Utf8ToWide(argument.substr(at, end - at))));
      at = end + 1;
    }
  }
  std::string line;
  Velmora::Process::FormCommandLine(arguments, line);
  std::vector<std::string> split = platform::process::SplitCommandLine(platform::Utf8ToWide("program " + line), true);
  split.erase(split.begin());
  if (split != expected) __builtin_trap();
  return 0;
}
