#include "log/sinks.h"

#include <windows.h>

#include <cstring>
#include <string>

#include "foundation/utf16_string.h"

namespace qdra::log {

// ---- threaded sink ------------------------------------------------------------------------------

ThreadedSink::~ThreadedSink() { Stop(); }

void ThreadedSink::Start() {
    if (writer_.joinable()) return;  // already running
    Queue* queue = new Queue;
    queue_.store(queue, std::memory_order_release);
    writer_ = std::thread(&ThreadedSink::Run, this, queue);
}

void ThreadedSink::Run(Queue* queue) {
    for (;;) {
        Entry* entry = nullptr;
        if (!queue->TryPop(entry)) continue;
        if (!entry) return;  // the stop marker
        WriteLine(*entry);
        delete entry;
    }
}

void ThreadedSink::EndWriter(Queue* replacement) {
    std::thread writer = std::move(writer_);
    Queue* old;
    {
        std::lock_guard<std::mutex> guard(pushLock_);
        old = queue_.exchange(replacement, std::memory_order_acq_rel);
        old->Push(nullptr);
    }
    writer.join();
    delete old;
}

void ThreadedSink::Stop() {
    if (!writer_.joinable()) return;
    EndWriter(nullptr);
}

void ThreadedSink::Flush() {
    if (!writer_.joinable()) return;
    Queue* fresh = new Queue;
    EndWriter(fresh);
    writer_ = std::thread(&ThreadedSink::Run, this, fresh);
}

void ThreadedSink::Write(const Entry& entry) {
    std::lock_guard<std::mutex> guard(pushLock_);
    Queue* queue = queue_.load(std::memory_order_acquire);
    if (queue) queue->Push(new Entry(entry));
}

// ---- stream sink --------------------------------------------------------------------------------

StreamSink::~StreamSink() {
    Flush();
    // Ended here, while WriteLine still exists, rather than by the base's destructor.
    Stop();
}

namespace {

// The writing thread's line text, reused line after line; once it is gone (a line written from
// a destructor at the thread's end), a line of the call's own.
thread_local bool t_lineTextGone;
struct LineTextHolder {
    std::string text;
    ~LineTextHolder() { t_lineTextGone = true; }
};
thread_local LineTextHolder t_lineText;

}  // namespace

void StreamSink::WriteLine(const Entry& entry) {
    // The whole line is put together first and goes to the stream in one write.
    std::string own;
    std::string& line = t_lineTextGone ? own : t_lineText.text;
    line.clear();
    const int level = entry.level;
    line.push_back(level >= 0 && level < kLevelCount ? kLevelLetters[level] : '?');
    line.push_back(' ');
    line.append(entry.time).append(" [").append(entry.source).append("] {").append(entry.threadId).append("} ");
    // Every line end as CR LF, as the file has always stored them.
    const std::string& message = entry.message;
    size_t start = 0;
    for (size_t at = message.find('\n'); at != std::string::npos; at = message.find('\n', start)) {
        line.append(message, start, at - start).append("\r\n");
        start = at + 1;
    }
    line.append(message, start, std::string::npos);
    if (!entry.file.empty()) line.append(" (").append(entry.file).append(":").append(std::to_string(entry.line)).append(")");
    line.append("\r\n");
    if (lostLines_ != 0) {
        // The warning goes first, so that the gap shows where it is.
        std::string warning = "W ";
        warning.append(entry.time).append(" [Main] {").append(entry.threadId).append("} ");
        warning.append(std::to_string(lostLines_)).append(lostLines_ == 1 ? " log line" : " log lines");
        warning.append(" could not be written to the log\r\n");
        if (!Put(warning)) {
            ++lostLines_;  // this line is lost as well
            return;
        }
        lostLines_ = 0;
    }
    if (!Put(line)) ++lostLines_;
}

bool StreamSink::Put(const std::string& text) {
    std::ostream& out = *stream_;
    out.clear();  // a line that failed (a full disk) does not silence the ones after it
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    return out.good();
}

void StreamSink::Flush() {
    if (IsRunning()) {
        ThreadedSink::Flush();
    } else {
        stream_->flush();
    }
}

// ---- the log file stream ------------------------------------------------------------------------

LogFileStream::Buffer::~Buffer() { Close(); }

bool LogFileStream::Buffer::Open(const std::string& path) {
    Close();
    Velmora::String::Utf16String widePath(path.c_str());
    HANDLE file = CreateFileW(widePath, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    file_ = file;
    setp(bytes_, bytes_ + sizeof bytes_);
    return true;
}

void LogFileStream::Buffer::Close() {
    if (!file_) return;
    Drain();
    CloseHandle(static_cast<HANDLE>(file_));
    file_ = nullptr;
    setp(nullptr, nullptr);
}

bool LogFileStream::Buffer::Drain() {
    const char* data = pbase();
    size_t count = static_cast<size_t>(pptr() - pbase());
    bool ok = true;
    while (count > 0 && file_) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(count);
        if (!WriteFile(static_cast<HANDLE>(file_), data, chunk, &written, nullptr) || written == 0) {
            ok = false;  // a full disk: what did not fit is dropped, the next line tries again
            break;
        }
        data += written;
        count -= written;
    }
    if (file_) setp(bytes_, bytes_ + sizeof bytes_);
    return ok;
}

LogFileStream::Buffer::int_type LogFileStream::Buffer::overflow(int_type c) {
    if (!file_) return traits_type::eof();
    Drain();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

std::streamsize LogFileStream::Buffer::xsputn(const char* data, std::streamsize count) {
    if (!file_) return 0;
    std::streamsize done = 0;
    while (done < count) {
        std::streamsize room = epptr() - pptr();
        if (room == 0) {
            Drain();
            room = epptr() - pptr();
        }
        const std::streamsize step = count - done < room ? count - done : room;
        std::memcpy(pptr(), data + done, static_cast<size_t>(step));
        pbump(static_cast<int>(step));
        done += step;
    }
    return done;
}

int LogFileStream::Buffer::sync() {
    if (!file_) return -1;
    return Drain() ? 0 : -1;
}

LogFileStream::LogFileStream() : std::ostream(nullptr) { rdbuf(&buffer_); }

LogFileStream::~LogFileStream() { Close(); }

bool LogFileStream::Open(const std::string& path) {
    if (!buffer_.Open(path)) {
        setstate(std::ios::failbit);
        return false;
    }
    clear();
    return true;
}

bool LogFileStream::IsOpen() const { return buffer_.IsOpen(); }

void LogFileStream::Close() { buffer_.Close(); }

// ---- file sink ----------------------------------------------------------------------------------

std::string InsertBeforeExtension(const std::string& path, const std::string& text) {
    size_t nameStart = 0;
    for (size_t i = path.size(); i > 0; --i) {
        if (path[i - 1] == '\\' || path[i - 1] == '/') {
            nameStart = i;
            break;
        }
    }
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot < nameStart) return path + text;
    return path.substr(0, dot) + text + path.substr(dot);
}

std::string NumberedFileName(const std::string& path, int number) {
    return number <= 1 ? path : InsertBeforeExtension(path, "-" + std::to_string(number));
}

FileSink::FileSink(const std::string& path) : inner_(nullptr) {
    bool retried = false;
    for (int number = 1; number <= kLogFileNameAttempts && !file_.IsOpen();) {
        const std::string candidate = NumberedFileName(path, number);
        if (file_.Open(candidate)) {
            path_ = candidate;
            break;
        }
        if (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS) {
            ++number;  // another run's file: left as it is
            continue;
        }
        // One retry: another process (a virus scanner, an indexer) may hold the name for a moment.
        if (retried) break;
        retried = true;
    }
    if (file_.IsOpen()) {
        inner_ = new StreamSink(&file_);
    } else {
        inner_ = new NullSink;
    }
}

FileSink::~FileSink() {
    inner_->Flush();
    delete inner_;
    file_.Close();
}

}  // namespace qdra::log
