/*
 * Starts real helper programs through the layer's process calls and checks what the caller and the
 * child see: split arguments, exit codes, errors, snapshots and program images. A test that starts
 * programs first makes a ScratchWorld, in which the child then runs. Start gives it a process
 * handle, which it waits on, ends or closes. What a child received is read back with
 * ReadEchoRecords, so that comes after the wait. Results are also checked from outside the call
 * that made them: Reaped reads /proc, Listed walks a fresh snapshot, and Entries reads the world's
 * register folder.
 */
#include "platform/kernel32/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/test_world.h"
#include "platform/core/unicode.h"
#include "platform/core/world.h"
#include "platform/kernel32/handle.h"
#include "platform/kernel32/file.h"
#include "platform/kernel32/program_image.h"
#include "platform/kernel32/sync.h"
#include "testing/helper_programs.h"

namespace {

using platform::test::ScratchWorld;
using thalgrim::testing::HelperWindowsPath;
using thalgrim::testing::ReadEchoRecords;

// Quotes keep a path with blanks as one first word. Without them C:\My Prog\p.exe would name the
// program C:\My.
std::u16string Quoted(const std::u16string& path) { return u"\"" + path + u"\""; }

// Runs the first word of the command line, as no application name is passed. The caller owns the
// returned handle and must close it. On failure the result is null, GetLastError keeps the start's
// error, and *pid is left as it was.
HANDLE Start(const std::u16string& commandLine, DWORD* pid = nullptr) {
    // CreateProcessW takes a writable command line, so it gets a private copy and not the caller's
    // const string.
    std::u16string line = commandLine;
    PROCESS_INFORMATION info = {};
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
        return nullptr;
    }
    // The thread handle is a second handle to the same process object and needs its own close; the
    // process handle stays usable.
    CloseHandle(info.hThread);
    if (pid) *pid = info.dwProcessId;
    return info.hProcess;
}

// True once the process table no longer lists the pid, or lists it not as a zombie.
// True once `pid` is no longer a child of this process, running or exited: gone, or its number
// taken by another process since.
bool Reaped(DWORD pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    // No readable stat entry means that no process has this id any more.
    if (!std::getline(stat, text)) return true;
    // The program name stands in parentheses and may itself hold blanks or a ')', so the fields
    // are counted from the last one. For "41 (a) b) S 7" the rest is " S 7": state S, parent 7.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return true;
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    long parent = 0;
    fields >> state >> parent;
    // A zombie still names this process as its parent, so the parent alone decides. The state is
    // read just to step over it.
    return parent != static_cast<long>(getpid());
}

// The backslash cases turn on the count before a quote. In a\\\"b there are three, 2n+1 with n =
// 1, which gives one backslash and a literal quote: a\"b. In "C:\My Games\\" there are two, which
// give one backslash and close the quotes. An empty pair of quotes is an argument of its own,
// while trailing blanks add none.
TEST(CommandLine, SplitsAsTheStartupCodeDoes) {
    const struct {
        const char16_t* line;
        std::vector<std::string> expected;
    } cases[] = {
        {u"prog --a=1 \"x y\"", {"prog", "--a=1", "x y"}},
        {u"\"C:\\My Prog\\p.exe\" a\\b \\\\", {"C:\\My Prog\\p.exe", "a\\b", "\\\\"}},
        {u"p \"C:\\My Games\\\\\" next", {"p", "C:\\My Games\\", "next"}},
        {u"p \"say \\\"hi\\\"\"", {"p", "say \"hi\""}},
        {u"p a\\\\\\\"b", {"p", "a\\\"b"}},
        {u"p \"\" \"a\"\"b\"", {"p", "", "a\"b"}},
        {u"p   \t ", {"p"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::process::SplitCommandLine(c.line, true), c.expected) << platform::WideToUtf8(c.line);
    }
}

TEST(Process, ChildGetsTheExactArgumentsAndItsExitCodeComesBack) {
    // The world's settings text makes the helper exit with 7, a value that fits the 8 bits a host
    // process keeps of its exit code.
    ScratchWorld world("argv_echo.exit_code = 7\n");
    // \nq has a backslash that is not before a quote, so it must arrive unchanged; the doubled one
    // before the last quote must arrive as one.
    const std::u16string line = Quoted(HelperWindowsPath("argv-echo")) + u" --a=1 \"x y\" \\nq \"C:\\My Games\\\\\"";
    HANDLE process = Start(line);
    ASSERT_NE(process, nullptr) << GetLastError();
    // Before the child ends its code would read as STILL_ACTIVE and its record might not be
    // written yet.
    ASSERT_EQ(WaitForSingleObject(process, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(process, &code));
    EXPECT_EQ(code, 7u);
    const auto records = ReadEchoRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].arguments, (std::vector<std::string>{"--a=1", "x y", "\\nq", "C:\\My Games\\"}));
    // The helper reports its own id, and the handle still gives the same one after the process has
    // ended.
    EXPECT_EQ(records[0].pid, GetProcessId(process));
    EXPECT_TRUE(CloseHandle(process));
}

TEST(Process, StartFailuresStartNothing) {
    ScratchWorld world;
    ::mkdir((world.drive_c() + "/folder").c_str(), 0755);
    std::ofstream(world.drive_c() + "/data.txt") << "x";
    // A missing file in an existing folder and a missing folder on the way to it are different
    // errors. The text file exists but is refused, having neither an execute bit nor an .exe name.
    const struct {
        const char16_t* program;
        DWORD error;
    } cases[] = {
        {u"C:\\folder", ERROR_ACCESS_DENIED},
        {u"C:\\data.txt", ERROR_ACCESS_DENIED},
        {u"C:\\missing.exe", ERROR_FILE_NOT_FOUND},
        {u"C:\\no\\such\\dir\\x.exe", ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) {
        PROCESS_INFORMATION info = {};
        // Here the program comes as the application name, with neither a command line nor start-up
        // information.
        EXPECT_FALSE(CreateProcessW(c.program, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &info));
        EXPECT_EQ(GetLastError(), c.error) << platform::WideToUtf8(c.program);
    }
    EXPECT_TRUE(ReadEchoRecords().empty());
}

// Windows has no execute bit: a program that a download wrote (or renamed into place) through the
// layer starts like any other, while a document still does not.
TEST(Process, AProgramWrittenWithoutTheExecuteBitStarts) {
    ScratchWorld world;
    // The upper-case extension also checks that the .exe test ignores case.
    const std::string copy = world.drive_c() + "/Downloaded.EXE";
    {
        std::ifstream in(thalgrim::testing::HelperPath("argv-echo"), std::ios::binary);
        // The temporary stream closes at the end of this statement. The copy is then complete and
        // no longer open for writing, which matters because Linux refuses to execute a file that
        // is open for writing.
        std::ofstream(copy, std::ios::binary) << in.rdbuf();
    }
    ::chmod(copy.c_str(), 0644);
    HANDLE process = Start(u"\"C:\\Downloaded.EXE\" --from-download", nullptr);
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(WaitForSingleObject(process, 20000), WAIT_OBJECT_0);
    CloseHandle(process);
    const auto records = ReadEchoRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].arguments, std::vector<std::string>{"--from-download"});
}

TEST(Process, TerminateOpenAndZeroWaits) {
    ScratchWorld world;
    DWORD pid = 0;
    HANDLE sleeper = Start(Quoted(HelperWindowsPath("sleeper")) + u" 10000", &pid);
    ASSERT_NE(sleeper, nullptr);
    // A zero wait only asks for the state: it returns at once, with a timeout while the process
    // runs.
    EXPECT_EQ(WaitForSingleObject(sleeper, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(sleeper, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    // A second handle to the same process. The test ends the process through this one and waits
    // through the first, so both must share one state.
    HANDLE opened = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    ASSERT_NE(opened, nullptr);
    EXPECT_TRUE(TerminateProcess(opened, 55));
    EXPECT_EQ(WaitForSingleObject(sleeper, 5000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeProcess(opened, &code));
    // The kill signal alone would read as 128 + 9 = 137; 55 shows that the code given to
    // TerminateProcess is the one kept.
    EXPECT_EQ(code, 55u);
    // The process has already ended, so a second end is refused.
    EXPECT_FALSE(TerminateProcess(sleeper, 1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseHandle(opened);
    CloseHandle(sleeper);
    EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(Process, ChildrenAreReapedWithoutAnyoneWaiting) {
    ScratchWorld world;
    std::vector<DWORD> pids;
    for (int i = 0; i < 30; ++i) {
        DWORD pid = 0;
        HANDLE child = Start(Quoted(HelperWindowsPath("argv-echo")) + u" " + platform::Utf8ToWide(std::to_string(i)), &pid);
        ASSERT_NE(child, nullptr);
        // With its handle closed, only the layer's own reaping can collect the child.
        CloseHandle(child);  // nobody waits
        pids.push_back(pid);
    }
    // One deadline serves all 30 children, not ten seconds for each. When it passes, the polling
    // stops and the check below reports those still left.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (DWORD pid : pids) {
        while (!Reaped(pid) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(Reaped(pid)) << pid;
    }
}

TEST(Toolhelp, ListsProcessesByTheirExecutablesFullName) {
    ScratchWorld world;
    DWORD pids[2] = {};
    // Two copies of one program have the same name in the snapshot, so only their ids tell them
    // apart.
    HANDLE sleepers[2] = {Start(Quoted(HelperWindowsPath("sleeper")), &pids[0]),
                          Start(Quoted(HelperWindowsPath("sleeper")), &pids[1])};
    ASSERT_NE(sleepers[0], nullptr);
    ASSERT_NE(sleepers[1], nullptr);
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
    PROCESSENTRY32W entry = {};
    // The size must be set before the first call, which refuses a short one.
    entry.dwSize = sizeof entry;
    int sleepersSeen = 0;
    bool selfSeen = false;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        const std::u16string name = entry.szExeFile;
        // The id is compared too, so that a sleeper started by something else is not counted.
        if (name == u"sleeper" && (entry.th32ProcessID == pids[0] || entry.th32ProcessID == pids[1])) ++sleepersSeen;
        if (entry.th32ProcessID == GetCurrentProcessId()) {
            selfSeen = true;
            // This holds only while the test executable is built under this name.
            EXPECT_EQ(name, u"platform_tests") << "the executable's name, not the 15-byte process name";
            EXPECT_EQ(entry.th32ParentProcessID, static_cast<DWORD>(::getppid()));
        }
    }
    // Read straight after the loop, before another call can replace the error: it tells the normal
    // end of the list from a failure.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
    EXPECT_EQ(sleepersSeen, 2);
    EXPECT_TRUE(selfSeen);
    // Eight bytes are fewer than the structure needs, so the call must fail although the snapshot
    // itself is still good.
    entry.dwSize = 8;
    EXPECT_FALSE(Process32FirstW(snapshot, &entry));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_LENGTH));
    CloseHandle(snapshot);
    for (HANDLE s : sleepers) {
        TerminateProcess(s, 0);
        CloseHandle(s);
    }
}


// Takes a new snapshot on each call, so the answer reflects the current world and register at that
// moment.
bool Listed(DWORD pid) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    bool found = false;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && !found; more = Process32NextW(snapshot, &entry)) {
        found = entry.th32ProcessID == pid;
    }
    CloseHandle(snapshot);
    return found;
}

// A folder that is missing or cannot be opened gives an empty list, as the error_code form yields
// an end iterator instead of throwing.
std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& item : std::filesystem::directory_iterator(folder, error)) names.push_back(item.path().filename());
    return names;
}

// A child is listed in the world it was started in from the moment its start returns, and in no
// other. The world's register says so: an entry names one process by its id and start time, so a
// later process that reuses the id is not taken for the one entered, and entries go as their
// processes end.
TEST(Toolhelp, TheWorldsRegisterDecidesWhoIsListed) {
    ScratchWorld home;
    DWORD pid = 0;
    HANDLE sleeper = Start(Quoted(HelperWindowsPath("sleeper")), &pid);
    ASSERT_NE(sleeper, nullptr);
    EXPECT_TRUE(Listed(pid));
    const std::vector<std::string> entered = Entries(home.prefix() + "/processes");
    ASSERT_EQ(entered.size(), 1u);
    const std::string pidText = std::to_string(pid);
    // The dash is compared as well, so that id 12 does not match an entry of 123. An entry reads
    // id-start, such as 4321-98765.
    ASSERT_EQ(entered[0].compare(0, pidText.size() + 1, pidText + "-"), 0) << entered[0];
    {
        // Until this block ends, `other` is the current world, while the sleeper stays entered
        // only in `home`.
        ScratchWorld other;
        EXPECT_FALSE(Listed(pid)) << "started in another world";
        // The folder is made by hand because entries are about to be planted in it; one that
        // already exists does no harm.
        const std::string folder = other.prefix() + "/processes/";
        ::mkdir(folder.c_str(), 0755);
        const unsigned long long start = std::stoull(entered[0].substr(pidText.size() + 1));
        // Same id, different start time: with 4321-98765 entered at home, this plants 4321-98766,
        // which matches no running process.
        const std::string earlier = folder + pidText + "-" + std::to_string(start + 1);
        // An empty file is enough, as the entry's name carries all its data.
        std::ofstream{earlier};
        EXPECT_FALSE(Listed(pid)) << "an entry of another process that had the same id";
        // Checked after Listed, because it is taking the snapshot that sweeps out the stale entry.
        EXPECT_FALSE(std::filesystem::exists(earlier)) << "an entry of a process gone is swept";
        // The exact name from the home world matches both id and start time, so the same process
        // now counts as one of this world.
        std::ofstream{folder + entered[0]};
        EXPECT_TRUE(Listed(pid)) << "entered in this world";
    }
    EXPECT_TRUE(TerminateProcess(sleeper, 0));
    EXPECT_EQ(WaitForSingleObject(sleeper, 5000), WAIT_OBJECT_0);
    // There is no polling here: the entry must already be gone when the wait on the process
    // returns.
    EXPECT_TRUE(Entries(home.prefix() + "/processes").empty()) << "the entry goes as the child is reaped";
    CloseHandle(sleeper);
}

}  // namespace

namespace {

TEST(Process, FullImageNameOfAProcessOfThisWorld) {
    ScratchWorld world;
    DWORD pid = 0;
    HANDLE sleeper = Start(Quoted(HelperWindowsPath("sleeper")) + u" 10000", &pid);
    ASSERT_NE(sleeper, nullptr);
    WCHAR image[1024] = {};
    // Goes in as the buffer's room in characters and comes back as the path's length without the
    // terminator.
    DWORD size = 1024;
    ASSERT_TRUE(QueryFullProcessImageNameW(sleeper, 0, image, &size));
    EXPECT_EQ(std::u16string(image), HelperWindowsPath("sleeper"));
    EXPECT_EQ(size, HelperWindowsPath("sleeper").size());
    DWORD tiny = 4;
    EXPECT_FALSE(QueryFullProcessImageNameW(sleeper, 0, image, &tiny));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // The size is set again so that only the flag can be the cause of the next failure.
    size = 1024;
    EXPECT_FALSE(QueryFullProcessImageNameW(sleeper, PROCESS_NAME_NATIVE, image, &size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    {
        // Another world is another machine: its processes are not listed nor inspected.
        ScratchWorld other;
        // Opening goes by host process id and works across worlds; it is the image query that is
        // refused.
        HANDLE opened = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        ASSERT_NE(opened, nullptr);
        size = 1024;
        EXPECT_FALSE(QueryFullProcessImageNameW(opened, 0, image, &size));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        CloseHandle(opened);
    }
    TerminateProcess(sleeper, 0);
    // The child is waited for so that it has ended before its world is destroyed.
    WaitForSingleObject(sleeper, 5000);
    CloseHandle(sleeper);
}

// A start from a program's image runs the bytes copied when the image was made, whatever the file
// holds by then, and the process is still known by its program's path.
TEST(ProgramImage, StartsTheImagedBytesUnderTheProgramsName) {
    ScratchWorld world;
    const std::string folder = world.drive_c() + "/Apps";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(thalgrim::testing::HelperPath("sleeper"), folder + "/Sleeper.exe");
    HANDLE file = CreateFileW(u"C:\\Apps\\Sleeper.exe", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    HANDLE image = PlatformOpenProgramImage(file);
    ASSERT_NE(image, nullptr) << GetLastError();
    // The image holds its own copy of the bytes, so it does not need the source file open.
    CloseHandle(file);
    // The file rewritten in place as a script: the image keeps the program.
    std::ofstream(folder + "/Sleeper.exe", std::ios::trunc) << "#!/bin/sh\nexit 42\n";
    char magic[4] = {};
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(image, magic, sizeof magic, &got, nullptr));
    // The literal is split because E is a hex digit: unsplit, it would become part of the \x7f
    // escape. Reading from the first byte also shows that the image is rewound after it is filled.
    EXPECT_EQ(std::string(magic, got), std::string("\x7f" "ELF"));
    DWORD put = 0;
    // The memory file is sealed against writing and its handle is made for reading only.
    EXPECT_FALSE(WriteFile(image, "x", 1, &put, nullptr));

    // The setting belongs to the calling thread and stays until it is cleared, so both starts
    // below fall under it.
    ASSERT_TRUE(PlatformSetStartImage(image));
    DWORD pid = 0;
    HANDLE process = Start(u"\"C:\\Apps\\Sleeper.exe\" 10000", &pid);
    // Under the image, no other program starts.
    EXPECT_EQ(Start(Quoted(HelperWindowsPath("argv-echo"))), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // Cleared before the start is asserted, so that a failed start does not leave the image set
    // for later tests on this thread.
    ASSERT_TRUE(PlatformSetStartImage(nullptr));
    ASSERT_NE(process, nullptr) << GetLastError();
    EXPECT_EQ(WaitForSingleObject(process, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the script ran, not the image";
    WCHAR name[1024] = {};
    DWORD size = 1024;
    // The process runs from a memory file, whose own link begins with /memfd:, so the program's
    // path has to reach the query another way.
    ASSERT_TRUE(QueryFullProcessImageNameW(process, 0, name, &size));
    EXPECT_EQ(std::u16string(name), u"C:\\Apps\\Sleeper.exe");
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    std::u16string listed;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == pid) listed = entry.szExeFile;
    }
    CloseHandle(snapshot);
    EXPECT_EQ(listed, u"Sleeper.exe");
    TerminateProcess(process, 0);
    WaitForSingleObject(process, 5000);
    CloseHandle(process);
    CloseHandle(image);
    // A closed handle no longer leads to an image object and is refused.
    EXPECT_FALSE(PlatformSetStartImage(image));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    // A script has no image: it would be read again by its path.
    file = CreateFileW(u"C:\\Apps\\Sleeper.exe", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // The file now begins with #! and not the ELF mark, so the copy is made but then rejected.
    EXPECT_EQ(PlatformOpenProgramImage(file), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
    CloseHandle(file);
}

}  // namespace
