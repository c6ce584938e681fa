#include "log/sinks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/faults.h"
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

// Writers race the owner's Flushes and its Stop: records that arrive after the Stop are dropped,
// never pushed into the queue the Stop freed (AddressSanitizer sees that as a use after free).
// Each writer sends a fixed number of records, so the memory held is bounded whatever the pace of
// the threads; the owner flushes and stops while they are still sending.
TEST(ThreadedSink, WritesRacingFlushAndStopAreSafe) {
    constexpr int kWriters = 3;
    constexpr int kRecordsPerWriter = 4000;
    constexpr int kFlushes = 20;
    constexpr int kFlushEvery = 100;  // records pushed between two flushes
    std::ostringstream out;
    StreamSink sink(&out);
    sink.Start();
    std::atomic<int> pushed{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < kWriters; ++t) {
        writers.emplace_back([&] {
            for (int i = 0; i < kRecordsPerWriter; ++i) {
                sink.Write(MakeEntry(LEVEL_INFO, "racing"));
                pushed.fetch_add(1);
            }
        });
    }
    for (int i = 1; i <= kFlushes; ++i) {
        while (pushed.load() < kFlushEvery * i) std::this_thread::yield();
        sink.Flush();
    }
    // Stopped while (on any but a starved run) the writers still send: the rest is dropped.
    sink.Stop();
    const int pushedAtStop = pushed.load();
    for (std::thread& writer : writers) writer.join();

    std::istringstream lines(out.str());
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        ASSERT_EQ(line, "I 2016-03-07 14:05:09.012345 [Main] {1a2c} racing\r");
    }
    EXPECT_GE(count, kFlushes * kFlushEvery);
    // Only what was written before the Stop returned is in the output (a writer may not have
    // counted its last record yet).
    EXPECT_LE(count, pushedAtStop + kWriters);
}

TEST(FileSink, UnopenableFileDiscards) {
    thalgrim::testing::ScopedWorld world;
    FileSink sink("C:\\No\\Such\\Folder\\quendra-setup.log");
    EXPECT_FALSE(sink.IsOpen());
    sink.WriteLine(MakeEntry(LEVEL_INFO, "nowhere"));
    sink.Flush();
}

TEST(FileSink, LinesTheDiskRefusedAreNamedByAWarningBeforeTheNextLine) {
    thalgrim::testing::ScopedWorld world;
    std::string path;
    {
        FileSink sink("C:\\quendra-setup.log");
        ASSERT_TRUE(sink.IsOpen());
        path = world.NativePath(u"C:\\quendra-setup.log");
        platform::faults::Arm("WriteFile", 2, ERROR_DISK_FULL);
        sink.WriteLine(MakeEntry(LEVEL_INFO, "first line"));  // refused
        sink.WriteLine(MakeEntry(LEVEL_INFO, "second line"));  // refused
        sink.WriteLine(MakeEntry(LEVEL_INFO, "third line"));
        sink.WriteLine(MakeEntry(LEVEL_INFO, "fourth line"));
    }
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text,
              "W 2016-03-07 14:05:09.012345 [Main] {1a2c} 2 log lines could not be written to the log\r\n"
              "I 2016-03-07 14:05:09.012345 [Main] {1a2c} third line\r\n"
              "I 2016-03-07 14:05:09.012345 [Main] {1a2c} fourth line\r\n");
}

}  // namespace
}  // namespace qdra::log
