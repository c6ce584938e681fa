// Tests: collects the application log's lines while an object of this class lives, each as
// "<level letter> [<source>] <message>\n". It replaces every sink registered before (an earlier
// capture, a test run's log file, or none when a worker's teardown ended logging), so what an
// earlier test did to the sink list does not matter.
#pragma once

#include <mutex>
#include <string>

#include "log/log.h"

namespace Bootstrapper::test_support {

class LogCapture {
public:
  LogCapture() {
    qdra::log::SinkList::Get()->Clear();
    {
      std::lock_guard<std::mutex> guard(Lock());
      Buffer().clear();
      Active() = true;
    }
    qdra::log::SinkList::Get()->Add(new CaptureSink);
  }
  ~LogCapture() {
    std::lock_guard<std::mutex> guard(Lock());
    Active() = false;
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const {
    std::lock_guard<std::mutex> guard(Lock());
    return Buffer();
  }
  // Everything collected so far, and forgets it.
  std::string Take() {
    std::lock_guard<std::mutex> guard(Lock());
    std::string text;
    text.swap(Buffer());
    return text;
  }

private:
  class CaptureSink : public qdra::log::Sink {
  public:
    void WriteLine(const qdra::log::Entry& entry) override {
      std::lock_guard<std::mutex> guard(Lock());
      if (!Active()) return;
      const int level = entry.level;
      Buffer() += (level >= 0 && level < qdra::log::kLevelCount) ? qdra::log::kLevelLetters[level] : '?';
      Buffer() += " [" + entry.source + "] " + entry.message + "\n";
    }
  };
  static std::mutex& Lock() {
    static std::mutex lock;
    return lock;
  }
  static std::string& Buffer() {
    static std::string buffer;
    return buffer;
  }
  static bool& Active() {
    static bool active = false;
    return active;
  }
};

}  // namespace Bootstrapper::test_support
