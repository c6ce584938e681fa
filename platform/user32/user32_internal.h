// The window manager behind USER32, shared by the files of this folder: the class and window
// tables, the per-thread queues and timers, input state, and the display backend's entry points.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/user32/user32.h"

namespace platform::user32 {

struct WindowClass {
    std::u16string name;
    WNDCLASSEXW info{};  // lpszClassName/lpszMenuName point at our own copies
    std::u16string menuName;
    ATOM atom = 0;
    int windows = 0;
};

struct X11Peer;  // x11_display.cpp

struct Window {
    HWND hwnd = nullptr;
    std::shared_ptr<WindowClass> cls;
    WNDPROC proc = nullptr;
    DWORD style = 0;
    DWORD exStyle = 0;
    RECT rect{};  // outer rectangle, screen coordinates
    bool visible = false;
    bool iconic = false;
    bool destroying = false;
    std::u16string title;
    LONG_PTR userData = 0;
    LONG_PTR id = 0;
    HINSTANCE instance = nullptr;
    std::vector<BYTE> extra;  // cbWndExtra bytes
    DWORD thread = 0;

    bool invalid = false;
    RECT update{};  // client coordinates, the union of what was invalidated

    // Layered presentation: premultiplied BGRA, top-down, surfaceWidth x surfaceHeight.
    std::vector<BYTE> surface;
    int surfaceWidth = 0;
    int surfaceHeight = 0;
    uint64_t frames = 0;
    // Shown (SWP_SHOWWINDOW, a ShowWindow that shows) or resized since the last frame: the next
    // frame is the first of a new screen (the test driver's screen recording keeps it).
    bool newScreen = false;

    HBITMAP drawBitmap = nullptr;  // what GetDC draws into (window-sized)
    int openDcs = 0;                // contexts over drawBitmap not yet released

    bool trackLeave = false;
    X11Peer* x11 = nullptr;
};

struct SentMessage {
    HWND hwnd = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    LRESULT result = 0;
    bool done = false;
};

struct Timer {
    HWND hwnd = nullptr;
    UINT_PTR id = 0;
    UINT elapse = 0;
    TIMERPROC proc = nullptr;
    uint64_t due = 0;  // monotonic ms
    DWORD thread = 0;
};

// What a thread waiting for its queue waits on: its own signal (a post, a sent message, a timer
// change, an invalidated window, all under the manager's lock) and the process-wide input signal
// that the display thread raises without that lock. Both are counters, so a signal given between a
// waiter's last look at its queue and the start of its wait is not lost: the wait then returns at
// once (a signal given before the look costs at most one early return, and waiters loop).
class Wakeup {
public:
    Wakeup();
    ~Wakeup();
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;
    void notify_all();
    // With `lock` (the manager's) held: releases it, waits at most `ms` (-1: without limit) for a
    // signal, takes it again. Input collected meanwhile is turned into messages before it returns.
    void wait_for(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds ms) { WaitMs(lock, ms.count()); }
    void WaitMs(std::unique_lock<std::mutex>& lock, int64_t ms);

private:
    int fd_ = -1;
};

// Raised by the display thread when it collected input: wakes every waiting queue thread, the
// first of which turns the input into messages. Needs no lock.
void SignalInput();

struct Queue {
    DWORD thread = 0;
    std::deque<MSG> posted;  // posted and input messages, in arrival order
    std::deque<std::shared_ptr<SentMessage>> sent;
    bool quit = false;
    int quitCode = 0;
    Wakeup wake;
    unsigned emptyPolls = 0;
    DWORD lastMessageTime = 0;
};

struct Manager {
    std::mutex lock;
    std::condition_variable sentDone;  // a sent message was handled by its window's thread
    std::map<std::u16string, std::shared_ptr<WindowClass>> classes;  // key: upper-cased name
    ATOM nextAtom = 0xC000;
    std::map<HWND, std::unique_ptr<Window>> windows;
    std::vector<HWND> zorder;  // top-level windows, topmost first
    uintptr_t nextHandle = 0x10010;
    std::map<DWORD, std::unique_ptr<Queue>> queues;
    std::vector<Timer> timers;
    UINT_PTR nextTimerId = 0x7F00;

    HWND capture = nullptr;
    HWND foreground = nullptr;
    HWND focus = nullptr;
    POINT cursor{};
    bool buttonDown = false;
    // The last left press, for double clicks.
    HWND lastDownWindow = nullptr;
    uint64_t lastDownTime = 0;
    POINT lastDownPoint{};
    bool lastWasDouble = false;
    // The window the pointer was last over (for leave tracking).
    HWND pointerWindow = nullptr;
};

Manager& TheManager();

// With the lock held.
Window* FindLocked(HWND hwnd);
Queue& QueueLocked(DWORD thread);
void PostLocked(DWORD thread, const MSG& msg);
void InvalidateAllLocked(Window& window);
uint64_t NowMs();
void ClientSize(const Window& window, int& width, int& height);
// The window's client origin on the screen.
POINT ClientOrigin(const Window& window);
// Topmost visible, not minimized top-level window containing the screen point.
HWND WindowAtLocked(POINT point);

// Calls a window procedure without the lock.
LRESULT CallProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// Input from the test driver or the display (screen coordinates).
enum class MouseEvent { Move, LeftDown, LeftUp };
void InjectMouse(MouseEvent kind, int x, int y);
void InjectKey(UINT vk, bool down, HWND target);
void InjectMouseLocked(MouseEvent kind, int x, int y);
void InjectKeyLocked(UINT vk, bool down, HWND target);
// With the lock held, when a window goes away or the capture ends.
void ForgetWindowInputLocked(HWND hwnd);
// With the lock held: the release of the capture made the pointer's leave due.
void CheckLeaveLocked(HWND hwnd);

// Wakes a thread waiting in GetMessageW, MessageBoxW or an idle PeekMessageW.
void WakeThreadLocked(DWORD thread);

// Message boxes (message_box.cpp): pumps the calling thread until answered.
bool AnswerOpenMessageBox(int answer);
// The modal loop of a box or dialog (message_box.cpp): dispatches the calling thread's messages
// until `done` answers true, calling `idle` (a short wait for what `done` checks) whenever the
// queue is empty. A WM_QUIT ends the loop and is posted again for the loop that owns the thread.
// `owner`, when given, is disabled while the loop runs, as a modal dialog's owner is: its mouse and
// keyboard messages are taken from the queue and dropped; its other messages (paint, timers) run.
void RunModalLoop(const std::function<bool()>& done, const std::function<void()>& idle, HWND owner = nullptr);

// The display backend (x11_display.cpp). Every entry point is called with the manager's lock
// held and does nothing for a window without a peer.
namespace display {
// True when new windows get an X11 peer (`user32.x11`, default on when a display name is known).
bool Wanted();
void Attach(Window& window);
void Detach(Window& window);
void Configure(Window& window);  // position, size, mapped state
void Present(Window& window);
void SetTitle(Window& window);
void Grab(Window& window, bool grab);
// The display's screen size; false when no display is in use.
bool ScreenSize(int& width, int& height);
// The display's id of the window's peer (an X11 window id), 0 when it has none.
unsigned long NativeWindowId(Window& window);
// Waits until the display has processed every request (tests).
void Sync();
// Turns the events the display thread collected into input (called by message retrieval).
void DrainEventsLocked();
}  // namespace display

}  // namespace platform::user32
