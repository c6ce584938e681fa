// The concrete sinks of the application log: one that discards, one that writes the line format
// to an output stream (over a base with an optional writer thread), and the file sink that owns
// the run's log file.
//
// The text form of one record:
//     L YYYY-MM-DD hh:mm:ss.uuuuuu [Source] {tid} message (file:line)
// with " (file:line)" only when the record names a file. Line ends are stored as CR LF, the form
// the log file has always had on disk, the message's own line feeds included.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>

#include "foundation/queues.h"
#include "log/log.h"

namespace qdra::log {

class NullSink : public Sink {
public:
    void WriteLine(const Entry&) override {}
};

// A sink whose records may be written by a thread of its own: after Start, Write queues a copy
// and the writer thread calls WriteLine; while stopped, Write drops the record. WriteLine stays
// for the derived sink. Start, Stop, Flush and the destructor belong to the owner, one at a time;
// Write may come from any thread meanwhile.
class ThreadedSink : public Sink {
public:
    ThreadedSink() = default;
    ~ThreadedSink() override;

    // Starts the writer over a new queue. A running sink is not started again.
    void Start() override;
    // Lets the writer finish what is queued, ends it and drops the queue.
    void Stop() override;
    // As Stop, then a fresh queue and a fresh writer.
    void Flush() override;
    void Write(const Entry& entry) override;

protected:
    typedef Velmora::Util::BlockingQueue<Entry*> Queue;

    // The writer thread's body: writes and frees every queued copy until the stop marker (null).
    void Run(Queue* queue);
    bool IsRunning() const { return writer_.joinable(); }

private:
    // Hands the current queue over (exchanging `replacement` in), queues the stop marker into it,
    // waits for its writer and frees it.
    void EndWriter(Queue* replacement);

    std::atomic<Queue*> queue_{nullptr};
    std::thread writer_;
    // Held by Write while it pushes, and by the hand-over: a queue is never freed under a push.
    std::mutex pushLock_;
};

class StreamSink : public ThreadedSink {
public:
    // The stream is not owned.
    explicit StreamSink(std::ostream* stream) : stream_(stream) {}
    ~StreamSink() override;

    // Writes the record's text form and flushes the stream. Lines the stream refused (a full
    // disk) are counted, and the next line that gets through is preceded by a warning line
    // naming how many were lost.
    void WriteLine(const Entry& entry) override;
    // The writer's flush when one runs (it flushed the stream after each line, and the stream is
    // its alone meanwhile), else the stream's.
    void Flush() override;

private:
    bool Put(const std::string& line);

    std::ostream* stream_;
    size_t lostLines_ = 0;  // refused since the last line that got through
};

// A byte stream into a file opened through the Win32 layer (Windows paths, the program's view of
// the disk). The bytes go to the file unchanged when the stream is flushed.
class LogFileStream : public std::ostream {
public:
    LogFileStream();
    ~LogFileStream() override;

    // Creates the file for writing, others allowed to read and write it; an existing file is
    // never opened (it belongs to another run). False when it cannot be created, with the Win32
    // error in GetLastError (ERROR_FILE_EXISTS for a name that is taken).
    bool Open(const std::string& path);
    bool IsOpen() const;
    void Close();

private:
    class Buffer : public std::streambuf {
    public:
        ~Buffer() override;
        bool Open(const std::string& path);
        bool IsOpen() const { return file_ != nullptr; }
        void Close();

    protected:
        int_type overflow(int_type c) override;
        std::streamsize xsputn(const char* data, std::streamsize count) override;
        int sync() override;

    private:
        bool Drain();

        void* file_ = nullptr;  // the Win32 handle; null when closed
        char bytes_[4096];
    };
    Buffer buffer_;
};

// How many names a log file tries: the path itself, then "-2" ... before its extension.
constexpr int kLogFileNameAttempts = 100;

// The text inserted before the last '.' of the path's file name, or appended when the file name
// has none (a dot in a folder name is never taken).
std::string InsertBeforeExtension(const std::string& path, const std::string& text);
// The path with "-<number>" inserted before the file name's extension (appended when it has none);
// number 1 gives the path unchanged.
std::string NumberedFileName(const std::string& path, int number);

// Owns the run's log file: a StreamSink over it when it opened, else a sink that discards.
class FileSink : public Sink {
public:
    // Creates the file at path; when that name is taken (a run started in the same second, such
    // as a relaunch), the first free numbered name instead, so another run's file is never
    // truncated.
    explicit FileSink(const std::string& path);
    ~FileSink() override;

    void WriteLine(const Entry& entry) override { inner_->WriteLine(entry); }
    void Flush() override { inner_->Flush(); }
    // The inner sink is never started.
    void Start() override {}
    void Stop() override {}

    bool IsOpen() const { return file_.IsOpen(); }
    // The name the file was created under; empty when none could be.
    const std::string& Path() const { return path_; }

private:
    LogFileStream file_;
    std::string path_;
    Sink* inner_;
};

}  // namespace qdra::log
