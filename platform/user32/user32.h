// USER32: window classes and windows, one message queue per thread, timers, painting, mouse
// capture and tracking, message boxes, icons and cursors, and layered windows.
//
// Windows live in one process-wide table and belong to the thread that created them; each thread
// has its own queue. Retrieval order: sent messages from other threads (dispatched inside
// PeekMessageW/GetMessageW), posted and input messages in arrival order, WM_QUIT, WM_PAINT for a
// visible window with an invalid region, then WM_TIMER (one per due timer, never queued twice).
//
// Input comes from the test driver (platform/user32/test_driver.h) or, when a display is in use,
// from X11. A WS_EX_LAYERED window keeps a surface that only UpdateLayeredWindow fills; every frame
// reaches that off-screen surface (tests read it) and, with a display, an X11 window (platform.conf
// `user32.*` keys, platform/README.md).
#pragma once

#include "platform/core/win32_types.h"
#include "platform/gdi32/windef.h"

// ---- handles and callbacks -----------------------------------------------------------------
typedef struct HICON__* HICON;
typedef HICON HCURSOR;
typedef struct HMENU__* HMENU;

typedef LRESULT(CALLBACK* WNDPROC)(HWND, UINT, WPARAM, LPARAM);
typedef void(CALLBACK* TIMERPROC)(HWND, UINT, UINT_PTR, DWORD);

// USER32's own error numbers (the kernel's are in platform/core/win32_errors.h).
#ifndef ERROR_CANNOT_FIND_WND_CLASS
#define ERROR_CANNOT_FIND_WND_CLASS 1407L
#endif
#ifndef ERROR_CLASS_HAS_WINDOWS
#define ERROR_CLASS_HAS_WINDOWS 1412L
#endif
#ifndef ERROR_INVALID_INDEX
#define ERROR_INVALID_INDEX 1413L
#endif
#ifndef ERROR_TLW_WITH_WSCHILD
#define ERROR_TLW_WITH_WSCHILD 1406L
#endif

// ---- messages ------------------------------------------------------------------------------
#define WM_NULL 0x0000
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_MOVE 0x0003
#define WM_SIZE 0x0005
#define WM_ACTIVATE 0x0006
#define WM_SETFOCUS 0x0007
#define WM_KILLFOCUS 0x0008
#define WM_SETTEXT 0x000C
#define WM_PAINT 0x000F
#define WM_CLOSE 0x0010
#define WM_QUIT 0x0012
#define WM_ERASEBKGND 0x0014
#define WM_SHOWWINDOW 0x0018
#define WM_NCCREATE 0x0081
#define WM_NCDESTROY 0x0082
#define WM_KEYFIRST 0x0100
#define WM_KEYLAST 0x0109
#define WM_KEYDOWN 0x0100
#define WM_KEYUP 0x0101
#define WM_CHAR 0x0102
#define WM_SYSKEYDOWN 0x0104
#define WM_SYSKEYUP 0x0105
#define WM_SYSCOMMAND 0x0112
#define WM_TIMER 0x0113
#define WM_MOUSEFIRST 0x0200
#define WM_MOUSEMOVE 0x0200
#define WM_LBUTTONDOWN 0x0201
#define WM_LBUTTONUP 0x0202
#define WM_LBUTTONDBLCLK 0x0203
#define WM_RBUTTONDOWN 0x0204
#define WM_RBUTTONUP 0x0205
#define WM_MOUSELAST 0x020E
#define WM_CAPTURECHANGED 0x0215
#define WM_MOUSELEAVE 0x02A3
#define WM_USER 0x0400
#define WM_APP 0x8000

#define SC_CLOSE 0xF060
#define SC_MINIMIZE 0xF020
#define SC_RESTORE 0xF120

// WM_SIZE wParam
#define SIZE_RESTORED 0
#define SIZE_MINIMIZED 1
#define SIZE_MAXIMIZED 2

// Mouse message wParam
#define MK_LBUTTON 0x0001
#define MK_RBUTTON 0x0002

// Virtual keys
#define VK_BACK 0x08
#define VK_TAB 0x09
#define VK_RETURN 0x0D
#define VK_SHIFT 0x10
#define VK_CONTROL 0x11
#define VK_MENU 0x12
#define VK_ESCAPE 0x1B
#define VK_SPACE 0x20
#define VK_LEFT 0x25
#define VK_UP 0x26
#define VK_RIGHT 0x27
#define VK_DOWN 0x28
#define VK_F4 0x73

#define GET_X_LPARAM(lp) ((int)(short)LOWORD(lp))
#define GET_Y_LPARAM(lp) ((int)(short)HIWORD(lp))
#define MAKELPARAM(l, h) ((LPARAM)(DWORD)MAKELONG(l, h))
#define MAKEWPARAM(l, h) ((WPARAM)(DWORD)MAKELONG(l, h))

// ---- classes -------------------------------------------------------------------------------
#define CS_VREDRAW 0x0001
#define CS_HREDRAW 0x0002
#define CS_DBLCLKS 0x0008
#define CS_OWNDC 0x0020

typedef struct tagWNDCLASSEXW {
    UINT cbSize;
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCWSTR lpszMenuName;
    LPCWSTR lpszClassName;
    HICON hIconSm;
} WNDCLASSEXW, *PWNDCLASSEXW, *LPWNDCLASSEXW;

// The class atom (non-zero). 0 with ERROR_INVALID_PARAMETER for a bad cbSize, no procedure or no
// name, ERROR_CLASS_ALREADY_EXISTS for a name already registered (names match without regard to
// case). Faults on demand: "RegisterClassExW".
ATOM RegisterClassExW(const WNDCLASSEXW* lpwcx);
// FALSE with ERROR_CLASS_DOES_NOT_EXIST for an unknown class, ERROR_CLASS_HAS_WINDOWS while one of
// its windows exists.
BOOL UnregisterClassW(LPCWSTR lpClassName, HINSTANCE hInstance);
BOOL GetClassInfoExW(HINSTANCE hInstance, LPCWSTR lpszClass, LPWNDCLASSEXW lpwcx);

// ---- windows -------------------------------------------------------------------------------
#define WS_OVERLAPPED 0x00000000L
#define WS_POPUP 0x80000000L
#define WS_CHILD 0x40000000L
#define WS_MINIMIZE 0x20000000L
#define WS_VISIBLE 0x10000000L
#define WS_DISABLED 0x08000000L
#define WS_CLIPSIBLINGS 0x04000000L
#define WS_CLIPCHILDREN 0x02000000L
#define WS_MAXIMIZE 0x01000000L
#define WS_CAPTION 0x00C00000L
#define WS_BORDER 0x00800000L
#define WS_DLGFRAME 0x00400000L
#define WS_VSCROLL 0x00200000L
#define WS_HSCROLL 0x00100000L
#define WS_SYSMENU 0x00080000L
#define WS_THICKFRAME 0x00040000L
#define WS_MINIMIZEBOX 0x00020000L
#define WS_MAXIMIZEBOX 0x00010000L
#define WS_OVERLAPPEDWINDOW \
    (WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX)

#define WS_EX_TOPMOST 0x00000008L
#define WS_EX_TOOLWINDOW 0x00000080L
#define WS_EX_WINDOWEDGE 0x00000100L
#define WS_EX_CLIENTEDGE 0x00000200L
#define WS_EX_APPWINDOW 0x00040000L
#define WS_EX_LAYERED 0x00080000L

#define CW_USEDEFAULT ((int)0x80000000)

typedef struct tagCREATESTRUCTW {
    LPVOID lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    int cy;
    int cx;
    int y;
    int x;
    LONG style;
    LPCWSTR lpszName;
    LPCWSTR lpszClass;
    DWORD dwExStyle;
} CREATESTRUCTW, *LPCREATESTRUCTW;

// Sends WM_NCCREATE then WM_CREATE (lParam: the CREATESTRUCTW) before it returns; NULL when
// WM_NCCREATE returns FALSE or WM_CREATE returns -1 (the window is destroyed again), with
// ERROR_CANNOT_FIND_WND_CLASS for an unknown class. CW_USEDEFAULT places the window at (0, 0) with
// size 640 x 480. The window starts hidden unless WS_VISIBLE is given. Faults on demand:
// "CreateWindowExW".
HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X, int Y,
                     int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam);
// Sends WM_DESTROY and WM_NCDESTROY, releases the capture it holds, kills its timers and drops
// its queued messages. Only the owning thread may destroy a window (ERROR_ACCESS_DENIED).
BOOL DestroyWindow(HWND hWnd);
BOOL IsWindow(HWND hWnd);
BOOL IsWindowVisible(HWND hWnd);
BOOL IsIconic(HWND hWnd);
DWORD GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId);
// The desktop shell's window. The world has one desktop user, whose shell runs under the same
// account as every program of the world; its window is a fixed handle outside the window table
// whose process is the caller's own (GetWindowThreadProcessId), and no other call accepts it.
// Looked up at run time ("user32.dll"), as programs do on systems without it. A fault makes it
// null: no shell is running.
HWND GetShellWindow(void);

#define GWLP_WNDPROC (-4)
#define GWLP_HINSTANCE (-6)
#define GWLP_ID (-12)
#define GWL_STYLE (-16)
#define GWL_EXSTYLE (-20)
#define GWLP_USERDATA (-21)
#define GWL_USERDATA GWLP_USERDATA

// The previous value (0 with the last error 0 when it was 0); 0 with ERROR_INVALID_WINDOW_HANDLE
// or ERROR_INVALID_INDEX for a bad window or index. Index >= 0 addresses the cbWndExtra bytes.
LONG_PTR SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong);
LONG_PTR GetWindowLongPtrW(HWND hWnd, int nIndex);

#define HWND_TOP ((HWND)0)
#define HWND_BOTTOM ((HWND)1)
#define HWND_TOPMOST ((HWND)-1)
#define HWND_NOTOPMOST ((HWND)-2)

#define SWP_NOSIZE 0x0001
#define SWP_NOMOVE 0x0002
#define SWP_NOZORDER 0x0004
#define SWP_NOREDRAW 0x0008
#define SWP_NOACTIVATE 0x0010
#define SWP_FRAMECHANGED 0x0020
#define SWP_SHOWWINDOW 0x0040
#define SWP_HIDEWINDOW 0x0080

// Moves and sizes the window (outer rectangle, screen coordinates). WM_MOVE on a real move and
// WM_SIZE (SIZE_RESTORED, client size) only on a real size change; negative sizes count as 0.
BOOL SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy, UINT uFlags);
BOOL MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL bRepaint);

#include "platform/core/show_window.h"

// Whether the window was visible before. Minimizing sends WM_SIZE (SIZE_MINIMIZED); restoring a
// minimized window sends WM_SIZE (SIZE_RESTORED) with its client size. Maximize is treated as
// show (a popup of fixed size).
BOOL ShowWindow(HWND hWnd, int nCmdShow);

BOOL GetWindowRect(HWND hWnd, LPRECT lpRect);
BOOL GetClientRect(HWND hWnd, LPRECT lpRect);
BOOL ClientToScreen(HWND hWnd, LPPOINT lpPoint);
BOOL ScreenToClient(HWND hWnd, LPPOINT lpPoint);
// The topmost visible, not minimized top-level window at the point, or NULL.
HWND WindowFromPoint(POINT Point);
// The non-client frame of the style around a client rectangle: caption, borders, menu.
BOOL AdjustWindowRectEx(LPRECT lpRect, DWORD dwStyle, BOOL bMenu, DWORD dwExStyle);

BOOL SetWindowTextW(HWND hWnd, LPCWSTR lpString);
int GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount);
int GetWindowTextLengthW(HWND hWnd);

HWND GetForegroundWindow(void);
BOOL SetForegroundWindow(HWND hWnd);
#define ASFW_ANY ((DWORD)-1)
// Nothing enforces foreground rights here: always TRUE. Each call is recorded in
// $PLATFORM_PREFIX/user32/foreground_grants.log ("pid=<n>" per line) for the test driver.
BOOL AllowSetForegroundWindow(DWORD dwProcessId);
HWND SetActiveWindow(HWND hWnd);
HWND GetActiveWindow(void);
HWND SetFocus(HWND hWnd);
HWND GetFocus(void);

// ---- messages and queues -------------------------------------------------------------------
typedef struct tagMSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
} MSG, *PMSG, *LPMSG;

#define PM_NOREMOVE 0x0000
#define PM_REMOVE 0x0001
#define PM_NOYIELD 0x0002

// Without a message, a thread that keeps polling gives up the processor after a number of empty
// polls (a short wait for its queue), so an idle PeekMessageW loop does not burn a core.
BOOL PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
// Waits for a message; FALSE for WM_QUIT, -1 with ERROR_INVALID_WINDOW_HANDLE for a bad hWnd.
BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
// Queue status bits of MsgWaitForMultipleObjects' wake mask.
#define QS_KEY 0x0001
#define QS_MOUSEMOVE 0x0002
#define QS_MOUSEBUTTON 0x0004
#define QS_POSTMESSAGE 0x0008
#define QS_TIMER 0x0010
#define QS_PAINT 0x0020
#define QS_SENDMESSAGE 0x0040
#define QS_HOTKEY 0x0080
#define QS_ALLPOSTMESSAGE 0x0100
#define QS_RAWINPUT 0x0400
#define QS_MOUSE (QS_MOUSEMOVE | QS_MOUSEBUTTON)
#define QS_INPUT (QS_MOUSE | QS_KEY | QS_RAWINPUT)
#define QS_ALLEVENTS (QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY)
#define QS_ALLINPUT (QS_INPUT | QS_POSTMESSAGE | QS_TIMER | QS_PAINT | QS_HOTKEY | QS_SENDMESSAGE)
// Waits until the calling thread's queue has a message to retrieve (posted or input, WM_QUIT, a
// window to paint, a timer that is due; messages sent from other threads are handled while
// waiting) or dwMilliseconds passed: WAIT_OBJECT_0 + nCount, or WAIT_TIMEOUT. The wait's length
// follows the thread's next due timer, so a waiting loop wakes only for work. Only the queue can
// be waited on: nCount must be 0 (WAIT_FAILED with ERROR_INVALID_PARAMETER otherwise); the wake
// mask is taken as QS_ALLINPUT when it is not 0.
DWORD MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll, DWORD dwMilliseconds,
                                DWORD dwWakeMask);
// Posts WM_CHAR for the keys that make a character (letters, digits, space, return, escape,
// backspace, tab); TRUE for a key message.
BOOL TranslateMessage(const MSG* lpMsg);
// Calls the window's procedure (or the TIMERPROC of a WM_TIMER); 0 for a message without window.
LRESULT DispatchMessageW(const MSG* lpMsg);
// Queues the message on the window's thread (NULL: the calling thread). FALSE with
// ERROR_INVALID_WINDOW_HANDLE for a bad window.
BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
// Runs the window procedure: directly on the owning thread, else on the owner's thread inside
// its next message retrieval, waiting for the result. 0 for a bad window.
LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// WM_QUIT with the exit code for the calling thread, retrieved once the posted messages are taken.
void PostQuitMessage(int nExitCode);
LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
LRESULT CallWindowProcW(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
DWORD GetMessageTime(void);

// ---- timers --------------------------------------------------------------------------------
#define USER_TIMER_MINIMUM 0x0000000A
#define USER_TIMER_MAXIMUM 0x7FFFFFFF

// Elapse below 10 ms becomes 10 ms, above USER_TIMER_MAXIMUM that maximum. A timer with the same
// window and id is replaced. With a window: returns nIDEvent, or 1 when nIDEvent is 0; without:
// a new id. A due timer gives one WM_TIMER when the queue is otherwise empty; the next is due one
// elapse after that message was taken, so timers never pile up.
UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc);
BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent);

// ---- painting ------------------------------------------------------------------------------
typedef struct tagPAINTSTRUCT {
    HDC hdc;
    BOOL fErase;
    RECT rcPaint;
    BOOL fRestore;
    BOOL fIncUpdate;
    BYTE rgbReserved[32];
} PAINTSTRUCT, *LPPAINTSTRUCT;

// The update region is kept as one rectangle (the union of everything invalidated).
BOOL InvalidateRect(HWND hWnd, const RECT* lpRect, BOOL bErase);
BOOL ValidateRect(HWND hWnd, const RECT* lpRect);
BOOL GetUpdateRect(HWND hWnd, LPRECT lpRect, BOOL bErase);
// Sends WM_PAINT at once when the window has an invalid region.
BOOL UpdateWindow(HWND hWnd);
// Validates the whole update region and returns the window's context.
HDC BeginPaint(HWND hWnd, LPPAINTSTRUCT lpPaint);
BOOL EndPaint(HWND hWnd, const PAINTSTRUCT* lpPaint);
// A context over the window's own drawing surface (window-sized, 32 bits); GetDC(NULL) is the
// screen. Released with ReleaseDC. What is drawn there is not shown: a layered window shows only
// what UpdateLayeredWindow gives it.
HDC GetDC(HWND hWnd);
HDC GetWindowDC(HWND hWnd);
int ReleaseDC(HWND hWnd, HDC hDC);

// ---- layered windows -----------------------------------------------------------------------
#define ULW_COLORKEY 0x00000001
#define ULW_ALPHA 0x00000002
#define ULW_OPAQUE 0x00000004
#define LWA_COLORKEY 0x00000001
#define LWA_ALPHA 0x00000002

typedef struct _BLENDFUNCTION BLENDFUNCTION;

// With ULW_ALPHA: copies the source context's 32-bit premultiplied pixels at pptSrc, psize big,
// into the window's surface (scaled by the constant alpha) and presents it. pptDst moves the
// window, a psize other than the window size resizes it. FALSE with ERROR_INVALID_PARAMETER for
// a window without WS_EX_LAYERED, no source, a source bitmap that does not cover the rectangle or
// is not 32 bits, or a flag other than ULW_ALPHA/ULW_OPAQUE (colour keys are not supported).
BOOL UpdateLayeredWindow(HWND hWnd, HDC hdcDst, POINT* pptDst, SIZE* psize, HDC hdcSrc, POINT* pptSrc,
                         COLORREF crKey, BLENDFUNCTION* pblend, DWORD dwFlags);

// ---- capture, tracking, cursor -------------------------------------------------------------
// The previous capture window. The window losing the capture gets WM_CAPTURECHANGED (lParam: the
// new one). With a display the pointer is grabbed, so a drag beyond the window keeps its events.
HWND SetCapture(HWND hWnd);
BOOL ReleaseCapture(void);
HWND GetCapture(void);

#define TME_HOVER 0x00000001
#define TME_LEAVE 0x00000002
#define TME_CANCEL 0x80000000
#define HOVER_DEFAULT 0xFFFFFFFF

typedef struct tagTRACKMOUSEEVENT {
    DWORD cbSize;
    DWORD dwFlags;
    HWND hwndTrack;
    DWORD dwHoverTime;
} TRACKMOUSEEVENT, *LPTRACKMOUSEEVENT;

// TME_LEAVE: WM_MOUSELEAVE once the pointer leaves the window (at once when it is not over it);
// while the window holds the capture the leave waits for the release. TME_HOVER is accepted and
// never fires.
BOOL TrackMouseEvent(LPTRACKMOUSEEVENT lpEventTrack);

BOOL GetCursorPos(LPPOINT lpPoint);
BOOL SetCursorPos(int X, int Y);
// 500 ms.
UINT GetDoubleClickTime(void);

// ---- system metrics ------------------------------------------------------------------------
#define SM_CXSCREEN 0
#define SM_CYSCREEN 1
#define SM_CXVSCROLL 2
#define SM_CYCAPTION 4
#define SM_CXBORDER 5
#define SM_CYBORDER 6
#define SM_CXFIXEDFRAME 7
#define SM_CYFIXEDFRAME 8
#define SM_CXICON 11
#define SM_CYICON 12
#define SM_CXCURSOR 13
#define SM_CYCURSOR 14
#define SM_CYMENU 15
#define SM_CXDOUBLECLK 36
#define SM_CYDOUBLECLK 37
#define SM_CXSIZEFRAME 32
#define SM_CYSIZEFRAME 33
#define SM_CMOUSEBUTTONS 43
#define SM_CXSMICON 49
#define SM_CYSMICON 50
#define SM_CXVIRTUALSCREEN 78
#define SM_CYVIRTUALSCREEN 79
#define SM_CMONITORS 80

// SM_CXSCREEN/SM_CYSCREEN: platform.conf screen_width/screen_height when set, else the display's
// screen when one is in use, else 1920 x 1080. Unknown indexes give 0.
int GetSystemMetrics(int nIndex);

// ---- icons and cursors ---------------------------------------------------------------------
#define IDI_APPLICATION ((LPCWSTR)(ULONG_PTR)32512)
#define IDI_ERROR ((LPCWSTR)(ULONG_PTR)32513)
#define IDI_WARNING ((LPCWSTR)(ULONG_PTR)32515)
#define IDI_INFORMATION ((LPCWSTR)(ULONG_PTR)32516)
#define IDC_ARROW ((LPCWSTR)(ULONG_PTR)32512)
#define IDC_IBEAM ((LPCWSTR)(ULONG_PTR)32513)
#define IDC_WAIT ((LPCWSTR)(ULONG_PTR)32514)
#define IDC_HAND ((LPCWSTR)(ULONG_PTR)32649)

// hInstance NULL: a system icon/cursor (IDI_*/IDC_*). Otherwise the module's icon (RT_GROUP_ICON
// or RT_ICON, or a resource of type "ICON") or cursor (RT_GROUP_CURSOR) of that name; NULL with
// ERROR_RESOURCE_NAME_NOT_FOUND when it has none. Icons are never drawn here: the handle names it.
HICON LoadIconW(HINSTANCE hInstance, LPCWSTR lpIconName);
HCURSOR LoadCursorW(HINSTANCE hInstance, LPCWSTR lpCursorName);
HCURSOR SetCursor(HCURSOR hCursor);
BOOL DestroyIcon(HICON hIcon);

// ---- message boxes -------------------------------------------------------------------------
#define MB_OK 0x00000000L
#define MB_OKCANCEL 0x00000001L
#define MB_ABORTRETRYIGNORE 0x00000002L
#define MB_YESNOCANCEL 0x00000003L
#define MB_YESNO 0x00000004L
#define MB_RETRYCANCEL 0x00000005L
#define MB_ICONHAND 0x00000010L
#define MB_ICONERROR MB_ICONHAND
#define MB_ICONSTOP MB_ICONHAND
#define MB_ICONQUESTION 0x00000020L
#define MB_ICONEXCLAMATION 0x00000030L
#define MB_ICONWARNING MB_ICONEXCLAMATION
#define MB_ICONASTERISK 0x00000040L
#define MB_ICONINFORMATION MB_ICONASTERISK
#define MB_DEFBUTTON2 0x00000100L
#define MB_DEFBUTTON3 0x00000200L
#define MB_SYSTEMMODAL 0x00001000L
#define MB_TOPMOST 0x00040000L

#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7

// Modal: records caption, text and flags (the test driver's trace, and the file
// $PLATFORM_PREFIX/user32/message_boxes.log), then keeps the calling thread's queue pumping (timers
// tick) until the test driver answers it or `user32.message_box_ms` passes (default 0); then the
// default button answers. A WM_QUIT taken meanwhile ends the box and is posted again. A null text
// or caption counts as empty ("Error" is the caption Windows shows for a null one).
int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType);
