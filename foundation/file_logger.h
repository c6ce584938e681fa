// Velmora::Log, the base runtime's file logger (module "Velmora::Log"): appends formatted lines to
// named text files on numbered channels, keeps at most 16 files open, and lets its own thread
// ("Velmora Log Thread") close files that have been open or idle too long. The legacy archive
// library writes its repair log, "Logs/repair-on-demand.log", through it on channel 0. (The run's
// own log is qdra::log, a different facility.)
//
// A file name is relative to its channel's folder (channel 0: the program's folder) unless its
// folder part is absolute; missing folders are created. In the file part "%T" becomes the
// logger's UTC start as yymmdd-hhmmss, "%Y" its date as yymmdd and "%%" a '%'; any other '%'
// pair is dropped.
//
// Lines are held in the file's buffer until the file closes (at most 30 s open, 15 s idle on
// channel 0), so lines of the last seconds before a crash are lost.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace Velmora::Log {

// How long files stay open, and how often the log thread looks at them.
constexpr uint32_t kDefaultMaxOpenMs = 30000;
constexpr uint32_t kDefaultMaxIdleMs = 15000;
constexpr uint32_t kShortMaxOpenMs = 1;  // channels 1 and 2: closed at the thread's next pass
constexpr uint32_t kThreadSleepMs = 100;
constexpr uint32_t kPassIntervalMs = 5000;
constexpr uint32_t kThreadStackSize = 64 * 1024;
constexpr int kSlotCount = 16;
constexpr uint32_t kMinChannelCount = 6;
// Longest resolved path, in characters.
constexpr size_t kMaxPathLength = 1004;

// Takes the lock, writes one line (time prefix, then the formatted text; the caller supplies the
// line end) to the named file when the channel is enabled, releases the lock. Does nothing after
// Shutdown. Channel 4's writes are dropped.
void Write(uint32_t channel, const char* name, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The same with a value list; the caller holds the lock (Lock returned true).
void WriteV(uint32_t channel, const char* name, const char* format, va_list args);

// False when the channel or channel 0 is disabled.
bool IsChannelEnabled(uint32_t channel);

// The first call starts the logger (its state, start time and thread). Makes sure the channel
// table covers `channel`, and leaves the lock held on true. False after Shutdown (not held).
bool Lock(uint32_t channel);
void Unlock();

// The module's shutdown: stops the thread, closes every file and frees the logger's state.
// Later writes write nothing. A second call does nothing.
void Shutdown();

}  // namespace Velmora::Log
