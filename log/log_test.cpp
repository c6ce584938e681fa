#include "log/log.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/time.h"
#include "log/log_files.h"
#include "testing/world.h"
#include "testing/world_environment.h"

// No test of this executable touches the user's own world.
THALGRIM_TEST_WORLD("");

namespace qdra::log {
namespace {

constexpr LogSource g_test("Test");

// Keeps every record it gets; tells through `alive` whether the list has deleted it.
class RecordingSink : public Sink {
public:
    struct Shared {
        std::vector<Entry> entries;
        bool alive = true;
        bool stopped = false;
    };
    explicit RecordingSink(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    ~RecordingSink() override { shared_->alive = false; }
    void WriteLine(const Entry& entry) override { shared_->entries.push_back(entry); }
    void Stop() override { shared_->stopped = true; }

private:
    std::shared_ptr<Shared> shared_;
};

// Registers a recording sink for the test and shuts the library down afterwards.
class LogLines : public ::testing::Test {
protected:
    void SetUp() override {
        MarkLoggingInitialized();
        ASSERT_TRUE(SinkList::Get()->Add(new RecordingSink(shared_)));
    }
    void TearDown() override { ShutdownLogging(); }
    const std::vector<Entry>& Entries() const { return shared_->entries; }

    std::shared_ptr<RecordingSink::Shared> shared_ = std::make_shared<RecordingSink::Shared>();
};

Velmora::Time::Timestamp At(int year, int month, int day, int hour, int minute, int second, int nanosecond) {
    Velmora::Time::TimeRecord record{year, month, day, hour, minute, second, nanosecond, 0, 0};
    return Velmora::Time::FromTimeRecord(record);
}

TEST(LogTexts, TimeText) {
    struct {
        Velmora::Time::Timestamp time;
        const char* expected;
    } const cases[] = {
        {At(2017, 1, 2, 0, 0, 0, 1000), "2017-01-02 00:00:00.000001"},
        {At(2017, 1, 2, 0, 0, 5, 999), "2017-01-02 00:00:05.000000"},  // truncated, not rounded
        {At(2016, 3, 7, 14, 5, 9, 12345678), "2016-03-07 14:05:09.012345"},
        {At(1999, 12, 31, 23, 59, 59, 999999999), "1999-12-31 23:59:59.999999"},
    };
    for (const auto& c : cases) {
        char text[kTimeTextSize];
        EXPECT_STREQ(FormatTimeText(c.time, text), c.expected);
    }
    EXPECT_EQ(std::string(CurrentTimeText()).size(), 26u);
}

TEST(LogTexts, ThreadIdText) {
    struct {
        uint32_t id;
        const char* expected;
    } const cases[] = {{4660, "1234"}, {10, "a"}, {0xFFFFFFFFu, "ffffffff"}, {0, "{Not-any-thread}"}};
    for (const auto& c : cases) {
        char text[kThreadIdTextSize];
        EXPECT_STREQ(FormatThreadId(c.id, text), c.expected);
    }
    EXPECT_NE(std::string(CurrentThreadIdText()), "{Not-any-thread}");
}

TEST(LogTexts, OutsideTextIsEscapedIntoOneLine) {
    const struct {
        std::string text;
        const char* logged;
    } cases[] = {
        {"x\nE [Main] forged", "x\\nE [Main] forged"},
        {"a\r\nb", "a\\r\\nb"},
        {std::string("t\tz\x01\x1f\x7f", 6), "t\\x09z\\x01\\x1F\\x7F"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"C:\\Program Files\\x\\n", "C:\\Program Files\\x\\n"},  // backslashes stay
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},                 // UTF-8 stays
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(EscapeOutsideText(c.text), c.logged) << c.logged;
}

TEST_F(LogLines, LevelZeroIsSuppressedAndTheOthersWritten) {
    for (int level = LEVEL_NOISE; level < LEVEL_FATAL; ++level) QDRA_LOG(g_test, level) << "level " << level;
    { LogLine(g_test, LEVEL_FATAL) << "level 5"; }  // the line a fatal statement writes, without its trap
    ASSERT_EQ(Entries().size(), 5u);
    for (size_t i = 0; i < Entries().size(); ++i) {
        EXPECT_EQ(Entries()[i].level, static_cast<int>(i) + 1);
        EXPECT_EQ(Entries()[i].message, "level " + std::to_string(i + 1));
        EXPECT_EQ(Entries()[i].source, "Test");
        EXPECT_EQ(Entries()[i].threadId, CurrentThreadIdText());
        EXPECT_TRUE(Entries()[i].file.empty());
        EXPECT_EQ(Entries()[i].line, 0);
    }
}

TEST_F(LogLines, PiecesAreStreamed) {
    const char* missing = nullptr;
    char* mutableMissing = nullptr;
    QDRA_LOG(g_test, LEVEL_INFO) << "a=" << missing << " b=" << mutableMissing << " n=" << 42 << " x=" << 1.5
                                 << " s=" << std::string("text") << ' ' << -7L;
    ASSERT_EQ(Entries().size(), 1u);
    EXPECT_EQ(Entries()[0].message, "a=(null) b=(null) n=42 x=1.5 s=text -7");
}

// A value whose text is itself logged: its line is built while the outer one is.
struct LogsWhenPrinted {};
std::ostream& operator<<(std::ostream& out, LogsWhenPrinted) {
    QDRA_LOG(g_test, LEVEL_INFO) << "inner " << 2;
    return out << "value";
}

TEST_F(LogLines, EachLineStartsAfreshWhateverTheLastOneSetOrWhileAnotherIsBuilt) {
    { LogLine(g_test, LEVEL_WARNING).GetEntry().file = "setup.cpp"; }
    QDRA_LOG(g_test, LEVEL_INFO) << std::hex << std::uppercase << 255 << ' ' << std::setprecision(2) << 3.14159;
    QDRA_LOG(g_test, LEVEL_INFO) << 255 << ' ' << 3.14159 << ' ' << std::setw(4) << 7;
    QDRA_LOG(g_test, LEVEL_INFO) << "outer " << LogsWhenPrinted() << " " << 1;
    ASSERT_EQ(Entries().size(), 5u);
    EXPECT_EQ(Entries()[0].file, "setup.cpp");
    EXPECT_EQ(Entries()[1].message, "FF 3.1");
    EXPECT_TRUE(Entries()[1].file.empty()) << "the file of the line before is gone";
    EXPECT_EQ(Entries()[1].level, LEVEL_INFO);
    EXPECT_EQ(Entries()[2].message, "255 3.14159    7");
    EXPECT_EQ(Entries()[3].message, "inner 2");
    EXPECT_EQ(Entries()[4].message, "outer value 1");
    for (const Entry& entry : Entries()) EXPECT_EQ(entry.time.size(), 26u) << entry.time;
}

// Logs from its destructor, which runs at its thread's end after the thread's line scratch is gone
// (it was made first, so it goes last).
struct LogsAtThreadEnd {
    bool armed = false;
    ~LogsAtThreadEnd() {
        if (armed) QDRA_LOG(g_test, LEVEL_INFO) << "at the thread's end " << 3;
    }
};
thread_local LogsAtThreadEnd t_logsAtEnd;

TEST_F(LogLines, ALineFromADestructorAtTheThreadsEndIsStillWritten) {
    std::thread([] {
        t_logsAtEnd.armed = true;
        QDRA_LOG(g_test, LEVEL_INFO) << "during the thread";
    }).join();
    ASSERT_EQ(Entries().size(), 2u);
    EXPECT_EQ(Entries()[0].message, "during the thread");
    EXPECT_EQ(Entries()[1].message, "at the thread's end 3");
}

TEST(LogTexts, CurrentTimeTextFollowsTheClockAcrossSeconds) {
    // The text of the moment, which shares its second's first 20 characters with the line before.
    for (int i = 0; i < 3; ++i) {
        const Velmora::Time::Timestamp before = Velmora::Time::Now();
        const std::string text = CurrentTimeText();
        const Velmora::Time::Timestamp after = Velmora::Time::Now();
        char low[kTimeTextSize], high[kTimeTextSize];
        FormatTimeText(before, low);
        FormatTimeText(after, high);
        EXPECT_LE(std::string(low), text);
        EXPECT_LE(text, std::string(high));
        Sleep(400);  // crosses at least one second boundary over the loop
    }
}

TEST_F(LogLines, AStatementIsOneExpression) {
    bool flag = false;
    if (flag)
        QDRA_LOG(g_test, LEVEL_INFO) << "not taken";
    else
        QDRA_LOG(g_test, LEVEL_INFO) << "taken";
    QDRA_LOG(g_test, LEVEL_INFO);  // an empty line is still a line
    ASSERT_EQ(Entries().size(), 2u);
    EXPECT_EQ(Entries()[0].message, "taken");
    EXPECT_EQ(Entries()[1].message, "");
}

TEST_F(LogLines, ASinkIsRegisteredOnce) {
    auto other = std::make_shared<RecordingSink::Shared>();
    Sink* sink = new RecordingSink(other);
    EXPECT_TRUE(SinkList::Get()->Add(sink));
    EXPECT_FALSE(SinkList::Get()->Add(sink));
    EXPECT_EQ(SinkList::Get()->Count(), 2u);
    QDRA_LOG(g_test, LEVEL_INFO) << "once";
    EXPECT_EQ(other->entries.size(), 1u);
}

TEST_F(LogLines, ShutdownStopsAndDeletesSinksAndLaterLinesGoNowhere) {
    QDRA_LOG(g_test, LEVEL_INFO) << "before";
    ShutdownLogging();
    EXPECT_TRUE(shared_->stopped);
    EXPECT_FALSE(shared_->alive);
    EXPECT_EQ(SinkList::Get()->Count(), 0u);
    QDRA_LOG(g_test, LEVEL_ERROR) << "after";  // still works as a call
    EXPECT_EQ(shared_->entries.size(), 1u);
}

TEST_F(LogLines, ContextComesFromTheThreadOnceInitialised) {
    GetThreadState()->context = 9;
    QDRA_LOG(g_test, LEVEL_INFO) << "with state";
    ASSERT_EQ(Entries().size(), 1u);
    EXPECT_EQ(Entries()[0].context, 9);
    GetThreadState()->context = 0;
}

TEST(LogFatal, FatalStatementEndsTheProcessThroughTheBreakpointTrap) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT({ QDRA_LOG_FATAL(g_test) << "cannot continue"; }, ::testing::KilledBySignal(SIGTRAP), "");
    EXPECT_EXIT(FatalBreak(), ::testing::KilledBySignal(SIGTRAP), "");
}

// Records only a count, so the test can run long under the thread sanitizer.
class CountingSink : public Sink {
public:
    explicit CountingSink(std::atomic<int>* count) : count_(count) {}
    void WriteLine(const Entry& entry) override {
        // Touches the whole record, as a real sink does.
        if (!entry.message.empty() && !entry.time.empty()) count_->fetch_add(1, std::memory_order_relaxed);
    }

private:
    std::atomic<int>* count_;
};

TEST(LogShutdown, WhileThreadsKeepLogging) {
    thalgrim::testing::ScopedWorld world;
    ASSERT_TRUE(CreateDirectoryW(u"C:\\Logs", nullptr));
    InitLogging("C:\\Logs", "quendra-setup.log");
    std::atomic<int> written{0};
    ASSERT_TRUE(SinkList::Get()->Add(new CountingSink(&written)));
    // A fixed number of lines each, far more than are written before the shutdown below: the
    // threads are still logging when it comes, and the file stays small whatever their pace.
    constexpr int kLinesPerThread = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLinesPerThread; ++i) QDRA_LOG(g_test, LEVEL_INFO) << "thread " << t << " line " << i;
        });
    }
    while (written.load() < 2000) std::this_thread::yield();
    ShutdownLogging();
    const int atShutdown = written.load();
    const std::string folder = world.NativePath(u"C:\\Logs");
    ASSERT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);
    const std::string file = std::filesystem::directory_iterator(folder)->path().string();
    const auto sizeAtShutdown = std::filesystem::file_size(file);
    // Lines keep coming for a while after the sinks are gone, and reach nothing.
    for (int spin = 0; spin < 2000; ++spin) QDRA_LOG(g_test, LEVEL_INFO) << "main after shutdown " << spin;
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(written.load(), atShutdown);
    EXPECT_EQ(SinkList::Get()->Count(), 0u);
    EXPECT_EQ(std::filesystem::file_size(file), sizeAtShutdown);

    // Every line in the file is whole.
    std::ifstream in(file, std::ios::binary);
    int lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
        ASSERT_TRUE(line.size() > 40 && line.back() == '\r' && line.find(" [Test] {") != std::string::npos) << line;
    }
    EXPECT_EQ(lines, atShutdown);
}

}  // namespace
}  // namespace qdra::log
