// The controller's UI states, progress zones, screens and actions, first without a window (a
// recording shell) and then through the real window shell over the platform's windows.
#include "ui/gui_controller.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <limits>
#include <future>
#include <string>
#include <thread>

#include "bootstrapper/log_capture_for_tests.h"
#include "foundation/hash.h"
#include "platform/core/faults.h"
#include "platform/core/world.h"
#include "platform/user32/test_driver.h"
#include "testing/world.h"
#include "ui/controller_test_support.h"
#include "ui/screen_actions.h"
#include "ui/selection.h"
#include "ui/strings.h"
#include "ui/text_render.h"
#include "ui/ui_test_support.h"
#include "ui/widgets.h"
#include "ui/window_shell.h"

namespace Bootstrapper {
namespace {

using Bootstrapper::test_support::LogCapture;
namespace driver = platform::user32::driver;

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

using namespace controller_test;


// ---- zones, names, text --------------------------------------------------------------------

TEST(ProgressZones, OverallProgressAndNames) {
    struct Case {
        int32_t zone;
        float fraction;
        float overall;
        const char* name;
    } cases[] = {
        {ZONE_REPLACESETUP, 0.5f, 0.15f, "ZONE_REPLACESETUP"},
        {ZONE_INSTALLCLIENT_WEB_START, 0.25f, 0.75f, "ZONE_INSTALLCLIENT_WEB_START"},
        {ZONE_DONE, 0.0f, 1.0f, "ZONE_DONE"},
        {ZONE_INSTALLAGENT, 1.0f, 0.45f, " ZONE_INSTALLAGENT"},
        {ZONE_NONE, 0.7f, 0.0f, "ZONE_NONE"},
        {ZONE_VERSIONCHECK, 2.0f, 0.1f, "ZONE_VERSIONCHECK"},  // not clamped
        {13, 0.5f, 0.0f, "Unknown"},                            // outside the table: no read past it
        {-1, 0.5f, 0.0f, "Unknown"},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(OverallProgress(c.zone, c.fraction), c.overall, 1e-6) << c.zone;
        EXPECT_STREQ(ZoneName(c.zone), c.name);
    }
    EXPECT_STREQ(UiStateName(1), "Unknown");
    EXPECT_STREQ(UiStateName(9), "Unknown");
    EXPECT_STREQ(UiStateName(UISTATE_RUNNING_BOOTSTRAP), "UISTATE_RUNNING_BOOTSTRAP");
}

TEST(ScreenActions, UnnamedRowsHashToTheirValues) {
    EXPECT_EQ(Velmora::Hash::Fnv1a32(kActionContinueInstall), 0x33A0A8F4u);
    EXPECT_EQ(Velmora::Hash::Fnv1a32(kActionChangeLanguage), 0x20B405A4u);
}

TEST_F(ControllerTest, ResolveTextAndEncoding) {
    EXPECT_EQ(GuiController::ResolveText("{}"), "{}");
    EXPECT_EQ(GuiController::ResolveText("plain"), "plain");
    EXPECT_EQ(GuiController::ResolveText("{Btn_Close}"), Strings::Localize("Btn_Close"));
    // A map entry that maps a key to itself stops at the depth bound instead of overflowing.
    EXPECT_EQ(GuiController::ResolveText("{Loop}"), "{Loop}");
    EXPECT_EQ(EncodePathSegment("VMR/x y?%"), "VMR%2Fx%20y%3F%25");
}

TEST_F(ControllerTest, SetProgressLogsEachZoneChangeOnce) {
    RecordingController c;
    LogCapture log;
    c.SetProgress(ZONE_INSTALLAGENT, 0.1f);
    c.SetProgress(ZONE_INSTALLAGENT, 0.5f);
    c.SetProgress(ZONE_REPLACESETUP, 0.5f);
    const std::string text = log.Take();
    EXPECT_EQ(Count(text, "Progress zone changed to:  ZONE_INSTALLAGENT"), 1u) << text;
    EXPECT_EQ(Count(text, "Progress zone changed to: ZONE_REPLACESETUP"), 1u);
    EXPECT_NEAR(c.GetProgress(), 0.15f, 1e-6);
}

TEST_F(ControllerTest, StatusTextByFlagAndZone) {
    RecordingController c;
    c.SetProgress(ZONE_DONE, 0.0f);
    c.UpdateStatusText();
    EXPECT_EQ(c.statusText, Strings::Localize("Launching_Client"));
    c.SetProgress(ZONE_INSTALLCLIENT_WEB_START, 0.0f);
    c.UpdateStatusText();
    EXPECT_EQ(c.statusText, "");
    c.updateWaiting = true;
    c.UpdateStatusText();
    EXPECT_EQ(c.statusText, Strings::Localize("Updating_Wait"));
    c.HandleQuitRequest();
    c.UpdateStatusText();
    EXPECT_EQ(c.statusText, Strings::Localize("Close_Waiting"));
}

// ---- the state table -----------------------------------------------------------------------

TEST_F(ControllerTest, TransitionTable) {
    struct Case {
        const char* what;
        bool setupMode;
        std::function<void(RecordingController&)> before;  // between construction and the tick
        int32_t expected;
    } cases[] = {
        {"setup mode shows bootstrap at once", true, nullptr, UISTATE_RUNNING_BOOTSTRAP},
        {"launcher mode stays hidden", false, nullptr, UISTATE_RUNNING_INVISIBLE},
        {"launcher after its delay", false, [](RecordingController& c) { c.startTime -= kLauncherSplashDelayMs; },
         UISTATE_RUNNING_BOOTSTRAP},
        {"done within the delay", false, [](RecordingController& c) { c.workerDone = true; }, UISTATE_SHUTDOWN},
        {"early error", false, [](RecordingController& c) { c.SetError("VMR1", "bad", false); }, UISTATE_RUNNING_ERROR},
        {"restarting keeps it hidden", true, [](RecordingController& c) { c.stayInvisible = true; },
         UISTATE_RUNNING_INVISIBLE},
        {"quit while invisible changes nothing", false, [](RecordingController& c) { c.HandleQuitRequest(); },
         UISTATE_RUNNING_INVISIBLE},
        {"language request", false, [](RecordingController& c) { c.requestedUiState = UISTATE_RUNNING_LANGUAGE; },
         UISTATE_RUNNING_LANGUAGE},
    };
    for (const Case& k : cases) {
        RecordingController c(k.setupMode);
        if (k.before) k.before(c);
        c.Tick();
        EXPECT_EQ(c.uiState, k.expected) << k.what;
        EXPECT_EQ(c.fits > 0, k.expected != UISTATE_RUNNING_INVISIBLE && k.expected != UISTATE_SHUTDOWN) << k.what;
    }
}

// The worker asks for the language screen while the UI makes a change of its own (the splash
// delay ending): the request is kept, and the next tick shows the language screen instead of
// leaving the run on the bootstrap screen while the worker waits for a choice.
TEST_F(ControllerTest, AScreenAskedForDuringTheUisOwnChangeIsShownNext) {
    RecordingController c;
    c.requestedUiState = UISTATE_RUNNING_LANGUAGE;
    c.SetUiState(UISTATE_RUNNING_BOOTSTRAP);
    EXPECT_EQ(c.requestedUiState.load(), UISTATE_RUNNING_LANGUAGE);
    c.Tick();
    EXPECT_EQ(c.uiState, UISTATE_RUNNING_LANGUAGE);
    EXPECT_EQ(c.activeScreenName, "language");
    // The UI's own change stands where nobody asked for anything meanwhile.
    c.SetUiState(UISTATE_RUNNING_BOOTSTRAP);
    c.Tick();
    EXPECT_EQ(c.uiState, UISTATE_RUNNING_BOOTSTRAP);
}

TEST_F(ControllerTest, QuitOnBootstrapHoldsOneSecondThenShutsDown) {
    RecordingController c;
    c.Tick();
    ASSERT_EQ(c.activeScreenName, "bootstrap");
    c.Fake().running = true;
    c.HandleQuitRequest();
    EXPECT_EQ(c.Fake().cancels, 1);
    c.Tick();
    EXPECT_EQ(c.uiState, UISTATE_RUNNING_BOOTSTRAP);
    c.quitTime -= kBootstrapQuitHoldMs;
    LogCapture log;
    c.Tick();
    EXPECT_EQ(c.uiState, UISTATE_SHUTDOWN);
    // The worker, still reaching its language state, asks for that screen: shutting down stays.
    c.requestedUiState = UISTATE_RUNNING_LANGUAGE;
    c.Tick();
    EXPECT_EQ(c.uiState, UISTATE_SHUTDOWN);
    EXPECT_EQ(c.activeScreenName, "bootstrap");
    EXPECT_EQ(c.Fake().next.load(), kWorkerStateExiting);
    EXPECT_EQ(c.quits, 0);  // the worker still runs
    c.Fake().running = false;
    c.Tick();
    EXPECT_EQ(c.quits, 1);
    EXPECT_NE(log.Take().find("Bootstrapper is now ready to shutdown"), std::string::npos);
    EXPECT_EQ(services.sessionsEnded, 1);
}

TEST_F(ControllerTest, ErrorStateWithMessageBoxShowsBoxAndQuits) {
    RecordingController c;
    c.SetError("VMRQDNBTS00000007", "Broken", true);
    c.Tick();
    EXPECT_EQ(c.uiState, UISTATE_RUNNING_ERROR);
    EXPECT_EQ(c.boxes, 1);
    EXPECT_TRUE(c.quitRequested.load());
    EXPECT_EQ(services.errors, std::vector<std::string>{"0:VMRQDNBTS00000007"});
    c.Tick();
    EXPECT_EQ(c.uiState, UISTATE_SHUTDOWN);
}

TEST_F(ControllerTest, ErrorPostedJustBeforeDoneStillShowsTheErrorScreen) {
    RecordingController c;
    c.Tick();
    ASSERT_EQ(c.uiState, UISTATE_RUNNING_BOOTSTRAP);
    c.PostClosure([&c] { c.SetError("VMRQDNBTS0000005B", "Failed", false); });
    c.workerDone = true;
    c.Tick();
    c.Tick();
    EXPECT_EQ(c.uiState, UISTATE_RUNNING_ERROR);
}

TEST_F(ControllerTest, ClosuresRunInOrderBeforeTheStatusText) {
    RecordingController c;
    std::vector<int> order;
    c.PostClosure([&] { order.push_back(1); });
    c.PostClosure([&] {
        order.push_back(2);
        c.SetProgress(ZONE_DONE, 0.0f);
    });
    c.Tick();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(c.statusText, Strings::Localize("Launching_Client"));
}

// ---- screens and actions -------------------------------------------------------------------

TEST_F(ControllerTest, ErrorScreenTextsLinkAndEnter) {
    RecordingController c;
    c.SetError("VMR/1 2", "First message", false);
    c.Tick();
    c.Tick();
    auto* text = dynamic_cast<ui::Label*>(c.activeScreen->Find("error_text"));
    auto* link = dynamic_cast<ui::Link*>(c.activeScreen->Find("error_link"));
    ASSERT_TRUE(text && link);
    EXPECT_EQ(text->displayedText, "First message");
    EXPECT_EQ(link->displayedText, "More help: VMR/1 2");
    EXPECT_EQ(link->resolvedUrl, "http://help.test/App/enUS/setup/error/VMR%2F1%202");
    c.SetError("VMR2", "Second", false);
    c.Tick();
    EXPECT_EQ(text->displayedText, "Second");
    link->OnClick();
    EXPECT_EQ(services.opened, std::vector<std::string>{"http://help.test/App/enUS/setup/error/VMR2"});
    EXPECT_EQ(services.errors.back(), "1:VMR2");
    c.OnEnterKey();
    EXPECT_TRUE(c.quitRequested.load());
}

TEST_F(ControllerTest, ErrorLinkLabelAndCodeJoinInTheLocalesForm) {
    struct Case {
        const char* locale;
        const char* code;
        const char* text;
    } cases[] = {
        {"enUS", "VMR7", "More help: VMR7"},
        {"deDE", "VMR7", "Weitere Hilfe: VMR7"},
        {"frFR", "VMR7", "Plus d\u2019aide\u202f: VMR7"},  // a narrow no-break space before the colon
        {"jaJP", "VMR7", "その他のヘルプ：VMR7"},
        {"enUS", "%s%n%d", "More help: %s%n%d"},  // the code is an argument, never a format
    };
    for (const Case& k : cases) {
        RecordingController c;
        Strings::SetLocale(k.locale);
        c.SetError(k.code, "x", false);
        c.Tick();
        c.Tick();
        auto* link = dynamic_cast<ui::Link*>(c.activeScreen->Find("error_link"));
        ASSERT_NE(link, nullptr);
        EXPECT_EQ(link->displayedText, k.text) << k.locale;
    }
}

TEST_F(ControllerTest, ErrorLinkWithoutCodeOpensNothing) {
    RecordingController c;
    c.ShowScreen("error");
    c.OpenErrorLink();
    EXPECT_TRUE(services.opened.empty());
    EXPECT_EQ(services.errors, std::vector<std::string>{"1:"});
}

TEST_F(ControllerTest, LanguageScreenSelectsRetitlesAndConfirms) {
    RecordingController c;
    c.requestedUiState = UISTATE_RUNNING_LANGUAGE;
    c.Tick();
    ASSERT_EQ(c.activeScreenName, "language");
    EXPECT_EQ(services.pageViews, std::vector<std::string>{"/install/language-selection/"});
    auto* en = dynamic_cast<ui::Selectable*>(c.activeScreen->Find("enUS"));
    auto* de = dynamic_cast<ui::Selectable*>(c.activeScreen->Find("deDE"));
    ASSERT_TRUE(en && de);
    EXPECT_TRUE(en->selected);
    de->OnClick();
    EXPECT_EQ(Strings::CurrentLocale(), "deDE");
    EXPECT_FALSE(en->selected);
    EXPECT_GE(c.titles, 1);
    ui::Layer* confirm = nullptr;
    for (ui::Layer* w : c.activeScreen->widgets)
        if (w->action == "selected_language") confirm = w;
    ASSERT_NE(confirm, nullptr);
    confirm->OnClick();
    EXPECT_EQ(c.uiState, UISTATE_RUNNING_BOOTSTRAP);
    EXPECT_EQ(c.Fake().next.load(), kWorkerStateCheckEnvironment);
    EXPECT_EQ(c.Fake().locales, std::vector<std::string>{"deDE"});
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Velmora Entertainment\\Launcher", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    char16_t value[16] = {};
    DWORD size = sizeof value;
    EXPECT_EQ(RegQueryValueExW(key, u"Locale", nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(std::u16string(value), u"deDE");
}

TEST_F(ControllerTest, SplashUninstallNotesOnlyForKorean) {
    for (const char* locale : {"koKR", "frFR"}) {
        RecordingController c;
        Strings::SetLocale(locale);
        c.ShowScreen("splash");
        const bool korean = std::string(locale) == "koKR";
        for (const char* id : {"uninstall_instructions_header", "uninstall_instructions_border",
                               "uninstall_instructions_description"}) {
            if (ui::Layer* w = c.activeScreen->Find(id)) {
                EXPECT_EQ(w->visible, korean) << locale << " " << id;
            }
        }
        if (korean) {
            auto* h = dynamic_cast<ui::Label*>(c.activeScreen->Find("uninstall_instructions_header"));
            auto* d = dynamic_cast<ui::Label*>(c.activeScreen->Find("uninstall_instructions_description"));
            ASSERT_TRUE(h && d);
            EXPECT_EQ(h->displayedText, "프로그램 제거 방법");
            EXPECT_EQ(d->displayedText, Strings::Localize("Uninstall_Description_Win"));
            EXPECT_EQ(d->displayedText.rfind("Windows [설정] > [앱] > [설치된 앱]에서 Quendra를 선택", 0), 0u);
        }
    }
}

TEST_F(ControllerTest, UnknownActionsAndWrongKindsStayPlain) {
    RecordingController c;
    ui::Screen screen;
    auto* unknown = new ui::Button();
    unknown->action = "no_such_action";
    auto* wrongKind = new ui::Link();
    wrongKind->action = "exit";  // a link named like a button's action
    auto* exitButton = new ui::Button();
    exitButton->action = "exit";
    screen.Add(unknown);
    screen.Add(wrongKind);
    screen.Add(exitButton);
    c.BindActions(screen);
    EXPECT_FALSE(unknown->clickCallback);
    EXPECT_FALSE(wrongKind->clickCallback);
    ASSERT_TRUE(exitButton->clickCallback);
    exitButton->clickCallback(exitButton);
    EXPECT_TRUE(c.quitRequested.load());
}

TEST_F(ControllerTest, InstallScreenPercentAndDone) {
    RecordingController c;
    c.requestedUiState = UISTATE_RUNNING_INSTALL_PROGRESS;
    c.Tick();
    ASSERT_EQ(c.activeScreenName, "install");
    c.progress = 0.999f;
    c.progressZone = ZONE_INSTALLCLIENT_WEB;
    c.Tick();
    auto* percent = dynamic_cast<ui::Label*>(c.activeScreen->Find("install_progress_text"));
    auto* bar = c.activeScreen->Find("install_progress");
    ASSERT_TRUE(percent && bar);
    EXPECT_EQ(percent->displayedText, Strings::FormatLocalized("Installing_App", 99));
    // Whatever the progress holds, the percent is a whole number from 0 to 100.
    const std::pair<float, int> shown[] = {{0.5f, 50},
                                           {-7.5f, 0},
                                           {1.75f, 100},
                                           {std::numeric_limits<float>::infinity(), 0},
                                           {-std::numeric_limits<float>::infinity(), 0},
                                           {std::numeric_limits<float>::quiet_NaN(), 0}};
    for (const auto& [overall, number] : shown) {
        c.progress = overall;
        c.Tick();
        EXPECT_EQ(percent->displayedText, Strings::FormatLocalized("Installing_App", number)) << overall;
        EXPECT_TRUE(std::isfinite(dynamic_cast<ui::Progress*>(bar)->fraction)) << overall;
    }
    c.SetProgress(ZONE_DONE, 0.0f);
    c.Tick();
    EXPECT_FALSE(bar->visible);
    EXPECT_EQ(percent->displayedText, Strings::Localize("Launching_Client"));
}

// ---- the window shell ----------------------------------------------------------------------


// Waits, within a bound, until the controller has been asked for the state and a 738 x 468
// screen is up.
bool WaitForStateScreen(WorkerController& controller, int32_t state, HWND* hwnd) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (controller.requestedUiState.load() != state) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (driver::WaitForScreen(738, 468, 50, hwnd)) return true;
    }
    return false;
}

TEST_F(ShellTest, ClassOrWindowFailureBoxesAndExitsOne) {
    struct Case {
        const char* function;
        const char* text;
    } cases[] = {{"RegisterClassExW", "Window registration Failed!"}, {"CreateWindowExW", "Window creation failed"}};
    for (const Case& k : cases) {
        driver::ClearMessageBoxes();
        platform::faults::Arm(k.function, 1, ERROR_NOT_ENOUGH_MEMORY);
        EXPECT_EQ(RunShell(nullptr), 1) << k.function;
        EXPECT_FALSE(started) << k.function;
        auto boxes = driver::MessageBoxes();
        ASSERT_EQ(boxes.size(), 1u) << k.function;
        EXPECT_EQ(boxes[0].text, k.text);
        EXPECT_EQ(boxes[0].caption, "Error!");
        EXPECT_EQ(boxes[0].flags, UINT(MB_ICONERROR));
        platform::faults::Clear();
    }
}

TEST_F(ShellTest, CloseOnBootstrapHoldsThenExitsZero) {
    LogCapture log;
    std::chrono::steady_clock::time_point closed, sampledAt;
    int32_t stateAtHalf = -1;
    const int code = RunShell([&](FakeWorker& w) {
        while (!driver::WaitForScreen(408, 108, 50)) {
        }
        // SetProgress(2, 0.5): the bar shows 0.15; the capture differs from the empty bar only
        // where the fill is.
        driver::Capture empty, filled;
        HWND hwnd = driver::TopWindow();
        driver::CaptureWindow(hwnd, empty);
        w.controller.SetProgress(ZONE_REPLACESETUP, 0.5f);
        const uint64_t frames = empty.frames;
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            driver::CaptureWindow(hwnd, filled);
        } while (filled.frames < frames + 2);
        auto pixel = [](const driver::Capture& c, int x, int y) {
            const uint8_t* p = &c.bgra[(size_t(y) * c.width + x) * 4];
            return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        };
        const int row = 62 + 11;
        EXPECT_NE(pixel(empty, 23 + 30, row), pixel(filled, 23 + 30, row));
        EXPECT_EQ(pixel(empty, 23 + 300, row), pixel(filled, 23 + 300, row));

        closed = std::chrono::steady_clock::now();
        driver::PostClose(hwnd);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        stateAtHalf = app_->requestedUiState.load();  // mirrors the state; safe to read here
        sampledAt = std::chrono::steady_clock::now();
        w.WaitForExit();
    });
    const auto held = std::chrono::steady_clock::now() - closed;
    EXPECT_EQ(code, 0);
    // Looked at within the hold (a machine busy enough to stretch the half-way sleep past it
    // shows nothing about the hold).
    if (sampledAt - closed < std::chrono::milliseconds(kBootstrapQuitHoldMs)) {
        EXPECT_EQ(stateAtHalf, UISTATE_RUNNING_BOOTSTRAP);
    }
    EXPECT_GE(held, std::chrono::milliseconds(kBootstrapQuitHoldMs));
    const std::string text = log.Take();
    EXPECT_NE(text.find("UI State changed to: UISTATE_RUNNING_BOOTSTRAP"), std::string::npos);
    EXPECT_NE(text.find("Active screen changed: bootstrap"), std::string::npos);
    EXPECT_NE(text.find("The user has asked bootstrapper to quit"), std::string::npos);
    EXPECT_NE(text.find("Bootstrapper is now ready to shutdown"), std::string::npos);
    EXPECT_LT(text.find("UISTATE_SHUTDOWN"), text.find("Bootstrapper is now ready to shutdown"));
}

TEST_F(ShellTest, ErrorScreenEnterQuitsAndMessageBoxFlagHidesWindow) {
    for (bool box : {false, true}) {
        driver::ClearMessageBoxes();
        bool wasVisible = true;
        const int code = RunShell([&](FakeWorker& w) {
            w.controller.closureQueue.Push([&w, box] {
                w.controller.SetError("VMRQDNBTS000007D0", "It broke", box);
            });
            if (!box) {
                HWND hwnd = nullptr;
                ASSERT_TRUE(WaitForStateScreen(w.controller, UISTATE_RUNNING_ERROR, &hwnd));
                driver::PressKey(VK_RETURN, hwnd);
            } else {
                driver::WaitForMessageBoxes(1, 10000);
                wasVisible = IsWindowVisible(driver::TopWindow()) && driver::TopWindow() != nullptr;
            }
            w.WaitForExit();
        });
        EXPECT_EQ(code, 0);
        if (box) {
            auto boxes = driver::MessageBoxes();
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].text, "It broke");
            EXPECT_EQ(boxes[0].caption, GuiController::ResolveText("{WindowTitle_Setup}"));
            EXPECT_EQ(boxes[0].flags, UINT(MB_ICONWARNING));
            EXPECT_FALSE(wasVisible);
        }
    }
}

TEST_F(ShellTest, AnErrorBoxLeftOpenAWhileStillEndsTheRun) {
    // The open box pumps the window's ticks; they find the hidden error screen unchanged and the
    // window rests. The quit that follows the box's answer must wake it: the run ends by itself.
    driver::ClearMessageBoxes();
    platform::world::Set("user32.message_box_ms", "300");  // then the box answers itself
    bool ended = false;
    const int code = RunShell([&](FakeWorker& w) {
        w.controller.closureQueue.Push([&w] { w.controller.SetError("VMRQDNBTS000007D0", "It broke", true); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (w.next.load() != kWorkerStateExiting && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ended = w.next.load() == kWorkerStateExiting;
        if (!ended) driver::PostClose(app_->Window());  // a window left asleep: the close ends the test
        w.WaitForExit();
    });
    platform::world::Set("user32.message_box_ms", "");
    EXPECT_TRUE(ended) << "the run did not end after the box";
    EXPECT_EQ(code, 0);
    EXPECT_EQ(driver::MessageBoxes().size(), 1u);
}

// The Korean install options: the uninstall header and description drawn, in a face with Hangul,
// each inside its box (the description wraps to at most the two lines its box holds).
TEST_F(ShellTest, KoreanSplashShowsTheUninstallNotesInsideTheirBoxes) {
    ui::testing::UseInstalledFonts(ui::testing::DebianLocaleFonts());
    Strings::SetLocale("koKR");
    driver::Capture shot;
    std::string face;
    const int code = RunShell([&](FakeWorker& w) {
        w.controller.requestedUiState = UISTATE_RUNNING_INSTALL_INIT;
        HWND hwnd = nullptr;
        ASSERT_TRUE(WaitForStateScreen(w.controller, UISTATE_RUNNING_INSTALL_INIT, &hwnd));
        // The splash's first frame already carries its texts; frames come only on a change, so
        // wait for one frame of this screen, within a bound.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            driver::CaptureWindow(hwnd, shot);
        } while (shot.frames == 0 && std::chrono::steady_clock::now() < deadline);
        EXPECT_GT(shot.frames, 0u) << "the splash was presented";
        face = ui::g_currentFontFace;
        driver::PostClose(hwnd);
        w.WaitForExit();
    });
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(driver::WriteCapturePng(shot, ui::testing::OutputFolder() + "/ui_splash_koKR.png"));  // for review
    EXPECT_EQ(face, "NanumGothic");

    // Text pixels: brighter than the panel behind them by a clear step, counted per box.
    auto lit = [&](int x0, int y0, int w, int h) {
        int n = 0;
        for (int y = y0; y < y0 + h; ++y) {
            for (int x = x0; x < x0 + w; ++x) {
                const uint8_t* p = &shot.bgra[(size_t(y) * shot.width + x) * 4];
                n += std::min({p[0], p[1], p[2]}) >= 150;
            }
        }
        return n;
    };
    EXPECT_GT(lit(40, 336, 658, 20), 150) << "the header is drawn";
    EXPECT_GT(lit(50, 362, 638, 36), 300) << "the description is drawn";

    // Measured as the labels draw them: nothing is cut at a box's edge.
    const RECT header =
        ui::testing::MeasureText(Strings::Localize("Uninstall_Header"), ui::GetFont(face, 13), 658, DT_SINGLELINE);
    const RECT description = ui::testing::MeasureText(Strings::Localize("Uninstall_Description_Win"),
                                                      ui::GetFont(face, 12), 638, DT_WORDBREAK);
    EXPECT_LE(header.right, 658);
    EXPECT_LE(header.bottom, 20);
    EXPECT_LE(description.right, 638);
    EXPECT_LE(description.bottom, 36) << "more lines than the box holds";
    ui::testing::UseInstalledFonts("");
}

TEST_F(ShellTest, DragKeepsTheGrabbedPointUnderTheCursor) {
    RECT before{}, after{};
    const int code = RunShell([&](FakeWorker& w) {
        HWND hwnd = nullptr;
        while (!driver::WaitForScreen(408, 108, 50, &hwnd)) {
        }
        GetWindowRect(hwnd, &before);
        // Below the 81-pixel strip the frame does not drag.
        driver::MouseDown(before.left + 100, before.top + 90);
        driver::MouseMove(before.left + 150, before.top + 140);
        driver::MouseUp(before.left + 150, before.top + 140);
        driver::SyncDisplay();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        RECT still{};
        GetWindowRect(hwnd, &still);
        EXPECT_EQ(still.left, before.left);
        driver::MouseDown(before.left + 100, before.top + 40);
        driver::MouseMove(before.left + 160, before.top + 70);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        driver::MouseUp(before.left + 160, before.top + 70);
        // The window thread moves the frame when it handles the events: wait for the move.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        do {
            driver::SyncDisplay();
            GetWindowRect(hwnd, &after);
            if (after.left - before.left == 60 && after.top - before.top == 30) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < deadline);
        driver::PostClose(hwnd);
        w.WaitForExit();
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(after.left - before.left, 60);
    EXPECT_EQ(after.top - before.top, 30);
}

TEST_F(ShellTest, WorkerThatCannotStartShowsACodedError) {
    LogCapture log;
    std::thread user([&] {
        HWND hwnd = nullptr;
        ASSERT_TRUE(driver::WaitForScreen(738, 468, 20000, &hwnd));
        driver::PressKey(VK_RETURN, hwnd);
    });
    const int code = RunShell(nullptr, [&](Win32App& app) {
        fake->refuseStart = true;
        (void)app;
    });
    user.join();
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(started);
    const std::string text = log.Take();
    EXPECT_NE(text.find("The worker thread could not be started (error 8)"), std::string::npos);
    EXPECT_NE(text.find("UI State changed to: UISTATE_RUNNING_ERROR"), std::string::npos);
    // The error screen's message says what failed instead of showing its placeholder.
    ASSERT_EQ(services.described.size(), 1u);
    EXPECT_EQ(services.described[0], "The worker thread could not be started (error 8)");
}

TEST_F(ShellTest, ScreenThatCannotBeShownEndsTheRunWithABox) {
    // Each failure leaves no usable window: one error line, a box naming it, exit code 1, soon.
    struct Case {
        const char* what;
        const char* function;
        int count;       // calls that fail (0: every call)
        DWORD error;
        bool atError;    // armed when the error screen is about to load, not at the start
        const char* boxText;
    } cases[] = {
        {"missing resources", "FindResourceW", 0, ERROR_RESOURCE_NAME_NOT_FOUND, false,
         "The screen \"bootstrap\" cannot be shown: its layout could not be loaded"},
        {"damaged error layout", "FindResourceW", 1, ERROR_RESOURCE_NAME_NOT_FOUND, true,
         "The screen \"error\" cannot be shown: its layout could not be loaded"},
        {"no memory context", "CreateCompatibleDC", 1, ERROR_NOT_ENOUGH_MEMORY, false,
         "The screen \"bootstrap\" cannot be shown: CreateCompatibleDC failed with error 8"},
        {"no paint surface", "CreateDIBSection", 0, ERROR_NOT_ENOUGH_MEMORY, false,
         "The screen \"bootstrap\" cannot be shown: CreateDIBSection failed with error 8"},
    };
    for (const Case& k : cases) {
        LogCapture log;
        driver::ClearMessageBoxes();
        if (!k.atError) platform::faults::Arm(k.function, k.count, k.error);
        const auto start = std::chrono::steady_clock::now();
        const int code = RunShell([&](FakeWorker& w) {
            if (k.atError) {
                HWND hwnd = nullptr;
                while (!driver::WaitForScreen(408, 108, 50, &hwnd)) {
                }
                // The error screen has not been loaded yet: its layout is the next resource looked up.
                w.controller.closureQueue.Push([&w, k] {
                    platform::faults::Arm(k.function, k.count, k.error);
                    w.controller.SetError("VMRQDNBTS000007D0", "It broke", false);
                });
            }
            w.WaitForExit();  // the worker runs until the controller shuts the run down
        });
        const auto took = std::chrono::steady_clock::now() - start;
        platform::faults::Clear();
        EXPECT_EQ(code, kScreenFailureExitCode) << k.what;
        EXPECT_LT(took, std::chrono::seconds(5)) << k.what;
        const auto boxes = driver::MessageBoxes();
        ASSERT_EQ(boxes.size(), 1u) << k.what;
        EXPECT_EQ(boxes[0].text, k.boxText);
        EXPECT_EQ(boxes[0].caption, "Error!");
        EXPECT_EQ(boxes[0].flags, UINT(MB_ICONERROR));
        const std::string text = log.Take();
        EXPECT_EQ(Count(text, k.boxText), 1u) << k.what << "\n" << text;
        EXPECT_NE(text.find("Bootstrapper is now ready to shutdown"), std::string::npos) << k.what;
    }
}

TEST_F(ShellTest, DisplaySmallerThanTheWindowKeepsItsCornerOnTheScreen) {
    // Created at 50, 50 (the display is narrower and lower than the window); the first screen
    // does not fit either, so its top-left corner goes to the display's.
    ::thalgrim::testing::ScopedWorld small("screen_width = 300\nscreen_height = 100\nuser32.x11 = 0\n");
    RECT placed{};
    const int code = RunShell([&](FakeWorker& w) {
        HWND hwnd = nullptr;
        while (!driver::WaitForScreen(408, 108, 50, &hwnd)) {
        }
        GetWindowRect(hwnd, &placed);
        driver::PostClose(hwnd);
        w.WaitForExit();
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(placed.left, 0);
    EXPECT_EQ(placed.top, 0);
}

// Runs `fn` on the GUI thread and waits until it has run. Input injected before it has been
// dispatched by then: a tick already under way when the closure is pushed may run it before the
// input messages waiting behind that tick, so the closure only pushes `fn`, which then runs in a
// tick that comes later than those messages (posted messages come before the timer's).
void OnGuiThread(GuiController& controller, const std::function<void()>& fn) {
    std::promise<void> done;
    controller.PostClosure([&] {
        controller.PostClosure([&] {
            fn();
            done.set_value();
        });
    });
    done.get_future().wait();
}

TEST_F(ShellTest, FitWindowToScreenCentresGrowthAndKeepsTheWindowOnTheDisplay) {
    struct Case {
        const char* what;
        int screenW, screenH;
        RECT start;  // left, top, right, bottom
        float frameW, frameH;
        LONG wantLeft, wantTop;
    } cases[] = {
        {"wider and taller: centred on the old frame", 1280, 800, {436, 230, 844, 338}, 738, 468, 271, 50},
        {"centred, then pulled left to fit", 800, 600, {300, 300, 708, 408}, 738, 468, 62, 120},
        {"never above the top", 800, 600, {196, 100, 604, 208}, 738, 468, 31, 0},
        {"larger than the display: the corner on it", 640, 480, {116, 124, 524, 232}, 738, 468, 0, 0},
        {"smaller: the top-left corner stays", 1280, 800, {271, 50, 1009, 518}, 408, 108, 271, 50},
        {"taller, not wider: grows downwards", 1280, 800, {100, 100, 838, 208}, 738, 468, 100, 100},
        {"wider, not taller: the top stays", 1280, 800, {300, 300, 708, 768}, 738, 468, 135, 300},
        {"dragged partly off: back on the display", 1280, 800, {1000, 700, 1408, 808}, 408, 108, 872, 692},
    };
    struct Got {
        RECT rect{};
        bool visible = false;
    };
    std::vector<Got> got(std::size(cases));
    const int code = RunShell([&](FakeWorker& w) {
        HWND hwnd = nullptr;
        while (!driver::WaitForScreen(408, 108, 50, &hwnd)) {
        }
        for (size_t i = 0; i < std::size(cases); ++i) {
            const Case& k = cases[i];
            OnGuiThread(*app_, [&] {
                platform::world::Set("screen_width", std::to_string(k.screenW));
                platform::world::Set("screen_height", std::to_string(k.screenH));
                ShowWindow(hwnd, SW_HIDE);
                app_->activeScreen = nullptr;  // the resize's WM_SIZE then fits nothing
                SetWindowPos(hwnd, nullptr, k.start.left, k.start.top, k.start.right - k.start.left,
                             k.start.bottom - k.start.top, SWP_NOZORDER | SWP_NOACTIVATE);
                const std::string name = "fit-" + std::to_string(i);
                auto screen = std::make_unique<ui::Screen>();
                auto* frame = new ui::Frame();
                frame->width = k.frameW;
                frame->height = k.frameH;
                screen->Add(frame);
                app_->screens[name] = std::move(screen);
                app_->ShowScreen(name);
                GetWindowRect(hwnd, &got[i].rect);
                got[i].visible = IsWindowVisible(hwnd) != FALSE;
            });
        }
        driver::PostClose(hwnd);
        w.WaitForExit();
    });
    platform::world::Set("screen_width", "1280");
    platform::world::Set("screen_height", "800");
    EXPECT_EQ(code, 0);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& k = cases[i];
        EXPECT_EQ(got[i].rect.left, k.wantLeft) << k.what;
        EXPECT_EQ(got[i].rect.top, k.wantTop) << k.what;
        EXPECT_EQ(got[i].rect.right - got[i].rect.left, LONG(k.frameW)) << k.what;
        EXPECT_EQ(got[i].rect.bottom - got[i].rect.top, LONG(k.frameH)) << k.what;
        EXPECT_TRUE(got[i].visible) << k.what << ": the window is shown";
    }
}

TEST_F(ShellTest, PointerRoutingGivesTheButtonStatesAndAnIdleScreenDrawsNothing) {
    struct Seen {
        int state = 0;
        bool hovered = false;
        bool quit = false;
        uint64_t frames = 0;
    };
    std::vector<std::pair<std::string, Seen>> seen;
    uint64_t idleFramesBefore = 0, idleFramesAfter = 0;
    const int code = RunShell([&](FakeWorker& w) {
        w.controller.closureQueue.Push([&w] { w.controller.SetError("VMRQDNBTS000007D0", "It broke", false); });
        HWND hwnd = nullptr;
        ASSERT_TRUE(WaitForStateScreen(w.controller, UISTATE_RUNNING_ERROR, &hwnd));
        RECT r{};
        GetWindowRect(hwnd, &r);
        auto frames = [&] {
            driver::Capture c;
            driver::CaptureWindow(hwnd, c);
            return c.frames;
        };
        auto look = [&](const char* what) {
            Seen s;
            OnGuiThread(*app_, [&] {
                auto* button = dynamic_cast<ui::Button*>(app_->activeScreen->Find("close_button"));
                s.state = button ? button->state : -1;
                s.hovered = button && button->hovered;
                s.quit = app_->quitRequested.load();
            });
            OnGuiThread(*app_, [] {});  // the tick that read the state has painted by now
            s.frames = frames();
            seen.emplace_back(what, s);
        };
        // The idle error screen: ticks go by, no frame is drawn.
        OnGuiThread(*app_, [] {});
        idleFramesBefore = frames();
        for (int i = 0; i < 20; ++i) OnGuiThread(*app_, [] {});
        idleFramesAfter = frames();

        const int bx = r.left + 628, by = r.top + 428;  // the middle of "Close"
        driver::MouseMove(bx, by);
        look("over the button");
        driver::MouseMove(bx + 2, by + 1);
        look("still over it");
        driver::MouseMove(r.left + 20, r.top + 300);
        look("off it");
        driver::MouseDown(r.left + 20, r.top + 300);
        driver::MouseUp(bx, by);
        look("pressed outside, released over it");
        driver::MouseMove(bx, by);
        driver::MouseDown(bx, by);
        look("pressed");
        driver::MouseMove(r.left + 20, r.top + 300);
        driver::MouseUp(r.left + 20, r.top + 300);
        look("dragged off and released");
        driver::MouseMove(r.left + 21, r.top + 300);
        look("the next move");
        driver::MouseMove(bx, by);
        driver::MouseMove(r.right + 40, r.bottom + 40);
        look("out of the window");
        driver::PostClose(hwnd);
        w.WaitForExit();
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(idleFramesAfter, idleFramesBefore) << "an unchanged screen is not drawn again";
    struct Want {
        int state;
        bool hovered;
    } want[] = {
        {ui::Button::kHover, true}, {ui::Button::kHover, true}, {ui::Button::kUp, false},
        {ui::Button::kUp, false},  // released over it without a press: no click
        {ui::Button::kDown, true},  {ui::Button::kHover, true},  // the capture kept hovered
        {ui::Button::kUp, false},   {ui::Button::kUp, false},
    };
    ASSERT_EQ(seen.size(), std::size(want));
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].second.state, want[i].state) << seen[i].first;
        EXPECT_EQ(seen[i].second.hovered, want[i].hovered) << seen[i].first;
        EXPECT_FALSE(seen[i].second.quit) << seen[i].first << ": no click reached the button";
    }
    // Every change of the button's look drew one new frame.
    EXPECT_GT(seen[0].second.frames, idleFramesAfter);
    EXPECT_EQ(seen[1].second.frames, seen[0].second.frames) << "the same look again draws nothing";
    EXPECT_GT(seen[2].second.frames, seen[1].second.frames);
}

// The processor time the whole process takes over `window` of wall time, as a share of one core.
double CoreShare(std::chrono::milliseconds window, const std::function<void()>& during = nullptr) {
    const std::clock_t before = std::clock();
    const auto start = std::chrono::steady_clock::now();
    if (during) {
        while (std::chrono::steady_clock::now() - start < window) during();
    } else {
        std::this_thread::sleep_for(window);  // the window measured, not a synchronisation
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return double(std::clock() - before) / CLOCKS_PER_SEC / wall;
}

TEST_F(ShellTest, ScreensAtRestCostAlmostNothing) {
    // Each screen at rest takes well under 2% of a core (the bootstrap screen's timer still ticks
    // a hundred times a second and its dots move); the bound leaves a tenfold margin.
    constexpr double kAtRest = 0.2;
    constexpr auto kWindow = std::chrono::milliseconds(1000);
    double bootstrap = 1, error = 1, moving = 1;
    const int code = RunShell([&](FakeWorker& w) {
        HWND hwnd = nullptr;
        while (!driver::WaitForScreen(408, 108, 50, &hwnd)) {
        }
        bootstrap = CoreShare(kWindow);
        // The bar moving as a download moves it, a step every millisecond.
        float fraction = 0;
        moving = CoreShare(kWindow, [&] {
            fraction = fraction >= 1 ? 0 : fraction + 0.0005f;
            w.controller.SetProgress(ZONE_REPLACESETUP, fraction);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        w.controller.closureQueue.Push([&w] { w.controller.SetError("VMRQDNBTS000007D0", "It broke", false); });
        ASSERT_TRUE(WaitForStateScreen(w.controller, UISTATE_RUNNING_ERROR, &hwnd));
        error = CoreShare(kWindow);
        driver::PressKey(VK_RETURN, hwnd);
        w.WaitForExit();
    });
    EXPECT_EQ(code, 0);
    EXPECT_LT(bootstrap, kAtRest);
    EXPECT_LT(error, kAtRest);
    RecordProperty("bootstrap_core_percent", std::to_string(bootstrap * 100));
    RecordProperty("moving_progress_core_percent", std::to_string(moving * 100));
    RecordProperty("error_core_percent", std::to_string(error * 100));
}

// How often a thread gave up the processor to wait (each such wait ends in a wakeup).
uint64_t VoluntarySwitches(long tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stoull(line.substr(24));
    return 0;
}

struct Rest {
    uint64_t wakes = UINT64_MAX;
    double core = 1;
};

// The GUI thread's wakeups over `window` and the process's share of a core: the quieter of at
// most two windows, as the first ticks after a change of the screen still draw it.
Rest AtRest(long guiThread, std::chrono::milliseconds window, uint64_t wakesBound) {
    Rest best;
    for (int i = 0; i < 2 && best.wakes > wakesBound; ++i) {
        const uint64_t before = VoluntarySwitches(guiThread);
        const double core = CoreShare(window);
        const uint64_t wakes = VoluntarySwitches(guiThread) - before;
        if (wakes < best.wakes) best = Rest{wakes, core};
    }
    return best;
}

double MillisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(ShellTest, ALanguageOrErrorScreenAtRestWakesOnlyForWhatChangesIt) {
    // At rest the window's thread sleeps until a message comes: over four seconds it wakes at
    // most twice (a stray wakeup of the machine); with a guard tick a second it would wake four
    // times, ticking as a moving screen does, four thousand.
    constexpr auto kWindow = std::chrono::milliseconds(4000);
    constexpr uint64_t kWakesAtRest = 2;
    constexpr double kCoreAtRest = 0.05;
    // What other threads change reaches the resting window at once, not at a next tick.
    constexpr double kShownWithinMs = 300;
    Rest language, error;
    double closureMs = 1e9, stateMs = 1e9;
    bool closureDrawn = false;
    const int code = RunShell([&](FakeWorker& w) {
        long gui = 0;
        OnGuiThread(*app_, [&] { gui = long(::syscall(SYS_gettid)); });
        w.controller.closureQueue.Push([&w] { w.controller.SetError("VMRQDNBTS000007D0", "It broke", false); });
        HWND hwnd = nullptr;
        ASSERT_TRUE(WaitForStateScreen(w.controller, UISTATE_RUNNING_ERROR, &hwnd));
        error = AtRest(gui, kWindow, kWakesAtRest);

        // A closure posted to the resting window runs at once, and what it changes is drawn: the
        // worker takes its error back, and the screen's texts go.
        auto frames = [&] {
            driver::Capture c;
            driver::CaptureWindow(hwnd, c);
            return c.frames;
        };
        const uint64_t framesBefore = frames();
        std::promise<void> ran;
        auto start = std::chrono::steady_clock::now();
        w.controller.closureQueue.Push([&] {
            w.controller.SetError("", "", false);
            ran.set_value();
        });
        ran.get_future().wait();
        closureMs = MillisecondsSince(start);

        // Drawn by the tick that ran it or the next one; a slow machine (a sanitizer build under
        // load) may paint for a while without giving up the processor, so the frame is waited for.
        const auto drawDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!(closureDrawn = frames() > framesBefore) && std::chrono::steady_clock::now() < drawDeadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));

        // The worker asks for the language screen while the window rests.
        start = std::chrono::steady_clock::now();
        w.controller.RequestUiState(UISTATE_RUNNING_LANGUAGE);
        ASSERT_TRUE(driver::WaitForScreen(428, 343, 20000, &hwnd)) << "no language screen";
        stateMs = MillisecondsSince(start);
        language = AtRest(gui, kWindow, kWakesAtRest);
        driver::PostClose(hwnd);  // a message wakes the resting window, which quits
        w.WaitForExit();
    });
    EXPECT_EQ(code, 0);
    EXPECT_LE(error.wakes, kWakesAtRest);
    EXPECT_LE(language.wakes, kWakesAtRest);
    EXPECT_LT(error.core, kCoreAtRest);
    EXPECT_LT(language.core, kCoreAtRest);
    EXPECT_LT(closureMs, kShownWithinMs);
    EXPECT_TRUE(closureDrawn) << "the closure's change was not drawn";
    EXPECT_LT(stateMs, kShownWithinMs);
    RecordProperty("error_wakes", std::to_string(error.wakes));
    RecordProperty("language_wakes", std::to_string(language.wakes));
    RecordProperty("error_core_percent", std::to_string(error.core * 100));
    RecordProperty("language_core_percent", std::to_string(language.core * 100));
    RecordProperty("closure_ms", std::to_string(closureMs));
    RecordProperty("state_ms", std::to_string(stateMs));
}

TEST_F(ShellTest, AStateTheWorkerAsksForIsTakenWithoutWaitingForATimerTick) {
    // The window's timer cannot be set: only the worker's request can bring the language screen
    // up, which it does at once (a screen that waited for the timer would never come).
    platform::faults::Arm("SetTimer", 1, ERROR_NOT_ENOUGH_MEMORY);
    bool shown = false;
    const int code = RunShell([&](FakeWorker& w) {
        w.controller.RequestUiState(UISTATE_RUNNING_LANGUAGE);
        HWND hwnd = nullptr;
        shown = driver::WaitForScreen(428, 343, 10000, &hwnd);
        if (!hwnd) hwnd = app_->window;  // made before the worker started
        // Ticks by hand until the screen rests; the next message wakes it with a timer again.
        for (int i = 0; i < 3; ++i) PostMessageW(hwnd, WM_TIMER, 0, 0);
        driver::PostClose(hwnd);
        w.WaitForExit();
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(shown) << "the language screen did not come without a timer tick";
}

TEST_F(ShellTest, WorkerHammeringProgressAndStateIsRaceFree) {
    const int code = RunShell([&](FakeWorker& w) {
        for (int i = 0; i < 20000; ++i) {
            w.controller.SetProgress(i % 13, float(i % 100) / 100.0f);
            if (i == 10000) w.controller.requestedUiState = UISTATE_RUNNING_INSTALL_PROGRESS;
        }
        w.controller.quitRequested = true;  // as the user's close would, to end the install screen
        w.WaitForExit();
    });
    EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace Bootstrapper
