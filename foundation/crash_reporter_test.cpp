/*
 * Runs a separate crasher program inside a test world's C: drive and checks what the crash leaves:
 * the exit code, the text report, the dump and the records of the reporter program. The fixture
 * sets up a new world for each test and has helpers to run the crasher, collect its reports and
 * wait for a reporter that may outlive it. The tests after the fixture's own call the reporter's
 * functions directly, covering exception wording, reporter lookup, the writer table and a fault
 * inside the filter. Tests that need a signed reporter are skipped when the build has no signing
 * key.
 */
#include "foundation/crash_reporter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/core/spawn_for_tests.h"
#include "platform/crypt32/code_signing.h"
#include "testing/fresh_process.h"
#include "testing/helper_programs.h"
#include "testing/world.h"

namespace {

namespace fs = std::filesystem;
using thalgrim::testing::EchoRecord;

// Binary mode keeps each \r\n as written, which the report checks depend on. A file that cannot be
// opened gives an empty string, not an exception.
std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The crasher, linked into a program folder of the test's world (C:\app\), and what a run left.
class CrashReporterTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* build = std::getenv("THALGRIM_BUILD_DIR");
        signing_ = build ? std::string(build) + "/signing" : "";
        // With a ca.pem in the build's signing folder, the world is configured to use it as trust
        // anchor, which the tests with a signed reporter build on. Without it the configuration is
        // empty.
        const std::string conf = fs::exists(signing_ + "/ca.pem") ? "trust.anchors = " + signing_ + "/ca.pem\n" : "";
        world_ = std::make_unique<thalgrim::testing::ScopedWorld>(conf);
        folder_ = world_->NativePath(u"C:\\app");
        fs::create_directories(folder_);
        Place(thalgrim::testing::HelperPath("crasher"), "crasher");
    }

    void Place(const std::string& from, const std::string& name) {
        std::error_code error;
        fs::create_hard_link(from, folder_ + "/" + name, error);
        if (error) fs::copy_file(from, folder_ + "/" + name, fs::copy_options::overwrite_existing);
    }

    // Runs the crasher; its exit code, and the seconds it took.
    int Run(const std::string& mode, const std::string& reporter, double* seconds = nullptr) {
        const auto start = std::chrono::steady_clock::now();
        std::string output;
        const int code = platform::testing::RunAndCapture({folder_ + "/crasher", mode, reporter}, &output);
        if (seconds) *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return code;
    }

    // Every "* Crash.txt" in the folder.
    static std::vector<std::string> Reports(const std::string& folder) {
        std::vector<std::string> found;
        // Iterating over a missing folder would throw, and a run may have written no report, so a
        // missing folder counts as an empty list.
        if (!fs::is_directory(folder)) return found;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            // The suffix is 10 characters long. The size test keeps the subtraction from wrapping
            // on shorter names and asks for at least one character before the suffix.
            if (name.size() > 10 && name.substr(name.size() - 10) == " Crash.txt") found.push_back(entry.path().string());
        }
        return found;
    }
    std::string OnlyReport(const std::string& folder) {
        const auto found = Reports(folder);
        // EXPECT, because an ASSERT macro works only in a function returning void. Execution goes
        // on after a failure, so the next line must handle an empty list itself.
        EXPECT_EQ(found.size(), 1u) << folder;
        return found.empty() ? "" : Read(found[0]);
    }

    // The argv-echo records the reporter program left (it runs on after the crasher ended).
    std::vector<EchoRecord> WaitForEcho(int wantAtLeast, int ms) {
        std::vector<EchoRecord> records;
        // Polls every 50 ms and stops as soon as enough records are there. On timeout it returns
        // what it has, so callers must check the count.
        for (int waited = 0; waited <= ms; waited += 50) {
            records = thalgrim::testing::ReadEchoRecords();
            if (static_cast<int>(records.size()) >= wantAtLeast) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return records;
    }

    // argv-echo as "TgmError.exe" in the program folder, signed by the build's key when asked.
    void PlaceReporter(bool sign) {
        const std::string path = folder_ + "/TgmError.exe";
        // A true copy, unlike the link Place prefers: this file gets signed and, in the swap test,
        // overwritten, and writing through a hard link would change the shared helper program.
        fs::copy_file(thalgrim::testing::HelperPath("argv-echo"), path, fs::copy_options::overwrite_existing);
        if (sign) {
            std::string error;
            ASSERT_TRUE(platform::signing::SignFile(path, signing_ + "/signer.pem", signing_ + "/signer.key", "", error)) << error;
        }
    }
    bool CanSign() const { return fs::exists(signing_ + "/signer.pem"); }

    std::unique_ptr<thalgrim::testing::ScopedWorld> world_;
    std::string folder_, signing_;
};

TEST_F(CrashReporterTest, WriteToAddressZeroLeavesAFullReport) {
    double seconds = 0;
    EXPECT_EQ(Run("threads", "", &seconds), 1);
    EXPECT_LT(seconds, 5.0);
    const std::string report = OnlyReport(folder_ + "/Errors");
    ASSERT_FALSE(report.empty());

    EXPECT_NE(report.find("Exception:\t0xc0000005 (ACCESS_VIOLATION) at "), std::string::npos);
    EXPECT_NE(report.find("The memory could not be written.\r\n"), std::string::npos);
    // The first frame of the crashing thread's call stack is the faulting function.
    const size_t assertion = report.find("<Zerirazar.Assertion:>\r\n");
    ASSERT_NE(assertion, std::string::npos);
    // 24 is the length of the marker with its line end, so this cuts out the line after it.
    const std::string firstFrame = report.substr(assertion + 24, report.find("\r\n", assertion + 24) - assertion - 24);
    EXPECT_NE(firstFrame.find("CrasherWriteToAddressZero+"), std::string::npos) << firstFrame;
    EXPECT_NE(report.find("\r\nShowing 4 threads...\r\n"), std::string::npos);
    // Every thread's section has frames of its own.
    for (int t = 1; t <= 4; ++t) {
        const size_t at = report.find("Thread " + std::to_string(t) + "/4 - Thread Id: ");
        ASSERT_NE(at, std::string::npos) << t;
        // Finds the first ruled line after this thread's heading. 26 skips the rule and its two
        // line ends; another line end right there would mean an empty frame list.
        const size_t frames = report.find("======================\r\n\r\n", at) + 26;
        EXPECT_NE(report.substr(frames, 2), "\r\n") << "thread " << t << " lists no frame";
    }

    // Module lines in ascending base order, the executable among them.
    std::istringstream lines(report);
    std::string line;
    unsigned long long previous = 0;
    int modules = 0;
    bool executable = false;
    while (std::getline(lines, line)) {
        if (line.rfind("DBG-MODULE<", 0) != 0) continue;
        // The 11 characters of DBG-MODULE< are followed by the base as 16 hex digits. Since
        // previous starts at 0, a zero base fails, and so does the same base listed twice.
        const unsigned long long base = std::stoull(line.substr(11, 16), nullptr, 16);
        EXPECT_GT(base, previous) << line;
        previous = base;
        ++modules;
        executable = executable || line.find("\"crasher\" \"crasher\"") != std::string::npos;
    }
    EXPECT_GT(modules, 1);
    EXPECT_TRUE(executable);
    // The last module line keeps its line end before the block closes.
    const size_t close = report.find("<:Zerirazar.DebugModules>");
    ASSERT_NE(close, std::string::npos);
    EXPECT_EQ(report.substr(close - 4, 4), "\r\n\r\n");
    EXPECT_NE(report.find("x86 Registers"), std::string::npos);
    EXPECT_NE(report.find("RIP = "), std::string::npos);

    // The code dump holds the bytes at the faulting instruction.
    const std::string info = Read(folder_ + "/crasher-info.txt");
    // The info file starts with the function's address as 16 hex digits, then one separator, then
    // 256 hex digits for the function's first 128 bytes.
    const unsigned long long function = std::stoull(info.substr(0, 16), nullptr, 16);
    const std::string functionBytes = info.substr(17, 256);
    const size_t code = report.find("Code: 16 bytes starting at (EIP = ");
    ASSERT_NE(code, std::string::npos);
    const unsigned long long eip = std::stoull(report.substr(code + 35, 16), nullptr, 16);
    ASSERT_GE(eip, function);
    // All 16 dumped bytes must lie within the 128 recorded ones, or the final comparison would run
    // past the recorded text.
    ASSERT_LE(eip - function + 16, 128u);
    // The heading has a colon and space of its own after Code, so the search for the row's colon
    // starts well past it.
    const size_t row = report.find(": ", code + 60) + 2;
    std::string dumped;
    // Each byte takes two digits and a separator, with one more character after every four bytes:
    // byte 5 is at 15 + 1 = 16 and byte 15 at 45 + 3 = 48.
    for (int i = 0; i < 16; ++i) dumped += report.substr(row + static_cast<size_t>(i) * 3 + static_cast<size_t>(i / 4), 2);
    // Two hex digits stand for a byte, so the offset doubles: a fault 8 bytes into the function
    // compares the 32 digits from position 16. The comparison is textual, so both sides must use
    // the same letter case.
    EXPECT_EQ(dumped, functionBytes.substr(static_cast<size_t>(eip - function) * 2, 32));
}

TEST_F(CrashReporterTest, SignedReporterGetsTheReportAndTheDumpPath) {
    if (!CanSign()) GTEST_SKIP() << "no build signing key";
    PlaceReporter(true);
    EXPECT_EQ(Run("write-null", "-"), 1);
    const auto records = WaitForEcho(1, 5000);
    ASSERT_EQ(records.size(), 1u);
    const auto reports = Reports(folder_ + "/Errors");
    ASSERT_EQ(reports.size(), 1u);
    // The first 19 characters of the report's name are shared with its dump, so both expected
    // paths are built from them.
    const std::string stamp = fs::path(reports[0]).filename().string().substr(0, 19);
    ASSERT_EQ(records[0].arguments.size(), 3u);
    EXPECT_EQ(records[0].arguments[0], "C:\\app\\Errors\\" + stamp + " Crash.txt");
    EXPECT_EQ(records[0].arguments[1], "-attachment");
    EXPECT_EQ(records[0].arguments[2], "C:\\app\\Errors\\" + stamp + " Crash.dmp");
    // The attachment is the dump written beside the text report.
    EXPECT_TRUE(fs::exists(folder_ + "/Errors/" + stamp + " Crash.dmp"));
}

// The armed reporter is overwritten with an unsigned program before the crash: what starts is
// the program that was checked, never the replacement.
TEST_F(CrashReporterTest, AReporterSwappedAfterArmingIsNotStarted) {
    if (!CanSign()) GTEST_SKIP() << "no build signing key";
    PlaceReporter(true);
    // The replacement would leave no echo record: only the checked argv-echo writes one.
    const std::string replacement = world_->NativePath(u"C:\\swap.exe");
    fs::copy_file(thalgrim::testing::HelperPath("sleeper"), replacement, fs::copy_options::overwrite_existing);
    std::string output;
    EXPECT_EQ(platform::testing::RunAndCapture({folder_ + "/crasher", "swap-reporter", "-", "C:\\swap.exe"}, &output), 1);
    // The swap did happen: the original is the unsigned replacement now.
    EXPECT_EQ(Read(folder_ + "/TgmError.exe"), Read(replacement));
    const auto records = WaitForEcho(1, 5000);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].arguments.size(), 3u);
}

TEST_F(CrashReporterTest, NoReporterStartsWhenUnsignedOrEmpty) {
    PlaceReporter(false);
    EXPECT_EQ(Run("write-null", "-"), 1);  // the unsigned TgmError.exe found beside the program
    EXPECT_EQ(Run("write-null", ""), 1);   // an empty reporter path
    // A reporter can outlive the crasher, so looking at once might miss a record still to come.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(thalgrim::testing::ReadEchoRecords().empty());
    EXPECT_GE(Reports(folder_ + "/Errors").size(), 1u);
}

TEST_F(CrashReporterTest, ErrorsAsAFileSendsTheReportToTheProgramFolder) {
    // A plain file named Errors keeps the folder from being created, which forces the fallback.
    // The last check shows that this file is left as it was.
    std::ofstream(folder_ + "/Errors") << "not a folder";
    EXPECT_EQ(Run("write-null", ""), 1);
    EXPECT_FALSE(OnlyReport(folder_).empty());
    EXPECT_EQ(Read(folder_ + "/Errors"), "not a folder");
}

TEST_F(CrashReporterTest, TrapsAndRacesEachGiveOneReport) {
    const struct {
        const char* mode;
        const char* exception;
    } cases[] = {
        {"breakpoint", "Exception:\t0x80000003 (BREAKPOINT) at "},
        {"fatal", "Exception:\t0x80000003 (BREAKPOINT) at "},
        {"two-threads", "Exception:\t0xc0000005 (ACCESS_VIOLATION) at "},
        {"divide", "Exception:\t0xc0000094 (INT_DIVIDE_BY_ZERO) at "},
        {"overflow", "Exception:\t0xc00000fd (STACK_OVERFLOW) at "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // OnlyReport wants exactly one report, so the previous case's must go first. On the first
        // round the folder does not exist yet, and remove_all accepts that.
        fs::remove_all(folder_ + "/Errors");
        double seconds = 0;
        EXPECT_EQ(Run(c.mode, "", &seconds), 1);
        EXPECT_LT(seconds, 5.0);
        const std::string report = OnlyReport(folder_ + "/Errors");
        EXPECT_NE(report.find(c.exception), std::string::npos);
    }
    // The breakpoint's code bytes begin at the int3 itself.
    fs::remove_all(folder_ + "/Errors");
    Run("breakpoint", "");
    const std::string report = OnlyReport(folder_ + "/Errors");
    const size_t code = report.find("Code: 16 bytes starting at (EIP = ");
    ASSERT_NE(code, std::string::npos);
    // CC is the one-byte int3 opcode. The processor reports this trap with the instruction pointer
    // already past it, so CC in first place shows that the address was moved back by one.
    EXPECT_EQ(report.substr(report.find(": ", code + 60) + 2, 2), "CC");
}

TEST(CrashReporterDescription, AccessKindsAndOtherExceptions) {
    const struct {
        DWORD code;
        DWORD parameters;
        ULONG_PTR kind;
        const char* description;
        const char* details;
    } cases[] = {
        {EXCEPTION_ACCESS_VIOLATION, 2, 1, "0xc0000005 (ACCESS_VIOLATION) at 0033:0000000000401000",
         "The instruction at \"0x0000000000401000\" referenced memory at \"0x0000000000000000\".\nThe memory could not be written."},
        {EXCEPTION_ACCESS_VIOLATION, 2, 0, nullptr, "The memory could not be read."},
        {EXCEPTION_ACCESS_VIOLATION, 2, 8, nullptr, "The memory could not be executed."},
        {EXCEPTION_ACCESS_VIOLATION, 1, 1, nullptr, ""},
        {EXCEPTION_BREAKPOINT, 1, 0, "0x80000003 (BREAKPOINT) at 0033:0000000000401000", ""},
        {0xE06D7363u, 0, 0, "0xe06d7363 (unknown exception) at 0033:0000000000401000", ""},
    };
    for (const auto& c : cases) {
        EXCEPTION_RECORD record{};
        record.ExceptionCode = c.code;
        record.ExceptionAddress = reinterpret_cast<PVOID>(0x401000);
        record.NumberParameters = c.parameters;
        // The first parameter of an access violation is the kind: 0 read, 1 write, 8 execute. The
        // second, the address, stays 0 from the initializer and appears in the first row's text.
        record.ExceptionInformation[0] = c.kind;
        CONTEXT context{};
        context.SegCs = 0x33;
        char description[120], details[256];
        Velmora::Debug::DescribeException(record, context, description, sizeof(description), details, sizeof(details));
        if (c.description) {
            EXPECT_STREQ(description, c.description);
        }
        const std::string got = details;
        // Only the end of the text is compared, so a row may give just the last sentence. std::min
        // keeps the start from wrapping when the text is shorter than expected.
        EXPECT_EQ(got.substr(got.size() - std::min(got.size(), std::string(c.details).size())), c.details) << got;
    }
}

TEST(CrashReporterSettings, FindsTheFirstReporterCandidate) {
    thalgrim::testing::ScopedWorld world;
    const std::string folder = world.NativePath(u"C:\\app");
    fs::create_directories(folder);
    const char* const candidates[2] = {"TgmError.exe", "TgmErrord.exe"};
    char out[260];
    Velmora::Debug::FindReporterProgram(out, candidates, "C:\\app\\");
    // out was never initialized, so the call must write the empty result itself when no candidate
    // exists.
    EXPECT_STREQ(out, "");
    fs::create_directories(folder + "/TgmErrord.exe");  // anything that exists counts, a folder too
    Velmora::Debug::FindReporterProgram(out, candidates, "C:\\app\\");
    EXPECT_STREQ(out, "C:\\app\\TgmErrord.exe");
    std::ofstream(folder + "/TgmError.exe") << "x";
    Velmora::Debug::FindReporterProgram(out, candidates, "C:\\app\\");
    EXPECT_STREQ(out, "C:\\app\\TgmError.exe");

    Velmora::Debug::ReporterSettings settings;
    Velmora::Debug::InitReporterSettings(&settings, 5, 42);
    EXPECT_STREQ(settings.applicationName, "Bootstrapper");
    EXPECT_EQ(settings.buildNumber, 42);
    const std::string programFolder = settings.programFolder;
    ASSERT_FALSE(programFolder.empty());
    EXPECT_EQ(programFolder.back(), '\\');
}

TEST(CrashReporterWriters, TheTableHoldsFifteen) {
    thalgrim::testing::InFreshProcess([&] {
        // In a fresh process: writers are never unregistered.
        int accepted = 0;
        while (accepted < 20 && Velmora::Debug::RegisterCrashWriter([](Velmora::Debug::CrashContext&) {}, nullptr)) ++accepted;
        // The loop gives up at 20, so a table without a limit fails here and does not run forever.
        EXPECT_EQ(accepted, 15);
    });
}

}  // namespace

namespace {

TEST(CrashReporterFilter, AFaultInsideTheFilterLeavesExceptionFailed) {
    thalgrim::testing::ScopedWorld world;  // its current folder is C:\ of the world
    EXCEPTION_RECORD record{};
    record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
    // A context record that cannot be read: the filter faults on its first look at it.
    EXCEPTION_POINTERS pointers{&record, reinterpret_cast<PCONTEXT>(static_cast<uintptr_t>(0x1000))};
    // This runs in the test's own process, so the filter must handle its own fault and return, or
    // the test program would die here.
    EXPECT_EQ(Velmora::Debug::UnhandledExceptionFilter(&pointers), EXCEPTION_CONTINUE_SEARCH);
    const std::string text = Read(world.NativePath(u"C:\\exception-failed.txt"));
    EXPECT_EQ(text.rfind("Exception handler died\r\nOriginal exception:\r\n", 0), 0u) << text;
}

}  // namespace
