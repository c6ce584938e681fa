/*
 * Tests the log from the statement to the bytes on disk, and the clean-up of old files. Most tests
 * run inside a ScopedWorld: they make folders through Windows calls, log or clean up, end logging
 * so that the sinks are gone, and then read the results through the native path that the world
 * gives for a Windows one. The sink list is shared by the whole process, so the fixture empties it
 * after each test. Clean-up tests that depend on age pass their own "now" and set each file's
 * last-write time against it.
 */
#include "log/log_files.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "log/sinks.h"
#include "testing/world.h"

namespace qdra::log {
namespace {

constexpr LogSource g_test("Test");

const std::regex kStamped(R"(quendra-setup-\d{8}T\d{6}\.log)");
// Lines are split at LF, so the CR is still there. The dot does not match a CR, which means
// exactly one may end the line.
const std::regex kLine(R"([NDIWEF] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} \[[^\]]+\] \{[0-9a-f]+\} .*\r)");

std::vector<std::string> FileNames(const std::string& nativeFolder) {
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(nativeFolder)) names.push_back(item.path().filename().string());
    // Directory iteration has no fixed order; the tests index and compare these names, so they
    // need a sorted list.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> FileLines(const std::string& nativePath) {
    // Binary mode keeps the CRs, which the line checks rely on.
    std::ifstream in(nativePath, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> lines;
    std::istringstream split(text);
    for (std::string line; std::getline(split, line);) lines.push_back(line);
    // getline returns an unfinished last line like any other, so a file cut off in mid-line has to
    // be caught here.
    EXPECT_TRUE(text.empty() || text.back() == '\n');
    return lines;
}

bool MakeFolder(const char16_t* path) { return CreateDirectoryW(path, nullptr) != FALSE; }

// The message part of a written line (between "} " and the CR).
std::string MessageOf(const std::string& line) {
    // The first "} " closes the thread id, so a later one inside the message does no harm. The 3
    // covers the brace, the space and the CR: in "{1a} hi\r" the size is 8 and the brace is at 3,
    // which leaves the 2 characters "hi".
    const size_t at = line.find("} ");
    return at == std::string::npos ? std::string() : line.substr(at + 2, line.size() - at - 3);
}

class LogFile : public ::testing::Test {
protected:
    // Logging ended, and every sink a test added gone with it (ShutdownLogging clears the list
    // only when logging was initialised).
    void TearDown() override {
        ShutdownLogging();
        // Also drops early lines still held, which would otherwise open the next test's log file.
        SinkList::Get()->Clear();
    }
    // Destroyed with the fixture, after TearDown, so the sinks are deleted while the world still
    // exists.
    thalgrim::testing::ScopedWorld world_;
};

TEST(LogFileName, StampGoesBeforeTheFileNamesExtension) {
    struct {
        const char* path;
        const char* expected;  // with @ for "-" and the stamp
    } const cases[] = {
        {"C:\\Logs\\quendra-setup.log", "C:\\Logs\\quendra-setup@.log"},
        {"quendra-launcher.log", "quendra-launcher@.log"},
        {"C:\\Logs\\archive.tar.log", "C:\\Logs\\archive.tar@.log"},
        {"C:\\Logs\\noextension", "C:\\Logs\\noextension@"},
        // A dot in a folder name is not the file's extension.
        {"C:\\My.Logs\\run", "C:\\My.Logs\\run@"},
        {"C:/my.logs/run", "C:/my.logs/run@"},
    };
    for (const auto& c : cases) {
        // Puts a backslash before every backslash and dot, so the path matches literally. This has
        // to come before the @ is replaced, because the stamp's pattern has backslashes of its own
        // that must stay as they are.
        std::string pattern = std::regex_replace(std::string(c.expected), std::regex(R"([\\.])"), R"(\$&)");
        pattern = std::regex_replace(pattern, std::regex("@"), R"(-\d{8}T\d{6})");
        EXPECT_TRUE(std::regex_match(StampFileName(c.path), std::regex(pattern))) << c.path << " -> " << StampFileName(c.path);
    }
    EXPECT_TRUE(std::regex_match(MakeFileNameStamp(), std::regex(R"(\d{8}T\d{6})")));
}

TEST_F(LogFile, OneStampedFileOfWellFormedLinesFromManyThreads) {
    ASSERT_TRUE(MakeFolder(u"C:\\Logs"));
    // No log file exists yet, so the list holds this line and must write it first.
    QDRA_LOG(g_test, LEVEL_INFO) << "before the file exists";
    InitLogging("C:\\Logs", "quendra-setup.log");
    // Level 0 lies below the source's threshold of 1, so the macro builds no line.
    QDRA_LOG(g_test, LEVEL_NOISE) << "noise is never written";
    // Levels 1 to 4 go through the macro. The fatal line after them builds its LogLine directly,
    // since QDRA_LOG_FATAL would end in the breakpoint trap.
    for (int level = LEVEL_DEBUG; level < LEVEL_FATAL; ++level) QDRA_LOG(g_test, level) << "level " << level;
    { LogLine(g_test, LEVEL_FATAL) << "level 5"; }
    // A null text must come out as "(null)".
    const char* missing = nullptr;
    QDRA_LOG(g_test, LEVEL_INFO) << "name=" << missing;

    constexpr int kThreads = 8, kLines = 10000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) QDRA_LOG(g_test, LEVEL_INFO) << "w" << t << " " << i;
        });
    }
    // Joined before logging ends, since a line logged after the shutdown reaches no sink and the
    // count below would fall short.
    for (std::thread& thread : threads) thread.join();
    ShutdownLogging();

    const std::string folder = world_.NativePath(u"C:\\Logs");
    const std::vector<std::string> names = FileNames(folder);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0], kStamped)) << names[0];

    const std::vector<std::string> lines = FileLines(folder + "/" + names[0]);
    // The seven are the held line, levels 1 to 4, the fatal line and the null text; the threads
    // add 80000.
    ASSERT_EQ(lines.size(), 7u + kThreads * kLines);
    // The line logged before the file existed comes first.
    const char* const firstMessages[] = {"before the file exists", "level 1", "level 2", "level 3",
                                         "level 4",                "level 5", "name=(null)"};
    // The letters of levels 2, 1, 2, 3, 4, 5 and 2, in the order the lines were logged.
    const char firstLevels[] = "IDIWEFI";
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(MessageOf(lines[i]), firstMessages[i]);
        EXPECT_EQ(lines[i][0], firstLevels[i]);
        EXPECT_NE(lines[i].find(" [Test] "), std::string::npos);
    }
    // The number expected next from each thread. Threads may mix in any order, but each one's own
    // lines must count up from 0.
    int next[kThreads] = {};
    for (size_t i = 0; i < lines.size(); ++i) {
        // The shape is checked in full on a sample; the order and completeness on every line.
        if (i < 7 || i % 97 == 0) {
            ASSERT_TRUE(std::regex_match(lines[i], kLine)) << lines[i];
        }
        ASSERT_EQ(lines[i].back(), '\r');
        if (i < 7) continue;
        const std::string message = MessageOf(lines[i]);
        // Reads one digit, as in "w3 42", so kThreads must not go above 10.
        const int thread = message[1] - '0';
        ASSERT_TRUE(thread >= 0 && thread < kThreads) << lines[i];
        // A lost, repeated or reordered line breaks its thread's count and fails here.
        ASSERT_EQ(message, "w" + std::to_string(thread) + " " + std::to_string(next[thread])) << lines[i];
        ++next[thread];
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
}

TEST_F(LogFile, TwoInitialisationsWriteEveryLineToBothFiles) {
    ASSERT_TRUE(MakeFolder(u"C:\\One"));
    ASSERT_TRUE(MakeFolder(u"C:\\Two"));
    InitLogging("C:\\One", "quendra-setup.log");
    // The trailing separator must not be doubled when the name is joined on. The first sink stays
    // registered beside this one.
    InitLogging("C:\\Two\\", "quendra-setup.log");
    QDRA_LOG(g_test, LEVEL_INFO) << "shared line";
    ShutdownLogging();
    for (const char16_t* folder : {u"C:\\One", u"C:\\Two"}) {
        const std::string native = world_.NativePath(folder);
        const std::vector<std::string> names = FileNames(native);
        ASSERT_EQ(names.size(), 1u);
        const std::vector<std::string> lines = FileLines(native + "/" + names[0]);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(MessageOf(lines[0]), "shared line");
    }
}

// A run started in the same second as another (a relaunch and its parent) never truncates the
// other's file: it takes the next numbered name of the same form.
TEST_F(LogFile, ATakenNameGetsTheNextNumberAndTheOtherFileStays) {
    ASSERT_TRUE(MakeFolder(u"C:\\Logs"));
    const std::string folder = world_.NativePath(u"C:\\Logs");
    {
        // The name is fixed and the file written natively, so the clash does not depend on two
        // runs falling into the same second.
        std::ofstream parent(folder + "/quendra-setup-20160307T140509.log", std::ios::binary);
        parent << "I parent's line\r\n";
    }
    {
        // Built directly on a stamped path, because InitLogging would put a stamp of its own into
        // the name.
        FileSink child("C:\\Logs\\quendra-setup-20160307T140509.log");
        ASSERT_TRUE(child.IsOpen());
        EXPECT_EQ(child.Path(), "C:\\Logs\\quendra-setup-20160307T140509-2.log");
        // The child still holds "-2", so both earlier names are taken and the search must go on to
        // 3.
        FileSink third("C:\\Logs\\quendra-setup-20160307T140509.log");
        EXPECT_EQ(third.Path(), "C:\\Logs\\quendra-setup-20160307T140509-3.log");
        // Filled by hand and written straight to the sink, past the sink list; the thread id comes
        // from the constructor.
        Entry entry;
        entry.source = "Test";
        entry.time = "2016-03-07 14:05:09.000001";
        entry.level = LEVEL_INFO;
        entry.message = "child's line";
        child.WriteLine(entry);
    }
    // Read after the block has destroyed both sinks. The parent's one line must be unchanged.
    EXPECT_EQ(FileLines(folder + "/quendra-setup-20160307T140509.log"), std::vector<std::string>{"I parent's line\r"});
    const std::vector<std::string> child = FileLines(folder + "/quendra-setup-20160307T140509-2.log");
    ASSERT_EQ(child.size(), 1u);
    EXPECT_EQ(MessageOf(child[0]), "child's line");
    // The third sink created its file but received no line.
    EXPECT_TRUE(FileLines(folder + "/quendra-setup-20160307T140509-3.log").empty());
    // The clean-up counts numbered files under their prefix like any other.
    CleanupOldLogs("C:\\Logs", {"quendra-setup"});
    // Three files are well within the 15 kept for a prefix.
    EXPECT_EQ(FileNames(folder).size(), 3u);
}

// Lines logged before the log file exists are written at its start, in order, with their own
// time stamps; only the first 256 are kept.
TEST_F(LogFile, EarlyLinesOpenTheFile) {
    ASSERT_TRUE(MakeFolder(u"C:\\Logs"));
    std::vector<std::string> times;
    // 266 lines, ten more than the list keeps.
    for (size_t i = 0; i < SinkList::kEarlyLinesKept + 10; ++i) {
        // A named line, so that its record can be read before the end of the loop body hands it to
        // the sink list.
        LogLine line(g_test, LEVEL_WARNING);
        line << "early " << i;
        // The time is set when the line is started, so it can be copied here and compared with the
        // file later.
        times.push_back(line.GetEntry().time);
    }
    InitLogging("C:\\Logs", "quendra-setup.log");
    QDRA_LOG(g_test, LEVEL_INFO) << "after the file opened";
    InitLogging("C:\\Logs", "quendra-launcher.log");  // a second file gets no early lines
    ShutdownLogging();

    const std::string folder = world_.NativePath(u"C:\\Logs");
    const std::vector<std::string> names = FileNames(folder);
    ASSERT_EQ(names.size(), 2u);
    // "quendra-launcher" sorts before "quendra-setup", so index 0 is the second file opened. It is
    // empty because both the early lines and the later one came before it was registered.
    EXPECT_EQ(FileLines(folder + "/" + names[0]).size(), 0u) << names[0];  // the launcher's file
    const std::vector<std::string> lines = FileLines(folder + "/" + names[1]);
    // 256 kept lines, one line that counts the dropped ones, and the line logged after opening.
    ASSERT_EQ(lines.size(), SinkList::kEarlyLinesKept + 2);
    for (size_t i = 0; i < SinkList::kEarlyLinesKept; ++i) {
        ASSERT_EQ(MessageOf(lines[i]), "early " + std::to_string(i));
        // The first 28 characters are the level letter, a space and the 26 characters of the time
        // text. A stamp taken when the file opened would differ from the saved one.
        ASSERT_EQ(lines[i].substr(0, 28), "W " + times[i]);
    }
    // The count follows the kept lines, where the missing ones would have stood: 266 less 256 is
    // 10.
    EXPECT_EQ(MessageOf(lines[SinkList::kEarlyLinesKept]),
              "10 more lines logged before the log file opened were not kept");
    EXPECT_EQ(MessageOf(lines.back()), "after the file opened");
}

TEST_F(LogFile, MissingFolderDiscardsAndCleanupIsSilent) {
    InitLogging("C:\\Missing", "quendra-setup.log");
    QDRA_LOG(g_test, LEVEL_ERROR) << "goes nowhere";
    CleanupOldLogs("C:\\Missing", {"quendra-setup"});
    ShutdownLogging();
    // Neither the file sink nor the clean-up may create the missing folder.
    EXPECT_EQ(GetFileAttributesW(u"C:\\Missing"), INVALID_FILE_ATTRIBUTES);
}

// Keeps the text of every record, to see the clean-up's debug lines.
class MessageSink : public Sink {
public:
    // The vector stays the caller's and must exist for as long as debug lines of "Main" can
    // arrive.
    explicit MessageSink(std::vector<std::string>* messages) : messages_(messages) {}
    void WriteLine(const Entry& entry) override {
        // The source and level test keeps unrelated lines out of the exact count the test makes.
        // The list calls this under its lock, so the vector needs none of its own.
        if (entry.source == "Main" && entry.level == LEVEL_DEBUG) messages_->push_back(entry.message);
    }

private:
    std::vector<std::string>* messages_;
};

// Times here are in 100 ns units, like the "now" that CleanupOldLogs takes.
constexpr int64_t kSecond = 10000000;
constexpr int64_t kHour = 3600 * kSecond;
constexpr int64_t kDay = 24 * kHour;
// The constant in log_files.cpp is local to that file. The two must agree, or every age in these
// tests would shift.
constexpr int64_t kFileTimeOf1970 = 116444736000000000;

// A file in the folder whose last write lies at `time` (100 ns units since 1970).
void MakeFile(const std::string& folder, const std::string& name, int64_t time) {
    // Widens byte by byte, which is right for ASCII names only.
    const std::u16string path = std::u16string(folder.begin(), folder.end()) + u"\\" + std::u16string(name.begin(), name.end());
    // CREATE_NEW fails on an existing name, so a test that makes the same file twice is noticed.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << name;
    const uint64_t fileTime = static_cast<uint64_t>(time + kFileTimeOf1970);
    // The cast keeps the low 32 bits and the shift brings down the high ones.
    FILETIME written{static_cast<DWORD>(fileTime), static_cast<DWORD>(fileTime >> 32)};
    // An expectation rather than an assertion, so the handle is still closed when it fails.
    EXPECT_TRUE(SetFileTime(file, nullptr, nullptr, &written));
    CloseHandle(file);
}

TEST_F(LogFile, CleanupRemovesOldAndSurplusFiles) {
    ASSERT_TRUE(MakeFolder(u"C:\\Logs"));
    const std::string folder = "C:\\Logs";
    // A whole number of seconds, so rounding file times down changes nothing and the 14-day edge
    // is exact.
    const int64_t now = 1780000000 * kSecond;

    // Twenty recent files of one prefix; the fifth and sixth oldest share a time, so the name
    // decides which of them goes.
    std::set<std::string> expectedGone;
    for (int i = 0; i < 20; ++i) {
        char name[64];
        // Number 4 becomes "04b" and number 5 becomes "04a", both 26 hours old. The "b" file is
        // made first, so creation order would pick the wrong one; no file is called "05".
        std::snprintf(name, sizeof name, "quendra-setup-%02d%s.log", i == 5 ? 4 : i, i == 4 ? "b" : i == 5 ? "a" : "");
        MakeFile(folder, name, now - 30 * kHour + (i == 5 ? 4 : i) * kHour);
    }
    // Upper case in both the prefix and the extension, to show that neither comparison depends on
    // case.
    MakeFile(folder, "QUENDRA-LAUNCHER-OLD.LOG", now - 20 * kDay);
    // One second past the limit goes, while the file made next, exactly at the limit, stays.
    MakeFile(folder, "quendra-launcher-older.log", now - 14 * kDay - kSecond);
    MakeFile(folder, "quendra-launcher-edge.log", now - 14 * kDay);
    // This file and the next two are old enough to go, but each lacks either the ".log" ending or
    // a listed prefix.
    MakeFile(folder, "x.txt", now - 20 * kDay);
    MakeFile(folder, "other.log", now - 20 * kDay);
    MakeFile(folder, "quendra-setup-notes.txt", now - 20 * kDay);
    // A folder whose name fits both tests must still be passed over.
    ASSERT_TRUE(MakeFolder(u"C:\\Logs\\quendra-setup-folder.log"));

    std::vector<std::string> messages;
    // The list owns the sink from here on, and TearDown deletes it.
    ASSERT_TRUE(SinkList::Get()->Add(new MessageSink(&messages)));
    CleanupOldLogs(folder, {"Quendra-Setup", "quendra-launcher"}, now);

    const std::vector<std::string> left = FileNames(world_.NativePath(u"C:\\Logs"));
    std::vector<std::string> expectedLeft = {"other.log", "quendra-launcher-edge.log", "quendra-setup-04b.log",
                                             "quendra-setup-folder.log", "quendra-setup-notes.txt", "x.txt"};
    // Numbers 6 to 19 are fourteen files; with "04b" they make the fifteen that stay.
    for (int i = 6; i < 20; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "quendra-setup-%02d.log", i);
        expectedLeft.push_back(name);
    }
    std::sort(expectedLeft.begin(), expectedLeft.end());
    EXPECT_EQ(left, expectedLeft);

    // The old files first (in listing order), then the surplus, oldest first.
    ASSERT_EQ(messages.size(), 7u) << ::testing::PrintToString(messages);
    const std::string kRemoving = "Removing old/extra log file: ";
    // Compared as a set, because the order in which the folder lists the two old files is not
    // fixed.
    EXPECT_EQ(std::set<std::string>(messages.begin(), messages.begin() + 2),
              (std::set<std::string>{kRemoving + "QUENDRA-LAUNCHER-OLD.LOG", kRemoving + "quendra-launcher-older.log"}));
    // The surplus is sorted before removal, so here the exact order counts: "04a" goes last and
    // its twin "04b" stays.
    const std::vector<std::string> surplus(messages.begin() + 2, messages.end());
    EXPECT_EQ(surplus, (std::vector<std::string>{kRemoving + "quendra-setup-00.log", kRemoving + "quendra-setup-01.log",
                                                 kRemoving + "quendra-setup-02.log", kRemoving + "quendra-setup-03.log",
                                                 kRemoving + "quendra-setup-04a.log"}));
}

TEST_F(LogFile, SmallGroupsKeepTheirRecentFiles) {
    ASSERT_TRUE(MakeFolder(u"C:\\Logs"));
    const int64_t now = 1780000000 * kSecond;
    // Twelve hours apart, so the oldest is 14 half days, or 7 days, old. Neither the age limit nor
    // the limit of 15 is passed.
    for (int i = 0; i < 15; ++i) MakeFile("C:\\Logs", "quendra-setup-" + std::to_string(i) + ".log", now - i * kDay / 2);
    CleanupOldLogs("C:\\Logs", {"quendra-setup"}, now);
    EXPECT_EQ(FileNames(world_.NativePath(u"C:\\Logs")).size(), 15u);
}

}  // namespace
}  // namespace qdra::log
