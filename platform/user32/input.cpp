// Pointer and keyboard input: the capture, leave tracking, double clicks and the cursor position,
// fed by the test driver or the display, turned into queued input messages.
#include <cstdlib>

#include "platform/core/win32_errors.h"
#include "platform/kernel32/kernel32.h"
#include "platform/user32/user32_internal.h"

namespace platform::user32 {

namespace {

// GetDoubleClickTime returns the same number as its own literal; change both together.
constexpr uint64_t kDoubleClickMs = 500;
// The second press must lie within the double-click rectangle (SM_CXDOUBLECLK x SM_CYDOUBLECLK,
// 4 x 4) centred on the first.
constexpr int kDoubleClickHalfBox = 2;

// Coordinates may be negative when a captured window gets input from outside itself: x 5 with
// origin 10 gives -5, stored as 0xFFFB, which receivers must sign-extend.
LPARAM PackClient(const Window& w, int x, int y) {
    POINT o = ClientOrigin(w);
    return MAKELPARAM(WORD(SHORT(x - o.x)), WORD(SHORT(y - o.y)));
}

// Stamps the message with m.cursor, so the caller must have updated the cursor first.
void PostInputLocked(Window& w, UINT message, WPARAM wParam, LPARAM lParam) {
    Manager& m = TheManager();
    PostLocked(w.thread, MSG{w.hwnd, message, wParam, lParam, GetTickCount(), m.cursor});
}

// Right and bottom edges are exclusive: a window from 0 to 100 contains 99 but not 100.
bool Inside(const Window& w, POINT p) {
    return w.visible && !w.iconic && p.x >= w.rect.left && p.x < w.rect.right && p.y >= w.rect.top &&
           p.y < w.rect.bottom;
}

}  // namespace

// One request yields one WM_MOUSELEAVE, because the flag is cleared as the message is posted. A
// window holding the capture is passed over here; ReleaseCapture repeats the check once the
// capture is gone.
void CheckLeaveLocked(HWND hwnd) {
    Manager& m = TheManager();
    Window* w = FindLocked(hwnd);
    if (!w || !w->trackLeave || m.capture == hwnd) return;
    if (WindowAtLocked(m.cursor) != hwnd) {
        w->trackLeave = false;
        PostInputLocked(*w, WM_MOUSELEAVE, 0, 0);
    }
}

// Drops remembered handles to the window, so that it no longer receives captured input and a later
// press is not paired with one made on it.
void ForgetWindowInputLocked(HWND hwnd) {
    Manager& m = TheManager();
    if (m.capture == hwnd) m.capture = nullptr;
    if (m.pointerWindow == hwnd) m.pointerWindow = nullptr;
    if (m.lastDownWindow == hwnd) m.lastDownWindow = nullptr;
}

// For callers that do not hold the manager's lock. The mutex is not recursive, so code already
// holding it must use the Locked form.
void InjectMouse(MouseEvent kind, int x, int y) {
    std::lock_guard<std::mutex> guard(TheManager().lock);
    InjectMouseLocked(kind, x, y);
}

void InjectKey(UINT vk, bool down, HWND target) {
    std::lock_guard<std::mutex> guard(TheManager().lock);
    InjectKeyLocked(vk, down, target);
}

void InjectMouseLocked(MouseEvent kind, int x, int y) {
    Manager& m = TheManager();
    m.cursor = POINT{x, y};
    HWND under = WindowAtLocked(m.cursor);
    // Captured input goes to the capture holder wherever the pointer is.
    HWND target = m.capture ? m.capture : under;

    // Leave tracking: a window the pointer has left hears of it (not while it holds the capture).
    HWND previous = m.pointerWindow;
    m.pointerWindow = under;
    if (previous && previous != under) CheckLeaveLocked(previous);

    Window* w = FindLocked(target);
    // Comes after the leave check, so a window still hears of a pointer that moved off onto no
    // window at all.
    if (!w || w->destroying) return;
    WPARAM keys = 0;
    switch (kind) {
        case MouseEvent::Move:
            keys = m.buttonDown ? MK_LBUTTON : 0;
            PostInputLocked(*w, WM_MOUSEMOVE, keys, PackClient(*w, x, y));
            break;
        case MouseEvent::LeftDown: {
            m.buttonDown = true;
            uint64_t now = NowMs();
            // lastWasDouble keeps a third quick press from pairing with the second: four quick
            // presses give down, double, down, double. The limits are inclusive: after a press at
            // (100,100), one at (102,98) 500 ms later still counts, one at x 103 does not.
            bool dbl = (w->cls->info.style & CS_DBLCLKS) && !m.lastWasDouble && m.lastDownWindow == target &&
                       now - m.lastDownTime <= kDoubleClickMs &&
                       std::abs(x - m.lastDownPoint.x) <= kDoubleClickHalfBox &&
                       std::abs(y - m.lastDownPoint.y) <= kDoubleClickHalfBox;
            m.lastWasDouble = dbl;
            m.lastDownWindow = target;
            m.lastDownTime = now;
            m.lastDownPoint = m.cursor;
            PostInputLocked(*w, dbl ? WM_LBUTTONDBLCLK : WM_LBUTTONDOWN, MK_LBUTTON, PackClient(*w, x, y));
            // A press delivered through the capture but outside the window does not bring it to
            // the foreground.
            if (m.foreground != target && Inside(*w, m.cursor)) m.foreground = target;
            break;
        }
        case MouseEvent::LeftUp:
            m.buttonDown = false;
            PostInputLocked(*w, WM_LBUTTONUP, 0, PackClient(*w, x, y));
            break;
    }
}

void InjectKeyLocked(UINT vk, bool down, HWND target) {
    Manager& m = TheManager();
    // Without an explicit target the key goes to the focus, then the foreground window, then the
    // first visible window in m.zorder that is not being destroyed. If none is found, the key is
    // dropped.
    if (!target) target = m.focus ? m.focus : m.foreground;
    if (!target) {
        for (HWND h : m.zorder) {
            Window* w = FindLocked(h);
            if (w && w->visible && !w->destroying) {
                target = h;
                break;
            }
        }
    }
    Window* w = FindLocked(target);
    if (!w || w->destroying) return;
    // lParam: repeat count 1; a release carries the previous-state and transition bits.
    LPARAM lParam = down ? 1 : LPARAM(0xC0000001u);
    PostInputLocked(*w, down ? WM_KEYDOWN : WM_KEYUP, vk, lParam);
}

}  // namespace platform::user32

using namespace platform::user32;

HWND SetCapture(HWND hWnd) {
    Manager& m = TheManager();
    HWND previous = nullptr;
    {
        std::lock_guard<std::mutex> guard(m.lock);
        Window* w = FindLocked(hWnd);
        if (!w || w->destroying) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        previous = m.capture;
        m.capture = hWnd;
        // The old holder's grab is released before the new one is taken.
        if (Window* old = FindLocked(previous); old && previous != hWnd) display::Grab(*old, false);
        display::Grab(*w, true);
    }
    // Sent after the lock is released: the window procedure may call functions such as GetCapture,
    // which would deadlock on it.
    if (previous && previous != hWnd) SendMessageW(previous, WM_CAPTURECHANGED, 0, reinterpret_cast<LPARAM>(hWnd));
    return previous;
}

BOOL ReleaseCapture(void) {
    Manager& m = TheManager();
    HWND previous = nullptr;
    {
        std::lock_guard<std::mutex> guard(m.lock);
        previous = m.capture;
        // Must be cleared before CheckLeaveLocked, which ignores the window that holds the
        // capture.
        m.capture = nullptr;
        if (Window* w = FindLocked(previous)) {
            display::Grab(*w, false);
            CheckLeaveLocked(previous);
        }
    }
    // Checked again because the window may have been destroyed since the lock was released.
    if (previous && IsWindow(previous)) SendMessageW(previous, WM_CAPTURECHANGED, 0, 0);
    return TRUE;
}

HWND GetCapture(void) {
    std::lock_guard<std::mutex> guard(TheManager().lock);
    return TheManager().capture;
}

BOOL TrackMouseEvent(LPTRACKMOUSEEVENT lpEventTrack) {
    if (!lpEventTrack || lpEventTrack->cbSize != sizeof(TRACKMOUSEEVENT)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Manager& m = TheManager();
    std::lock_guard<std::mutex> guard(m.lock);
    Window* w = FindLocked(lpEventTrack->hwndTrack);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Only leave requests have an effect; others report success and change nothing.
    if (!(lpEventTrack->dwFlags & TME_LEAVE)) return TRUE;
    if (lpEventTrack->dwFlags & TME_CANCEL) {
        w->trackLeave = false;
        return TRUE;
    }
    // Set before the check, which does nothing for a window without the flag.
    w->trackLeave = true;
    // A pointer that is not over the window has already left it.
    CheckLeaveLocked(w->hwnd);
    return TRUE;
}

BOOL GetCursorPos(LPPOINT lpPoint) {
    if (!lpPoint) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> guard(TheManager().lock);
    *lpPoint = TheManager().cursor;
    return TRUE;
}

BOOL SetCursorPos(int X, int Y) {
    // Takes the same path as real movement, so it also posts WM_MOUSEMOVE and updates the leave
    // tracking.
    InjectMouse(MouseEvent::Move, X, Y);
    return TRUE;
}

UINT GetDoubleClickTime(void) { return 500; }
