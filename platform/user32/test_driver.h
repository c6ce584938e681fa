// The test driver: what a test (or, through the control socket, another process) does to the
// program's windows as a user would, and what it reads back. Input is injected at the bottom of
// USER32, so the program sees ordinary messages; nothing in the program knows the driver.
//
// Control socket: with platform.conf `user32.control_socket = 1`, the first window starts a
// server on the Unix socket $PLATFORM_PREFIX/user32/control.sock (only the same user may connect).
// One line per request, one line per answer ("ok ..." or "error <text>"):
//   move X Y | down X Y | up X Y | click X Y     pointer at screen coordinates
//   key VK                                        key press and release on the focused window
//   close                                         WM_CLOSE to the topmost window
//   answer ID                                     answers the open (or next) message box
//   boxes                                         "ok <count>" boxes shown so far
//   window                                        "ok <left> <top> <width> <height>" topmost window
//   capture PATH                                  writes the topmost layered window as PNG
//   wait_screen W H MS                            waits for a presented frame of W x H
//   wait_log MS TEXT                              waits for a log line containing TEXT
//   folder pick PATH | folder cancel              answers the open (or next) folder dialog
//   folders                                       "ok <count>" folder dialogs shown so far
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/user32/user32.h"

namespace platform::user32::driver {

// ---- input ---------------------------------------------------------------------------------
// Screen coordinates; the pointer message goes to the capture window, else the window under it.
void MouseMove(int x, int y);
void MouseDown(int x, int y);
void MouseUp(int x, int y);
void Click(int x, int y);  // down and up at the same point
// The same in a window's client coordinates.
void ClickClient(HWND hwnd, int x, int y);
void MoveClient(HWND hwnd, int x, int y);
// WM_KEYDOWN then WM_KEYUP to `target` (NULL: the focused, else the topmost window).
void PressKey(UINT vk, HWND target = nullptr);
// Posts WM_CLOSE to the window (NULL: the topmost one); false when there is none.
bool PostClose(HWND hwnd = nullptr);
// The topmost visible top-level window, or NULL.
HWND TopWindow();

// ---- message boxes -------------------------------------------------------------------------
struct MessageBoxRecord {
    std::string caption;  // UTF-8
    std::string text;
    UINT flags = 0;
    int answer = 0;  // 0 while open
};
std::vector<MessageBoxRecord> MessageBoxes();
void ClearMessageBoxes();
// Answers the box that is open, or else the next one to open. Always true.
bool AnswerMessageBox(int answer);
// Waits until `count` boxes have been shown; false after the timeout.
bool WaitForMessageBoxes(size_t count, unsigned timeoutMs);

// ---- frames --------------------------------------------------------------------------------
struct Capture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> bgra;  // premultiplied, top-down, width * 4 bytes a row
    uint64_t frames = 0;        // UpdateLayeredWindow calls so far
};
// The window's layered surface as last presented; false for a window without a frame.
bool CaptureWindow(HWND hwnd, Capture& out);
// RGB over black (the premultiplied colour): what a display without a compositor shows. Exact.
bool WriteCapturePng(const Capture& capture, const std::string& path);
// Three files `base`.rgb.png (exact, over black), `base`.alpha.png (exact, the alpha plane as grey)
// and `base`.rgba.png (un-premultiplied, for viewing only).
bool WriteCaptureDump(const Capture& capture, const std::string& base);
// Waits for a visible window that has presented a frame of width x height.
bool WaitForScreen(int width, int height, unsigned timeoutMs, HWND* found = nullptr);
// Waits until the display has drawn everything sent to it (no-op without a display).
void SyncDisplay();

// ---- folder dialogs (the shell's, platform/shell32/shell_dialogs.h) --------------------------
struct FolderDialogRecord {
    std::string kind;       // "open" (the file dialog object) or "browse" (SHBrowseForFolderW)
    std::string title;      // UTF-8, as every text here
    std::string okLabel;    // the file dialog's OK button label
    std::string folder;     // the file dialog's initial folder (SetFolder), Windows form
    std::string selection;  // the browse dialog's selection, as its callback set it (BFFM_SETSELECTIONW)
    std::string expanded;   // the folder its callback expanded (BFFM_SETEXPANDED)
    unsigned options = 0;   // FOS_* of the file dialog, BIF_* of the browse dialog
    HWND owner = nullptr;
    std::string answer;     // "pick <path>" or "cancel"; empty while open
};
std::vector<FolderDialogRecord> FolderDialogs();
void ClearFolderDialogs();
// Answers the folder dialog that is open, or else the next one to open: the user picks (or types)
// the Windows folder `path`, which need not exist; or cancels. Always true.
bool AnswerFolderDialog(const std::string& path);
bool CancelFolderDialog();
// Waits until `count` folder dialogs have been shown; false after the timeout.
bool WaitForFolderDialogs(size_t count, unsigned timeoutMs);

// ---- log lines -----------------------------------------------------------------------------
// A line the program logged, as a log sink of the test hands it over.
void NoteLogLine(const std::string& line);
// Waits for a noted line, or a line of a "*.log" file under the world's drives, containing `text`.
bool WaitForLogLine(const std::string& text, unsigned timeoutMs);

// ---- control socket ------------------------------------------------------------------------
std::string ControlSocketPath();  // in the current world's prefix
bool StartControlServer();        // idempotent
void StopControlServer();
// Runs one request line in this process, as the server does: the answer line.
std::string RunControlCommand(const std::string& line);
// From another process: sends one line to the server of the world at `prefix` and reads the
// answer. False when the server cannot be reached within the timeout.
bool SendControlCommand(const std::string& prefix, const std::string& line, std::string& reply,
                        unsigned timeoutMs = 10000);

}  // namespace platform::user32::driver

namespace platform::user32 {
// Called when a window is created: starts the control server when the world asks for it.
void StartControlServerIfConfigured();
}  // namespace platform::user32
