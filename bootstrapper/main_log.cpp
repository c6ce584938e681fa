#include "bootstrapper/main_log.h"

#include <cstdio>

namespace Bootstrapper {

// Until the application log is linked in, a line goes to standard error as the level letter, the
// source in brackets and the text, so a run and the tests can still see it.
void LogMain(LogLevel level, const std::string& text) {
  static const char kLetters[] = "NDIWEF";
  int index = static_cast<int>(level);
  char letter = (index >= 0 && index < 6) ? kLetters[index] : '?';
  std::string line;
  line.reserve(text.size() + 10);
  line += letter;
  line += " [Main] ";
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace Bootstrapper
