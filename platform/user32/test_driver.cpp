// The test driver's in-process API and its control socket.
#include "platform/user32/test_driver.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/core/world.h"
#include "platform/user32/user32_internal.h"

namespace platform::user32::driver {

namespace {

constexpr unsigned kPollStepMs = 5;

// Tests done() before looking at the clock, so a timeout of 0 still checks once and the condition
// gets a last look after the final sleep. With 12 ms the checks fall at about 0, 5, 10 and 15 ms.
// The time done() itself takes counts against the timeout.
bool WaitUntil(unsigned timeoutMs, const auto& done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollStepMs));
    }
}

POINT ClientPoint(HWND hwnd, int x, int y) {
    POINT p{x, y};
    ClientToScreen(hwnd, &p);
    return p;
}

}  // namespace

void MouseMove(int x, int y) { InjectMouse(MouseEvent::Move, x, y); }
void MouseDown(int x, int y) { InjectMouse(MouseEvent::LeftDown, x, y); }
void MouseUp(int x, int y) { InjectMouse(MouseEvent::LeftUp, x, y); }

// Injects no move first; a test that needs hover or tracking messages must call MouseMove itself.
void Click(int x, int y) {
    MouseDown(x, y);
    MouseUp(x, y);
}

void ClickClient(HWND hwnd, int x, int y) {
    POINT p = ClientPoint(hwnd, x, y);
    Click(p.x, p.y);
}

void MoveClient(HWND hwnd, int x, int y) {
    POINT p = ClientPoint(hwnd, x, y);
    MouseMove(p.x, p.y);
}

void PressKey(UINT vk, HWND target) {
    InjectKey(vk, true, target);
    InjectKey(vk, false, target);
}

// Walks the z-order from its front under the manager's lock and skips hidden windows and those
// being destroyed. The lock is released on return, so the handle is a snapshot: the window may be
// gone when the caller uses it.
HWND TopWindow() {
    Manager& m = TheManager();
    std::lock_guard<std::mutex> guard(m.lock);
    for (HWND h : m.zorder) {
        Window* w = FindLocked(h);
        if (w && w->visible && !w->destroying) return h;
    }
    return nullptr;
}

bool PostClose(HWND hwnd) {
    if (!hwnd) hwnd = TopWindow();
    return hwnd && PostMessageW(hwnd, WM_CLOSE, 0, 0);
}

// Each poll takes the manager's lock afresh and drops it before sleeping, so other threads can
// present frames in between. The first match in z-order wins, and `found` is written only on
// success.
bool WaitForScreen(int width, int height, unsigned timeoutMs, HWND* found) {
    return WaitUntil(timeoutMs, [&] {
        Manager& m = TheManager();
        std::lock_guard<std::mutex> guard(m.lock);
        for (HWND h : m.zorder) {
            Window* w = FindLocked(h);
            // The frame count must be non-zero as well: a matching surface size alone doesn't show
            // that anything was presented.
            if (w && w->visible && w->frames && w->surfaceWidth == width && w->surfaceHeight == height) {
                if (found) *found = h;
                return true;
            }
        }
        return false;
    });
}

void SyncDisplay() { display::Sync(); }

// ---- log lines -----------------------------------------------------------------------------

namespace {

// Guards g_lines, which NoteLogLine fills and WaitForLogLine searches. Lines stay in the list, so
// a wait also succeeds on a line noted before it began.
std::mutex g_linesLock;
std::vector<std::string> g_lines;

// Searches the tree below `dir` depth first and stops at the first hit. Directories or files that
// can't be opened count as having no match, so a tree that doesn't exist yet simply lets the
// caller poll again.
bool FileHas(const std::string& dir, const std::string& text, int depth) {
    if (depth > 12) return false;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return false;
    bool hit = false;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = dir + "/" + name;
        struct stat st {};
        // lstat doesn't follow symbolic links, so a link is neither directory nor regular file
        // here and is skipped. That keeps a link to a parent folder from sending the recursion
        // round in circles.
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            hit = FileHas(path, text, depth + 1);
        } else if (S_ISREG(st.st_mode) && name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0) {
            std::ifstream in(path);
            std::string line;
            while (!hit && std::getline(in, line)) hit = line.find(text) != std::string::npos;
        }
        // Leaves the loop instead of returning, so that the directory handle is still closed.
        if (hit) break;
    }
    ::closedir(d);
    return hit;
}

}  // namespace

void NoteLogLine(const std::string& line) {
    std::lock_guard<std::mutex> guard(g_linesLock);
    g_lines.push_back(line);
}

bool WaitForLogLine(const std::string& text, unsigned timeoutMs) {
    std::string drives = platform::world::Prefix() + "/drives";
    return WaitUntil(timeoutMs, [&] {
        {
            // The lock covers only the search in memory. It is released before the slower walk
            // through the files, so threads that log aren't held up by disk reads.
            std::lock_guard<std::mutex> guard(g_linesLock);
            for (const auto& l : g_lines) {
                if (l.find(text) != std::string::npos) return true;
            }
        }
        return FileHas(drives, text, 0);
    });
}

// ---- control socket ------------------------------------------------------------------------

namespace {

// State of the one control server. `fd` >= 0 means it is running. `lock` serialises start and
// stop; the server thread reads `fd` and `wake` without it, which works because they are set
// before the thread starts and `fd` changes only after it is joined. `wake` stays open for the
// next start.
struct Server {
    std::mutex lock;
    int fd = -1;
    std::string path;
    std::thread thread;
    std::atomic<bool> stop{false};
    int wake = -1;  // raised by the stop request; the server sleeps until a client or it comes
};

Server& TheServer() {
    // Allocated and never deleted: destroying a std::thread that is still joinable at process exit
    // would call std::terminate.
    static Server* s = new Server();
    return *s;
}

// `text` is the payload of an ok or the reason of an error: (true, "2") gives "ok 2", and (false)
// gives "error failed".
std::string Answer(bool ok, const std::string& text = std::string()) {
    return ok ? (text.empty() ? "ok" : "ok " + text) : "error " + (text.empty() ? std::string("failed") : text);
}

// Handles one client at a time and answers its requests in order until it disconnects; further
// clients wait in the listen backlog. Commands run on this thread, so a wait request delays
// everything behind it.
void Serve(Server* s) {
    while (!s->stop.load()) {
        pollfd p[2] = {{s->fd, POLLIN, 0}, {s->wake, POLLIN, 0}};
        // With the eventfd the poll sleeps without limit. Without it, poll ignores the negative
        // descriptor and the 50 ms timeout lets the loop notice `stop`. A wake-up with no client
        // goes back to the loop condition.
        if (::poll(p, 2, s->wake < 0 ? 50 : -1) <= 0 || !(p[0].revents & POLLIN)) continue;
        int client = ::accept(s->fd, nullptr, nullptr);
        if (client < 0) continue;
        // Only the world's own user may drive its windows.
        ucred cred{};
        socklen_t len = sizeof cred;
        // The kernel supplies the peer's user id; if it can't be read, the client is refused too.
        if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
            ::close(client);
            continue;
        }
        std::string buffer;
        char chunk[512];
        for (;;) {
            // A stream keeps no message borders, so complete lines are taken from the buffer
            // before more is read. After "boxes\nwin" the first request is answered and "win"
            // waits for its remainder.
            size_t nl = buffer.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer.substr(0, nl);
                buffer.erase(0, nl + 1);
                std::string reply = RunControlCommand(line) + "\n";
                // MSG_NOSIGNAL turns a vanished client into an error return; otherwise SIGPIPE
                // could end the whole program.
                if (::send(client, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
                continue;
            }
            if (buffer.size() > 4096) break;  // not a request line
            ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            buffer.append(chunk, size_t(n));
        }
        ::close(client);
    }
}

// `fd` is usable only when this returns true; on failure it is already closed or negative. Each
// attempt makes a new socket, so WaitUntil can call it repeatedly.
bool Connect(const std::string& path, int& fd) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // >= leaves room for the terminating NUL, which the memcpy below copies too.
    if (path.size() >= sizeof addr.sun_path) {
        ::close(fd);
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return false;
    }
    return true;
}

}  // namespace

// SendControlCommand builds the same suffix onto its own prefix, so the two must change together.
std::string ControlSocketPath() { return platform::world::Prefix() + "/user32/control.sock"; }

bool StartControlServer() {
    Server& s = TheServer();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.fd >= 0) return true;
    std::string dir = platform::world::Prefix() + "/user32";
    ::mkdir(dir.c_str(), 0700);
    std::string path = ControlSocketPath();
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        ::close(fd);
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    // bind fails when the path exists, so a socket file left by an earlier run has to be unlinked
    // first.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return false;
    }
    ::chmod(path.c_str(), 0600);
    s.fd = fd;
    s.path = path;
    s.stop = false;
    // If eventfd fails, `wake` stays -1 and Serve falls back to polling every 50 ms.
    if (s.wake < 0) s.wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    s.thread = std::thread(Serve, &s);
    return true;
}

void StopControlServer() {
    Server& s = TheServer();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.fd < 0) return;
    // Set before the wake-up, so the woken thread finds it. The join must then come before the
    // socket is closed, because the thread still polls it.
    s.stop = true;
    if (s.wake >= 0) {
        const uint64_t one = 1;
        ssize_t n = ::write(s.wake, &one, sizeof one);
        (void)n;
    }
    s.thread.join();
    // Reading resets the counter. It happens after the join, since an earlier read could take the
    // signal away before the server saw it.
    if (s.wake >= 0) {
        uint64_t value = 0;
        ssize_t n = ::read(s.wake, &value, sizeof value);  // a later server starts unraised
        (void)n;
    }
    ::close(s.fd);
    ::unlink(s.path.c_str());
    s.fd = -1;
}

// Serve calls this for each line, and a test can call it directly. The first word picks the branch
// and each branch checks its own arguments; an empty line falls through to "unknown request".
// Numbers are decimal, so "key 13" presses Return.
std::string RunControlCommand(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    int x = 0, y = 0;
    if (verb == "move" || verb == "down" || verb == "up" || verb == "click") {
        if (!(in >> x >> y)) return Answer(false, "expected X Y");
        if (verb == "move") MouseMove(x, y);
        if (verb == "down") MouseDown(x, y);
        if (verb == "up") MouseUp(x, y);
        if (verb == "click") Click(x, y);
        return Answer(true);
    }
    if (verb == "key") {
        unsigned vk = 0;
        if (!(in >> vk)) return Answer(false, "expected VK");
        PressKey(vk);
        return Answer(true);
    }
    if (verb == "close") return Answer(PostClose(), "no window");
    if (verb == "answer") {
        int id = 0;
        // An ID must be positive because 0 marks a box that is still open in MessageBoxRecord.
        if (!(in >> id) || id <= 0) return Answer(false, "expected ID");
        return Answer(AnswerMessageBox(id));
    }
    if (verb == "boxes") return Answer(true, std::to_string(MessageBoxes().size()));
    if (verb == "folder") {
        std::string how, path;
        in >> how;
        // Takes the remainder of the line, so a path may contain spaces. For "folder cancel"
        // nothing is left and `path` stays empty, which only "pick" rejects.
        std::getline(in >> std::ws, path);
        if (how == "cancel") return Answer(CancelFolderDialog());
        if (how != "pick" || path.empty()) return Answer(false, "expected pick PATH or cancel");
        return Answer(AnswerFolderDialog(path));
    }
    if (verb == "folders") return Answer(true, std::to_string(FolderDialogs().size()));
    if (verb == "window") {
        HWND h = TopWindow();
        RECT r{};
        if (!h || !GetWindowRect(h, &r)) return Answer(false, "no window");
        std::ostringstream out;
        // The rectangle holds edges, the answer holds sizes: left 10 and right 650 give a width of
        // 640.
        out << r.left << ' ' << r.top << ' ' << (r.right - r.left) << ' ' << (r.bottom - r.top);
        return Answer(true, out.str());
    }
    if (verb == "capture") {
        std::string path;
        std::getline(in >> std::ws, path);
        Capture c;
        HWND h = TopWindow();
        if (path.empty() || !h || !CaptureWindow(h, c)) return Answer(false, "no frame");
        if (!WriteCapturePng(c, path)) return Answer(false, "cannot write");
        return Answer(true, std::to_string(c.width) + " " + std::to_string(c.height));
    }
    if (verb == "wait_screen") {
        unsigned ms = 0;
        if (!(in >> x >> y >> ms)) return Answer(false, "expected W H MS");
        return Answer(WaitForScreen(x, y, ms), "timeout");
    }
    if (verb == "wait_log") {
        unsigned ms = 0;
        std::string text;
        if (!(in >> ms) || !std::getline(in >> std::ws, text) || text.empty()) return Answer(false, "expected MS TEXT");
        return Answer(WaitForLogLine(text, ms), "timeout");
    }
    return Answer(false, "unknown request");
}

// Retries the connection, so it may be called before the server is up. Connecting and waiting for
// the answer each get the full timeout, so a call can last about twice `timeoutMs`. `reply` comes
// without its newline, is untouched when no connection is made, and may hold a partial line after
// a later failure.
bool SendControlCommand(const std::string& prefix, const std::string& line, std::string& reply, unsigned timeoutMs) {
    int fd = -1;
    std::string path = prefix + "/user32/control.sock";
    if (!WaitUntil(timeoutMs, [&] { return Connect(path, fd); })) return false;
    std::string request = line + "\n";
    bool ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size());
    reply.clear();
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char c = 0;
    while (ok) {
        // Recomputed for each byte, so an answer that trickles in can't stretch the deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, int(left)) <= 0) {
            ok = false;
            break;
        }
        // A result of 0 means the server closed the connection before finishing the line, which
        // counts as failure.
        if (::recv(fd, &c, 1, 0) != 1) {
            ok = false;
            break;
        }
        if (c == '\n') break;
        reply.push_back(c);
    }
    ::close(fd);
    return ok;
}

}  // namespace platform::user32::driver

namespace platform::user32 {

void StartControlServerIfConfigured() {
    // Off unless the flag is set. Repeated calls are harmless, as a running server makes
    // StartControlServer return at once.
    if (platform::world::Flag("user32.control_socket", false)) driver::StartControlServer();
}

}  // namespace platform::user32
