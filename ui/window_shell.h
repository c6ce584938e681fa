// The Win32 half of the user interface: the setup's only window, a borderless layered popup that
// paints itself with per-pixel alpha. It registers the class, creates the window, starts the
// worker thread, runs the message loop, routes mouse input to the active screen's widgets, drags
// and minimizes the window and shows the program's message boxes.
#pragma once

#include <windows.h>

#include <atomic>
#include <string>

#include "ui/gui_controller.h"
#include "ui/screen_painter.h"

namespace Bootstrapper {

constexpr int kClientWidth = 496;
constexpr int kClientHeight = 176;
constexpr DWORD kWindowStyle = WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX;  // 0x800A0000
constexpr DWORD kWindowExStyle = WS_EX_LAYERED;
// The tick's timer while anything on the window may change. While the language or error screen
// stays unchanged the window rests: the timer stops, and the next message (input, the wake a
// posted closure or another thread's new state sends) starts it again.
constexpr UINT kTimerIntervalMs = 1;
// The coded error shown when the worker thread cannot start.
constexpr int32_t kWorkerStartErrorCode = 2000;
// The exit code of a run that ended because a screen could not be shown (as for a window that
// could not be made).
constexpr int kScreenFailureExitCode = 1;

class Win32App : public GuiController {
public:
    explicit Win32App(const WorkerFactory& makeWorker = WorkerFactory());
    ~Win32App() override;

    // Registers the class, creates the hidden window, starts the worker and runs the message
    // loop until WM_QUIT. Returns the exit code; 1 after a class or window failure (the process
    // entry returns it at once; no worker thread exists then), kScreenFailureExitCode when a
    // screen could not be shown (the run then ends through the usual shutdown).
    int Run();

    std::string GetWindowTitle() const;
    HWND Window() const { return window; }
    int ExitCode() const { return exitCode; }

    void FitWindowToScreen() override;
    bool ChooseFolder(std::string& path, const std::string& folderName) override;
    void UpdateBootstrapScreen() override;
    void ShowErrorScreen() override;
    void Repaint() override;
    void ShowMessageBox() override;
    void Quit() override;
    void SetWindowTitle() override;
    void RequestQuit() override;
    void BeginDrag(float x, float y) override;
    void Minimize() override;

    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT HandleMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

    HINSTANCE instance = nullptr;
    int exitCode = 0;
    bool loopEnded = false;
    int clientWidth = kClientWidth;
    int clientHeight = kClientHeight;
    int hasMenu = 0;
    DWORD windowStyle = kWindowStyle;
    DWORD extendedStyle = kWindowExStyle;
    COLORREF textColor = 0xFFFFFF;
    WNDCLASSEXW windowClass{};
    std::u16string className = u"Velmora Bootstrapper";
    HWND window = nullptr;
    int windowHeight = 0;
    int windowWidth = 0;
    uint32_t lastBootstrapRefresh = 0;
    bool trackingMouseLeave = false;
    int pressX = 0;
    int pressY = 0;
    // The window rests (no timer) and frames it has put on the display.
    bool resting = false;
    uint64_t framesPresented = 0;

private:
    void Paint();
    ui::ScreenPainter painter;
    // A screen that is empty or cannot be drawn leaves no usable window: logged once, then a
    // message box names the failure and the run shuts down with kScreenFailureExitCode.
    void ScreenFailed(const std::string& what);
    bool screenFailed = false;
    void OnPress(float x, float y);
    void OnRelease(float x, float y);
    void OnMove(float x, float y);
    // One tick, then rest while the screen is unchanged, else tick at the full rate.
    void TickThenRest();
    void UpdateRest(bool drew);
    void Wake();
    // Set while resting: the next closure pushed or word changed by another thread posts a wake
    // message (once).
    std::atomic<bool> wakeArmed{false};
    std::atomic<HWND> wakeWindow{nullptr};
};

}  // namespace Bootstrapper
