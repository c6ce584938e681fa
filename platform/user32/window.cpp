// Window classes and windows: the tables, creation and destruction, position, size, visibility,
// window words, titles, system metrics, icons and cursors.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/core/faults.h"
#include "platform/core/unicode.h"
#include "platform/core/win32_errors.h"
#include "platform/core/world.h"
#include "platform/gdi32/gdi32.h"
#include "platform/kernel32/process.h"
#include "platform/kernel32/module.h"
#include "platform/kernel32/kernel32.h"
#include "platform/kernel32/process.h"
#include "platform/user32/test_driver.h"
#include "platform/user32/user32_internal.h"

namespace platform::user32 {

namespace {

// These sizes serve two users: FrameOf turns them into frame thickness, and GetSystemMetrics
// reports most of them to callers. Changing one moves the client area and the published metric
// together, so a program that computes its layout from the metrics still agrees with ClientSize.
constexpr int kDefaultScreenWidth = 1920;
constexpr int kDefaultScreenHeight = 1080;
constexpr int kCaptionHeight = 23;
constexpr int kFixedFrame = 3;
constexpr int kSizeFrame = 8;
constexpr int kBorder = 1;
constexpr int kClientEdge = 2;
constexpr int kMenuHeight = 20;

// Gives names a case-insensitive form for use as map keys. Window classes and named icon or cursor
// resources both go through it, so "Button" and "BUTTON" reach the same entry.
std::u16string Upper(std::u16string_view s) {
    std::u16string out(s);
    for (auto& c : out) c = ToUpper(c);
    return out;
}

// Turns what a caller passed as a class name into a key of m.classes. A name is upper-cased, while
// an atom packed into the pointer is found by scanning the table, so the manager's lock must be
// held. An unknown atom gives an empty key, which matches no class because RegisterClassExW
// rejects empty names.
std::u16string ClassKey(LPCWSTR name, Manager& m) {
    if (IS_INTRESOURCE(name)) {
        ATOM atom = ATOM(reinterpret_cast<ULONG_PTR>(name));
        for (auto& [key, cls] : m.classes) {
            if (cls->atom == atom) return key;
        }
        return std::u16string();
    }
    return Upper(name);
}

// The frame the style adds around the client area.
RECT FrameOf(DWORD style, bool menu, DWORD exStyle) {
    // WS_CAPTION is a two-bit mask that contains WS_BORDER and WS_DLGFRAME, so it is tested for
    // equality; a plain bit test would take a simple border for a caption. The thick frame wins
    // over the others. With WS_CAPTION and WS_THICKFRAME, left, right and bottom are 8 and top is
    // 8 + 23 = 31; a client edge adds 2 to each side.
    RECT f{};
    int side = 0;
    if (style & WS_THICKFRAME) {
        side = kSizeFrame;
    } else if ((style & WS_CAPTION) == WS_CAPTION || (style & WS_DLGFRAME)) {
        side = kFixedFrame;
    } else if (style & WS_BORDER) {
        side = kBorder;
    }
    if (exStyle & WS_EX_CLIENTEDGE) side += kClientEdge;
    f.left = side;
    f.right = side;
    f.top = side;
    f.bottom = side;
    if ((style & WS_CAPTION) == WS_CAPTION) f.top += kCaptionHeight;
    if (menu) f.top += kMenuHeight;
    return f;
}

// The front of zorder is the topmost window. The old entry is erased before the insert so that a
// handle appears once in the list. The caller holds the lock and has checked the handle, since an
// unlisted one would be added.
void BringToTopLocked(Manager& m, HWND hwnd) {
    auto it = std::find(m.zorder.begin(), m.zorder.end(), hwnd);
    if (it != m.zorder.end()) m.zorder.erase(it);
    m.zorder.insert(m.zorder.begin(), hwnd);
}

// Returns false so that a BOOL function can set the error and leave in one statement. Functions
// with another return type call it for the error code and return their own zero.
bool SetLastInvalidWindow() {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
}

}  // namespace

// One table set serves the whole process and is built on first use. Its mutex guards windows,
// classes, z-order, queues, timers, foreground and focus. The functions here with Locked in their
// names expect the caller to hold that mutex already.
Manager& TheManager() {
    static Manager* manager = new Manager();  // lives to exit: windows may outlive static objects
    return *manager;
}

// The returned pointer is owned by the window table and is good only while the lock is held,
// because DestroyWindow erases the entry. After releasing the lock, look the handle up again
// instead of keeping the pointer.
Window* FindLocked(HWND hwnd) {
    Manager& m = TheManager();
    auto it = m.windows.find(hwnd);
    return it == m.windows.end() ? nullptr : it->second.get();
}

// Subtracts the frame from the outer rectangle and clamps at zero, so a window smaller than its
// own frame has an empty client area, not a negative one. A 640 by 480 window with caption and
// thick frame gives 640 - 16 = 624 by 480 - 31 - 8 = 441.
void ClientSize(const Window& w, int& width, int& height) {
    RECT f = FrameOf(w.style, false, w.exStyle);
    width = std::max<LONG>(0, (w.rect.right - w.rect.left) - f.left - f.right);
    height = std::max<LONG>(0, (w.rect.bottom - w.rect.top) - f.top - f.bottom);
}

// Screen position of the client area's top left corner. ClientToScreen and ScreenToClient shift by
// it, and SetWindowPos reports it in WM_MOVE.
POINT ClientOrigin(const Window& w) {
    RECT f = FrameOf(w.style, false, w.exStyle);
    return POINT{w.rect.left + f.left, w.rect.top + f.top};
}

// Walks from the topmost window down and returns the first hit, passing over hidden, minimized and
// dying windows. Right and bottom edges are exclusive, so two windows that share an edge do not
// both claim the point. The test uses the outer rectangle, so a hit on the frame counts.
HWND WindowAtLocked(POINT p) {
    Manager& m = TheManager();
    for (HWND h : m.zorder) {
        Window* w = FindLocked(h);
        if (!w || !w->visible || w->iconic || w->destroying) continue;
        if (p.x >= w->rect.left && p.x < w->rect.right && p.y >= w->rect.top && p.y < w->rect.bottom) return h;
    }
    return nullptr;
}

// Marks the whole client area for repainting, in client coordinates. It replaces any smaller
// update rectangle already recorded, so call it after the window's rectangle has its final size.
void InvalidateAllLocked(Window& w) {
    int cw = 0, ch = 0;
    ClientSize(w, cw, ch);
    w.invalid = true;
    w.update = RECT{0, 0, cw, ch};
}

// Copies the procedure under the lock and calls it with the lock released. Window procedures call
// back into this API, which takes the same non-recursive mutex, so calling with it held would
// deadlock. A handle that is gone, or a null procedure, yields 0, which CreateWindowExW reads as a
// refusal when the message is WM_NCCREATE.
LRESULT CallProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    WNDPROC proc = nullptr;
    {
        std::lock_guard<std::mutex> guard(TheManager().lock);
        Window* w = FindLocked(hwnd);
        if (!w) return 0;
        proc = w->proc;
    }
    return proc ? proc(hwnd, message, wParam, lParam) : 0;
}

}  // namespace platform::user32

using namespace platform::user32;

// ---- classes -------------------------------------------------------------------------------

ATOM RegisterClassExW(const WNDCLASSEXW* lpwcx) {
    if (PLATFORM_FAULT("RegisterClassExW")) return 0;
    // The name must be a real, non-empty string, since an atom cannot name a new class. Negative
    // extra sizes are refused here because CreateWindowExW later casts cbWndExtra to size_t for an
    // allocation.
    if (!lpwcx || lpwcx->cbSize != sizeof(WNDCLASSEXW) || !lpwcx->lpfnWndProc || !lpwcx->lpszClassName ||
        IS_INTRESOURCE(lpwcx->lpszClassName) || !*lpwcx->lpszClassName || lpwcx->cbWndExtra < 0 ||
        lpwcx->cbClsExtra < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Manager& m = TheManager();
    std::lock_guard<std::mutex> guard(m.lock);
    std::u16string key = Upper(lpwcx->lpszClassName);
    if (m.classes.count(key)) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    auto cls = std::make_shared<WindowClass>();
    cls->name = lpwcx->lpszClassName;
    // The copied structure still points at the caller's strings, which may vanish after the call.
    // The class keeps its own copies and the pointers are redirected to them. An integer menu
    // resource is a value, not a pointer to text, so it stays as it is.
    cls->info = *lpwcx;
    cls->info.lpszClassName = cls->name.c_str();
    if (lpwcx->lpszMenuName && !IS_INTRESOURCE(lpwcx->lpszMenuName)) {
        cls->menuName = lpwcx->lpszMenuName;
        cls->info.lpszMenuName = cls->menuName.c_str();
    }
    cls->atom = m.nextAtom++;
    m.classes[key] = cls;
    return cls->atom;
}

BOOL UnregisterClassW(LPCWSTR lpClassName, HINSTANCE hInstance) {
    (void)hInstance;
    Manager& m = TheManager();
    std::lock_guard<std::mutex> guard(m.lock);
    if (!lpClassName) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    auto it = m.classes.find(ClassKey(lpClassName, m));
    if (it == m.classes.end()) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    // The count is raised in CreateWindowExW and lowered in DestroyWindow, so a class can be
    // removed only after its last window has left the table.
    if (it->second->windows > 0) {
        SetLastError(ERROR_CLASS_HAS_WINDOWS);
        return FALSE;
    }
    m.classes.erase(it);
    return TRUE;
}

// Copies the stored structure out. The string pointers in the result refer to the class's own
// storage, not to copies made for the caller, so they should not be used after the class is
// unregistered.
BOOL GetClassInfoExW(HINSTANCE hInstance, LPCWSTR lpszClass, LPWNDCLASSEXW lpwcx) {
    (void)hInstance;
    Manager& m = TheManager();
    std::lock_guard<std::mutex> guard(m.lock);
    if (!lpszClass || !lpwcx) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto it = m.classes.find(ClassKey(lpszClass, m));
    if (it == m.classes.end()) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    *lpwcx = it->second->info;
    return TRUE;
}

// ---- creation and destruction ----------------------------------------------------------------

HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X, int Y,
                     int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam) {
    if (PLATFORM_FAULT("CreateWindowExW")) return nullptr;
    Manager& m = TheManager();
    HWND hwnd = nullptr;
    {
        // The checks and the table insert happen under one lock, so the class cannot be
        // unregistered and the parent cannot leave the table between being checked and the new
        // window being recorded.
        std::lock_guard<std::mutex> guard(m.lock);
        if (!lpClassName) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        auto it = m.classes.find(ClassKey(lpClassName, m));
        if (it == m.classes.end()) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        if (hWndParent && !FindLocked(hWndParent)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        if ((dwStyle & WS_CHILD) && !hWndParent) {
            SetLastError(ERROR_TLW_WITH_WSCHILD);
            return nullptr;
        }
        auto w = std::make_unique<Window>();
        hwnd = reinterpret_cast<HWND>(m.nextHandle);
        m.nextHandle += 4;
        w->hwnd = hwnd;
        w->cls = it->second;
        w->proc = it->second->info.lpfnWndProc;
        // WS_VISIBLE is held back from the stored style because visibility lives in its own field.
        // The window stays hidden while its creation messages run, and ShowWindow at the end makes
        // it visible if the caller asked for that.
        w->style = dwStyle & ~WS_VISIBLE;
        w->exStyle = dwExStyle;
        // A default X discards the caller's Y as well, and a default width discards the height.
        // These replacements are made on the parameters themselves, so the CREATESTRUCTW built
        // below carries the resolved numbers, for example 640 by 480, and not the CW_USEDEFAULT
        // marker.
        if (X == CW_USEDEFAULT) X = 0, Y = 0;
        if (nWidth == CW_USEDEFAULT) nWidth = 640, nHeight = 480;
        nWidth = std::max(0, nWidth);
        nHeight = std::max(0, nHeight);
        w->rect = RECT{X, Y, X + nWidth, Y + nHeight};
        if (lpWindowName) w->title = lpWindowName;
        w->instance = hInstance;
        w->id = reinterpret_cast<LONG_PTR>(hMenu);
        // The extra bytes start as zero, so GetWindowLongPtrW reads 0 from a slot that was not yet
        // written.
        w->extra.assign(size_t(it->second->info.cbWndExtra), 0);
        w->thread = GetCurrentThreadId();
        it->second->windows++;
        QueueLocked(w->thread);
        // Attaching uses the object through w, so it has to come before the move into the table,
        // which leaves w null.
        if (display::Wanted()) display::Attach(*w);
        m.windows[hwnd] = std::move(w);
        m.zorder.insert(m.zorder.begin(), hwnd);
    }

    StartControlServerIfConfigured();

    // Built on the stack and passed by address, so a window procedure may read it only while
    // handling the two creation messages. This is how lpParam reaches the procedure, which usually
    // stores it as user data for later messages.
    CREATESTRUCTW cs{};
    cs.lpCreateParams = lpParam;
    cs.hInstance = hInstance;
    cs.hMenu = hMenu;
    cs.hwndParent = hWndParent;
    cs.cy = nHeight;
    cs.cx = nWidth;
    cs.y = Y;
    cs.x = X;
    cs.style = LONG(dwStyle);
    cs.lpszName = lpWindowName;
    cs.lpszClass = lpClassName;
    cs.dwExStyle = dwExStyle;
    // Returning 0 from WM_NCCREATE or -1 from WM_CREATE cancels creation. By now the window is in
    // the tables, so it goes through the full DestroyWindow path, and its procedure also receives
    // the destruction messages. The error is set after that call, because the teardown may change
    // the last error.
    if (!CallProc(hwnd, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) {
        DestroyWindow(hwnd);
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (CallProc(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
        DestroyWindow(hwnd);
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (dwStyle & WS_VISIBLE) ShowWindow(hwnd, SW_SHOW);
    return hwnd;
}

// Works in three steps: mark the window under the lock, send the final messages without it, then
// remove every trace under the lock again. The entry stays in the table through the middle step
// because CallProc needs it to find the procedure.
BOOL DestroyWindow(HWND hWnd) {
    Manager& m = TheManager();
    {
        std::lock_guard<std::mutex> guard(m.lock);
        Window* w = FindLocked(hWnd);
        // The destroying flag makes a second call fail, such as one made from inside a WM_DESTROY
        // handler, so the teardown does not run twice for one window.
        if (!w || w->destroying) return SetLastInvalidWindow();
        // Only the thread that created a window may destroy it. This also keeps WM_DESTROY and
        // WM_NCDESTROY on the thread that owns the window.
        if (w->thread != GetCurrentThreadId()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        w->destroying = true;
        w->visible = false;
        display::Configure(*w);
    }
    if (GetCapture() == hWnd) ReleaseCapture();
    CallProc(hWnd, WM_DESTROY, 0, 0);
    CallProc(hWnd, WM_NCDESTROY, 0, 0);
    HBITMAP drawBitmap = nullptr;
    {
        std::lock_guard<std::mutex> guard(m.lock);
        // The earlier pointer cannot be reused, since the lock was free while the handlers ran.
        Window* w = FindLocked(hWnd);
        if (!w) return TRUE;
        display::Detach(*w);
        drawBitmap = w->drawBitmap;
        w->cls->windows--;
        // Timers and posted messages that name this window are dropped with it, so the owning
        // thread's queue does not later hand out messages for a dead handle. Messages posted to
        // the thread's other windows stay in their order.
        m.timers.erase(std::remove_if(m.timers.begin(), m.timers.end(),
                                      [&](const Timer& t) { return t.hwnd == hWnd; }),
                       m.timers.end());
        auto q = m.queues.find(w->thread);
        if (q != m.queues.end()) {
            auto& posted = q->second->posted;
            posted.erase(std::remove_if(posted.begin(), posted.end(), [&](const MSG& msg) { return msg.hwnd == hWnd; }),
                         posted.end());
        }
        m.zorder.erase(std::remove(m.zorder.begin(), m.zorder.end(), hWnd), m.zorder.end());
        ForgetWindowInputLocked(hWnd);
        if (m.foreground == hWnd) m.foreground = nullptr;
        if (m.focus == hWnd) m.focus = nullptr;
        m.windows.erase(hWnd);
    }
    // The bitmap handle was taken out while the window still existed; the object itself is deleted
    // after the lock is released.
    if (drawBitmap) DeleteObject(drawBitmap);
    return TRUE;
}

// Stays true during WM_DESTROY and WM_NCDESTROY, since the entry leaves the table after both have
// been handled.
BOOL IsWindow(HWND hWnd) {
    std::lock_guard<std::mutex> guard(TheManager().lock);
    return FindLocked(hWnd) != nullptr;
}

BOOL IsWindowVisible(HWND hWnd) {
    std::lock_guard<std::mutex> guard(TheManager().lock);
    Window* w = FindLocked(hWnd);
    return w && w->visible;
}

BOOL IsIconic(HWND hWnd) {
    std::lock_guard<std::mutex> guard(TheManager().lock);
    Window* w = FindLocked(hWnd);
    return w && w->iconic;
}

namespace {
// Below the first handle of the window table, so never one of its windows.
const HWND kShellWindow = reinterpret_cast<HWND>(static_cast<uintptr_t>(0x10002));
}  // namespace

// The shell window has a handle but no entry in the window table. IsWindow and the other table
// lookups therefore do not find it, and GetWindowThreadProcessId handles it before looking.
HWND GetShellWindow(void) { return PLATFORM_FAULT("GetShellWindow") ? nullptr : kShellWindow; }
PLATFORM_EXPORT("user32.dll", GetShellWindow);

DWORD GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId) {
    // The shell window belongs to the world's desktop shell, a process of its own.
    if (hWnd == kShellWindow) {
        if (lpdwProcessId) *lpdwProcessId = platform::process::kDesktopShellProcessId;
        return platform::process::kDesktopShellProcessId;
    }
    std::lock_guard<std::mutex> guard(TheManager().lock);
    Window* w = FindLocked(hWnd);
    if (!w) {
        SetLastInvalidWindow();
        return 0;
    }
    // Windows in the table belong to this process, so the process id is the current one, whichever
    // thread owns the window.
    if (lpdwProcessId) *lpdwProcessId = GetCurrentProcessId();
    return w->thread;
}

// ---- window words --------------------------------------------------------------------------

namespace {

// Finds the value behind a negative index. User data and id are plain LONG_PTR fields, so slot
// points straight at them and can be written through. The other values need a cast or are
// assembled, so they go into scratch, and writing there would not reach the window;
// SetWindowLongPtrW stores those itself.
bool WordLocked(Window& w, int index, LONG_PTR** slot, LONG_PTR& scratch) {
    switch (index) {
        case GWLP_USERDATA:
            *slot = &w.userData;
            return true;
        case GWLP_ID:
            *slot = &w.id;
            return true;
        case GWLP_WNDPROC:
            scratch = reinterpret_cast<LONG_PTR>(w.proc);
            *slot = &scratch;
            return true;
        case GWLP_HINSTANCE:
            scratch = reinterpret_cast<LONG_PTR>(w.instance);
            *slot = &scratch;
            return true;
        case GWL_STYLE:
            // Visibility and the minimized state are kept as separate flags and merged into the
            // style bits on each read.
            scratch = LONG_PTR(w.style | (w.visible ? WS_VISIBLE : 0) | (w.iconic ? WS_MINIMIZE : 0));
            *slot = &scratch;
            return true;
        case GWL_EXSTYLE:
            scratch = LONG_PTR(w.exStyle);
            *slot = &scratch;
            return true;
        default:
            return false;
    }
}

}  // namespace

LONG_PTR GetWindowLongPtrW(HWND hWnd, int nIndex) {
    std::lock_guard<std::mutex> guard(TheManager().lock);
    Window* w = FindLocked(hWnd);
    if (!w) {
        SetLastInvalidWindow();
        return 0;
    }
    if (nIndex >= 0) {
        // The whole value must fit inside the extra bytes. With 16 extra bytes and an 8-byte
        // LONG_PTR, index 8 passes because 8 + 8 = 16, while index 12 fails.
        if (size_t(nIndex) + sizeof(LONG_PTR) > w->extra.size()) {
            SetLastError(ERROR_INVALID_INDEX);
            return 0;
        }
        LONG_PTR v = 0;
        // The index may be any byte offset, so the value is copied with memcpy; reading through a
        // cast pointer could be misaligned.
        std::memcpy(&v, w->extra.data() + nIndex, sizeof v);
        return v;
    }
    LONG_PTR scratch = 0;
    LONG_PTR* slot = nullptr;
    if (!WordLocked(*w, nIndex, &slot, scratch)) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    return *slot;
}

LONG_PTR SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
    Manager& m = TheManager();
    std::lock_guard<std::mutex> guard(m.lock);
    Window* w = FindLocked(hWnd);
    if (!w) {
        SetLastInvalidWindow();
        return 0;
    }
    // A previous value of 0 and a failure both return 0. Clearing the error first lets the caller
    // tell them apart by checking GetLastError.
    SetLastError(0);
    if (nIndex >= 0) {
        if (size_t(nIndex) + sizeof(LONG_PTR) > w->extra.size()) {
            SetLastError(ERROR_INVALID_INDEX);
            return 0;
        }
        LONG_PTR old = 0;
        std::memcpy(&old, w->extra.data() + nIndex, sizeof old);
        std::memcpy(w->extra.data() + nIndex, &dwNewLong, sizeof dwNewLong);
        return old;
    }
    LONG_PTR scratch = 0;
    LONG_PTR* slot = nullptr;
    if (!WordLocked(*w, nIndex, &slot, scratch)) {
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
    LONG_PTR old = *slot;
    switch (nIndex) {
        case GWLP_WNDPROC:
            w->proc = reinterpret_cast<WNDPROC>(dwNewLong);
            break;
        case GWLP_HINSTANCE:
            w->instance = reinterpret_cast<HINSTANCE>(dwNewLong);
            break;
        case GWL_STYLE:
            // Visibility and the minimized state change only through ShowWindow.
            w->style = DWORD(dwNewLong) & ~(WS_VISIBLE | WS_MINIMIZE);
            break;
        case GWL_EXSTYLE:
            w->exStyle = DWORD(dwNewLong);
            break;
        // Only user data and id get here. WordLocked has already refused unknown indexes, and the
        // cases above cover the values it copies into scratch.
        default:
            *slot = dwNewLong;
    }
    return old;
}

// ---- position, size, visibility --------------------------------------------------------------

BOOL SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy, UINT uFlags) {
    Manager& m = TheManager();
    bool moved = false, sized = false, shown = false;
    int clientW = 0, clientH = 0;
    POINT origin{};
    {
        std::lock_guard<std::mutex> guard(m.lock);
        Window* w = FindLocked(hWnd);
        if (!w || w->destroying) return SetLastInvalidWindow();
        RECT r = w->rect;
        if (!(uFlags & SWP_NOMOVE)) {
            LONG width = r.right - r.left, height = r.bottom - r.top;
            r = RECT{X, Y, X + width, Y + height};
        }
        if (!(uFlags & SWP_NOSIZE)) {
            // The size is applied to the position already chosen above, so a combined move and
            // resize keeps the new top left corner. Negative sizes become zero.
            r.right = r.left + std::max(0, cx);
            r.bottom = r.top + std::max(0, cy);
        }
        // Compared with the old rectangle before it is overwritten. A call that changes nothing
        // therefore sends neither WM_MOVE nor WM_SIZE.
        moved = r.left != w->rect.left || r.top != w->rect.top;
        sized = (r.right - r.left) != (w->rect.right - w->rect.left) ||
                (r.bottom - r.top) != (w->rect.bottom - w->rect.top);
        w->rect = r;
        if (!(uFlags & SWP_NOZORDER) && (hWndInsertAfter == HWND_TOP || hWndInsertAfter == HWND_TOPMOST)) {
            BringToTopLocked(m, hWnd);
        }
        if ((uFlags & SWP_SHOWWINDOW) && !w->visible) {
            w->visible = true;
            shown = true;
            InvalidateAllLocked(*w);
        }
        // Handled after the show flag, so hiding wins when both are given.
        if (uFlags & SWP_HIDEWINDOW) w->visible = false;
        if ((uFlags & SWP_SHOWWINDOW) || sized) w->newScreen = true;
        if (sized && !(uFlags & SWP_NOREDRAW)) InvalidateAllLocked(*w);
        if (sized && w->iconic) sized = false;  // a minimized window reports its size on restore
        ClientSize(*w, clientW, clientH);
        origin = ClientOrigin(*w);
        display::Configure(*w);
    }
    (void)shown;
    if (moved) CallProc(hWnd, WM_MOVE, 0, MAKELPARAM(origin.x, origin.y));
    if (sized) CallProc(hWnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(clientW, clientH));
    return TRUE;
}

BOOL MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL bRepaint) {
    // The null insert-after handle equals HWND_TOP, so SWP_NOZORDER is needed here; without it
    // each move would raise the window.
    return SetWindowPos(hWnd, nullptr, X, Y, nWidth, nHeight, SWP_NOZORDER | (bRepaint ? 0 : SWP_NOREDRAW));
}

// Returns whether the window was visible before the call, not whether the call succeeded. State
// changes happen under the lock, and sizeType remembers which WM_SIZE to send afterwards; -1 means
// none, as when a window is shown in the state it already has.
BOOL ShowWindow(HWND hWnd, int nCmdShow) {
    Manager& m = TheManager();
    bool wasVisible = false;
    int sizeType = -1;
    int clientW = 0, clientH = 0;
    {
        std::lock_guard<std::mutex> guard(m.lock);
        Window* w = FindLocked(hWnd);
        if (!w || w->destroying) return SetLastInvalidWindow();
        wasVisible = w->visible;
        switch (nCmdShow) {
            case SW_HIDE:
                w->visible = false;
                break;
            case SW_MINIMIZE:
            case SW_SHOWMINIMIZED:
            case SW_SHOWMINNOACTIVE:
                w->visible = true;
                // WM_SIZE is sent on the change into the minimized state, so minimizing twice
                // notifies once. Restoring follows the same rule.
                if (!w->iconic) {
                    w->iconic = true;
                    sizeType = SIZE_MINIMIZED;
                }
                break;
            case SW_RESTORE:
            case SW_SHOWNORMAL:
            case SW_SHOWDEFAULT:
            case SW_MAXIMIZE:
                w->visible = true;
                if (w->iconic) {
                    w->iconic = false;
                    sizeType = SIZE_RESTORED;
                    InvalidateAllLocked(*w);
                }
                BringToTopLocked(m, hWnd);
                break;
            default:  // SW_SHOW, SW_SHOWNA, SW_SHOWNOACTIVATE: show in the current state
                w->visible = true;
                break;
        }
        // Going from hidden to visible requires a full repaint. The two no-activate commands
        // tested here neither raise the window nor, further down, take the foreground and focus.
        if (w->visible && !wasVisible) {
            w->newScreen = true;
            InvalidateAllLocked(*w);
            if (nCmdShow != SW_SHOWNA && nCmdShow != SW_SHOWNOACTIVATE) BringToTopLocked(m, hWnd);
        }
        if (!w->visible && m.foreground == hWnd) m.foreground = nullptr;
        if (w->visible && !w->iconic && nCmdShow != SW_SHOWNA && nCmdShow != SW_SHOWNOACTIVATE) {
            m.foreground = hWnd;
            m.focus = hWnd;
        }
        ClientSize(*w, clientW, clientH);
        display::Configure(*w);
    }
    if (sizeType == SIZE_MINIMIZED) CallProc(hWnd, WM_SIZE, SIZE_MINIMIZED, 0);
    // This carries the current client size, including any resize made while the window was
    // minimized, for which SetWindowPos held its WM_SIZE back.
    if (sizeType == SIZE_RESTORED) CallProc(hWnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(clientW, clientH));
    return wasVisible ? TRUE : FALSE;
}

BOOL GetWindowRect(HWND hWnd, LPRECT lpRect) {
    std::lock_guard<std::mutex> guard(TheManager().lock);
    Window* w = FindLocked(hWnd);
    if (!w) return SetLastInvalidWindow();
    if (!lpRect) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpRect = w->rect;
    return TRUE;
}

BOOL GetClientRect(HWND hWnd, LPRECT lpRect) {
    std::lock_guard<std::mutex> guard(TheManager().lock);
    Window* w = FindLocked(hWnd);
    if (!w) return SetLastInvalidWindow();
    if (!lpRect) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    int cw = 0, ch = 0;
    ClientSize(*w, cw, ch);
    *lpRect = RECT{0, 0, cw, ch};
    return TRUE;
}

// For a window at 100,100 with caption and thick frame, the client origin is 108,131, so client
// point 5,5 becomes screen point 113,136. ScreenToClient subtracts the same origin.
BOOL ClientToScreen(HWND hWnd, LPPOINT lpPoint) {
    std::lock_guard<std::mutex> guard(TheManager().lock);
    Window* w = FindLocked(hWnd);
    if (!w || !lpPoint) return SetLastInvalidWindow();
    POINT o = ClientOrigin(*w);
    lpPoint->x += o.x;
    lpPoint->y += o.y;
    return TRUE;
}

BOOL ScreenToClient(HWND hWnd, LPPOINT lpPoint) {
    std::lock_guard<std::mutex> guard(TheManager().lock);
    Window* w = FindLocked(hWnd);
    if (!w || !lpPoint) return SetLastInvalidWindow();
    POINT o = ClientOrigin(*w);
    lpPoint->x -= o.x;
    lpPoint->y -= o.y;
    return TRUE;
}

HWND WindowFromPoint(POINT Point) {
    std::lock_guard<std::mutex> guard(TheManager().lock);
    return WindowAtLocked(Point);
}

// The reverse of ClientSize: it grows a wanted client rectangle to the outer one. With caption and
// thick frame and no menu, 0,0,624,441 becomes -8,-31,632,449, which is 640 by 480. The left and
// top can go negative, so callers use the differences as the size.
BOOL AdjustWindowRectEx(LPRECT lpRect, DWORD dwStyle, BOOL bMenu, DWORD dwExStyle) {
    if (!lpRect) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    RECT f = FrameOf(dwStyle, bMenu != FALSE, dwExStyle);
    lpRect->left -= f.left;
    lpRect->top -= f.top;
    lpRect->right += f.right;
    lpRect->bottom += f.bottom;
    return TRUE;
}

// ---- titles, focus -------------------------------------------------------------------------

BOOL SetWindowTextW(HWND hWnd, LPCWSTR lpString) {
    std::lock_guard<std::mutex> guard(TheManager().lock);
    Window* w = FindLocked(hWnd);
    if (!w) return SetLastInvalidWindow();
    w->title = lpString ? std::u16string(lpString) : std::u16string();
    display::SetTitle(*w);
    return TRUE;
}

int GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount) {
    std::lock_guard<std::mutex> guard(TheManager().lock);
    Window* w = FindLocked(hWnd);
    if (!w) {
        SetLastInvalidWindow();
        return 0;
    }
    if (!lpString || nMaxCount <= 0) return 0;
    // nMaxCount includes the terminator, so at most nMaxCount - 1 characters are copied. A title
    // of "Hello" with a count of 4 gives "Hel" and returns 3. The check above rules out zero, for
    // which the subtraction would wrap to a huge size.
    size_t n = std::min(w->title.size(), size_t(nMaxCount - 1));
    std::copy(w->title.begin(), w->title.begin() + long(n), lpString);
    lpString[n] = 0;
    return int(n);
}

int GetWindowTextLengthW(HWND hWnd) {
    std::lock_guard<std::mutex> guard(TheManager().lock);
    Window* w = FindLocked(hWnd);
    if (!w) {
        SetLastInvalidWindow();
        return 0;
    }
    return int(w->title.size());
}

HWND GetForegroundWindow(void) {
    std::lock_guard<std::mutex> guard(TheManager().lock);
    return TheManager().foreground;
}

// Moves foreground, focus and z-order together under one lock, so other threads do not see one
// changed without the others.
BOOL SetForegroundWindow(HWND hWnd) {
    Manager& m = TheManager();
    std::lock_guard<std::mutex> guard(m.lock);
    if (!FindLocked(hWnd)) return FALSE;
    m.foreground = hWnd;
    m.focus = hWnd;
    BringToTopLocked(m, hWnd);
    return TRUE;
}

BOOL AllowSetForegroundWindow(DWORD dwProcessId) {
    // Nothing to grant here; the test driver reads the grants from the world's
    // user32/foreground_grants.log, one "pid=<n>" line per call.
    const std::string dir = platform::world::Prefix() + "/user32";
    ::mkdir(dir.c_str(), 0755);
    // Append mode keeps the lines of earlier calls, and closing the file each time makes the new
    // line readable at once. If the file cannot be opened, the call still reports success.
    if (FILE* f = std::fopen((dir + "/foreground_grants.log").c_str(), "a")) {
        std::fprintf(f, "pid=%u\n", static_cast<unsigned>(dwProcessId));
        std::fclose(f);
    }
    return TRUE;
}

HWND SetActiveWindow(HWND hWnd) {
    Manager& m = TheManager();
    std::lock_guard<std::mutex> guard(m.lock);
    HWND old = m.foreground;
    if (FindLocked(hWnd)) m.foreground = hWnd;
    return old;
}

HWND GetActiveWindow(void) { return GetForegroundWindow(); }

// Null is accepted and clears the focus, while an unknown handle leaves it unchanged. The previous
// focus is returned in either case.
HWND SetFocus(HWND hWnd) {
    Manager& m = TheManager();
    std::lock_guard<std::mutex> guard(m.lock);
    HWND old = m.focus;
    if (!hWnd || FindLocked(hWnd)) m.focus = hWnd;
    return old;
}

HWND GetFocus(void) {
    std::lock_guard<std::mutex> guard(TheManager().lock);
    return TheManager().focus;
}

// ---- metrics -------------------------------------------------------------------------------

int GetSystemMetrics(int nIndex) {
    // A positive configured size wins, then the size the display reports, then the built-in
    // default. The lock covers just the display query, so callers must not already hold it. Width
    // and height are looked up separately, so configuring one does not fix the other.
    auto screen = [](bool width) {
        long long configured = platform::world::Number(width ? "screen_width" : "screen_height", -1);
        if (configured > 0) return int(configured);
        int w = 0, h = 0;
        {
            std::lock_guard<std::mutex> guard(TheManager().lock);
            if (display::ScreenSize(w, h)) return width ? w : h;
        }
        return width ? kDefaultScreenWidth : kDefaultScreenHeight;
    };
    switch (nIndex) {
        case SM_CXSCREEN:
        case SM_CXVIRTUALSCREEN:
            return screen(true);
        case SM_CYSCREEN:
        case SM_CYVIRTUALSCREEN:
            return screen(false);
        case SM_CYCAPTION:
            return kCaptionHeight;
        case SM_CXBORDER:
        case SM_CYBORDER:
            return kBorder;
        case SM_CXFIXEDFRAME:
        case SM_CYFIXEDFRAME:
            return kFixedFrame;
        case SM_CXSIZEFRAME:
        case SM_CYSIZEFRAME:
            return kSizeFrame;
        case SM_CYMENU:
            return kMenuHeight;
        case SM_CXICON:
        case SM_CYICON:
        case SM_CXCURSOR:
        case SM_CYCURSOR:
            return 32;
        case SM_CXSMICON:
        case SM_CYSMICON:
            return 16;
        case SM_CXVSCROLL:
            return 17;
        case SM_CXDOUBLECLK:
        case SM_CYDOUBLECLK:
            return 4;
        case SM_CMOUSEBUTTONS:
            return 3;
        case SM_CMONITORS:
            return 1;
        default:
            return 0;
    }
}

// ---- icons and cursors ---------------------------------------------------------------------

namespace {

// Icons and cursors are tokens: nothing draws them. System ones have fixed values; a module's
// are numbered from its resource entries.
HICON Token(uintptr_t base, LPCWSTR name) {
    static std::mutex lock;
    static std::map<std::u16string, uintptr_t> named;
    // Numeric names map straight to base plus id, so 32512 with base 0x1000000 gives 0x1007F00 on
    // each call. Text names get a number on first use and keep it.
    if (IS_INTRESOURCE(name)) return reinterpret_cast<HICON>(base + reinterpret_cast<ULONG_PTR>(name));
    std::lock_guard<std::mutex> guard(lock);
    auto& slot = named[Upper(name)];
    // The lookup above has already inserted the entry, so size counts it. The first name stored,
    // with base 0x2000000, gets 0x2000000 + 0x10000 + 4 = 0x2010004. Entries are not removed, so
    // the size keeps growing and numbers are not handed out again; the 0x10000 offset keeps them
    // clear of 16-bit ids.
    if (!slot) slot = base + 0x10000 + named.size() * 4;
    return reinterpret_cast<HICON>(slot);
}

}  // namespace

HICON LoadIconW(HINSTANCE hInstance, LPCWSTR lpIconName) {
    if (!lpIconName) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    if (!hInstance) {
        // Without a module, only the numeric ids of system icons are accepted. A text name becomes
        // id 0, which falls outside the range and is refused.
        ULONG_PTR id = IS_INTRESOURCE(lpIconName) ? reinterpret_cast<ULONG_PTR>(lpIconName) : 0;
        if (id >= 32512 && id <= 32518) return Token(0x1000000, lpIconName);
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    // The resource is looked up to decide success or failure; its image data is not loaded. A
    // group entry, a single icon or a custom type named "ICON" is enough.
    if (FindResourceW(hInstance, lpIconName, RT_GROUP_ICON) || FindResourceW(hInstance, lpIconName, RT_ICON) ||
        FindResourceW(hInstance, lpIconName, u"ICON")) {
        return Token(0x2000000, lpIconName);
    }
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
}

// Follows LoadIconW with its own token bases, so a system cursor and a system icon with the same
// id get different handles: 32512 gives 0x3007F00 here.
HCURSOR LoadCursorW(HINSTANCE hInstance, LPCWSTR lpCursorName) {
    if (!lpCursorName) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    if (!hInstance) {
        ULONG_PTR id = IS_INTRESOURCE(lpCursorName) ? reinterpret_cast<ULONG_PTR>(lpCursorName) : 0;
        if (id >= 32512 && id <= 32651) return Token(0x3000000, lpCursorName);
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    if (FindResourceW(hInstance, lpCursorName, RT_GROUP_CURSOR)) return Token(0x4000000, lpCursorName);
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
}

HCURSOR SetCursor(HCURSOR hCursor) {
    static HCURSOR current = nullptr;
    HCURSOR old = current;
    current = hCursor;
    return old;
}

// Tokens own no memory, so there is nothing to release, and destroying the same icon twice does no
// harm. A null handle reports failure.
BOOL DestroyIcon(HICON hIcon) { return hIcon ? TRUE : FALSE; }
