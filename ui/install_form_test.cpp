// The install form on the splash screen, its folder picker over the shell's dialogs (answered by
// the test driver), and the controller's screens captured as goldens in four locales.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bootstrapper/log_capture_for_tests.h"
#include "platform/core/faults.h"
#include "platform/user32/test_driver.h"
#include "ui/bitmap.h"
#include "ui/controller_test_support.h"
#include "ui/folder_picker.h"
#include "ui/screen_layout.h"
#include "ui/screen_painter.h"
#include "ui/selection.h"
#include "ui/strings.h"
#include "ui/text_render.h"
#include "ui/widgets.h"

namespace Bootstrapper {
namespace {

using namespace controller_test;
using Bootstrapper::test_support::LogCapture;
namespace driver = platform::user32::driver;

// Both location fields get the same text, so a test can compare the form with one path. The
// required space is fixed at 1500000000, and the first test formats that same number for its
// expected text, so the two must change together.
InstallScreenInfo Info(int32_t error, const std::string& location = "C:\\Games\\Quendra",
                       const std::string& folder = "Quendra") {
    InstallScreenInfo info;
    info.location = location;
    info.displayLocation = location;
    info.folderName = folder;
    info.requiredSpace = 1500000000;
    info.locationError = error;
    return info;
}

// Looks in the splash screen whatever screen is active, which lets a test read the form while
// another screen is showing. The result is null both for an unknown id and for a widget of another
// type, so a wrong T looks like a missing widget.
template <class T>
T* Widget(GuiController& c, const char* id) {
    return dynamic_cast<T*>(c.GetScreen("splash")->Find(id));
}

// The frame the window shell presents for a screen, top-down BGRA: the screen painter into a
// surface of the frame's size, in the modes the shell gives its memory context.
std::vector<BYTE> Frame(ui::Screen& screen, int& width, int& height) {
    // The first widget's size is taken as the frame's size, so it has to span the whole screen,
    // and a screen without widgets cannot be captured.
    width = int(screen.widgets.front()->width);
    height = int(screen.widgets.front()->height);
    HDC dc = CreateCompatibleDC(nullptr);
    SetBkMode(dc, TRANSPARENT);
    SetMapMode(dc, MM_TEXT);
    std::vector<BYTE> bits(size_t(width) * height * 4);
    {
        // The inner block ends the surface's life while the device context it was made with still
        // exists; DeleteDC comes after it.
        Bitmap surface(dc, width, height);
        HGDIOBJ previous = SelectObject(dc, surface.Handle());
        SetTextColor(dc, 0xFFFFFF);
        SetTextAlign(dc, 0);
        ui::ScreenPainter painter;
        painter.DrawFrame(screen, dc, surface);
        // The old object goes back in before the surface is destroyed, because GDI does not delete
        // a bitmap that is still selected into a device context.
        SelectObject(dc, previous);
        const size_t row = size_t(width) * 4;
        for (int y = 0; y < height; ++y) {
            // With a height of 600 stored bottom-up, output row 0 is copied from stored row 599
            // and output row 599 from stored row 0.
            const int from = surface.Height() > 0 ? height - 1 - y : y;  // a positive height is bottom-up
            std::copy(surface.Bits() + row * from, surface.Bits() + row * (from + 1), bits.begin() + row * y);
        }
    }
    DeleteDC(dc);
    return bits;
}

::testing::AssertionResult ScreenMatchesGolden(ui::Screen& screen, const std::string& name) {
    int w = 0, h = 0;
    // Frame sets w and h through its reference parameters, so it has to run before the comparison
    // reads them.
    const std::vector<BYTE> bits = Frame(screen, w, h);
    return ui::testing::MatchesGolden(bits.data(), w, h, name);
}

// The services with the shipped settings' background, so that captured screens look as the
// program's do.
struct ShippedLookServices : RecordingServices {
    // The parameter is both input and output: the resource's name comes in and is replaced by the
    // file to use. Names other than the background go on to the recording base class.
    bool MapResource(std::string& text) const override {
        if (text != "WINDOW_BACKGROUND") return RecordingServices::MapResource(text);
        text = "tgm_background.png";
        return true;
    }
};

// Surrounds each test with the shipped look, a fixed set of fonts and an empty list of folder
// dialogs. TearDown also clears armed faults, so a test that stops at a failed ASSERT does not
// pass its fault on to the next one.
class InstallFormTest : public ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        // The services are handed over by address, so controllers must not use them after the
        // fixture is gone. Those local to a test body end before it.
        SetControllerServices(&shipped);
        ui::testing::UseInstalledFonts(ui::testing::DebianLocaleFonts());
        // The face is refreshed after the font set changes, just as the golden test refreshes it
        // after each change of locale.
        ui::RefreshFontFace();
        driver::ClearFolderDialogs();
    }
    void TearDown() override {
        driver::ClearFolderDialogs();
        platform::faults::Clear();
        ui::testing::UseInstalledFonts("");
        ControllerTest::TearDown();
    }
    ShippedLookServices shipped;
};

// ---- the form --------------------------------------------------------------------------------

TEST_F(InstallFormTest, LocationErrorsSetTheNoticeTheMarksTheNoteAndTheButton) {
    // The cases run in order on one controller, so each also checks that the form leaves the state
    // before it. 801 marks the space line, 805 and 808 mark the location, and the remaining
    // nonzero values show no notice but still disable the button.
    struct Case {
        int32_t error;
        const char* notice;  // null: the line is hidden
        bool spaceMarked, locationMarked;
        bool enabled;
    } cases[] = {
        {0, nullptr, false, false, true},
        {801, "Notice_InsufficientSpace", true, false, false},
        {805, "Notice_InvalidInstallFolder", false, true, false},
        {808, "Notice_InvalidFolderName", false, true, false},
        {802, nullptr, false, false, false},
        {-1, nullptr, false, false, false},
        {809, nullptr, false, false, false},
        {0, nullptr, false, false, true},  // usable after rejected: everything clears
    };
    RecordingController c;
    LogCapture log;
    // Carries the expected text from case to case, because hiding the line does not empty it.
    // After 808 the label keeps the invalid-name text through 802, -1, 809 and the final 0. Before
    // the first notice the text is empty.
    std::string lastNotice;
    for (const Case& k : cases) {
        c.ShowInstallScreen(Info(k.error));
        // ShowInstallScreen only requests the state; the active screen changes in Tick, so the
        // checks have to come after it.
        c.Tick();
        ASSERT_EQ(c.activeScreenName, "splash") << k.error;
        auto* error = Widget<ui::Label>(c, "install_form_error");
        auto* space = Widget<ui::Status>(c, "qdra_install_space");
        auto* location = Widget<ui::Status>(c, "qdra_install_location");
        auto* note = c.GetScreen("splash")->Find("game_required_space_description");
        auto* install = Widget<ui::Button>(c, "install_button");
        ASSERT_TRUE(error && space && location && note && install);
        EXPECT_EQ(location->displayedText, "C:\\Games\\Quendra");
        EXPECT_EQ(space->displayedText,
                  Strings::FormatLocalized("Install_Space_Requirements", Strings::FormatByteSize(1500000000).c_str(),
                                           Strings::FormatByteSize(shipped.freeSpace).c_str()));
        EXPECT_EQ(error->visible, k.notice != nullptr) << k.error;
        if (k.notice) lastNotice = Strings::Localize(k.notice);
        EXPECT_EQ(error->displayedText, lastNotice) << k.error << ": other values leave the text";
        EXPECT_EQ(space->alternate, k.spaceMarked) << k.error;
        EXPECT_EQ(location->alternate, k.locationMarked) << k.error;
        EXPECT_EQ(note->visible, k.error == 0) << k.error;
        // Compares two truth values, so the test fails both when a usable location leaves the
        // button disabled and when a rejected one leaves it enabled.
        EXPECT_EQ(install->state == ui::Button::kDisabled, !k.enabled) << k.error;
        // The capture is taken inside the loop because the next case replaces the 801 look. Enter
        // is pressed here too, while the button is still disabled.
        if (k.error == 801) {
            EXPECT_TRUE(ScreenMatchesGolden(*c.activeScreen, "screen_enUS_splash_801.png"));
            c.OnEnterKey();
            EXPECT_TRUE(c.Fake().installCalls.empty()) << "Enter does nothing while the button is disabled";
        }
    }
    EXPECT_EQ(shipped.spaceAsked.front(), "C:\\Games\\Quendra");
    EXPECT_NE(log.Take().find("UpdateInstallStatus"), std::string::npos);
    // The last case left the button enabled, so the same key now goes through. The comparison
    // covers the whole record, so it would also show a call left over from an earlier case. The
    // box is still ticked, hence "shortcuts 1".
    c.OnEnterKey();
    EXPECT_EQ(c.Fake().installCalls, (std::vector<std::string>{"shortcuts 1", "finish"}));
}

// The first case shows the note, and each of the other three changes just one flag from it. A
// failure therefore points at the one condition that is not respected.
TEST_F(InstallFormTest, RequiredSpaceNoteNeedsSetupModeNoGameMapAndNoTool) {
    struct Case {
        bool setupMode, tool, gameMap, visible;
    } cases[] = {
        {true, false, false, true}, {false, false, false, false}, {true, true, false, false}, {true, false, true, false}};
    for (const Case& k : cases) {
        RecordingController c(k.setupMode);
        // The services object is shared by all rounds, so both flags are written each time. They
        // are set before the info is shown, so that filling the form already sees this case's
        // values.
        shipped.cindralTool = k.tool;
        shipped.gameMap = k.gameMap;
        c.ShowInstallScreen(Info(0));
        c.requestedUiState = UISTATE_RUNNING_INSTALL_INIT;  // a launcher-mode worker never gets here, but the rule holds
        c.Tick();
        EXPECT_EQ(c.GetScreen("splash")->Find("game_required_space_description")->visible, k.visible)
            << k.setupMode << k.tool << k.gameMap;
    }
}

// Without a folder name the texts are filled in, but no install state is requested and the
// controller's folderName stays empty. The first Tick brings the controller into the bootstrap
// state, so that an unwanted change would be seen after the second one.
TEST_F(InstallFormTest, EmptyFolderNameFillsTheFormButLeavesTheState) {
    RecordingController c;
    c.Tick();
    ASSERT_EQ(c.uiState, UISTATE_RUNNING_BOOTSTRAP);
    c.ShowInstallScreen(Info(0, "D:\\Elsewhere", ""));
    c.Tick();
    EXPECT_EQ(c.uiState, UISTATE_RUNNING_BOOTSTRAP);
    EXPECT_EQ(Widget<ui::Label>(c, "qdra_install_location")->displayedText, "D:\\Elsewhere");
    EXPECT_EQ(c.folderName, "");
}

// With the interstitial and the game map both on, ShowInstallScreen keeps the info and requests
// the interstitial instead of the form. The continue button's callback then fills the form and
// requests the install state, and the Tick after it shows the splash screen.
TEST_F(InstallFormTest, InterstitialHoldsTheInfoUntilItsContinue) {
    shipped.interstitial = true;
    shipped.gameMap = true;
    RecordingController c;
    // The program's own layouts carry no interstitial: a fixture stands in, bound as loaded.
    c.screens["interstitial"].reset(ui::LoadScreen("test_interstitial"));
    // Binding has to follow loading, since it works on the loaded screen's widgets; the test later
    // needs the continue button to have a click callback.
    c.BindActions(*c.screens["interstitial"]);
    c.Tick();
    c.ShowInstallScreen(Info(0));
    // Read before the Tick: the request is set inside ShowInstallScreen, while the screen itself
    // changes only in the next Tick.
    EXPECT_EQ(c.requestedUiState.load(), UISTATE_RUNNING_INTERSTITIAL);
    EXPECT_EQ(Widget<ui::Label>(c, "qdra_install_location")->displayedText, "") << "held back";
    c.Tick();
    ASSERT_EQ(c.activeScreenName, "interstitial");
    // Both reports are already recorded, in this order, before the user has pressed continue.
    EXPECT_EQ(shipped.installReports,
              (std::vector<std::string>{"install-conversion-interstitial", "install-qdra"}));

    auto* next = dynamic_cast<ui::Button*>(c.activeScreen->Find("continue_button"));
    ASSERT_TRUE(next && next->clickCallback);
    next->clickCallback(next);
    // The callback fills the form itself, so the text is there before another Tick runs.
    EXPECT_EQ(Widget<ui::Label>(c, "qdra_install_location")->displayedText, "C:\\Games\\Quendra");
    EXPECT_EQ(c.requestedUiState.load(), UISTATE_RUNNING_INSTALL_INIT);
    c.Tick();
    EXPECT_EQ(c.activeScreenName, "splash");
    EXPECT_EQ(Widget<ui::Label>(c, "qdra_install_location")->displayedText, "C:\\Games\\Quendra")
        << "showing the screen keeps the form's texts";

    // Once confirmed, a later info refills the form at once and asks for no state.
    c.ShowInstallScreen(Info(805, "D:\\Other\\Quendra"));
    EXPECT_EQ(Widget<ui::Label>(c, "qdra_install_location")->displayedText, "D:\\Other\\Quendra");
    // This is the value the continue click left behind. The interstitial state here would mean
    // that the later info had been held back again.
    EXPECT_EQ(c.requestedUiState.load(), UISTATE_RUNNING_INSTALL_INIT);
}

// The record keeps the order of the calls: the shortcut choice must come before "finish", because
// the worker goes on once it gets that call.
TEST_F(InstallFormTest, ShortcutChoiceGoesToTheInstallContextBeforeTheWorkerContinues) {
    RecordingController c;
    c.ShowInstallScreen(Info(0));
    c.Tick();
    auto* box = Widget<ui::Checkbox>(c, "qdra_shortcut_checkbox");
    auto* install = Widget<ui::Button>(c, "install_button");
    ASSERT_TRUE(box && install && install->clickCallback);
    ASSERT_TRUE(box->selected) << "ticked in the layout";
    // The layout starts with the box ticked, so one click clears it and the recorded choice
    // becomes 0.
    box->OnClick();
    install->clickCallback(install);
    EXPECT_EQ(c.Fake().installCalls, (std::vector<std::string>{"shortcuts 0", "finish"}));
    // Without an install context the choice goes nowhere, but the worker still continues.
    c.Fake().installContext = false;
    // The record keeps growing, so it is emptied to leave just what the second click adds.
    c.Fake().installCalls.clear();
    install->clickCallback(install);
    EXPECT_EQ(c.Fake().installCalls, (std::vector<std::string>{"finish"}));
}

// ---- the folder picker -----------------------------------------------------------------------

TEST(CombinePath, JoinsWithOneSeparatorAndRefusesWhatDoesNotFit) {
    // The last two cases sit on either side of the limit. The drive prefix has 3 characters, the
    // separator 1 and the name 7, so 249 letters give 3 + 249 + 1 + 7 = 260, which fits, and 250
    // give 261, which is refused.
    struct Case {
        std::string first, second, joined;
        bool fits;
    } cases[] = {
        {"D:\\Apps", "Quendra", "D:\\Apps\\Quendra", true},
        {"D:\\Apps\\", "\\Quendra", "D:\\Apps\\Quendra", true},
        {"D:/Apps/", "/Quendra", "D:/Apps/Quendra", true},
        {"C:\\" + std::string(249, 'a'), "Quendra", "C:\\" + std::string(249, 'a') + "\\Quendra", true},  // 260
        {"C:\\" + std::string(250, 'a'), "Quendra", "", false},                                          // 261
    };
    for (const Case& k : cases) {
        // The preset text shows that a refusal leaves the output untouched rather than emptied or
        // partly written.
        std::string joined = "unchanged";
        EXPECT_EQ(CombinePath(k.first, k.second, joined), k.fits) << k.first;
        EXPECT_EQ(joined, k.fits ? k.joined : "unchanged") << k.first;
        if (k.fits) {
            EXPECT_LE(joined.size(), kMaxInstallLocation);
        }
    }
}

// Starts each test with the install form already showing C:\Games\Quendra. A test calls Change
// once per dialog and then compares the fake worker's calls with the dialogs the driver recorded.
class FolderPickerTest : public InstallFormTest {
protected:
    void SetUp() override {
        InstallFormTest::SetUp();
        // The picker treats a folder that exists differently from one that does not, so these must
        // be made before a dialog opens. Tests name other folders, such as D:\New\Sub, that are
        // deliberately not created.
        std::filesystem::create_directories(world.NativePath(u"C:\\Games\\Quendra"));
        std::filesystem::create_directories(world.NativePath(u"D:\\Apps"));
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);  // as the window shell's thread is
        c.ShowInstallScreen(Info(0));
        c.Tick();
    }
    void TearDown() override {
        // Matches the CoInitializeEx in SetUp. A test that leaves the apartment in between has to
        // enter it again before it ends, or this call has no partner.
        CoUninitialize();
        InstallFormTest::TearDown();
    }
    // Clicks the change link with the driver's answer waiting: a path, or null to cancel.
    void Change(const char* pick) {
        // The answer has to be queued before the click, because the dialog opens and closes inside
        // the link's callback.
        if (pick)
            driver::AnswerFolderDialog(pick);
        else
            driver::CancelFolderDialog();
        auto* link = Widget<ui::Link>(c, "change_qdra");
        ASSERT_TRUE(link && link->clickCallback);
        link->clickCallback(link);
    }
    // As a member it is constructed before SetUp runs and destroyed after TearDown, but still
    // before the base class's services, which outlive it.
    RecordingController c;
};

// D:\Apps exists, so the name is joined to it directly. D:\New\Sub does not, so its parent D:\New
// is used and the result is D:\New\Quendra. Cancelling sends no location, yet that dialog is
// recorded too, which makes three.
TEST_F(FolderPickerTest, FileDialogOpensInTheParentAndJoinsTheFolderName) {
    Change("D:\\Apps");
    Change("D:\\New\\Sub");  // typed, does not exist: its parent
    Change(nullptr);
    EXPECT_EQ(c.Fake().installCalls, (std::vector<std::string>{"location D:\\Apps\\Quendra", "location D:\\New\\Quendra"}));
    const auto dialogs = driver::FolderDialogs();
    ASSERT_EQ(dialogs.size(), 3u);
    for (const auto& d : dialogs) {
        EXPECT_EQ(d.kind, "open");
        EXPECT_EQ(d.folder, "C:\\Games") << "the item of the initial folder C:\\Games\\";
        EXPECT_EQ(d.options, unsigned(FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM));
        EXPECT_EQ(d.title, Strings::Localize("WindowTitle_Choose_Folder"));
        EXPECT_EQ(d.okLabel, Strings::Localize("Btn_SelectFolder"));
    }
    // The form waits for the agent's verdict on the new location.
    EXPECT_EQ(Widget<ui::Label>(c, "qdra_install_location")->displayedText, "C:\\Games\\Quendra");
}

TEST_F(FolderPickerTest, BrowserStandsInWhenTheDialogObjectCannotBeMade) {
    platform::faults::Arm("CoCreateInstance", 0, ERROR_NOT_ENOUGH_MEMORY);
    Change("E:\\Library");
    Change(nullptr);
    // E:\Library was not created either, but the browser's pick is joined as it is, where the file
    // dialog would have used the parent.
    EXPECT_EQ(c.Fake().installCalls, (std::vector<std::string>{"location E:\\Library\\Quendra"}));
    EXPECT_EQ(Widget<ui::Label>(c, "qdra_install_location")->displayedText, "C:\\Games\\Quendra");
    const auto dialogs = driver::FolderDialogs();
    ASSERT_EQ(dialogs.size(), 2u);
    EXPECT_EQ(dialogs[0].kind, "browse");
    EXPECT_EQ(dialogs[0].selection, "C:\\Games\\") << "the parent, with its trailing separator";
    EXPECT_EQ(dialogs[0].expanded, "C:\\Games\\");
    EXPECT_EQ(dialogs[0].options, 0x51u);
    EXPECT_EQ(dialogs[0].title, Strings::Localize("WindowTitle_Choose_Folder"));
    EXPECT_EQ(dialogs[1].answer, "cancel");

    // A thread outside every apartment cannot make the object either: the browser again.
    platform::faults::Clear();
    // The fault is cleared first, so that only the missing apartment can make the creation fail.
    // The apartment is entered again right after the click, which keeps TearDown's CoUninitialize
    // matched.
    CoUninitialize();
    Change(nullptr);
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    EXPECT_EQ(driver::FolderDialogs().back().kind, "browse");
}

TEST_F(FolderPickerTest, PickThatMakesTheLocationTooLongIsRefusedNotCut) {
    LogCapture log;
    // Its parent (the file dialog's choice for a folder that does not exist) and itself (the
    // browser's) both make locations over 260 characters.
    const std::string deep = "D:\\" + std::string(250, 'x') + "\\y";
    // The pick has 3 + 250 + 2 = 255 characters. Its parent has 253, and with separator and name
    // that gives 261; the pick itself gives 263. Both are over the limit of 260.
    Change(deep.c_str());
    platform::faults::Arm("CoCreateInstance", 1, ERROR_NOT_ENOUGH_MEMORY);
    Change(deep.c_str());
    EXPECT_TRUE(c.Fake().installCalls.empty());
    std::string location = "C:\\Games\\Quendra";
    // The picker is called directly here, because its return value and the location it was given
    // cannot be seen through the link.
    driver::AnswerFolderDialog(deep);
    EXPECT_FALSE(PickInstallFolder(nullptr, location, "Quendra"));
    EXPECT_EQ(location, "C:\\Games\\Quendra") << "the file dialog leaves the location as it was";
    const std::string text = log.Take();
    // The first 40 characters lie within the part that the parent and the full pick share, so the
    // search matches a message about either.
    EXPECT_NE(text.find("install location over 260 characters; the location stays as it was: " + deep.substr(0, 40)),
              std::string::npos)
        << text;
}

// ---- the screens in four locales -------------------------------------------------------------

// The screens of a full run (language, bootstrap, splash, install, error) as the window shell
// draws them, with a worker stand-in: the real worker cannot bring the install form up yet.
TEST_F(InstallFormTest, EveryScreenMatchesItsGoldenInFourLocales) {
    for (const char* locale : {"enUS", "deDE", "jaJP", "koKR"}) {
        SCOPED_TRACE(locale);
        // Locale and font face are set before the app is built, so that nothing it makes can pick
        // up the previous round's language. Each round has an app of its own, so no screen state
        // carries over.
        Strings::SetLocale(locale);
        ui::RefreshFontFace();
        Win32App app([](GuiController& controller) { return std::make_shared<FakeWorker>(controller); });
        const std::string prefix = std::string("screen_") + locale + "_";

        app.requestedUiState = UISTATE_RUNNING_LANGUAGE;
        app.Tick();
        ASSERT_EQ(app.activeScreenName, "language");
        EXPECT_TRUE(ScreenMatchesGolden(*app.activeScreen, prefix + "1_language.png"));

        app.requestedUiState = UISTATE_RUNNING_BOOTSTRAP;
        app.SetProgress(ZONE_REPLACESETUP, 0.5f);
        app.Tick();
        ASSERT_EQ(app.activeScreenName, "bootstrap");
        // The status line's dots count the controller's clock in half seconds, and the line is
        // centred: the capture is taken in the phase without dots.
        auto* status = dynamic_cast<ui::Label*>(app.activeScreen->Find("bootstrap_text"));
        ASSERT_TRUE(status);
        // Bounds the wait: if the dots never go away, the ASSERT after the loop fails instead of
        // the test hanging.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (status->displayedText != app.statusText && std::chrono::steady_clock::now() < deadline) {
            const uint32_t now = ControllerMilliseconds();
            const uint32_t phase = (now / kStatusDotPeriodMs) % 4;
            // Sleeps until just after the next phase 0. With a period of 500 and now at 1700, the
            // phase is 3, so the wait is 1 x 500 - 200 + 5 = 305 ms and ends at 2005. As 4 - phase
            // is at least 1, the difference stays positive.
            std::this_thread::sleep_for(
                std::chrono::milliseconds((4 - phase) * kStatusDotPeriodMs - now % kStatusDotPeriodMs + 5));
            // Tick rewrites the status line only once the refresh interval has passed. Moving the
            // last refresh back by a whole interval keeps it from leaving the old dots in place.
            app.lastBootstrapRefresh = GetTickCount() - kBootstrapRefreshMs;  // due now
            app.Tick();
        }
        ASSERT_EQ(status->displayedText, app.statusText);
        EXPECT_TRUE(ScreenMatchesGolden(*app.activeScreen, prefix + "2_bootstrap.png"));

        // The state is requested only when a Tick runs the closure, so a second Tick follows to
        // let that request take effect before the capture.
        app.PostClosure([&app] { app.ShowInstallScreen(Info(0)); });
        app.Tick();
        app.Tick();
        ASSERT_EQ(app.activeScreenName, "splash");
        if (std::string(locale) == "koKR") {
            EXPECT_TRUE(app.activeScreen->Find("uninstall_instructions_description")->visible);
        }
        EXPECT_TRUE(ScreenMatchesGolden(*app.activeScreen, prefix + "3_splash.png"));

        app.requestedUiState = UISTATE_RUNNING_INSTALL_PROGRESS;
        app.Tick();
        // Progress is reported once the first Tick has switched to the install screen; the second
        // Tick brings it into the picture.
        app.SetProgress(ZONE_INSTALLCLIENT_WEB, 0.5f);
        app.Tick();
        ASSERT_EQ(app.activeScreenName, "install");
        EXPECT_TRUE(ScreenMatchesGolden(*app.activeScreen, prefix + "4_install.png"));

        // The stand-in services describe the error in English; the program's own descriptions are
        // the bootstrap application's tables.
        std::string code, message;
        shipped.DescribeError(2000, "The worker thread could not be started (error 8)", code, message);
        // The closure holds code and message by reference. They are declared in the loop body, so
        // they are still alive when the Ticks below run it.
        app.PostClosure([&] { app.SetError(code, message, false); });
        app.Tick();
        app.Tick();
        ASSERT_EQ(app.activeScreenName, "error");
        EXPECT_TRUE(ScreenMatchesGolden(*app.activeScreen, prefix + "5_error.png"));
    }
}

}  // namespace
}  // namespace Bootstrapper
