// A run that the tester's crash delay ends as a fatal fault: the text report it leaves next to the
// program names the crashing thread's functions and the source lines of their calls, and the
// minidump beside it opens in a debugger on the crashing thread.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/world.h"
#include "tests/e2e_support.h"

namespace {

using namespace e2e;

// The line of the crash thread's fatal break in the tree's source.
int FatalBreakLine() {
    std::istringstream source(ReadText(std::string(THALGRIM_SOURCE_DIR) + "/bootstrapper/startup_work.cpp"));
    std::string text;
    bool inThread = false;
    for (int number = 1; std::getline(source, text); ++number) {
        if (text.find("DebugCrashThread(void*") != std::string::npos) inThread = true;
        if (inThread && text.find("FatalBreak();") != std::string::npos) return number;
    }
    return 0;
}

// The lines of a report block's value ("<key:>" ... "<:key>").
std::vector<std::string> BlockLines(const std::string& report, const std::string& key) {
    std::vector<std::string> lines;
    const std::string open = "<" + key + ":>\r\n";
    const size_t start = report.find(open);
    const size_t end = report.find("<:" + key + ">", start);
    if (start == std::string::npos || end == std::string::npos) return lines;
    std::istringstream value(report.substr(start + open.size(), end - start - open.size()));
    for (std::string line; std::getline(value, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// What the debugger shows of the dump's stopped thread ("bt"), its output and errors together.
std::string DebuggerBacktrace(const std::string& dump, const std::string& program) {
    auto quoted = [](const std::string& text) { return "'" + text + "'"; };
    // The inner quotes are the debugger's own: the dump's name holds spaces.
    const std::string command = "timeout 50 lldb --batch -o " + quoted("target create --core \"" + dump + "\" \"" +
                                                                       program + "\"") +
                                " -o bt 2>&1";
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        for (size_t got; (got = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) output.append(buffer, got);
        pclose(pipe);
    }
    return output;
}

// Runs a copy of the program in the world's C:\Thalgrim (where its report goes), with its debug
// file beside it as it is shipped or without it, until the crash delay ends it; returns the one
// text report it left.
std::string CrashOnce(thalgrim::testing::ScopedWorld& world, bool withDebugFile, std::string* program) {
    *program = world.NativePath(u"C:\\Thalgrim\\Thalgrim-Setup.exe");
    fs::create_directories(fs::path(*program).parent_path());
    fs::copy_file(THALGRIM_SETUP_EXE, *program);
    if (withDebugFile) fs::copy_file(std::string(THALGRIM_SETUP_EXE) + ".debug", *program + ".debug");

    Child run;
    EXPECT_TRUE(run.Start(*program, "--crashdelay=2"));
    DWORD code = 99;
    EXPECT_TRUE(run.Wait(45000, code));
    EXPECT_EQ(code, 1u);

    std::vector<std::string> reports;
    const std::string errors = world.NativePath(u"C:\\Thalgrim\\Errors");
    if (fs::is_directory(errors))
        for (const auto& entry : fs::directory_iterator(errors))
            if (entry.path().extension() == ".txt") reports.push_back(entry.path().string());
    EXPECT_EQ(reports.size(), 1u);
    if (reports.size() != 1) return {};
    EXPECT_TRUE(std::regex_match(fs::path(reports[0]).filename().string(),
                                 std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}\.\d{2}\.\d{2} Crash\.txt)")))
        << reports[0];
    return reports[0];
}

TEST(CrashReport, TheCrashDelaysReportNamesTheCrashThreadAndItsSourceLine) {
    const int breakLine = FatalBreakLine();
    ASSERT_GT(breakLine, 0) << "no fatal break in bootstrapper/startup_work.cpp";
    thalgrim::testing::ScopedWorld world("admin = 1\n");
    std::string program;
    const std::string reportPath = CrashOnce(world, true, &program);
    ASSERT_FALSE(reportPath.empty());
    const std::string report = ReadText(reportPath);

    // The crashing thread stood on the break instruction of the fatal break; the frame above it
    // is the crash thread's call of it, by its own name and the line of that call.
    const std::string crashFrame = "DebugCrashThread+";
    const std::string crashLine = "(startup_work.cpp," + std::to_string(breakLine) + ")";
    const std::vector<std::string> frames = BlockLines(report, "Zerirazar.Assertion");
    ASSERT_GE(frames.size(), 2u) << report;
    EXPECT_NE(frames[0].find("qdra::log::FatalBreak+"), std::string::npos) << frames[0];
    EXPECT_NE(frames[0].find("(log.cpp,"), std::string::npos) << frames[0];
    EXPECT_NE(frames[1].find("Bootstrapper::(anonymous namespace)::" + crashFrame), std::string::npos) << frames[1];
    EXPECT_EQ(frames[1].size() - frames[1].rfind(crashLine), crashLine.size()) << frames[1];

    // The thread list shows the crashing thread first, with the same frames.
    const size_t first = report.find("Thread 1/");
    ASSERT_NE(first, std::string::npos);
    const size_t second = report.find("\r\n\r\nThread 2/", first);
    const std::string firstThread = report.substr(first, second == std::string::npos ? std::string::npos : second - first);
    EXPECT_NE(firstThread.find(frames[1]), std::string::npos) << firstThread;

    // Beside the text report lies the minidump, which the debugger opens with the program: the
    // crashing thread is the one stopped, and its stack holds the crash thread's function.
    const std::string dump = reportPath.substr(0, reportPath.size() - 4) + ".dmp";
    ASSERT_TRUE(fs::is_regular_file(dump)) << dump;
    const std::string backtrace = DebuggerBacktrace(dump, program);
    const size_t stopped = backtrace.find("* thread #");
    ASSERT_NE(stopped, std::string::npos) << backtrace;
    EXPECT_NE(backtrace.find("stop reason = signal SIGTRAP", stopped), std::string::npos) << backtrace;
    EXPECT_NE(backtrace.find("`qdra::log::FatalBreak()", stopped), std::string::npos) << backtrace;
    EXPECT_NE(backtrace.find("::DebugCrashThread(", stopped), std::string::npos) << backtrace;
}

// The names of the ELF file's sections, and the contents of the one named `wanted`.
std::vector<std::string> SectionNames(const std::string& bytes, const std::string& wanted, std::string* contents) {
    std::vector<std::string> names;
    auto at = [&bytes](size_t offset, size_t size) {
        uint64_t value = 0;
        if (offset + size <= bytes.size()) std::memcpy(&value, bytes.data() + offset, size);
        return value;
    };
    if (bytes.compare(0, 4, "\x7f" "ELF") != 0) return names;
    const uint64_t table = at(0x28, 8), entry = at(0x3A, 2), count = at(0x3C, 2), strings = at(0x3E, 2);
    const uint64_t stringsAt = at(table + strings * entry + 24, 8);
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t header = table + i * entry;
        const uint64_t nameAt = stringsAt + at(header, 4);
        if (nameAt >= bytes.size()) continue;
        names.emplace_back(bytes.c_str() + nameAt);
        if (names.back() == wanted) *contents = bytes.substr(at(header + 24, 8), at(header + 32, 8));
    }
    return names;
}

TEST(CrashReport, TheProgramCarriesItsSymbolTableAndLinksItsDebugFile) {
    // What users download: no debug sections, a symbol table, and the link to its debug file.
    const std::string program = ReadText(THALGRIM_SETUP_EXE);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The size of the program users get; a sanitizer's instrumented build is several times larger.
    EXPECT_LE(program.size(), 16u << 20);
#endif
    std::string link;
    const std::vector<std::string> names = SectionNames(program, ".gnu_debuglink", &link);
    ASSERT_FALSE(names.empty());
    for (const std::string& name : names) EXPECT_NE(name.rfind(".debug", 0), 0u) << name;
    EXPECT_NE(std::find(names.begin(), names.end(), ".symtab"), names.end());
    EXPECT_EQ(std::string(link.c_str()), "Thalgrim-Setup.exe.debug");
    // The debug file holds the line tables.
    std::string unused;
    const std::vector<std::string> debugNames = SectionNames(ReadText(std::string(THALGRIM_SETUP_EXE) + ".debug"), "", &unused);
    EXPECT_NE(std::find(debugNames.begin(), debugNames.end(), ".debug_line"), debugNames.end());
}

TEST(CrashReport, TheProgramAloneNamesTheCrashThreadsFunctions) {
    // Without its debug file the program still has its symbol table: the frames are named, only
    // their source lines are missing.
    thalgrim::testing::ScopedWorld world("admin = 1\n");
    std::string program;
    const std::string reportPath = CrashOnce(world, false, &program);
    ASSERT_FALSE(reportPath.empty());
    const std::vector<std::string> frames = BlockLines(ReadText(reportPath), "Zerirazar.Assertion");
    ASSERT_GE(frames.size(), 2u);
    EXPECT_NE(frames[0].find("qdra::log::FatalBreak+"), std::string::npos) << frames[0];
    EXPECT_NE(frames[1].find("Bootstrapper::(anonymous namespace)::DebugCrashThread+"), std::string::npos) << frames[1];
    EXPECT_EQ(frames[1].find("(startup_work.cpp,"), std::string::npos) << frames[1];
}

}  // namespace
