// The shell's folder dialogs: the file dialog object through COM, the older folder browser with
// its callback and item lists, the test driver's answers, and the host's chooser on a display.
#include "platform/shell32/shell_dialogs.h"

#include <gtest/gtest.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/core/faults.h"
#include "platform/core/test_world.h"
#include "platform/core/unicode.h"
#include "platform/core/world.h"
#include "platform/kernel32/kernel32.h"
#include "platform/kernel32/module.h"
#include "platform/user32/test_driver.h"
#include "platform/user32/user32.h"
#include "platform/user32/xvfb_for_tests.h"

namespace {

namespace driver = platform::user32::driver;
using platform::test::ScratchWorld;

// Scope guard that keeps the calling thread in a single-threaded apartment. Because the destructor
// does the uninitialising, a failed ASSERT that leaves the test early still balances the
// initialisation. The constructor expects S_OK and not S_FALSE, so the thread must not be
// initialised already when one is made.
class Apartment {
public:
    Apartment() { EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK); }
    ~Apartment() { CoUninitialize(); }
};

// The driver's queued answers, its dialog records and the armed faults outlive a single test, so
// they are cleared around each one; otherwise an unused answer or an unfired fault could reach the
// next dialog. No display is used by default, and the tests that want the host's chooser set
// user32.display and switch user32.x11 to 1.
class FolderDialogs : public ::testing::Test {
protected:
    void SetUp() override { driver::ClearFolderDialogs(); }
    void TearDown() override {
        driver::ClearFolderDialogs();
        platform::faults::Clear();
    }
    ScratchWorld world{"user32.x11 = 0\n"};
};

// Hands the caller one reference, which it must Release. A failed creation is only recorded by
// EXPECT and can leave the pointer null, so callers check it with ASSERT_NE before use. The thread
// must already be in an apartment.
IFileOpenDialog* MakeDialog() {
    IFileOpenDialog* dialog = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_ALL, IID_IFileOpenDialog,
                               reinterpret_cast<void**>(&dialog)),
              S_OK);
    return dialog;
}

// The name is allocated for the caller, so it is copied into a string before CoTaskMemFree gives
// it back. A null name becomes an empty path, and CoTaskMemFree accepts null.
std::u16string DisplayPath(IShellItem* item) {
    LPWSTR name = nullptr;
    EXPECT_EQ(item->GetDisplayName(SIGDN_FILESYSPATH, &name), S_OK);
    std::u16string path = name ? name : u"";
    CoTaskMemFree(name);
    return path;
}

TEST_F(FolderDialogs, ObjectCreationNeedsAnApartmentAndTheClass) {
    // Starting from a non-null value shows that the failed creation itself writes null to the out
    // pointer.
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_ALL, IID_IFileOpenDialog, &object),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(object, nullptr);
    // Made only now, because the creation above has to run on a thread without an apartment.
    Apartment apartment;
    // S_FALSE still counts as an initialisation and needs its own CoUninitialize, while
    // RPC_E_CHANGED_MODE does not. The single explicit call below therefore pairs with this one,
    // and the guard's destructor pairs with its constructor.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    CoUninitialize();
    // Three separate refusals: an id that names no class, a known class asked for only as a local
    // server, and a known class asked for an interface it does not have.
    EXPECT_EQ(CoCreateInstance(IID_IShellItem, nullptr, CLSCTX_ALL, IID_IUnknown, &object), REGDB_E_CLASSNOTREG);
    EXPECT_EQ(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, &object),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_ALL, IID_IShellItem, &object), E_NOINTERFACE);
    // The armed fault hits the next creation and is then used up, which is why MakeDialog succeeds
    // right after it.
    platform::faults::Arm("CoCreateInstance", 1, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_ALL, IID_IFileOpenDialog, &object),
              HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY));
    IFileOpenDialog* dialog = MakeDialog();
    ASSERT_NE(dialog, nullptr);
    // Creation gives a count of 1 and QueryInterface raises it to 2, so the first Release reports
    // 1 and the second 0, where the object ends.
    IUnknown* unknown = nullptr;
    EXPECT_EQ(dialog->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    EXPECT_EQ(unknown->Release(), 1u);
    EXPECT_EQ(dialog->Release(), 0u);
}

TEST_F(FolderDialogs, FileDialogShowsWithItsSetUpAndReturnsThePickedFolder) {
    Apartment apartment;
    ASSERT_TRUE(CreateDirectoryW(u"C:\\Games", nullptr));
    // Found by name, as a program that must run on older systems looks it up.
    HMODULE shell = LoadLibraryW(u"shell32.dll");
    ASSERT_NE(shell, nullptr);
    auto create = reinterpret_cast<HRESULT (*)(LPCWSTR, IBindCtx*, REFIID, void**)>(
        GetProcAddress(shell, "SHCreateItemFromParsingName"));
    ASSERT_NE(create, nullptr);
    IShellItem* start = nullptr;
    EXPECT_EQ(create(u"C:\\Nowhere\\", nullptr, IID_IShellItem, reinterpret_cast<void**>(&start)),
              HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    // The same folder spelled with a small drive letter, forward slashes and a trailing separator
    // must come back in one normal form, C:\Games.
    ASSERT_EQ(create(u"c:/Games/", nullptr, IID_IShellItem, reinterpret_cast<void**>(&start)), S_OK);
    EXPECT_EQ(DisplayPath(start), u"C:\\Games");

    IFileOpenDialog* dialog = MakeDialog();
    ASSERT_NE(dialog, nullptr);
    IShellItem* none = nullptr;
    EXPECT_EQ(dialog->GetResult(&none), E_UNEXPECTED) << "nothing picked yet";
    dialog->SetTitle(u"Choose");
    dialog->SetOkButtonLabel(u"Select");
    EXPECT_EQ(dialog->SetFolder(start), S_OK);
    // The test gives up its reference before Show, yet the first record must still name C:\Games,
    // so the dialog has to keep what it needs of the item itself.
    start->Release();
    EXPECT_EQ(dialog->SetOptions(FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM), S_OK);
    EXPECT_EQ(dialog->SetFileTypes(0, nullptr), E_NOTIMPL);

    // The answer is queued before Show, so no second thread is needed. The test never creates this
    // folder: a pick need not exist to be returned, and its trailing backslash is dropped from the
    // resulting path.
    driver::AnswerFolderDialog("D:\\New\\Sub\\");
    HWND owner = reinterpret_cast<HWND>(0x1234);
    ASSERT_EQ(dialog->Show(owner), S_OK);
    IShellItem* result = nullptr;
    ASSERT_EQ(dialog->GetResult(&result), S_OK);
    EXPECT_EQ(DisplayPath(result), u"D:\\New\\Sub");
    LPWSTR name = nullptr;
    // The normal display name is just the last component, here Sub, and not the whole path.
    ASSERT_EQ(result->GetDisplayName(SIGDN_NORMALDISPLAY, &name), S_OK);
    EXPECT_EQ(std::u16string(name), u"Sub");
    CoTaskMemFree(name);
    result->Release();

    driver::CancelFolderDialog();
    EXPECT_EQ(dialog->Show(owner), HRESULT_FROM_WIN32(ERROR_CANCELLED));
    // Without an answer and without a display, the dialog is cancelled.
    EXPECT_EQ(dialog->Show(owner), HRESULT_FROM_WIN32(ERROR_CANCELLED));
    dialog->Release();

    // Each Show leaves one record, the unanswered one included. The record keeps the answer as it
    // was queued, with its trailing backslash, while the item returned above has it trimmed.
    const auto records = driver::FolderDialogs();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].kind, "open");
    EXPECT_EQ(records[0].title, "Choose");
    EXPECT_EQ(records[0].okLabel, "Select");
    EXPECT_EQ(records[0].folder, "C:\\Games");
    EXPECT_EQ(records[0].options, unsigned(FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM));
    EXPECT_EQ(records[0].owner, owner);
    EXPECT_EQ(records[0].answer, "pick D:\\New\\Sub\\");
    EXPECT_EQ(records[1].answer, "cancel");
    EXPECT_EQ(records[2].answer, "cancel");
    FreeLibrary(shell);
}

// The browser passes BROWSEINFOW's lParam through as data, here a pointer to a path. TRUE as the
// wParam of both messages says that the lParam is a path string and not an item list. Messages
// other than BFFM_INITIALIZED are ignored.
int CALLBACK SelectOnInit(HWND hwnd, UINT message, LPARAM, LPARAM data) {
    if (message == BFFM_INITIALIZED) {
        EXPECT_TRUE(SendMessageW(hwnd, BFFM_SETSELECTIONW, TRUE, data));
        EXPECT_TRUE(SendMessageW(hwnd, BFFM_SETEXPANDED, TRUE, data));
    }
    return 0;
}

TEST_F(FolderDialogs, BrowserTakesItsCallbacksSelectionAndGivesAnItemList) {
    // info.lParam carries only a pointer into this string, so it has to outlive every
    // SHBrowseForFolderW call that uses info.
    const std::u16string start = u"C:\\Games\\";
    WCHAR display[MAX_PATH] = {};
    BROWSEINFOW info{};
    info.lpszTitle = u"Pick one";
    info.pszDisplayName = display;
    info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_EDITBOX | BIF_NEWDIALOGSTYLE;
    info.lpfn = &SelectOnInit;
    info.lParam = reinterpret_cast<LPARAM>(start.c_str());

    driver::AnswerFolderDialog("E:\\Library");
    // The returned list belongs to the caller. It is freed below through the shell's allocator,
    // once the path has been read from it.
    PIDLIST_ABSOLUTE list = SHBrowseForFolderW(&info);
    ASSERT_NE(list, nullptr);
    WCHAR path[MAX_PATH] = {};
    ASSERT_TRUE(SHGetPathFromIDListW(list, path));
    EXPECT_EQ(std::u16string(path), u"E:\\Library");
    EXPECT_EQ(std::u16string(display), u"Library");
    IMalloc* allocator = nullptr;
    ASSERT_EQ(SHGetMalloc(&allocator), S_OK);
    allocator->Free(list);
    allocator->Release();

    driver::CancelFolderDialog();
    EXPECT_EQ(SHBrowseForFolderW(&info), nullptr);
    // This call fails before a dialog is recorded, so the three browser calls of this test leave
    // only two records.
    platform::faults::Arm("SHBrowseForFolderW", 1, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(SHBrowseForFolderW(&info), nullptr);
    EXPECT_FALSE(SHGetPathFromIDListW(nullptr, path));

    const auto records = driver::FolderDialogs();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].kind, "browse");
    EXPECT_EQ(records[0].title, "Pick one");
    // The selection is recorded exactly as the callback sent it, trailing backslash included,
    // unlike the trimmed paths of shell items.
    EXPECT_EQ(records[0].selection, "C:\\Games\\");
    EXPECT_EQ(records[0].expanded, "C:\\Games\\");
    // BIF_RETURNONLYFSDIRS is 0x01, BIF_EDITBOX 0x10 and BIF_NEWDIALOGSTYLE 0x40, which add up to
    // 0x51.
    EXPECT_EQ(records[0].options, 0x51u);
    EXPECT_EQ(records[1].answer, "cancel");
}

TEST_F(FolderDialogs, BrowserRefusesAPathItsCallerCannotHold) {
    // A folder typed into the edit box that is longer than the MAX_PATH buffer of the caller.
    std::string deep = "C:";
    while (deep.size() < MAX_PATH + 20) deep += "\\folder";
    // Left all zero, so the browser also has to work without a title, a callback or a display name
    // buffer.
    BROWSEINFOW info{};
    // Each round added 7 characters to the 2 of "C:", so the loop stopped after 40 rounds at 282
    // characters, well past the 260 of MAX_PATH.
    driver::AnswerFolderDialog(deep);
    PIDLIST_ABSOLUTE list = SHBrowseForFolderW(&info);
    // The long pick itself succeeds; only its conversion into the fixed buffer is refused.
    ASSERT_NE(list, nullptr);
    WCHAR path[MAX_PATH];
    // A marker that must be gone afterwards: the failed conversion leaves an empty string, so a
    // caller that ignores the result does not read old buffer contents.
    path[0] = u'x';
    EXPECT_FALSE(SHGetPathFromIDListW(list, path));
    EXPECT_EQ(path[0], u'\0');
    ILFree(list);
}

TEST_F(FolderDialogs, ControlSocketAnswersAnOpenDialogWhileItsThreadPumps) {
    Apartment apartment;
    // An unanswered dialog without a display comes back cancelled, as an earlier test expects.
    // Here it has to stay open until the other thread answers, so this is set before Show.
    platform::world::Set("user32.message_box_ms", "20000");
    IFileOpenDialog* dialog = MakeDialog();
    ASSERT_NE(dialog, nullptr);
    // Show blocks this thread, so the answer has to come from another one started beforehand. It
    // waits for the dialog to be recorded before it sends a command. A failed ASSERT inside the
    // lambda leaves only the lambda, and the join below still happens.
    std::thread answerer([] {
        ASSERT_TRUE(driver::WaitForFolderDialogs(1, 20000));
        EXPECT_EQ(driver::RunControlCommand("folders"), "ok 1");
        // The path holds a space, so the command has to take the rest of the line as the path and
        // not just the next word.
        EXPECT_EQ(driver::RunControlCommand("folder pick D:\\My Games"), "ok");
    });
    EXPECT_EQ(dialog->Show(nullptr), S_OK);
    answerer.join();
    IShellItem* result = nullptr;
    ASSERT_EQ(dialog->GetResult(&result), S_OK);
    EXPECT_EQ(DisplayPath(result), u"D:\\My Games");
    result->Release();
    // An answer that is neither pick nor cancel gets an error reply that names the accepted forms.
    EXPECT_EQ(driver::RunControlCommand("folder sideways"), "error expected pick PATH or cancel");
    dialog->Release();
}

// A person at a display gets the host's chooser, run as a program with an argument vector: a
// title full of shell syntax reaches it as one literal argument.
TEST_F(FolderDialogs, DisplayWithoutADriverRunsTheHostChooserWithLiteralArguments) {
    // The folder goes to the front of PATH below, so the script written here is found before any
    // zenity installed on the host.
    const std::string bin = world.prefix() + "/bin";
    ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
    const std::string record = world.prefix() + "/chooser-args";
    const std::string picked = world.drive_c() + "/Picked Folder";
    {
        // The inner block closes the stream before the script is run; an unflushed script would be
        // incomplete, and a file still open for writing cannot be executed. The script stores one
        // argument per line, then its DISPLAY, and prints the picked folder as its answer.
        std::ofstream script(bin + "/zenity");
        script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << record << "'\n"
               << "printf '%s\\n' \"$DISPLAY\" >> '" << record << "'\n"
               << "printf '%s\\n' '" << picked << "'\n";
    }
    ASSERT_EQ(::chmod((bin + "/zenity").c_str(), 0755), 0);
    ASSERT_TRUE(CreateDirectoryW(u"C:\\Games", nullptr));
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    const char* oldPath = std::getenv("PATH");
    const std::string savedPath = oldPath ? oldPath : "";
    ::setenv("PATH", (bin + ":" + savedPath).c_str(), 1);
    platform::world::Set("user32.display", ":93");
    platform::world::Set("user32.x11", "1");

    Apartment apartment;
    IFileOpenDialog* dialog = MakeDialog();
    ASSERT_NE(dialog, nullptr);
    IShellItem* start = nullptr;
    ASSERT_EQ(SHCreateItemFromParsingName(u"C:\\Games", nullptr, IID_IShellItem, reinterpret_cast<void**>(&start)), S_OK);
    dialog->SetFolder(start);
    start->Release();
    // Quotes, a command substitution, backticks and a semicolon: a shell that parsed this title
    // would run parts of it and change the text that the script records.
    dialog->SetTitle(u"Choose \"$(touch pwned)\" `id`; rm -rf x");
    // The result is kept and asserted only after PATH is restored, so a failed Show does not leave
    // the changed PATH to later tests.
    const HRESULT shown = dialog->Show(nullptr);
    ::setenv("PATH", savedPath.c_str(), 1);
    ASSERT_EQ(shown, S_OK);
    IShellItem* result = nullptr;
    ASSERT_EQ(dialog->GetResult(&result), S_OK);
    // The script answered with a native path below drive_c, and the dialog has to map it back to a
    // Windows path on C:.
    EXPECT_EQ(DisplayPath(result), u"C:\\Picked Folder");
    result->Release();
    dialog->Release();

    std::ifstream in(record);
    std::stringstream args;
    args << in.rdbuf();
    // Order matters in this comparison. There is no --ok-label and no --attach, because neither a
    // label nor an owner was given; the start folder ends in a slash, and the last line is the
    // DISPLAY the chooser was run with.
    EXPECT_EQ(args.str(), "--file-selection\n--directory\n--modal\n--title=Choose \"$(touch pwned)\" `id`; rm -rf x\n--filename=" +
                              world.drive_c() + "/Games/\n:93\n");
    struct stat st {};
    EXPECT_NE(::stat((world.prefix() + "/pwned").c_str(), &st), 0);
}

// On a display the host's chooser carries the dialog's title and OK label, is modal and attached
// to the owner's window there; the owner takes no clicks while it is open, and again after.
TEST_F(FolderDialogs, HostChooserIsLabelledModalAndAttachedToItsOwner) {
    // A real X server is needed here, because the test clicks on the owner's window and later
    // reads a property of it from the display.
    platform::test::XvfbServer xvfb;
    if (!xvfb.running()) GTEST_SKIP() << "Xvfb could not start";
    const std::string bin = world.prefix() + "/bin";
    ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
    const std::string record = world.prefix() + "/chooser-args";
    const std::string release = world.prefix() + "/chooser-release";
    // The script blocks on this FIFO after it has recorded its arguments, which holds the chooser
    // open until the test writes a line.
    ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
    {
        std::ofstream script(bin + "/zenity");
        script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << record << "'\n"
               << "read x < '" << release << "'\n"
               << "printf '%s\\n' '" << world.drive_c() << "'\n";
    }
    ASSERT_EQ(::chmod((bin + "/zenity").c_str(), 0755), 0);
    const char* oldPath = std::getenv("PATH");
    const std::string savedPath = oldPath ? oldPath : "";
    ::setenv("PATH", (bin + ":" + savedPath).c_str(), 1);
    platform::world::Set("user32.display", xvfb.name());
    platform::world::Set("user32.x11", "1");

    // Static because a lambda can only become a plain window procedure if it captures nothing.
    // Statics outlive a run of the test, so both are set again below.
    static int clicks = 0;
    static HANDLE checkpoint = nullptr;
    clicks = 0;
    // An auto-reset event that starts unsignalled, so the other thread's wait can only end through
    // the WM_APP message.
    checkpoint = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpszClassName = u"Chooser Owner";
    wc.lpfnWndProc = [](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
        if (message == WM_LBUTTONDOWN) ++clicks;
        if (message == WM_APP) SetEvent(checkpoint);
        return DefWindowProcW(hwnd, message, wParam, lParam);
    };
    ASSERT_NE(RegisterClassExW(&wc), 0);
    // Covers x from 100 to 299 and y from 100 to 199, so the clicks at 150 150 land inside it.
    HWND owner = CreateWindowExW(0, u"Chooser Owner", u"Thalgrim Setup", WS_POPUP, 100, 100, 200, 100, nullptr, nullptr,
                                 nullptr, nullptr);
    ASSERT_NE(owner, nullptr);
    ShowWindow(owner, SW_SHOW);

    // While the chooser is open: a click on the owner, then a message behind it that tells this
    // thread the click has gone through the dialog's loop; then the chooser may answer.
    int releaseFd = -1;
    // Runs beside Show, which occupies the owner's thread. The descriptor is shared by reference
    // and closed by the main thread only after the join.
    std::thread person([&] {
        ASSERT_TRUE(driver::WaitForFolderDialogs(1, 20000));
        EXPECT_EQ(driver::RunControlCommand("click 150 150"), "ok");
        PostMessageW(owner, WM_APP, 0, 0);
        EXPECT_EQ(WaitForSingleObject(checkpoint, 20000), WAIT_OBJECT_0);
        // Opening for both reading and writing does not wait for the script to open its end, as
        // opening for writing only would.
        releaseFd = ::open(release.c_str(), O_RDWR);  // a FIFO keeps what is written while it is open
        EXPECT_EQ(::write(releaseFd, "x\n", 2), 2);
    });
    Apartment apartment;
    IFileOpenDialog* dialog = MakeDialog();
    ASSERT_NE(dialog, nullptr);
    dialog->SetTitle(u"Bitte w\u00e4hle ein Installationsverzeichnis:");
    dialog->SetOkButtonLabel(u"Ordner ausw\u00e4hlen");
    const HRESULT shown = dialog->Show(owner);
    person.join();
    ::close(releaseFd);
    ::setenv("PATH", savedPath.c_str(), 1);
    EXPECT_EQ(shown, S_OK);
    dialog->Release();
    EXPECT_EQ(clicks, 0) << "the owner is disabled while the chooser is open";
    EXPECT_EQ(driver::RunControlCommand("click 150 150"), "ok");
    // The second click waits in this thread's queue, so it has to be dispatched here before the
    // count can change.
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    EXPECT_EQ(clicks, 1) << "and enabled again after";

    std::ifstream in(record);
    std::vector<std::string> args;
    for (std::string line; std::getline(in, line);) args.push_back(line);
    ASSERT_GE(args.size(), 6u);
    // Only the first five arguments have fixed text; the sixth carries a window id that differs
    // from run to run and is checked by its prefix.
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 5),
              (std::vector<std::string>{"--file-selection", "--directory", "--modal",
                                        "--title=Bitte w\u00e4hle ein Installationsverzeichnis:",
                                        "--ok-label=Ordner ausw\u00e4hlen"}));
    ASSERT_EQ(args[5].rfind("--attach=", 0), 0u);
    // The id it is attached to is the owner's window on the display.
    Display* display = XOpenDisplay(xvfb.name().c_str());
    ASSERT_NE(display, nullptr);
    // Skips the 9 characters of "--attach=" and reads the rest as a decimal window id.
    const ::Window attached = std::stoul(args[5].substr(9));
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* name = nullptr;
    // Must run before DestroyWindow, while the owner's window still exists. The length of 256
    // counts 32-bit units, so up to 1024 bytes of the title are fetched.
    ASSERT_EQ(XGetWindowProperty(display, attached, XInternAtom(display, "_NET_WM_NAME", False), 0, 256, False,
                                 AnyPropertyType, &type, &format, &items, &after, &name),
              Success);
    // Xlib puts a zero byte behind the property data, so it can be read as a C string. The buffer
    // is Xlib's and is given back with XFree.
    EXPECT_EQ(std::string(name ? reinterpret_cast<char*>(name) : ""), "Thalgrim Setup");
    if (name) XFree(name);
    XCloseDisplay(display);
    DestroyWindow(owner);
    CloseHandle(checkpoint);
}

// A zenity whose folder chooser takes no OK label refuses the option before it shows anything;
// the chooser is then run again without it, so that the person still gets to pick.
TEST_F(FolderDialogs, HostChooserThatRefusesTheOkLabelRunsAgainWithoutIt) {
    const std::string bin = world.prefix() + "/bin";
    ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
    const std::string runs = world.prefix() + "/chooser-runs";
    {
        // The script logs each start before it looks at its arguments. With an --ok-label it exits
        // with 255 and prints no path; without one it prints the folder.
        std::ofstream script(bin + "/zenity");
        script << "#!/bin/sh\necho run >> '" << runs << "'\n"
               << "for a in \"$@\"; do case \"$a\" in --ok-label=*) echo 'not supported' >&2; exit 255;; esac; done\n"
               << "printf '%s\\n' '" << world.drive_c() << "/Games'\n";
    }
    ASSERT_EQ(::chmod((bin + "/zenity").c_str(), 0755), 0);
    const char* oldPath = std::getenv("PATH");
    const std::string savedPath = oldPath ? oldPath : "";
    ::setenv("PATH", (bin + ":" + savedPath).c_str(), 1);
    platform::world::Set("user32.display", ":93");
    platform::world::Set("user32.x11", "1");
    Apartment apartment;
    IFileOpenDialog* dialog = MakeDialog();
    ASSERT_NE(dialog, nullptr);
    dialog->SetOkButtonLabel(u"Select Folder");
    const HRESULT shown = dialog->Show(nullptr);
    ::setenv("PATH", savedPath.c_str(), 1);
    ASSERT_EQ(shown, S_OK);
    IShellItem* result = nullptr;
    ASSERT_EQ(dialog->GetResult(&result), S_OK);
    EXPECT_EQ(DisplayPath(result), u"C:\\Games");
    result->Release();
    dialog->Release();
    std::ifstream in(runs);
    std::stringstream lines;
    lines << in.rdbuf();
    // Exactly two starts: the refused one and the one without the label. A third line would mean a
    // further retry.
    EXPECT_EQ(lines.str(), "run\nrun\n");
}

}  // namespace
