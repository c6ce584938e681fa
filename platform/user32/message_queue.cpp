// One message queue per thread: posting, sending across threads, retrieval in Win32's order,
// timers, WM_PAINT for invalid windows, and the contexts of BeginPaint and GetDC.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>

#include "platform/core/faults.h"
#include "platform/core/win32_errors.h"
#include "platform/gdi32/gdi32.h"
#include "platform/kernel32/kernel32.h"
#include "platform/user32/user32_internal.h"

#ifndef ERROR_INVALID_THREAD_ID
// Supplies the error code for PostThreadMessageW when the included headers do not define it.
#define ERROR_INVALID_THREAD_ID 1444L
#endif

namespace platform::user32 {

namespace {

// An idle loop that keeps polling gives up the processor after this many empty polls in a row:
// each further empty poll waits for its queue, at most kIdleWaitMs or until the next timer. A
// window's loop that polls after every message (the setup's does) thus waits after a few polls,
// not after a run of busy ones a hundred times a second.
constexpr unsigned kEmptyPollsBeforeYield = 4;
// As long as the shortest timer period: a loop that polls while its 10 ms timer runs wakes once
// per tick, not twice. Input from the display is taken at the next retrieval.
constexpr uint64_t kIdleWaitMs = 10;
// GetMessageW re-checks at least this often (a guard; every change wakes it anyway).
constexpr uint64_t kMaxBlockingWaitMs = 50;

// A range of 0 to 0 means no filter; otherwise both ends are included.
bool InRange(UINT message, UINT min, UINT max) {
    if (min == 0 && max == 0) return true;
    return message >= min && message <= max;
}

// A null filter accepts everything, and the special handle -1 accepts only messages that have no
// window, such as those from PostThreadMessageW.
bool WindowMatches(HWND filter, HWND hwnd) {
    if (!filter) return true;
    if (filter == reinterpret_cast<HWND>(-1)) return hwnd == nullptr;
    return filter == hwnd;
}

// Runs the messages other threads sent to this thread's windows.
void HandleSentLocked(std::unique_lock<std::mutex>& lock, Queue& q) {
    Manager& m = TheManager();
    while (!q.sent.empty()) {
        std::shared_ptr<SentMessage> s = q.sent.front();
        // The message leaves the queue before the lock is dropped, so a window procedure that
        // retrieves messages itself does not run it a second time.
        q.sent.pop_front();
        // Window procedures call functions that take the manager's lock, which is not recursive,
        // so it must be free during the call.
        lock.unlock();
        LRESULT r = CallProc(s->hwnd, s->message, s->wParam, s->lParam);
        lock.lock();
        s->result = r;
        s->done = true;
        // All senders share this one condition, so all are woken and each checks its own message.
        m.sentDone.notify_all();
    }
}

// Takes the next message by Win32's order; false when none matches.
bool RetrieveLocked(std::unique_lock<std::mutex>& lock, Queue& q, MSG& out, HWND hWnd, UINT min, UINT max,
                    bool remove) {
    Manager& m = TheManager();
    display::DrainEventsLocked();
    // Sent messages run first, whatever the filter and even when the caller only peeks. The lock
    // is released while they run, so the lists below must be walked after this call, not before.
    HandleSentLocked(lock, q);
    // Messages that do not match the filter keep their place, so a filtered retrieval does not
    // reorder the rest.
    for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
        if (WindowMatches(hWnd, it->hwnd) && InRange(it->message, min, max)) {
            out = *it;
            if (remove) q.posted.erase(it);
            return true;
        }
    }
    // Quit is a flag, not a queued message, so it appears only once no posted message matches. A
    // filter on one window or on other messages leaves it pending.
    if (q.quit && (hWnd == nullptr || hWnd == reinterpret_cast<HWND>(-1)) && InRange(WM_QUIT, min, max)) {
        out = MSG{};
        out.message = WM_QUIT;
        out.wParam = WPARAM(q.quitCode);
        out.time = GetTickCount();
        out.pt = m.cursor;
        if (remove) q.quit = false;
        return true;
    }
    if (InRange(WM_PAINT, min, max)) {
        for (HWND h : m.zorder) {
            Window* w = FindLocked(h);
            // A hidden or minimised window stays invalid but gets no WM_PAINT until it can be seen
            // again.
            if (!w || w->thread != q.thread || !w->invalid || !w->visible || w->iconic || w->destroying) continue;
            if (!WindowMatches(hWnd, h)) continue;
            out = MSG{h, WM_PAINT, 0, 0, GetTickCount(), m.cursor};
            return true;  // stays until the window is validated
        }
    }
    if (InRange(WM_TIMER, min, max)) {
        uint64_t now = NowMs();
        Timer* best = nullptr;
        for (Timer& t : m.timers) {
            if (t.thread != q.thread || t.due > now || !WindowMatches(hWnd, t.hwnd)) continue;
            // Picks the timer that has been due longest, so a short timer cannot starve a slower
            // one. On a tie the earlier entry wins.
            if (!best || t.due < best->due) best = &t;
        }
        if (best) {
            // The callback travels in lParam, where DispatchMessageW looks for it.
            out = MSG{best->hwnd, WM_TIMER, best->id, reinterpret_cast<LPARAM>(best->proc), GetTickCount(), m.cursor};
            // The next tick counts from now, so missed ticks merge into one. A 10 ms timer due at
            // 100 and fetched at 135 is next due at 145.
            if (remove) best->due = now + best->elapse;
            return true;
        }
    }
    return false;
}

// How long a thread may wait before its next timer is due.
uint64_t WaitBudgetLocked(DWORD thread, uint64_t cap) {
    uint64_t now = NowMs();
    uint64_t budget = cap;
    for (const Timer& t : TheManager().timers) {
        if (t.thread != thread) continue;
        // The comparison guards the unsigned subtraction, which would wrap for a timer already
        // overdue. With a cap of 10 and timers due in 4 and 25 ms the result is 4; a due timer
        // gives 0.
        budget = std::min(budget, t.due > now ? t.due - now : 0);
    }
    return budget;
}

// QueueLocked keeps one of these per thread as a thread_local, so the destructor runs when the
// thread ends. A thread number of 0 means it was never armed.
struct QueueOwner {
    ~QueueOwner() {
        if (!thread) return;
        Manager& m = TheManager();
        std::lock_guard<std::mutex> guard(m.lock);
        // Windows of the ending thread keep their entries; only the queue goes.
        m.queues.erase(thread);
        // Only timers without a window go with the thread; those tied to a window stay in the list
        // with it.
        m.timers.erase(std::remove_if(m.timers.begin(), m.timers.end(),
                                      [&](const Timer& t) { return t.thread == thread && !t.hwnd; }),
                       m.timers.end());
    }
    DWORD thread = 0;
};

}  // namespace

namespace {

// One descriptor serves the whole process, created on first use, and every thread in WaitMs polls
// it beside its own.
int InputFd() {
    static const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd;
}

// The write adds to the eventfd's counter, which stays readable until someone reads it. A signal
// raised before the wait begins is therefore not lost.
void Raise(int fd) {
    if (fd < 0) return;
    const uint64_t one = 1;
    ssize_t n = ::write(fd, &one, sizeof one);
    (void)n;  // a full counter is already raised
}

// One read takes the whole count and resets it, so several signals cause a single wake. It returns
// false when another thread has read the counter first, because the descriptor does not block.
bool Consume(int fd) {
    uint64_t value = 0;
    return fd >= 0 && ::read(fd, &value, sizeof value) == ssize_t(sizeof value);
}

}  // namespace

Wakeup::Wakeup() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Wakeup::~Wakeup() {
    if (fd_ >= 0) ::close(fd_);
}

void Wakeup::notify_all() { Raise(fd_); }

// Enter with the lock held; it is released during the wait and held again on return. A negative
// time waits without limit. The return does not say why the wait ended, so the caller has to look
// at its queue again.
void Wakeup::WaitMs(std::unique_lock<std::mutex>& lock, int64_t ms) {
    // Without a signal of its own the thread could not be woken: it then looks again soon.
    if (fd_ < 0 && (ms < 0 || ms > int64_t(kIdleWaitMs))) ms = int64_t(kIdleWaitMs);
    // poll() skips a negative descriptor, so a signal that could not be created needs no separate
    // case here.
    pollfd fds[2] = {{fd_, POLLIN, 0}, {InputFd(), POLLIN, 0}};
    // A signal that arrives between this unlock and the poll stays in the counter and ends the
    // poll at once.
    lock.unlock();
    const int ready = ::poll(fds, 2, ms < 0 ? -1 : int(std::min<int64_t>(ms, INT_MAX)));
    if (ready > 0 && (fds[0].revents & POLLIN)) Consume(fd_);
    // Several threads may see the input signal, but only the one whose read succeeds handles it.
    const bool input = ready > 0 && (fds[1].revents & POLLIN) && Consume(InputFd());
    lock.lock();
    // This thread took the input signal, so other waiters may not see it: it hands the input to
    // the queues it is meant for, which wakes their threads.
    if (input) display::DrainEventsLocked();
}

void SignalInput() { Raise(InputFd()); }

// The steady clock does not follow changes of the wall clock, so setting the system time neither
// fires nor delays timers.
uint64_t NowMs() {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

// Creates the queue on first use; the caller must hold the manager's lock. The map stores
// pointers, so the returned reference survives later insertions and ends only when the queue is
// erased.
Queue& QueueLocked(DWORD thread) {
    Manager& m = TheManager();
    auto it = m.queues.find(thread);
    if (it != m.queues.end()) return *it->second;
    auto q = std::make_unique<Queue>();
    q->thread = thread;
    Queue& ref = *q;
    m.queues[thread] = std::move(q);
    // A thread_local belongs to the thread that runs this line, so the exit cleanup can be armed
    // only by the queue's own thread, not by another one posting to it.
    if (thread == GetCurrentThreadId()) {
        thread_local QueueOwner owner;
        owner.thread = thread;
    }
    return ref;
}

void PostLocked(DWORD thread, const MSG& msg) {
    Queue& q = QueueLocked(thread);
    q.posted.push_back(msg);
    q.wake.notify_all();
}

// Does not create a queue, unlike PostLocked: a thread without one has nothing to wake.
void WakeThreadLocked(DWORD thread) {
    Manager& m = TheManager();
    auto it = m.queues.find(thread);
    if (it != m.queues.end()) it->second->wake.notify_all();
}

}  // namespace platform::user32

using namespace platform::user32;

BOOL PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
    if (!lpMsg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Manager& m = TheManager();
    std::unique_lock<std::mutex> lock(m.lock);
    Queue& q = QueueLocked(GetCurrentThreadId());
    // Any message found resets the count of empty polls, even when it is left in the queue, so a
    // busy loop is not slowed.
    if (RetrieveLocked(lock, q, *lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0)) {
        q.emptyPolls = 0;
        q.lastMessageTime = lpMsg->time;
        return TRUE;
    }
    // The first three empty polls return at once; the fourth and later ones wait up to 10 ms, or
    // less if a timer is due sooner. The answer is FALSE even if a message ends the wait, and the
    // next call fetches it.
    if (++q.emptyPolls >= kEmptyPollsBeforeYield) {
        uint64_t budget = WaitBudgetLocked(q.thread, kIdleWaitMs);
        if (budget > 0) q.wake.wait_for(lock, std::chrono::milliseconds(budget));
    }
    return FALSE;
}

BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
    if (!lpMsg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        // The failure value is -1, not FALSE, so a loop that tests only for non-zero treats it as
        // a message.
        return -1;
    }
    Manager& m = TheManager();
    std::unique_lock<std::mutex> lock(m.lock);
    if (hWnd && hWnd != reinterpret_cast<HWND>(-1) && !FindLocked(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    Queue& q = QueueLocked(GetCurrentThreadId());
    while (!RetrieveLocked(lock, q, *lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true)) {
        uint64_t budget = WaitBudgetLocked(q.thread, kMaxBlockingWaitMs);
        // A budget of 0 means a timer is due, so the queue is searched again without waiting.
        if (budget > 0) q.wake.wait_for(lock, std::chrono::milliseconds(budget));
    }
    q.emptyPolls = 0;
    q.lastMessageTime = lpMsg->time;
    // WM_QUIT is delivered in lpMsg like any other message, but the FALSE ends the usual loop.
    return lpMsg->message == WM_QUIT ? FALSE : TRUE;
}

DWORD MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll, DWORD dwMilliseconds,
                                DWORD dwWakeMask) {
    (void)pHandles;
    (void)fWaitAll;
    // Only the message queue can be waited on. With nCount held at 0, a waiting message is
    // reported as WAIT_OBJECT_0.
    if (nCount != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    Manager& m = TheManager();
    std::unique_lock<std::mutex> lock(m.lock);
    Queue& q = QueueLocked(GetCurrentThreadId());
    const uint64_t start = NowMs();
    for (;;) {
        MSG waiting{};
        // Looks without removing, so the message is still there for the caller's next retrieval.
        // The mask is tested only for zero: any non-zero value accepts every kind of message, and
        // zero leaves just the timeout.
        if (dwWakeMask != 0 && RetrieveLocked(lock, q, waiting, nullptr, 0, 0, false)) {
            q.emptyPolls = 0;
            return WAIT_OBJECT_0 + nCount;
        }
        // This value stands for no limit. If no timer lowers it, it reaches WaitMs as -1 and only
        // a signal ends the wait.
        uint64_t cap = UINT64_MAX;
        if (dwMilliseconds != INFINITE) {
            const uint64_t elapsed = NowMs() - start;
            // A timeout of 0 still gets one look at the queue before it returns here. With 100 ms
            // asked and 30 gone, the next wait is capped at 70.
            if (elapsed >= dwMilliseconds) return WAIT_TIMEOUT;
            cap = dwMilliseconds - elapsed;
        }
        // Only as long as the next timer lets it; a timer due now was taken above, so at least
        // a millisecond passes before the next look.
        const uint64_t budget = std::max<uint64_t>(1, WaitBudgetLocked(q.thread, cap));
        q.wake.WaitMs(lock, budget == UINT64_MAX ? -1 : int64_t(std::min<uint64_t>(budget, INT_MAX)));
    }
}

BOOL TranslateMessage(const MSG* lpMsg) {
    // Only key presses are translated. The result is TRUE for each of them, even when the key has
    // no character and nothing is posted.
    if (!lpMsg || (lpMsg->message != WM_KEYDOWN && lpMsg->message != WM_SYSKEYDOWN)) return FALSE;
    WPARAM vk = lpMsg->wParam;
    WPARAM ch = 0;
    if (vk >= 'A' && vk <= 'Z') {
        // Shifts the key code into the lower-case letters: 'M' is 77, and 77 - 65 + 97 = 109,
        // which is 'm'.
        ch = vk - 'A' + 'a';
    } else if ((vk >= '0' && vk <= '9') || vk == VK_SPACE) {
        ch = vk;
    } else if (vk == VK_RETURN) {
        ch = '\r';
    } else if (vk == VK_ESCAPE) {
        ch = 0x1B;
    } else if (vk == VK_BACK) {
        ch = 0x08;
    } else if (vk == VK_TAB) {
        ch = '\t';
    }
    if (ch) {
        Manager& m = TheManager();
        std::lock_guard<std::mutex> guard(m.lock);
        // Copying the key message keeps its window, lParam, time and cursor position for the
        // character message.
        MSG c = *lpMsg;
        c.message = lpMsg->message == WM_KEYDOWN ? WM_CHAR : 0x0106 /* WM_SYSCHAR */;
        c.wParam = ch;
        // No wake is needed, as the queue belongs to the thread running this code.
        Queue& q = QueueLocked(GetCurrentThreadId());
        q.posted.push_front(c);  // the character follows its key at once
    }
    return TRUE;
}

LRESULT DispatchMessageW(const MSG* lpMsg) {
    if (!lpMsg) return 0;
    // A timer with a callback bypasses the window procedure, so it also works without a window.
    // One with a null lParam falls through to the window like other messages.
    if (lpMsg->message == WM_TIMER && lpMsg->lParam) {
        auto proc = reinterpret_cast<TIMERPROC>(lpMsg->lParam);
        proc(lpMsg->hwnd, WM_TIMER, UINT_PTR(lpMsg->wParam), GetTickCount());
        return 0;
    }
    // Messages without a window have no procedure to receive them; a loop must handle them before
    // it dispatches.
    if (!lpMsg->hwnd) return 0;
    return CallProc(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    Manager& m = TheManager();
    std::lock_guard<std::mutex> guard(m.lock);
    // A null window posts to the caller's own thread; otherwise the message goes to the thread
    // that owns the window.
    DWORD thread = GetCurrentThreadId();
    if (hWnd) {
        Window* w = FindLocked(hWnd);
        if (!w || w->destroying) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        thread = w->thread;
    }
    PostLocked(thread, MSG{hWnd, Msg, wParam, lParam, GetTickCount(), m.cursor});
    return TRUE;
}

BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
    Manager& m = TheManager();
    std::lock_guard<std::mutex> guard(m.lock);
    // A thread gets its queue on first use of a function that needs one, so posting to it earlier
    // fails instead of creating a queue for an unknown id.
    if (!m.queues.count(idThread)) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    PostLocked(idThread, MSG{nullptr, Msg, wParam, lParam, GetTickCount(), m.cursor});
    return TRUE;
}

LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    Manager& m = TheManager();
    std::unique_lock<std::mutex> lock(m.lock);
    Window* w = FindLocked(hWnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (w->thread == GetCurrentThreadId()) {
        // A window of the calling thread is served by a direct call, ahead of anything queued. The
        // lock goes first because the procedure may call back into these functions.
        lock.unlock();
        return CallProc(hWnd, Msg, wParam, lParam);
    }
    // Sender and receiver share ownership, so the receiver can still store its result if the
    // sender stopped waiting because the window vanished.
    auto s = std::make_shared<SentMessage>();
    s->hwnd = hWnd;
    s->message = Msg;
    s->wParam = wParam;
    s->lParam = lParam;
    Queue& q = QueueLocked(w->thread);
    q.sent.push_back(s);
    q.wake.notify_all();
    // The window's thread answers inside its next retrieval; a window that goes away meanwhile
    // answers 0.
    m.sentDone.wait(lock, [&] { return s->done || !FindLocked(hWnd); });
    return s->done ? s->result : 0;
}

// Sets a flag that RetrieveLocked turns into WM_QUIT after the matching posted messages are used
// up. A second call before that replaces the exit code, and one WM_QUIT results.
void PostQuitMessage(int nExitCode) {
    Manager& m = TheManager();
    std::lock_guard<std::mutex> guard(m.lock);
    Queue& q = QueueLocked(GetCurrentThreadId());
    q.quit = true;
    q.quitCode = nExitCode;
    q.wake.notify_all();
}

LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    (void)lParam;
    switch (Msg) {
        case WM_NCCREATE:
            // A non-zero answer lets the creation of the window continue.
            return TRUE;
        case WM_CLOSE:
            DestroyWindow(hWnd);
            return 0;
        case WM_PAINT: {
            // BeginPaint clears the invalid mark. Without this pair RetrieveLocked would report
            // WM_PAINT for the window again and again.
            PAINTSTRUCT ps;
            BeginPaint(hWnd, &ps);
            EndPaint(hWnd, &ps);
            return 0;
        }
        case WM_ERASEBKGND:
            return 1;
        case WM_SYSCOMMAND:
            // Windows uses the low four bits of the command internally, so they are masked off:
            // 0xF063 still counts as SC_CLOSE, 0xF060.
            switch (wParam & 0xFFF0) {
                case SC_CLOSE:
                    // Posted rather than called, so the window closes from its message loop after
                    // the current message has finished.
                    PostMessageW(hWnd, WM_CLOSE, 0, 0);
                    break;
                case SC_MINIMIZE:
                    ShowWindow(hWnd, SW_MINIMIZE);
                    break;
                case SC_RESTORE:
                    ShowWindow(hWnd, SW_RESTORE);
                    break;
            }
            return 0;
        case WM_SYSKEYDOWN:
            if (wParam == VK_F4) PostMessageW(hWnd, WM_SYSCOMMAND, SC_CLOSE, 0);  // Alt+F4
            return 0;
        default:
            return 0;
    }
}

LRESULT CallWindowProcW(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    return lpPrevWndFunc ? lpPrevWndFunc(hWnd, Msg, wParam, lParam) : 0;
}

DWORD GetMessageTime(void) {
    Manager& m = TheManager();
    std::lock_guard<std::mutex> guard(m.lock);
    // The value is set by PeekMessageW and GetMessageW, so it describes the last message this
    // thread retrieved, not the newest one waiting.
    return QueueLocked(GetCurrentThreadId()).lastMessageTime;
}

// ---- timers --------------------------------------------------------------------------------

UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc) {
    if (PLATFORM_FAULT("SetTimer")) return 0;
    Manager& m = TheManager();
    std::lock_guard<std::mutex> guard(m.lock);
    DWORD thread = GetCurrentThreadId();
    if (hWnd) {
        Window* w = FindLocked(hWnd);
        if (!w || w->destroying) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        // The timer belongs to the window's thread, so its ticks arrive there even when another
        // thread sets it.
        thread = w->thread;
    }
    // A period of 0 becomes the minimum, which keeps a timer from being due at every look.
    uElapse = std::clamp<UINT>(uElapse, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
    UINT_PTR id = nIDEvent;
    if (!hWnd) {
        // Without a window an existing id of this thread is replaced, else a new id is made.
        bool known = std::any_of(m.timers.begin(), m.timers.end(),
                                 [&](const Timer& t) { return !t.hwnd && t.id == nIDEvent && t.thread == thread; });
        if (!known || nIDEvent == 0) id = m.nextTimerId++;
    }
    // Window, id and thread together identify a timer. Setting a known one again replaces its
    // period and callback and restarts the count from now.
    auto it = std::find_if(m.timers.begin(), m.timers.end(),
                           [&](const Timer& t) { return t.hwnd == hWnd && t.id == id && t.thread == thread; });
    Timer t{hWnd, id, uElapse, lpTimerFunc, NowMs() + uElapse, thread};
    if (it != m.timers.end()) {
        *it = t;
    } else {
        m.timers.push_back(t);
    }
    // The thread may be waiting on a budget worked out before this timer existed; waking it makes
    // it compute a new one.
    WakeThreadLocked(thread);
    // The return value 0 means failure, so a window timer whose id is 0 reports 1 instead.
    if (hWnd) return nIDEvent ? nIDEvent : 1;
    return id;
}

BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent) {
    Manager& m = TheManager();
    std::lock_guard<std::mutex> guard(m.lock);
    DWORD thread = GetCurrentThreadId();
    auto it = std::find_if(m.timers.begin(), m.timers.end(), [&](const Timer& t) {
        // A window's timer is found from any thread, while a timer without a window can be stopped
        // only by the thread that set it.
        return t.hwnd == hWnd && t.id == uIDEvent && (hWnd || t.thread == thread);
    });
    if (it == m.timers.end()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // RetrieveLocked makes WM_TIMER from this list on demand, so nothing waits in the queue to be
    // removed as well.
    m.timers.erase(it);
    return TRUE;
}

// ---- painting ------------------------------------------------------------------------------

namespace {

// Grows a to the smallest rectangle that holds both, gaps included: (0,0,10,10) with (20,20,30,30)
// gives (0,0,30,30).
void UnionInto(RECT& a, const RECT& b) {
    a.left = std::min(a.left, b.left);
    a.top = std::min(a.top, b.top);
    a.right = std::max(a.right, b.right);
    a.bottom = std::max(a.bottom, b.bottom);
}

void InvalidateOneLocked(Window& w, const RECT* rect) {
    int cw = 0, ch = 0;
    ClientSize(w, cw, ch);
    RECT r = rect ? *rect : RECT{0, 0, cw, ch};
    // Clipping to the client area keeps the update rectangle within what the window can draw.
    r.left = std::max<LONG>(r.left, 0);
    r.top = std::max<LONG>(r.top, 0);
    r.right = std::min<LONG>(r.right, cw);
    r.bottom = std::min<LONG>(r.bottom, ch);
    // An empty rectangle must not reach the union, where its corner would stretch the area to be
    // painted.
    if (r.right <= r.left || r.bottom <= r.top) return;
    if (w.invalid) {
        UnionInto(w.update, r);
    } else {
        w.update = r;
        w.invalid = true;
    }
    // Retrieval builds WM_PAINT from the invalid mark, so a waiting thread has to be woken to
    // notice it.
    WakeThreadLocked(w.thread);
}

}  // namespace

BOOL InvalidateRect(HWND hWnd, const RECT* lpRect, BOOL bErase) {
    (void)bErase;
    Manager& m = TheManager();
    std::lock_guard<std::mutex> guard(m.lock);
    if (!hWnd) {
        // A null window marks all windows in full and ignores the rectangle.
        for (auto& [h, w] : m.windows) InvalidateOneLocked(*w, nullptr);
        return TRUE;
    }
    Window* w = FindLocked(hWnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    InvalidateOneLocked(*w, lpRect);
    return TRUE;
}

BOOL ValidateRect(HWND hWnd, const RECT* lpRect) {
    Manager& m = TheManager();
    std::lock_guard<std::mutex> guard(m.lock);
    Window* w = FindLocked(hWnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // The region is one rectangle: validating a part that covers it validates all; a smaller part
    // leaves the rectangle as it is (a larger region than needed is repainted, never a smaller).
    if (!lpRect || (lpRect->left <= w->update.left && lpRect->top <= w->update.top &&
                    lpRect->right >= w->update.right && lpRect->bottom >= w->update.bottom)) {
        w->invalid = false;
        w->update = RECT{};
    }
    return TRUE;
}

BOOL GetUpdateRect(HWND hWnd, LPRECT lpRect, BOOL bErase) {
    (void)bErase;
    Manager& m = TheManager();
    std::lock_guard<std::mutex> guard(m.lock);
    Window* w = FindLocked(hWnd);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Only reports the area; the window stays invalid, so WM_PAINT still follows.
    if (lpRect) *lpRect = w->invalid ? w->update : RECT{};
    return w->invalid ? TRUE : FALSE;
}

BOOL UpdateWindow(HWND hWnd) {
    bool paint = false;
    {
        Manager& m = TheManager();
        std::lock_guard<std::mutex> guard(m.lock);
        Window* w = FindLocked(hWnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        // The state is read under the lock and the procedure called after it is released, because
        // painting takes the same lock again.
        paint = w->invalid && w->visible && !w->iconic;
    }
    // WM_PAINT goes straight to the procedure, ahead of everything in the queue, and has returned
    // before UpdateWindow does.
    if (paint) CallProc(hWnd, WM_PAINT, 0, 0);
    return TRUE;
}

HDC BeginPaint(HWND hWnd, LPPAINTSTRUCT lpPaint) {
    if (!lpPaint) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    *lpPaint = PAINTSTRUCT{};
    {
        Manager& m = TheManager();
        std::lock_guard<std::mutex> guard(m.lock);
        Window* w = FindLocked(hWnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        lpPaint->rcPaint = w->invalid ? w->update : RECT{};
        lpPaint->fErase = FALSE;
        // The window is validated before any drawing, so an invalidation during the paint marks it
        // again and brings another WM_PAINT.
        w->invalid = false;
        w->update = RECT{};
    }
    // GetDC takes the manager's lock itself, so it is called after the block above. If it fails,
    // hdc is null and EndPaint releases nothing.
    lpPaint->hdc = GetDC(hWnd);
    return lpPaint->hdc;
}

BOOL EndPaint(HWND hWnd, const PAINTSTRUCT* lpPaint) {
    if (lpPaint && lpPaint->hdc) ReleaseDC(hWnd, lpPaint->hdc);
    return TRUE;
}

// Drawing goes to a bitmap kept with the window, so its content lasts from one context to the
// next. openDcs counts the contexts on it and must be lowered through ReleaseDC. A null window
// gets a display context that is not counted.
HDC GetDC(HWND hWnd) {
    if (!hWnd) return CreateDCW(u"DISPLAY", nullptr, nullptr, nullptr);
    Manager& m = TheManager();
    HBITMAP stale = nullptr;
    HBITMAP bitmap = nullptr;
    {
        std::lock_guard<std::mutex> guard(m.lock);
        Window* w = FindLocked(hWnd);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        // A window with no extent still gets a bitmap of at least 1 by 1. The size is that of the
        // whole window, which is why GetWindowDC can share it.
        int width = std::max<LONG>(1, w->rect.right - w->rect.left);
        int height = std::max<LONG>(1, w->rect.bottom - w->rect.top);
        // The bitmap is replaced only when no context uses it. If the window grows from 300 to 400
        // wide while one is open, a second GetDC still gets the 300-wide bitmap; the first call
        // after all are released makes the new one.
        if (w->drawBitmap && w->openDcs == 0) {
            BITMAP info{};
            if (GetObjectW(w->drawBitmap, sizeof info, &info) && (info.bmWidth != width || info.bmHeight != height)) {
                stale = w->drawBitmap;
                w->drawBitmap = nullptr;
            }
        }
        if (!w->drawBitmap) w->drawBitmap = CreateCompatibleBitmap(nullptr, width, height);
        if (!w->drawBitmap) return nullptr;
        bitmap = w->drawBitmap;
        // Counted before the lock is released, so another thread cannot replace the bitmap while
        // the context is being made.
        w->openDcs++;
    }
    if (stale) DeleteObject(stale);
    HDC dc = platform::gdi::CreateSurfaceDC(bitmap);
    if (!dc) {
        std::lock_guard<std::mutex> guard(m.lock);
        // Takes back the count above, or the bitmap could never be replaced again. The window is
        // looked up anew because it may be gone.
        if (Window* w = FindLocked(hWnd)) w->openDcs--;
    }
    return dc;
}

HDC GetWindowDC(HWND hWnd) { return GetDC(hWnd); }

int ReleaseDC(HWND hWnd, HDC hDC) {
    if (!hDC) return 0;
    if (hWnd) {
        Manager& m = TheManager();
        std::lock_guard<std::mutex> guard(m.lock);
        // A window destroyed in the meantime is no error: the count is skipped and the context is
        // still deleted below.
        if (Window* w = FindLocked(hWnd)) {
            // The test keeps extra releases from taking the count below zero.
            if (w->openDcs > 0) w->openDcs--;
        }
    }
    return DeleteDC(hDC) ? 1 : 0;
}
