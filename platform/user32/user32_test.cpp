/*
 * Tests the window manager through its Win32 calls and, where a user is needed, through the driver
 * that injects mouse input and answers message boxes. The fixture builds a scratch world from
 * configuration text, registers one window class and creates popups of it; that class's procedure
 * appends what it receives to a global list, which the tests then read. Sent messages land in the
 * list during the call that causes them, queued ones only once the test thread pumps, so a test
 * clears the list, acts, pumps if needed and then checks. The default configuration keeps X11 off;
 * the last two tests turn it on against a private Xvfb server and are skipped when that cannot
 * start.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/core/faults.h"
#include "platform/core/test_world.h"
#include "platform/user32/test_driver.h"
#include "platform/user32/user32_internal.h"
#include "platform/user32/xvfb_for_tests.h"

extern char** environ;

namespace {

namespace drv = platform::user32::driver;

// One call of the window procedure. An lParam that was a pointer, as for WM_NCCREATE, is only good
// during that call, so tests compare plain values and never follow it.
struct Seen {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};
// Has no lock: the windows belong to the test's own thread, and a send from another thread runs
// the procedure on the owner's thread too.
std::vector<Seen> g_seen;
LONG_PTR g_userDataAtCreate = 0;

// Records before it acts, so a message that causes others stands ahead of them in the list.
LRESULT CALLBACK RecordingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    g_seen.push_back({hwnd, message, wParam, lParam});
    if (message == WM_NCCREATE) {
        // lpCreateParams is the last argument of CreateWindowExW, which Shell sets to the fixture.
        // Storing it at WM_NCCREATE makes it readable by the time WM_CREATE arrives.
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    // A result that default handling would not give, so a sender that gets 42 knows this procedure
    // ran and its answer travelled back.
    if (message == WM_USER + 2) return 42;
    if (message == WM_CREATE) g_userDataAtCreate = GetWindowLongPtrW(hwnd, GWLP_USERDATA);
    if (message == WM_PAINT) {
        PAINTSTRUCT ps;
        // BeginPaint validates the window. Without it the window would stay invalid, WM_PAINT
        // would be produced again and again, and Pump would not end.
        BeginPaint(hwnd, &ps);
        EndPaint(hwnd, &ps);
        return 0;
    }
    // Creation depends on this for WM_NCCREATE: a zero result there would make CreateWindowExW
    // fail.
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

size_t Count(UINT message) {
    size_t n = 0;
    for (const auto& s : g_seen) n += s.message == message;
    return n;
}

// Dispatches everything waiting (timers not yet due stay).
void Pump() {
    MSG msg;
    // The null window and the 0, 0 range take messages of whatever kind for the calling thread.
    // What a handler posts meanwhile is dispatched by the same call.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// No caption and no sizing frame, so the client area is as large as the window: a window set to
// 408 x 108 reports 408 x 108 in WM_SIZE.
constexpr DWORD kShellStyle = WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX;

// Gives each test its own world, class and empty message list, and takes down what outlives a test
// in the process.
class User32Test : public ::testing::Test {
protected:
    // The configuration is in place before SetUp makes the first window call. With X11 off,
    // windows get no peer on a display.
    explicit User32Test(const std::string& conf = "user32.x11 = 0\n") : world_(conf) {}
    void SetUp() override {
        g_seen.clear();
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        // CS_DBLCLKS is what lets a second quick press arrive as WM_LBUTTONDBLCLK; without it the
        // double-click test would see two plain presses.
        wc.style = CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS;
        wc.lpfnWndProc = RecordingProc;
        wc.lpszClassName = u"Velmora Bootstrapper";
        ASSERT_NE(RegisterClassExW(&wc), 0);
    }
    void TearDown() override {
        // Windows go first because a class cannot be unregistered while a window of it exists.
        // Pump then empties the thread's queue, which the next test on this thread would otherwise
        // inherit. Tests that destroy their window themselves clear windows_ beforehand.
        for (HWND h : windows_) DestroyWindow(h);
        Pump();
        UnregisterClassW(u"Velmora Bootstrapper", nullptr);
        drv::ClearMessageBoxes();
        platform::faults::Clear();
    }
    // A window placed as the setup's shell places its 496 x 176 popup.
    HWND Shell(int w = 496, int h = 176, DWORD ex = WS_EX_LAYERED) {
        RECT r{0, 0, w, h};
        AdjustWindowRectEx(&r, kShellStyle, FALSE, ex);
        int width = r.right - r.left, height = r.bottom - r.top;
        // Centred across, and a third of the spare height from the top. On 1280 x 1024 that is
        // (1280 - 496) / 2 = 392 and (1024 - 176) / 3 = 282, the fraction dropped.
        int x = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
        int y = (GetSystemMetrics(SM_CYSCREEN) - height) / 3;
        // A screen smaller than the window gives a negative position. On 400 x 150 the results are
        // -48 and -8, and both become 50.
        if (x < 0) x = 50;
        if (y < 0) y = 50;
        HWND hwnd = CreateWindowExW(ex, u"Velmora Bootstrapper", u"Thalgrim", kShellStyle, x, y, width, height, nullptr,
                                    nullptr, nullptr, this);
        // A failed creation returns null and is not remembered, so TearDown only sees handles that
        // were once real.
        if (hwnd) windows_.push_back(hwnd);
        return hwnd;
    }
    platform::test::ScratchWorld world_;
    std::vector<HWND> windows_;
};

// Nothing is pumped here, so both messages must have arrived inside CreateWindowExW itself.
TEST_F(User32Test, CreationSendsNcCreateThenCreateSynchronouslyAndStartsHidden) {
    HWND hwnd = Shell();
    ASSERT_NE(hwnd, nullptr);
    ASSERT_GE(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0].message, UINT(WM_NCCREATE));
    EXPECT_EQ(g_seen[1].message, UINT(WM_CREATE));
    EXPECT_EQ(g_userDataAtCreate, reinterpret_cast<LONG_PTR>(this));
    EXPECT_FALSE(IsWindowVisible(hwnd));
    EXPECT_EQ(GetWindowLongPtrW(hwnd, GWL_EXSTYLE), LONG_PTR(WS_EX_LAYERED));
}

// A screen size and the top-left corner expected for the 496 x 176 window on it.
struct Placement {
    int screenW, screenH, x, y;
};

class PlacementTest : public User32Test, public ::testing::WithParamInterface<Placement> {
protected:
    // GetParam is static, so it can be used here, before the bases are built. The screen size has
    // to come from the configuration because no display is in use.
    PlacementTest()
        : User32Test("user32.x11 = 0\nscreen_width = " + std::to_string(GetParam().screenW) +
                     "\nscreen_height = " + std::to_string(GetParam().screenH) + "\n") {}
};

TEST_P(PlacementTest, ShellWindowLandsWhereThePlacementRuleSays) {
    HWND hwnd = Shell();
    ASSERT_NE(hwnd, nullptr);
    RECT r{};
    ASSERT_TRUE(GetWindowRect(hwnd, &r));
    EXPECT_EQ(r.left, GetParam().x);
    EXPECT_EQ(r.top, GetParam().y);
    EXPECT_EQ(r.right - r.left, 496);
    EXPECT_EQ(r.bottom - r.top, 176);
}

// The first case is the plain rule, the second falls back to 50 on both axes, and the third drops
// a fraction again: (1080 - 176) / 3 = 301.
INSTANTIATE_TEST_SUITE_P(Screens, PlacementTest,
                         ::testing::Values(Placement{1280, 1024, 392, 282}, Placement{400, 150, 50, 50},
                                           Placement{1920, 1080, 712, 301}),
                         [](const ::testing::TestParamInfo<Placement>& info) {
                             // Yields names such as 1280x1024; gtest accepts only letters, digits
                             // and underscores in them.
                             return std::to_string(info.param.screenW) + "x" + std::to_string(info.param.screenH);
                         });

TEST_F(User32Test, FaultsOnDemandFailRegistrationAndCreation) {
    // The fault is used up by the one registration below, which therefore leaves no class named
    // Other to clean up.
    platform::faults::Arm("RegisterClassExW", 1, ERROR_NOT_ENOUGH_MEMORY);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = RecordingProc;
    wc.lpszClassName = u"Other";
    EXPECT_EQ(RegisterClassExW(&wc), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_ENOUGH_MEMORY));
    platform::faults::Arm("CreateWindowExW", 1, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(Shell(), nullptr);
    // The failed creation must stop before the window procedure hears of it, not create a window
    // and destroy it again.
    EXPECT_EQ(Count(WM_NCCREATE), 0u);
    EXPECT_NE(Shell(), nullptr);  // one call only
}

TEST_F(User32Test, TimerClampsToTenMillisecondsAndNeverQueuesTwo) {
    HWND hwnd = Shell();
    // Asks for 1 ms, which must be raised to 10. The id is 0, so the result 1 only means success;
    // the timer is still killed by id 0 below.
    ASSERT_EQ(SetTimer(hwnd, 0, 1, nullptr), UINT_PTR(1));
    // Each WM_TIMER is taken somewhere between `before` and `after` of its call; a busy machine
    // may delay the measurement, never the rule: after[i] - before[i-1] >= 10 ms (less 1 for the
    // millisecond clock).
    std::vector<double> before, after;
    auto start = std::chrono::steady_clock::now();
    auto ms = [&] { return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(); };
    while (ms() < 150) {
        MSG msg;
        double b = ms();
        if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE) && msg.message == WM_TIMER) {
            before.push_back(b);
            after.push_back(ms());
        }
    }
    ASSERT_GE(after.size(), 3u);
    // At 10 ms apart, 150 ms hold 15 ticks; the sixteenth is slack for clock rounding and for a
    // last look made just past the end.
    EXPECT_LE(after.size(), 16u);
    for (size_t i = 1; i < after.size(); ++i) EXPECT_GE(after[i] - before[i - 1], 9.0) << i;

    // Not pumped for a long time: one WM_TIMER waits, not ten.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // With WM_TIMER as both ends of the range, only timer messages are taken and counted.
    size_t timers = 0;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE)) ++timers;
    EXPECT_EQ(timers, 1u);
    EXPECT_TRUE(KillTimer(hwnd, 0));
}

// A loop that waits on its queue wakes for a message or when its timer is due, and otherwise
// not at all: over 300 ms a 50 ms timer wakes it about six times, where polling would be dozens.
TEST_F(User32Test, MessageWaitEndsForAMessageOrTheNextDueTimerOnly) {
    HWND hwnd = Shell();
    Pump();
    // One handle is announced but the array is null, which must be refused at once rather than
    // waited on.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, nullptr, FALSE, 0, QS_ALLINPUT), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));

    auto start = std::chrono::steady_clock::now();
    auto ms = [&] { return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(); };
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 30, QS_ALLINPUT), WAIT_TIMEOUT);
    // One millisecond below the 30 asked for, as the wait may count in whole milliseconds.
    EXPECT_GE(ms(), 29.0);

    // Posted from another thread: the wait ends with the message waiting.
    std::thread poster([&] { PostMessageW(hwnd, WM_USER + 5, 0, 0); });
    // The 20 s limit is only there to turn a lost wake-up into a failure instead of a hang. It
    // makes no difference whether the post comes before or during the wait.
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 20000, QS_ALLINPUT), WAIT_OBJECT_0);
    poster.join();
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, UINT(WM_USER + 5));

    ASSERT_TRUE(SetTimer(hwnd, 7, 50, nullptr));
    // The ms lambda holds start by reference, so this assignment sets its clock back to zero for
    // the timer part.
    start = std::chrono::steady_clock::now();
    int wakes = 0, timers = 0;
    while (ms() < 300) {
        // The 1000 ms limit is far longer than the 50 ms period, so while the timer runs a wait
        // should end by the timer and not by its limit.
        if (MsgWaitForMultipleObjects(0, nullptr, FALSE, 1000, QS_ALLINPUT) != WAIT_OBJECT_0) continue;
        ++wakes;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) timers += msg.message == WM_TIMER;
    }
    EXPECT_TRUE(KillTimer(hwnd, 7));
    // 300 / 50 gives about six ticks. Seven allows for a wait begun just before the end, and three
    // leaves room for a busy machine.
    EXPECT_GE(timers, 3);
    EXPECT_LE(timers, 7);
    // Two wakes may find no timer message. A wait that polled would add many such empty wakes and
    // break this bound.
    EXPECT_LE(wakes, timers + 2);
}

TEST_F(User32Test, SizeMessagesOnlyForRealChangesAndRestore) {
    HWND hwnd = Shell();
    g_seen.clear();
    // Moves and shows the window but passes the size it already has, so no WM_SIZE may follow.
    SetWindowPos(hwnd, HWND_TOP, 10, 10, 496, 176, SWP_SHOWWINDOW);
    EXPECT_EQ(Count(WM_SIZE), 0u);
    SetWindowPos(hwnd, HWND_TOP, 0, 0, 408, 108, SWP_NOMOVE);
    ASSERT_EQ(Count(WM_SIZE), 1u);
    // Reading the last entry also requires WM_SIZE to be the final message that the resize sends.
    EXPECT_EQ(g_seen.back().wParam, WPARAM(SIZE_RESTORED));
    EXPECT_EQ(g_seen.back().lParam, MAKELPARAM(408, 108));

    g_seen.clear();
    ShowWindow(hwnd, SW_MINIMIZE);
    EXPECT_TRUE(IsIconic(hwnd));
    // Already minimized, so this call must add nothing: the three calls make two WM_SIZE, one for
    // minimizing and one for restoring.
    ShowWindow(hwnd, SW_MINIMIZE);
    ShowWindow(hwnd, SW_RESTORE);
    EXPECT_FALSE(IsIconic(hwnd));
    ASSERT_EQ(Count(WM_SIZE), 2u);
    EXPECT_EQ(g_seen[0].wParam, WPARAM(SIZE_MINIMIZED));
    EXPECT_EQ(g_seen.back().wParam, WPARAM(SIZE_RESTORED));
    EXPECT_EQ(g_seen.back().lParam, MAKELPARAM(408, 108));
}

TEST_F(User32Test, PaintOnlyForAVisibleInvalidWindow) {
    HWND hwnd = Shell();
    Pump();
    EXPECT_EQ(Count(WM_PAINT), 0u);  // hidden
    ShowWindow(hwnd, SW_SHOW);
    Pump();
    EXPECT_EQ(Count(WM_PAINT), 1u);  // validated by BeginPaint
    Pump();
    EXPECT_EQ(Count(WM_PAINT), 1u);
    InvalidateRect(hwnd, nullptr, FALSE);
    // Posted after the window was invalidated and yet expected first, which shows that WM_PAINT is
    // held back until the posted messages are gone.
    PostMessageW(hwnd, WM_USER, 0, 0);
    Pump();
    ASSERT_EQ(Count(WM_PAINT), 2u);
    // Posted messages come before WM_PAINT.
    size_t user = 0, paint = 0;
    // Each index ends at the last match, so the paint compared is the second one and not the one
    // from showing the window.
    for (size_t i = 0; i < g_seen.size(); ++i) {
        if (g_seen[i].message == WM_USER) user = i;
        if (g_seen[i].message == WM_PAINT) paint = i;
    }
    EXPECT_LT(user, paint);
}

TEST_F(User32Test, QuitComesAfterPostedMessagesAndEndsGetMessage) {
    HWND hwnd = Shell();
    // Asked for before the post below, but delivered after it: quitting is a flag of the queue,
    // not an entry in its order.
    PostQuitMessage(3);
    PostMessageW(hwnd, WM_USER, 0, 0);
    MSG msg;
    ASSERT_TRUE(GetMessageW(&msg, nullptr, 0, 0));
    EXPECT_EQ(msg.message, UINT(WM_USER));
    // GetMessageW returns FALSE for WM_QUIT alone, with the exit code in wParam.
    EXPECT_FALSE(GetMessageW(&msg, nullptr, 0, 0));
    EXPECT_EQ(msg.wParam, WPARAM(3));
}

TEST_F(User32Test, OtherThreadsPostAndSendThroughTheOwnersQueue) {
    HWND hwnd = Shell();
    // -1 means not answered yet. The procedure answers 42, so the two cannot be confused.
    std::atomic<LRESULT> sent{-1};
    std::thread other([&] {
        PostMessageW(hwnd, WM_USER + 1, 7, 0);
        // Blocks the other thread until the window's own thread has run the procedure.
        sent = SendMessageW(hwnd, WM_USER + 2, 0, 0);
    });
    MSG msg;
    ASSERT_TRUE(GetMessageW(&msg, nullptr, 0, 0));
    EXPECT_EQ(msg.message, UINT(WM_USER + 1));
    while (sent == -1) {
        // The result is ignored because a sent message is not handed out by PeekMessageW; the
        // procedure runs inside the call. Without this loop the sender would never return and join
        // would hang.
        PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE);
    }
    other.join();
    EXPECT_EQ(sent.load(), 42);
}

// One pair of clicks: how far off and how much later the second press comes, and which message it
// must arrive as.
struct ClickCase {
    const char* name;
    int dx, dy;  // second press relative to the first
    int waitMs;
    UINT second;
};

TEST_F(User32Test, DoubleClicksWithinTimeAndDistance) {
    HWND hwnd = Shell();
    SetWindowPos(hwnd, HWND_TOP, 100, 100, 496, 176, SWP_SHOWWINDOW);
    const ClickCase cases[] = {
        {"same spot", 0, 0, 0, WM_LBUTTONDBLCLK},
        {"two pixels off", 2, -2, 0, WM_LBUTTONDBLCLK},
        {"three pixels off", 3, 0, 0, WM_LBUTTONDOWN},
        {"too late", 0, 0, 520, WM_LBUTTONDOWN},
    };
    for (const auto& c : cases) {
        // Longer than the 520 ms that already counts as too late, so the previous case's last
        // press cannot pair with this case's first.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));  // forget the last press
        drv::Click(200, 150);
        Pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(c.waitMs));
        g_seen.clear();
        drv::MouseDown(200 + c.dx, 150 + c.dy);
        drv::MouseUp(200 + c.dx, 150 + c.dy);
        Pump();
        ASSERT_GE(g_seen.size(), 2u) << c.name;
        EXPECT_EQ(g_seen[0].message, c.second) << c.name;
        // The window's left edge is at 100, so a press at screen x 200 + dx is at client x 100 +
        // dx.
        EXPECT_EQ(GET_X_LPARAM(g_seen[0].lParam), 100 + c.dx) << c.name;
    }
}

TEST_F(User32Test, CaptureKeepsEventsAndDefersTheLeave) {
    HWND hwnd = Shell();
    SetWindowPos(hwnd, HWND_TOP, 100, 100, 496, 176, SWP_SHOWWINDOW);
    drv::MouseMove(150, 150);
    TRACKMOUSEEVENT tme{sizeof tme, TME_LEAVE, hwnd, 0};
    ASSERT_TRUE(TrackMouseEvent(&tme));
    SetCapture(hwnd);
    Pump();
    g_seen.clear();

    drv::MouseMove(40, 20);  // outside, captured: the move still arrives, no leave yet
    Pump();
    ASSERT_EQ(Count(WM_MOUSEMOVE), 1u);
    // The window is at 100, 100, so 40 - 100 = -60 and 20 - 100 = -80. The macros keep the sign;
    // an unsigned 16-bit read would give 65476 for -60.
    EXPECT_EQ(GET_X_LPARAM(g_seen[0].lParam), -60);
    EXPECT_EQ(GET_Y_LPARAM(g_seen[0].lParam), -80);
    EXPECT_EQ(Count(WM_MOUSELEAVE), 0u);
    POINT p{};
    GetCursorPos(&p);
    EXPECT_EQ(p.x, 40);
    EXPECT_EQ(p.y, 20);

    // The pointer is outside by now, so ending the capture makes the postponed leave due.
    ReleaseCapture();
    Pump();
    EXPECT_EQ(Count(WM_CAPTURECHANGED), 1u);
    EXPECT_EQ(Count(WM_MOUSELEAVE), 1u);
    drv::MouseMove(30, 20);  // not over any window, not captured: nobody hears it
    Pump();
    // The list was not cleared, so the one move counted is still the captured one.
    EXPECT_EQ(Count(WM_MOUSEMOVE), 1u);

    // Tracking armed with the pointer already outside: the leave comes at once.
    g_seen.clear();
    // The leave delivered above ended the tracking, so it has to be armed again.
    ASSERT_TRUE(TrackMouseEvent(&tme));
    Pump();
    EXPECT_EQ(Count(WM_MOUSELEAVE), 1u);
}

TEST_F(User32Test, MessageBoxPumpsTheQueueUntilTheDriverAnswers) {
    // Keeps the box open long enough for the other thread to find and answer it.
    platform::world::Set("user32.message_box_ms", "5000");
    HWND hwnd = Shell();
    SetTimer(hwnd, 0, 1, nullptr);
    std::thread harness([] {
        ASSERT_TRUE(drv::WaitForMessageBoxes(1, 2000));
        // A 1 ms timer runs at 10 ms, so about eight ticks fit into this pause and the three
        // demanded below leave a wide margin.
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        // The box has only an OK button, so IDCANCEL can only be the driver's answer and not a
        // default.
        drv::AnswerMessageBox(IDCANCEL);
    });
    int answer = MessageBoxW(nullptr, u"Window creation failed", u"Error!", MB_ICONERROR);
    harness.join();
    EXPECT_EQ(answer, IDCANCEL);
    EXPECT_GE(Count(WM_TIMER), 3u);  // timers kept ticking inside the modal loop
    auto boxes = drv::MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "Error!");
    EXPECT_EQ(boxes[0].text, "Window creation failed");
    EXPECT_EQ(boxes[0].flags, UINT(MB_ICONERROR));
    EXPECT_EQ(boxes[0].answer, IDCANCEL);

    platform::world::Set("user32.message_box_ms", "");
    // Null text and caption are allowed, and a null caption shows as Error. The driver's list
    // keeps the first box, so this one is at index 1.
    EXPECT_EQ(MessageBoxW(nullptr, nullptr, nullptr, MB_YESNO), IDYES);  // nobody answers: the default
    EXPECT_EQ(drv::MessageBoxes()[1].caption, "Error");
}

// A 32-bit bottom-up DIB with distinct premultiplied pixels, selected into a memory context.
struct Source {
    // Owns the bitmap and the context. A positive height stores the rows bottom-up, while Row(y)
    // counts from the top, so the code here need not flip anything.
    Source(int w, int h, int bpp = 32) {
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info.bmiHeader.biWidth = w;
        info.bmiHeader.biHeight = h;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = WORD(bpp);
        void* bits = nullptr;
        bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        dc = CreateCompatibleDC(nullptr);
        SelectObject(dc, bitmap);
        platform::gdi::Surface s;
        platform::gdi::SurfaceOf(dc, s);
        for (int y = 0; y < h; ++y) {
            // Only 32-bit bitmaps are filled: four bytes per pixel would run past the three-byte
            // pixels of a 24-bit row.
            for (int x = 0; x < w && bpp == 32; ++x) {
                BYTE* p = s.Row(y) + x * 4;
                // Premultiplied colour may not exceed alpha, and each channel below keeps to that.
                // At x = 3, y = 2 alpha is 27, blue 27, green 13 and red 2. Neighbours differ, so
                // a shifted or flipped copy shows up.
                BYTE a = BYTE((x * 7 + y * 3) & 0xFF);
                p[0] = BYTE(a * (x & 1));
                p[1] = BYTE(a / 2);
                p[2] = BYTE(y % (a + 1));
                p[3] = a;
            }
        }
    }
    ~Source() {
        // The context goes first, because a bitmap still selected into one cannot be deleted.
        DeleteDC(dc);
        DeleteObject(bitmap);
    }
    // Top-down copy of the pixels, as a capture holds them.
    std::vector<uint8_t> TopDown() const {
        platform::gdi::Surface s;
        platform::gdi::SurfaceOf(dc, s);
        std::vector<uint8_t> out;
        // Takes four bytes per pixel, so it is only valid for a 32-bit source.
        for (int y = 0; y < s.height; ++y) out.insert(out.end(), s.Row(y), s.Row(y) + s.width * 4);
        return out;
    }
    HBITMAP bitmap;
    HDC dc;
};

// Shows a w x h frame read from src starting at `at`. The null destination point leaves the window
// where it is, while the size is applied to it. A constant alpha of 255 leaves the per-pixel alpha
// unscaled.
BOOL Present(HWND hwnd, HDC src, int w, int h, POINT at = {0, 0}) {
    SIZE size{w, h};
    BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    return UpdateLayeredWindow(hwnd, nullptr, nullptr, &size, src, &at, 0, &blend, ULW_ALPHA);
}

TEST_F(User32Test, LayeredFrameReachesTheOffScreenSurfaceExactly) {
    HWND hwnd = Shell();
    Source src(496, 176);
    drv::Capture before;
    // Before its first frame a window has nothing to capture, and the call says so.
    EXPECT_FALSE(drv::CaptureWindow(hwnd, before));
    ASSERT_TRUE(Present(hwnd, src.dc, 496, 176));
    drv::Capture c;
    ASSERT_TRUE(drv::CaptureWindow(hwnd, c));
    EXPECT_EQ(c.width, 496);
    EXPECT_EQ(c.height, 176);
    EXPECT_TRUE(c.bgra == src.TopDown());

    std::string base = world_.prefix() + "/frame";
    ASSERT_TRUE(drv::WriteCaptureDump(c, base));
    for (const char* suffix : {".rgb.png", ".alpha.png", ".rgba.png"}) {
        struct stat st {};
        EXPECT_EQ(::stat((base + suffix).c_str(), &st), 0) << suffix;
    }

    // Waiting for a screen means waiting for a visible window that presented a frame that big.
    EXPECT_FALSE(drv::WaitForScreen(496, 176, 20));  // still hidden
    ShowWindow(hwnd, SW_SHOW);
    HWND found = nullptr;
    EXPECT_TRUE(drv::WaitForScreen(496, 176, 20, &found));
    EXPECT_EQ(found, hwnd);
    EXPECT_FALSE(drv::WaitForScreen(738, 468, 20));

    // Every Nth frame dumped on request.
    platform::world::Set("user32.dump_every", "1");
    // The window's second frame, hence 000002 in the file name below, which also carries the
    // handle in hexadecimal.
    ASSERT_TRUE(Present(hwnd, src.dc, 496, 176));
    platform::world::Set("user32.dump_every", "");
    char frame[96];
    std::snprintf(frame, sizeof frame, "/user32/frames/window-%llx-frame-000002.alpha.png",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(hwnd)));
    struct stat dumped {};
    EXPECT_EQ(::stat((world_.prefix() + frame).c_str(), &dumped), 0) << frame;

    // A frame of another size resizes the window (one WM_SIZE).
    Source small(408, 108);
    g_seen.clear();
    ASSERT_TRUE(Present(hwnd, small.dc, 408, 108));
    RECT r{};
    GetWindowRect(hwnd, &r);
    EXPECT_EQ(r.right - r.left, 408);
    EXPECT_EQ(Count(WM_SIZE), 1u);
}

TEST_F(User32Test, FirstFrameOfEveryScreenShownIsRecorded) {
    const std::string dir = world_.prefix() + "/screens";
    platform::world::Set("user32.screens_dir", dir);
    HWND hwnd = Shell();
    Source src(496, 176), small(408, 108);
    ASSERT_TRUE(Present(hwnd, src.dc, 496, 176));  // not shown yet: no screen
    SetWindowPos(hwnd, HWND_TOP, 0, 0, 0, 0, SWP_SHOWWINDOW | SWP_NOMOVE | SWP_NOSIZE);
    ASSERT_TRUE(Present(hwnd, src.dc, 496, 176));  // the first screen
    ASSERT_TRUE(Present(hwnd, src.dc, 496, 176));  // the same screen again
    // The window is already visible, but asking to show it again still starts a new screen, even
    // at an unchanged size.
    SetWindowPos(hwnd, HWND_TOP, 0, 0, 0, 0, SWP_SHOWWINDOW | SWP_NOMOVE | SWP_NOSIZE);
    ASSERT_TRUE(Present(hwnd, src.dc, 496, 176));  // the next screen, of the same size
    ASSERT_TRUE(Present(hwnd, small.dc, 408, 108));  // a screen of another size
    ASSERT_TRUE(Present(hwnd, small.dc, 408, 108));
    platform::world::Set("user32.screens_dir", "");
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        }
        ::closedir(d);
    }
    // readdir promises no order. The checks below rely on the names sorting in the order the
    // screens were recorded.
    std::sort(names.begin(), names.end());
    // Five frames were presented while the window was visible, but two of them only repeated a
    // screen.
    ASSERT_EQ(names.size(), 3u);
    EXPECT_NE(names[0].find("-496x176.png"), std::string::npos) << names[0];
    EXPECT_NE(names[1].find("-496x176.png"), std::string::npos) << names[1];
    EXPECT_NE(names[2].find("-408x108.png"), std::string::npos) << names[2];
}

TEST_F(User32Test, LayeredUpdateRefusesWhatItCannotShow) {
    HWND layered = Shell();
    HWND plain = Shell(496, 176, 0);
    Source src(100, 50);
    Source rgb(100, 50, 24);
    // Each case breaks one condition: 101 columns are wanted from a source of 100, or 100 columns
    // starting at 1 would end at 101.
    struct {
        const char* name;
        HWND hwnd;
        HDC dc;
        int w, h;
        POINT at;
    } cases[] = {
        {"not layered", plain, src.dc, 100, 50, {0, 0}},
        {"source too small", layered, src.dc, 101, 50, {0, 0}},
        {"offset past the edge", layered, src.dc, 100, 50, {1, 0}},
        {"24-bit source", layered, rgb.dc, 100, 50, {0, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(Present(c.hwnd, c.dc, c.w, c.h, c.at)) << c.name;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER)) << c.name;
    }
    drv::Capture cap;
    // The refused calls must leave no partial frame behind, so the layered window still has
    // nothing to capture.
    EXPECT_FALSE(drv::CaptureWindow(layered, cap));
}

TEST_F(User32Test, IconsCursorsAndWindowWords) {
    EXPECT_NE(LoadCursorW(nullptr, IDC_ARROW), nullptr);
    EXPECT_NE(LoadIconW(nullptr, IDI_APPLICATION), nullptr);
    EXPECT_EQ(LoadIconW(GetModuleHandleW(nullptr), u"NO_SUCH_ICON"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_NAME_NOT_FOUND));

    HWND hwnd = Shell();
    EXPECT_EQ(GetWindowLongPtrW(hwnd, GWLP_USERDATA), reinterpret_cast<LONG_PTR>(this));
    EXPECT_EQ(SetWindowLongPtrW(hwnd, GWLP_USERDATA, 5), reinterpret_cast<LONG_PTR>(this));
    EXPECT_EQ(GetWindowLongPtrW(hwnd, GWLP_USERDATA), 5);
    // Index 0 addresses the class's extra window bytes, and this class reserves none. Zero is also
    // a possible stored value, so only the last error tells the failure.
    EXPECT_EQ(GetWindowLongPtrW(hwnd, 0), 0);  // no extra bytes
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_INDEX));
    EXPECT_EQ(GetWindowLongPtrW(reinterpret_cast<HWND>(0x7), GWLP_USERDATA), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
    SetWindowTextW(hwnd, u"Thalgrim Setup");
    WCHAR title[8];
    // The eight characters include the terminator, so seven of the title are copied and counted.
    EXPECT_EQ(GetWindowTextW(hwnd, title, 8), 7);
    EXPECT_EQ(std::u16string(title), u"Thalgri");
}

TEST_F(User32Test, LogLinesAreFoundNotedOrInTheWorldsLogFiles) {
    // Noted lines stay for the whole process: each run of the test notes a line of its own.
    static int runs = 0;
    const std::string noted = "Bootstrapper thread completed (run " + std::to_string(++runs) + ")";
    EXPECT_FALSE(drv::WaitForLogLine(noted, 20));
    // The wait looks for a part of a line, so the prefix in front of the text does no harm.
    drv::NoteLogLine("I 2026-12-18 [Main] {1} " + noted);
    EXPECT_TRUE(drv::WaitForLogLine(noted, 20));
    std::string logs = world_.drive_c() + "/ProgramData/Logs";
    ASSERT_EQ(std::system(("mkdir -p '" + logs + "'").c_str()), 0);
    // The unnamed stream closes at the end of this statement, so the line is in the file before
    // the wait reads it. This text was never noted and can only be found there.
    std::ofstream(logs + "/quendra-setup-20261218T120000.log") << "I [Main] The user has asked bootstrapper to quit\n";
    EXPECT_TRUE(drv::WaitForLogLine("asked bootstrapper to quit", 20));
}

TEST_F(User32Test, IdlePeekLoopYieldsTheProcessor) {
    Shell();
    timespec a{}, b{};
    // Counts the processor time of this thread only; time spent asleep inside PeekMessageW does
    // not add to it.
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    auto start = std::chrono::steady_clock::now();
    MSG msg;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
        if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    // The nanosecond part may be negative: from 2.9 s to 3.1 s it is 1 - 0.8 = 0.2.
    double cpu = double(b.tv_sec - a.tv_sec) + double(b.tv_nsec - a.tv_nsec) / 1e9;
    // A loop that spins would use nearly the whole 2 s; a tenth of that is allowed.
    EXPECT_LT(cpu, 0.2) << "seconds of CPU over 2 s";
}

TEST_F(User32Test, ControlSocketDrivesTheWindowsFromAnotherClient) {
    HWND hwnd = Shell();
    SetWindowPos(hwnd, HWND_TOP, 100, 100, 496, 176, SWP_SHOWWINDOW);
    ASSERT_TRUE(drv::StartControlServer());
    std::string reply;
    // This thread does not pump while it waits for the reply, so the server has to answer without
    // its help.
    ASSERT_TRUE(drv::SendControlCommand(world_.prefix(), "window", reply));
    EXPECT_EQ(reply, "ok 100 100 496 176");
    ASSERT_TRUE(drv::SendControlCommand(world_.prefix(), "click 110 120", reply));
    EXPECT_EQ(reply, "ok");
    ASSERT_TRUE(drv::SendControlCommand(world_.prefix(), "bogus", reply));
    EXPECT_EQ(reply.rfind("error", 0), 0u);
    ASSERT_TRUE(drv::SendControlCommand(world_.prefix(), "close", reply));
    // Cleared after the commands but before pumping: the click and the close are still in the
    // queue, so nothing of them is lost.
    g_seen.clear();
    Pump();
    ASSERT_GE(g_seen.size(), 3u);
    EXPECT_EQ(g_seen[0].message, UINT(WM_LBUTTONDOWN));
    // Screen 110, 120 less the window's corner at 100, 100.
    EXPECT_EQ(g_seen[0].lParam, MAKELPARAM(10, 20));
    EXPECT_EQ(Count(WM_CLOSE), 1u);
    EXPECT_FALSE(IsWindow(hwnd));  // DefWindowProcW destroyed it
    windows_.clear();
    drv::StopControlServer();
}

// ---- under Xvfb ----------------------------------------------------------------------------

TEST_F(User32Test, UnderXvfbTheScreenShowsTheFrameOverBlack) {
    platform::test::XvfbServer xvfb;
    if (!xvfb.running()) GTEST_SKIP() << "Xvfb could not start";
    // Must come before the window is created, since that is when it gets its X11 peer.
    platform::world::Set("user32.x11", "1");
    platform::world::Set("user32.display", xvfb.name());
    // From the display, every time, both dimensions: one connection answers them all.
    int mixed = 0;
    for (int i = 0; i < 200; ++i)
        mixed += GetSystemMetrics(SM_CXSCREEN) != 1280 || GetSystemMetrics(SM_CYSCREEN) != 1024;
    EXPECT_EQ(mixed, 0);
    HWND hwnd = Shell();
    ASSERT_NE(hwnd, nullptr);
    RECT r{};
    GetWindowRect(hwnd, &r);
    EXPECT_EQ(r.left, 392);
    EXPECT_EQ(r.top, 282);
    ShowWindow(hwnd, SW_SHOW);
    Source src(496, 176);
    ASSERT_TRUE(Present(hwnd, src.dc, 496, 176));
    // The order matters: the first sync gets the requests processed, the pause lets expose events
    // arrive, Pump answers them by presenting again, and the second sync completes that before the
    // screen is read.
    drv::SyncDisplay();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Pump();  // expose events re-present the frame
    drv::SyncDisplay();

    drv::Capture c;
    ASSERT_TRUE(drv::CaptureWindow(hwnd, c));
    // A connection of its own, so the pixels come from the server and not from the state of the
    // code under test.
    Display* d = XOpenDisplay(xvfb.name().c_str());
    ASSERT_NE(d, nullptr);
    XImage* grab = XGetImage(d, DefaultRootWindow(d), r.left, r.top, 496, 176, AllPlanes, ZPixmap);
    ASSERT_NE(grab, nullptr);
    size_t mismatches = 0;
    for (int y = 0; y < 176; ++y) {
        for (int x = 0; x < 496; ++x) {
            unsigned long pixel = XGetPixel(grab, x, y);
            // Rows are packed without gaps, four bytes a pixel: x = 1, y = 2 starts at (2 * 496 +
            // 1) * 4 = 3972. The bytes run blue, green, red, alpha.
            const uint8_t* p = &c.bgra[(size_t(y) * 496 + size_t(x)) * 4];
            // No compositor: the premultiplied colour over black is the colour itself.
            unsigned long want = (unsigned long)(p[2]) << 16 | (unsigned long)(p[1]) << 8 | p[0];
            // Only the first five differences are printed, while all of them are counted. The mask
            // drops the bits above the 24 of colour.
            if ((pixel & 0xFFFFFF) != want && mismatches < 5) {
                ADD_FAILURE() << "at " << x << "," << y << std::hex << " screen " << pixel << " frame " << want;
            }
            mismatches += (pixel & 0xFFFFFF) != want;
        }
    }
    XDestroyImage(grab);
    XCloseDisplay(d);
    EXPECT_EQ(mismatches, 0u);
    // Done here because xvfb goes out of scope before TearDown runs, and the window should leave
    // the display while the server still exists.
    DestroyWindow(hwnd);
    windows_.clear();
}

// A press on the X window reaches a thread that waits for its queue without a timer: the wait
// ends for the input itself, not for a later poll.
TEST_F(User32Test, XInputWakesTheThreadWaitingForItsQueue) {
    platform::test::XvfbServer xvfb;
    if (!xvfb.running()) GTEST_SKIP() << "Xvfb could not start";
    platform::world::Set("user32.x11", "1");
    platform::world::Set("user32.display", xvfb.name());
    HWND hwnd = Shell();
    ASSERT_NE(hwnd, nullptr);
    ShowWindow(hwnd, SW_SHOW);
    Pump();
    drv::SyncDisplay();
    RECT r{};
    GetWindowRect(hwnd, &r);
    unsigned long xid = 0;
    {
        auto& m = platform::user32::TheManager();
        // FindLocked and NativeWindowId both need the manager's lock held.
        std::lock_guard<std::mutex> guard(m.lock);
        if (auto* w = platform::user32::FindLocked(hwnd)) xid = platform::user32::display::NativeWindowId(*w);
    }
    ASSERT_NE(xid, 0u);
    // Takes what showing the window left in the queue, so that the waits below are not ended by
    // old messages.
    Pump();
    g_seen.clear();

    std::thread presser([&] {
        Display* d = XOpenDisplay(xvfb.name().c_str());
        if (!d) return;
        XEvent e{};
        e.xbutton.type = ButtonPress;
        e.xbutton.display = d;
        // The event is addressed to the peer window. Its position is given twice, relative to that
        // window and to the root, and the two must agree: 10, 10 inside is the window's corner
        // plus 10.
        e.xbutton.window = xid;
        e.xbutton.root = DefaultRootWindow(d);
        e.xbutton.x = 10;
        e.xbutton.y = 10;
        e.xbutton.x_root = r.left + 10;
        e.xbutton.y_root = r.top + 10;
        e.xbutton.button = Button1;
        e.xbutton.same_screen = True;
        XSendEvent(d, xid, False, ButtonPressMask, &e);
        // Makes sure the server has handled the event before the connection closes.
        XSync(d, False);
        XCloseDisplay(d);
    });
    const auto start = std::chrono::steady_clock::now();
    DWORD woke = WAIT_TIMEOUT;
    MSG msg{};
    bool pressed = false;
    // Each wait ends only for the queue (no timer runs); the press comes within the bound.
    while (!pressed && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        woke = MsgWaitForMultipleObjects(0, nullptr, FALSE, 20000, QS_ALLINPUT);
        // Empties the queue after each wake, as a wait may end for something other than the press;
        // the outer loop then waits again.
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            pressed = pressed || msg.message == WM_LBUTTONDOWN;
            DispatchMessageW(&msg);
        }
    }
    presser.join();
    EXPECT_EQ(woke, WAIT_OBJECT_0);
    EXPECT_TRUE(pressed);
    // A wait that missed the input would run its full 20 s and find the press only then. The 10 s
    // limit and the last wait's result both catch that.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ReleaseCapture();
    DestroyWindow(hwnd);
    windows_.clear();
}

}  // namespace
