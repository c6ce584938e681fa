#include "log/sinks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/world.h"

namespace qdra::log {
namespace {

Entry MakeEntry(int level, const std::string& message, const std::string& file = "", int line = 0) {
    Entry entry;
    entry.source = "Main";
    entry.time = "2016-03-07 14:05:09.012345";
    entry.level = level;
    entry.threadId = "1a2c";
    entry.message = message;
    entry.file = file;
    entry.line = line;
    return entry;
}

TEST(StreamSink, LineFormat) {
    struct {
        Entry entry;
        const char* expected;
    } const cases[] = {
        {MakeEntry(LEVEL_DEBUG, "Removing old/extra log file: quendra-setup-20160220T101010.log"),
         "D 2016-03-07 14:05:09.012345 [Main] {1a2c} Removing old/extra log file: quendra-setup-20160220T101010.log\r\n"},
        {MakeEntry(LEVEL_WARNING, "with a source", "net.cpp", 88),
         "W 2016-03-07 14:05:09.012345 [Main] {1a2c} with a source (net.cpp:88)\r\n"},
        // Only the first line of a record carries the prefix.
        {MakeEntry(LEVEL_ERROR, "first\nsecond\n"), "E 2016-03-07 14:05:09.012345 [Main] {1a2c} first\r\nsecond\r\n\r\n"},
        {MakeEntry(LEVEL_NOISE, ""), "N 2016-03-07 14:05:09.012345 [Main] {1a2c} \r\n"},
        {MakeEntry(LEVEL_FATAL, "end"), "F 2016-03-07 14:05:09.012345 [Main] {1a2c} end\r\n"},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        StreamSink sink(&out);
        sink.WriteLine(c.entry);
        EXPECT_EQ(out.str(), c.expected);
    }
}

TEST(ThreadedSink, WriterThreadWritesEverythingInOrderAndStopDrops) {
    std::ostringstream out;
    StreamSink sink(&out);
    sink.Write(MakeEntry(LEVEL_INFO, "dropped before start"));
    sink.Start();
    std::vector<std::thread> writers;
    for (int t = 0; t < 2; ++t) {
        writers.emplace_back([&sink, t] {
            for (int i = 0; i < 500; ++i) sink.Write(MakeEntry(LEVEL_INFO, "t" + std::to_string(t) + " " + std::to_string(i)));
        });
    }
    for (std::thread& writer : writers) writer.join();
    sink.Flush();  // everything queued so far is written; the sink keeps running
    sink.Write(MakeEntry(LEVEL_INFO, "after flush"));
    sink.Stop();
    sink.Write(MakeEntry(LEVEL_INFO, "dropped after stop"));

    std::istringstream lines(out.str());
    std::string line;
    int next[2] = {0, 0};
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        ASSERT_EQ(line.back(), '\r');
        const size_t at = line.find("} ");
        ASSERT_NE(at, std::string::npos);
        const std::string message = line.substr(at + 2, line.size() - at - 3);
        if (message == "after flush") {
            EXPECT_EQ(count, 1001);
            continue;
        }
        const int thread = message[1] - '0';
        EXPECT_EQ(message, "t" + std::to_string(thread) + " " + std::to_string(next[thread]));
        ++next[thread];
    }
    EXPECT_EQ(count, 1001);
    EXPECT_EQ(next[0], 500);
    EXPECT_EQ(next[1], 500);
}

TEST(ThreadedSink, WritesRacingFlushAndStopAreSafe) {
    std::ostringstream out;
    StreamSink sink(&out);
    sink.Start();
    std::atomic<bool> stop{false};
    std::atomic<int> pushed{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t) {
        writers.emplace_back([&] {
            while (!stop.load()) {
                sink.Write(MakeEntry(LEVEL_INFO, "racing"));
                pushed.fetch_add(1);
            }
        });
    }
    for (int i = 0; i < 20; ++i) {
        while (pushed.load() < 50 * (i + 1)) std::this_thread::yield();
        sink.Flush();
    }
    sink.Stop();  // writes still arriving are dropped, never pushed into a freed queue
    stop.store(true);
    for (std::thread& writer : writers) writer.join();

    std::istringstream lines(out.str());
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        ASSERT_EQ(line, "I 2016-03-07 14:05:09.012345 [Main] {1a2c} racing\r");
    }
    EXPECT_GE(count, 1000);
    EXPECT_LE(count, pushed.load());
}

TEST(FileSink, UnopenableFileDiscards) {
    thalgrim::testing::ScopedWorld world;
    FileSink sink("C:\\No\\Such\\Folder\\quendra-setup.log");
    EXPECT_FALSE(sink.IsOpen());
    sink.WriteLine(MakeEntry(LEVEL_INFO, "nowhere"));
    sink.Flush();
}

}  // namespace
}  // namespace qdra::log
