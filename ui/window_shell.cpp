#include "ui/window_shell.h"

#include <memory>
#include <string>

#include "foundation/time.h"
#include "log/log.h"
#include "ui/bitmap.h"
#include "ui/folder_picker.h"
#include "ui/resource_data.h"
#include "ui/strings.h"
#include "ui/utf16.h"
#include "ui/widget.h"
#include "ui/widgets.h"

namespace Bootstrapper {
namespace {

// The paint surface survives from one paint to the next and is made again when the window's size
// changes. Only the GUI thread touches it.
std::unique_ptr<Bitmap> g_paintSurface;

const WCHAR* W(const std::u16string& text) { return text.empty() ? nullptr : text.c_str(); }

void ErrorBox(const char16_t* text) { MessageBoxW(nullptr, text, u"Error!", MB_ICONERROR); }

}  // namespace

Win32App::Win32App(const WorkerFactory& makeWorker) : GuiController(makeWorker) {}

Win32App::~Win32App() {
    closureQueue.SetPushListener(nullptr);
    if (window && IsWindow(window)) DestroyWindow(window);
    g_paintSurface.reset();  // the surface is the window's: a later window makes its own
}

std::string Win32App::GetWindowTitle() const {
    const bool setup = worker ? worker->IsSetupMode() : true;
    return ResolveText(setup ? "{WindowTitle_Setup}" : "{WindowTitle_Launcher}");
}

int Win32App::Run() {
    clientWidth = kClientWidth;
    clientHeight = kClientHeight;
    windowStyle = kWindowStyle;
    extendedStyle = kWindowExStyle;
    textColor = 0xFFFFFF;

    HMODULE self = GetModuleHandleW(nullptr);
    windowClass = WNDCLASSEXW{};
    windowClass.cbSize = sizeof(WNDCLASSEXW);
    windowClass.style = CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS;
    windowClass.lpfnWndProc = &Win32App::WindowProc;
    windowClass.hInstance = instance;
    windowClass.hIcon = LoadIconW(self, u"ICON");
    windowClass.hIconSm = LoadIconW(self, u"ICON");
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hbrBackground = nullptr;
    windowClass.lpszMenuName = nullptr;
    windowClass.lpszClassName = className.c_str();
    if (!RegisterClassExW(&windowClass)) {
        ErrorBox(u"Window registration Failed!");
        return 1;
    }

    // The folder picker's dialog object is made in this thread's apartment; without one only the
    // older folder browser could be shown.
    const bool apartment = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));

    RECT rect{0, 0, clientWidth, clientHeight};
    AdjustWindowRectEx(&rect, windowStyle, hasMenu, extendedStyle);
    windowWidth = rect.right - rect.left;
    windowHeight = rect.bottom - rect.top;
    int x = (GetSystemMetrics(SM_CXSCREEN) - windowWidth) / 2;
    int y = (GetSystemMetrics(SM_CYSCREEN) - windowHeight) / 3;
    if (x < 0) x = 50;
    if (y < 0) y = 50;
    const std::u16string title = ui::Utf8ToUtf16(GetWindowTitle());
    window = CreateWindowExW(extendedStyle, className.c_str(), W(title), windowStyle, x, y, windowWidth,
                             windowHeight, nullptr, nullptr, instance, this);
    if (!window) {
        ErrorBox(u"Window creation failed");
        UnregisterClassW(className.c_str(), instance);
        if (apartment) CoUninitialize();
        return 1;
    }

    GetControllerServices().EnsureSettings();  // the settings exist before the worker runs
    wakeWindow = window;
    closureQueue.SetPushListener([this] {
        // The pusher's change is made before this look at the arming, and the window's arming
        // before its last look at the changes (UpdateRest): one of the two sees the other.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        const bool armed = wakeArmed.exchange(false);
        if (!promptTick.exchange(false) && !armed) return;
        // On the pushing thread, whose last error is its own: a window already gone only
        // fails the post.
        const DWORD error = GetLastError();
        PostMessageW(wakeWindow.load(), WM_NULL, 0, 0);
        SetLastError(error);
    });
    if (worker && !worker->StartThread()) {
        // Without this the bootstrap screen would stay up until the user quits, and the run would
        // still end as a success. The failure is the coded error's message.
        const std::string failure =
            "The worker thread could not be started (error " + std::to_string(GetLastError()) + ")";
        QDRA_LOG(qdra::log::MainLogSource(), qdra::log::LEVEL_ERROR) << failure;
        std::string code, message;
        GetControllerServices().DescribeError(kWorkerStartErrorCode, failure, code, message);
        SetError(code, message, false);
    }
    // The first tick runs now rather than a timer period after the window was made (a period is
    // at least ten milliseconds): in setup mode it brings up the first screen.
    TickThenRest();

    MSG message{};
    bool fontsPrepared = false;
    for (;;) {
        if (!PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            // The worker takes its first steps before it asks for the language screen: the list
            // of installed fonts that screen checks is read meanwhile, once the first screen is
            // on the display (its own font is the program's), not before it and not after the
            // worker asked.
            if (!fontsPrepared && IsWindowVisible(window)) {
                fontsPrepared = true;
                ui::PrepareFontChecks();
                continue;
            }
            // An empty queue waits for its next message, which the next due timer bounds.
            MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_ALLINPUT);
            continue;
        }
        if (message.message == WM_QUIT) {
            exitCode = static_cast<int>(message.wParam);
            loopEnded = true;
            break;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    closureQueue.SetPushListener(nullptr);
    wakeArmed = false;
    UnregisterClassW(className.c_str(), instance);
    if (apartment) CoUninitialize();
    if (screenFailed) exitCode = kScreenFailureExitCode;
    return exitCode;
}

LRESULT CALLBACK Win32App::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
        auto* app = static_cast<Win32App*>(create->lpCreateParams);
        // A pointer: the 64-bit slot, or the upper half is lost.
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(app));
        if (app) app->window = hwnd;
        return app ? app->HandleMessage(hwnd, message, wParam, lParam) : DefWindowProcW(hwnd, message, wParam, lParam);
    }
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    auto* app = reinterpret_cast<Win32App*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!app) return DefWindowProcW(hwnd, message, wParam, lParam);
    return app->HandleMessage(hwnd, message, wParam, lParam);
}

LRESULT Win32App::HandleMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    const float px = static_cast<float>(static_cast<int16_t>(LOWORD(lParam)));
    const float py = static_cast<float>(static_cast<int16_t>(HIWORD(lParam)));
    // Any other message may change the screen, also after a modal loop it ran (whose ticks may
    // have looked at the screen meanwhile): the count moves before and after it, and the window
    // ticks at full rate until a tick finds the screen unchanged again.
    struct CountAfter {
        uint64_t* count;
        ~CountAfter() {
            if (count) ++*count;
        }
    } countAfter{message != WM_TIMER ? &lookChanges : nullptr};
    if (message != WM_TIMER) ++lookChanges;
    if (resting) Wake();
    switch (message) {
    case WM_CREATE: {
        DWORD size = 0;
        const void* font = ui::LoadResourceData(GetModuleHandleW(nullptr), u"VelmoraReg.ttf", "FONT", &size);
        if (font) {
            DWORD count = 0;
            AddFontMemResourceEx(const_cast<void*>(font), size, nullptr, &count);
        }
        SetTimer(hwnd, 0, kTimerIntervalMs, nullptr);
        return 0;
    }
    case WM_SIZE:
        if (wParam != SIZE_RESTORED) break;
        FitWindowToScreen();
        return 0;
    case WM_PAINT: {
        // Validates only: the layered window keeps its last frame, and the tick's Repaint, at most
        // one timer interval later, draws whatever changed after the tick brought the screen's
        // texts up to date (so a new screen's first frame already carries them).
        PAINTSTRUCT ps;
        BeginPaint(hwnd, &ps);
        EndPaint(hwnd, &ps);
        return 0;
    }
    case WM_CLOSE:
        HandleQuitRequest();
        return 0;
    case WM_KEYDOWN:
        if (wParam != VK_RETURN) break;
        OnEnterKey();
        return 0;
    case WM_TIMER: {
        TickThenRest();
        return 0;
    }
    case WM_NULL: {
        // A closure or a change arrived while the window rested (the wake above did the rest), or
        // the worker asked for a new state: that one is taken now, not at the next timer tick.
        if (requestedUiState.load(std::memory_order_acquire) == uiState || uiState == UISTATE_SHUTDOWN) return 0;
        TickThenRest();
        return 0;
    }
    case WM_MOUSEMOVE:
        OnMove(px, py);
        return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
        OnPress(px, py);
        return 0;
    case WM_LBUTTONUP:
        OnRelease(px, py);
        return 0;
    case WM_CAPTURECHANGED:
        if (activeScreen) activeScreen->OnCaptureLost();
        return 0;
    case WM_MOUSELEAVE:
        if (activeScreen) activeScreen->OnPointerLeft();
        trackingMouseLeave = false;
        return 0;
    default:
        break;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

void Win32App::OnPress(float x, float y) {
    if (!activeScreen) return;
    pressX = static_cast<int>(x);
    pressY = static_cast<int>(y);
    SetCapture(window);  // also for a press outside every widget, until the release
    activeScreen->OnButtonDown(x, y);
}

void Win32App::OnRelease(float x, float y) {
    if (!activeScreen) return;
    activeScreen->OnButtonUp(x, y);
    ReleaseCapture();
}

void Win32App::OnMove(float x, float y) {
    if (!activeScreen) return;
    if (!activeScreen->captured && !trackingMouseLeave) {
        TRACKMOUSEEVENT track{};
        track.cbSize = sizeof track;
        track.dwFlags = TME_LEAVE;
        track.hwndTrack = window;
        trackingMouseLeave = TrackMouseEvent(&track) != FALSE;
    }
    activeScreen->OnMove(x, y);
}

void Win32App::Paint() {
    if (!activeScreen || !window) return;
    RECT rect{};
    GetWindowRect(window, &rect);
    const int width = rect.right - rect.left;
    const int height = rect.bottom - rect.top;
    // The layered window keeps the last frame it was given: an unchanged screen is not drawn
    // again (the timer asks for a paint a hundred times a second).
    if (!painter.NeedsFrame(*activeScreen, width, height, lookChanges)) return;
    bool presented = false;
    HDC windowDc = GetWindowDC(window);
    HWND dcOwner = window;
    if (!windowDc) {
        // The window context only lends its layout and modes to the memory context; the
        // screen's serves as well when the window has none to give.
        windowDc = GetDC(nullptr);
        dcOwner = nullptr;
    }
    if (!windowDc) {
        painter.Forget();
        return;
    }
    SetBkMode(windowDc, TRANSPARENT);
    SetMapMode(windowDc, MM_TEXT);
    HDC memoryDc = CreateCompatibleDC(windowDc);
    if (!memoryDc) ScreenFailed("CreateCompatibleDC failed with error " + std::to_string(GetLastError()));
    if (memoryDc) {
        SetLayout(memoryDc, GetLayout(windowDc));
        SetBkMode(memoryDc, TRANSPARENT);
        SetMapMode(memoryDc, MM_TEXT);
        if (g_paintSurface && (g_paintSurface->Width() != width || g_paintSurface->Height() != height))
            g_paintSurface.reset();
        if (!g_paintSurface) g_paintSurface = std::make_unique<Bitmap>(memoryDc, width, height);
        if (!g_paintSurface->Handle()) {
            ScreenFailed("CreateDIBSection failed with error " + std::to_string(GetLastError()));
            g_paintSurface.reset();  // made again on the next paint
        } else {
            HGDIOBJ previous = SelectObject(memoryDc, g_paintSurface->Handle());
            const COLORREF oldColor = SetTextColor(memoryDc, textColor);
            const UINT oldAlign = SetTextAlign(memoryDc, 0);
            painter.DrawFrame(*activeScreen, memoryDc, *g_paintSurface);
            SetTextAlign(memoryDc, oldAlign);
            SetTextColor(memoryDc, oldColor);
            SIZE size{width, height};
            POINT source{0, 0};
            BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
            presented = UpdateLayeredWindow(window, nullptr, nullptr, &size, memoryDc, &source, 0, &blend, ULW_ALPHA);
            SelectObject(memoryDc, previous);
        }
        DeleteDC(memoryDc);
    }
    ReleaseDC(dcOwner, windowDc);
    if (presented) {
        ++framesPresented;
    } else {
        painter.Forget();  // the next tick tries again
    }
}

void Win32App::TickThenRest() {
    const uint64_t before = framesPresented;
    Tick();
    UpdateRest(framesPresented != before);
}

void Win32App::UpdateRest(bool drew) {
    if (!window) return;
    // Only these screens stand still on their own: the others animate, show the worker's
    // progress or wait for a time to pass.
    bool rest = StandsStill() && !drew && !(activeScreen && activeScreen->captured);
    if (rest) {
        // Armed before the last look at what other threads change: a change after that look
        // posts the wake, one before it keeps the window awake.
        if (!resting) {
            wakeArmed = true;
            std::atomic_thread_fence(std::memory_order_seq_cst);
        }
        rest = closureQueue.Empty() && requestedUiState.load(std::memory_order_acquire) == uiState &&
               !quitRequested.load(std::memory_order_acquire);
    }
    // Decided afresh after every tick: a tick that ran a modal loop (a message box) may come back
    // to a window its nested ticks put to rest, and with a quit or a new state to act on.
    if (!rest) {
        Wake();
        return;
    }
    if (resting) return;
    resting = true;
    KillTimer(window, 0);
}

void Win32App::Wake() {
    wakeArmed = false;
    if (!resting) return;
    resting = false;
    if (window) SetTimer(window, 0, kTimerIntervalMs, nullptr);
}

void Win32App::FitWindowToScreen() {
    if (activeScreen && activeScreen->widgets.empty()) ScreenFailed("its layout could not be loaded");
    if (!activeScreen || activeScreen->widgets.empty() || !window) return;
    const ui::Layer* frame = activeScreen->widgets.front();
    const float w = frame->width;
    const float h = frame->height;
    RECT rect{};
    GetWindowRect(window, &rect);
    const float currentWidth = static_cast<float>(rect.right - rect.left);
    const float currentHeight = static_cast<float>(rect.bottom - rect.top);
    // A wider frame stays centred on the old one, also vertically when it is taller (never above
    // the top of the display); a frame that is not wider keeps the top-left corner, and a wider
    // one that is not taller keeps the top edge.
    int x = rect.left;
    int y = rect.top;
    if (w > currentWidth) {
        x = static_cast<int>(static_cast<float>(rect.left) - (w - currentWidth) * 0.5f);
        if (h > currentHeight) {
            const float top = static_cast<float>(rect.top) - (h - currentHeight) * 0.5f;
            y = top > 0 ? static_cast<int>(top) : 0;
        }
    }
    // The whole window stays on the display when it fits there; when it does not, its top-left
    // corner does, so the title and the texts are never off the screen.
    const int screenWidth = GetSystemMetrics(SM_CXSCREEN);
    const int screenHeight = GetSystemMetrics(SM_CYSCREEN);
    if (x + static_cast<int>(w) > screenWidth) x = screenWidth - static_cast<int>(w);
    if (y + static_cast<int>(h) > screenHeight) y = screenHeight - static_cast<int>(h);
    if (x < 0) x = 0;
    if (y < 0) y = 0;
    UINT flags = SWP_SHOWWINDOW;
    if (x == rect.left && y == rect.top) flags |= SWP_NOMOVE;
    SetWindowPos(window, HWND_TOP, x, y, static_cast<int>(w), static_cast<int>(h), flags);
}

bool Win32App::ChooseFolder(std::string& path, const std::string& folderName) {
    return PickInstallFolder(window, path, folderName);
}

void Win32App::UpdateBootstrapScreen() {
    if (!activeScreen) return;
    const uint32_t now = GetTickCount();
    if (now - lastBootstrapRefresh >= kBootstrapRefreshMs) {
        std::string text = statusText;
        text.append((ControllerMilliseconds() / kStatusDotPeriodMs) % 4, '.');
        if (auto* label = dynamic_cast<ui::Label*>(activeScreen->Find("bootstrap_text"))) label->displayedText = text;
        lastBootstrapRefresh = now;
        InvalidateRect(window, nullptr, FALSE);
    }
    if (auto* bar = dynamic_cast<ui::Progress*>(activeScreen->Find("bootstrap_progress")))
        bar->fraction = static_cast<double>(GetProgress());
}

void Win32App::ShowErrorScreen() {
    RefreshErrorTexts();
    Paint();
}

void Win32App::Repaint() {
    if (activeScreen) Paint();
}

void Win32App::ShowMessageBox() {
    if (window) ShowWindow(window, SW_HIDE);
    EnterCriticalSection(&lock);
    const std::u16string text = ui::Utf8ToUtf16(errorMessage);
    LeaveCriticalSection(&lock);
    const std::u16string caption = ui::Utf8ToUtf16(GetWindowTitle());
    MessageBoxW(nullptr, W(text), W(caption), MB_ICONWARNING);
}

void Win32App::Quit() {
    PostQuitMessage(0);
    if (window) {
        HWND w = window;
        window = nullptr;
        DestroyWindow(w);
    }
}

void Win32App::SetWindowTitle() {
    if (!window) return;
    const std::u16string title = ui::Utf8ToUtf16(GetWindowTitle());
    SetWindowTextW(window, W(title));
}

void Win32App::RequestQuit() { HandleQuitRequest(); }

void Win32App::BeginDrag(float, float) {
    POINT cursor{};
    if (!GetCursorPos(&cursor) || !window) return;
    SetWindowPos(window, HWND_TOP, cursor.x - pressX, cursor.y - pressY, 0, 0, SWP_NOSIZE);
}

void Win32App::ScreenFailed(const std::string& what) {
    if (screenFailed) return;
    screenFailed = true;
    const std::string text = "The screen \"" + activeScreenName + "\" cannot be shown: " + what;
    QDRA_LOG(qdra::log::MainLogSource(), qdra::log::LEVEL_ERROR) << text;
    // On the next tick, outside the paint or screen change that found the failure: the box is
    // modal and pumps this thread's messages.
    PostClosure([this, text] {
        if (window) ShowWindow(window, SW_HIDE);
        const std::u16string wide = ui::Utf8ToUtf16(text);
        ErrorBox(wide.c_str());
        if (worker) worker->CancelUpdates();
        SetUiState(UISTATE_SHUTDOWN);
    });
}

void Win32App::Minimize() {
    if (window && !IsIconic(window)) ShowWindow(window, SW_MINIMIZE);
}

}  // namespace Bootstrapper
