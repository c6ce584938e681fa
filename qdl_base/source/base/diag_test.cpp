/*
 * Exercises message formatting, delivery to sinks, the recent-line rings, the heap use of logging
 * and logging from several threads. The formatter tests write into local buffers, while most
 * others go through the one process-wide core, whose sinks and rings outlast a test. The fixture
 * therefore removes its sinks after each test, and the tests that compare the core's rings call
 * Teardown before they log. A LogMessage is dispatched by its destructor, so each stands in its
 * own scope or loop body, which must end before a sink's records or a ring are read.
 */
#include "qdl_base/source/base/diag.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <atomic>
#include <thread>
#include <random>
#include <regex>
#include <string>
#include <vector>

// Counts the calling thread's heap allocations while a test asks for it, so the logging path can
// be shown to allocate nothing.
#include "testing/heap_meter_for_tests.h"

namespace qdl::Diag {
namespace {

// Holds copies, because the channel and text passed to a sink live only for the call.
struct Received {
    int level;
    std::string channel;
    std::string text;
};

// A sink that keeps what it is given. Tests add it with their own context and remove it again.
struct Recorder {
    std::vector<Received> records;
    // Static so that it fits the plain function pointer SinkCallback; the context argument carries
    // the object instead. It takes no lock, as the core calls it under its own lock and the tests
    // using it log and read on one thread. The strings are built straight from the pointers, so
    // the channel must not be null; a message logged without one arrives as "global".
    static void Callback(void* context, int level, const char* channel, const char* text) {
        static_cast<Recorder*>(context)->records.push_back({level, channel, text});
    }
};

class DiagSinks : public ::testing::Test {
protected:
    // The core keeps raw pointers to the recorders, so the sinks must go before the fixture is
    // destroyed. This also runs when an ASSERT has left the test early, and a context that was
    // never added simply matches nothing.
    void TearDown() override {
        RemoveSink(&all_, nullptr);
        RemoveSink(&network_, nullptr);
        RemoveSink(&analytic_, nullptr);
    }
    Recorder all_, network_, analytic_;
};

// What a formatter over a 512-byte buffer makes of one format and its arguments.
struct FormatCase {
    const char* name;
    const char* format;
    // Only a lambda without captures converts to this pointer type, so every row carries its
    // arguments as literals in the lambda.
    void (*append)(Formatter&);
    const char* expected;
};

std::string Format(const FormatCase& c) {
    char buffer[512];
    Formatter f(nullptr, c.format, buffer, sizeof buffer, LEVEL_INFO, nullptr);
    c.append(f);
    // Finish copies what is left of the format and writes the terminator. The buffer starts
    // uninitialized, so without this call the return would read past the text.
    f.Finish();
    return buffer;
}

// Each row pairs a format with appended arguments. For "[%08lx]" and 10, the "[" is copied, "08l"
// skipped, x prints "a", and Finish adds "]". For "done" with 7 and "x" no conversion is left, so
// each argument follows "; ". "%%" becomes one "%" only when a later argument moves past it; in
// the tail that Finish copies, both characters stay. AppendText uses up no conversion, so in the
// last row "z" still finds its "%s".
TEST(DiagFormatter, Conversions) {
    const FormatCase cases[] = {
        {"two ints", "read %d of %d bytes", [](Formatter& f) { f.AppendInt(5); f.AppendInt(10); }, "read 5 of 10 bytes"},
        {"tail copied verbatim", "read %d of %d bytes", [](Formatter& f) { f.AppendInt(5); }, "read 5 of %d bytes"},
        {"surplus argument", "done", [](Formatter& f) { f.AppendInt(7); }, "done; 7"},
        {"two surplus", "done", [](Formatter& f) { f.AppendInt(7); f.AppendString("x"); }, "done; 7; x"},
        {"INT_MAX under s", "%s", [](Formatter& f) { f.AppendInt(INT_MAX); }, "INT_MAX"},
        {"INT_MAX under d", "%d", [](Formatter& f) { f.AppendInt(INT_MAX); }, "2147483647"},
        {"INT_MIN under s", "%s", [](Formatter& f) { f.AppendInt(INT_MIN); }, "INT_MIN"},
        {"INT_MIN under d", "%d", [](Formatter& f) { f.AppendInt(INT_MIN); }, "-2147483648"},
        {"UINT_MAX under s", "%s", [](Formatter& f) { f.AppendUInt(UINT_MAX); }, "UINT_MAX"},
        {"ULONG_MAX under s", "%s", [](Formatter& f) { f.AppendULong(ULONG_MAX); }, "ULONG_MAX"},
        {"u64 max under s", "%s", [](Formatter& f) { f.AppendUInt64(UINT64_MAX); }, "ULONGLONG_MAX"},
        {"u64 max under d", "%d", [](Formatter& f) { f.AppendUInt64(UINT64_MAX); }, "18446744073709551615"},
        {"unsigned zero under s", "%s", [](Formatter& f) { f.AppendUInt(0); }, "0"},
        {"255 under x", "%x", [](Formatter& f) { f.AppendUInt(255); }, "ff"},
        {"negative under x", "%x", [](Formatter& f) { f.AppendInt(-255); }, "-ff"},
        {"flags skipped", "[%08lx]", [](Formatter& f) { f.AppendUInt(10); }, "[a]"},
        {"double", "%f s", [](Formatter& f) { f.AppendDouble(1.5); }, "1.5 s"},
        {"bool", "ok=%s", [](Formatter& f) { f.AppendBool(true); }, "ok=true"},
        {"null string", "name %s.", [](Formatter& f) { f.AppendString(nullptr); }, "name (null)."},
        {"percent before conversion", "100%% of %d", [](Formatter& f) { f.AppendInt(3); }, "100% of 3"},
        {"percent kept by Finish", "%d%% done", [](Formatter& f) { f.AppendInt(3); }, "3%% done"},
        {"dangling percent", "50%", [](Formatter& f) { f.AppendInt(1); }, "50%; 1"},
        // Every standard letter ends a conversion, so literal text after %u, %llu, %c, %p stays.
        {"%u", "got %u items", [](Formatter& f) { f.AppendUInt(4); }, "got 4 items"},
        {"%llu", "size %llu bytes", [](Formatter& f) { f.AppendUInt64(9); }, "size 9 bytes"},
        {"%i then %s", "%i and %s", [](Formatter& f) { f.AppendInt(2); f.AppendString("b"); }, "2 and b"},
        {"raw text", "%s", [](Formatter& f) { f.AppendText("abcdef", 3); f.AppendString("z"); }, "abcz"},
    };
    for (const FormatCase& c : cases) EXPECT_EQ(Format(c), c.expected) << c.name;
}

TEST(DiagFormatter, CutsAtCapacityAndTerminates) {
    char buffer[8];
    // Filled with a non-zero byte, the buffer holds no NUL unless the formatter writes one. Of its
    // 8 bytes, 7 take the characters 0 to 6 and the last takes the terminator; the second Finish
    // must change nothing.
    std::memset(buffer, 'x', sizeof buffer);
    Formatter f(nullptr, "%s", buffer, sizeof buffer, LEVEL_INFO, nullptr);
    f.AppendString("0123456789");
    f.Finish();
    EXPECT_STREQ(buffer, "0123456");
    f.Finish();
    EXPECT_STREQ(buffer, "0123456");
}

TEST(DiagFormatter, ChildWritesIntoParentsFreeSpace) {
    char buffer[64];
    // Each child fills one "%s" of the parent. Creating the first child copies "summary=x" (9
    // characters), its text "|key=42" adds 7, the second child's "|b=c" adds 4 and the parent's
    // Finish adds "!", so Used ends at 21. If a repeated Finish counted the child again, the
    // second child would start 7 bytes too far on.
    Formatter parent(nullptr, "summary=x%s%s!", buffer, sizeof buffer, LEVEL_INFO, "analytic");
    {
        Formatter child(parent, "|%s=%s");
        child.AppendString("key");
        child.AppendUInt(42);
        child.Finish();
        child.Finish();  // counted once
    }
    {
        Formatter child(parent, "|%s=%s");
        child.AppendString("b");
        child.AppendString("c");
        child.Finish();
    }
    parent.Finish();
    EXPECT_STREQ(buffer, "summary=x|key=42|b=c!");
    EXPECT_EQ(parent.Used(), std::strlen(buffer));
}

// The level name and the source part are decided separately. Level 9 has no name, so "level=" is
// missing, yet it is above warning, so the source still appears and the record begins with "|".
TEST(DiagFormatter, StructuredHeader) {
    struct {
        int level;
        const char* subsystem;
        const char* expected;
    } const cases[] = {
        {LEVEL_INFO, "Downloader", "level=info|subsystem=Downloader"},
        {LEVEL_NOISE, nullptr, "level=noise"},
        {LEVEL_WARNING, "Net", "level=WARNING|subsystem=Net|source=net.cpp|line=88"},
        {LEVEL_FATAL, nullptr, "level=FATAL|source=net.cpp|line=88"},
        {9, nullptr, "|source=net.cpp|line=88"},
    };
    for (const auto& c : cases) {
        char buffer[256];
        Formatter f(nullptr, "", buffer, sizeof buffer, c.level, kAnalyticChannel);
        f.AppendStructuredHeader(c.subsystem, "net.cpp", 88);
        f.Finish();
        EXPECT_STREQ(buffer, c.expected) << c.level;
    }
}

TEST_F(DiagSinks, WarningCarriesThePrefixAndSource) {
    ASSERT_TRUE(AddSink(&all_, nullptr, Recorder::Callback));
    {
        LogMessage m(LEVEL_WARNING, "Network", "net.cpp", 88, "connection %s closed after %d ms");
        m.AppendString("7");
        m.AppendInt(250);
    }
    { LogMessage m(LEVEL_INFO, nullptr, "net.cpp", 90, "plain"); }
    // An ASSERT rather than an EXPECT, since the lines below index both records and must not run
    // when one is missing.
    ASSERT_EQ(all_.records.size(), 2u);
    EXPECT_EQ(all_.records[0].level, LEVEL_WARNING);
    EXPECT_EQ(all_.records[0].channel, "Network");
    EXPECT_TRUE(std::regex_match(all_.records[0].text,
                                 std::regex(R"(\[\d{8}T\d\d:\d\d:\d\d\] \{[0-9a-f]+\} WRN \(net\.cpp, line 88\): )"
                                            R"(connection 7 closed after 250 ms)")))
        << all_.records[0].text;
    // Below warning no source part; a missing channel is "global".
    EXPECT_EQ(all_.records[1].channel, "global");
    EXPECT_TRUE(std::regex_match(all_.records[1].text, std::regex(R"(\[\d{8}T\d\d:\d\d:\d\d\] \{[0-9a-f]+\} INF: plain)")))
        << all_.records[1].text;
}

TEST_F(DiagSinks, LongMessageIsCutTo511) {
    ASSERT_TRUE(AddSink(&all_, nullptr, Recorder::Callback));
    // 600 characters exceed the 512-byte message buffer even without the prefix. The text stops at
    // 511, leaving a byte for the terminator, and ending in "a" shows that the tail was cut and
    // not the prefix.
    const std::string longText(600, 'a');
    {
        LogMessage m(LEVEL_ERROR, "Network", "net.cpp", 1, "%s");
        m.AppendString(longText.c_str());
    }
    ASSERT_EQ(all_.records.size(), 1u);
    EXPECT_EQ(all_.records[0].text.size(), 511u);
    EXPECT_EQ(all_.records[0].text.back(), 'a');
}

TEST_F(DiagSinks, ChannelsAndStructuredRecords) {
    ASSERT_TRUE(AddSink(&all_, nullptr, Recorder::Callback));
    ASSERT_TRUE(AddSink(&network_, "Network", Recorder::Callback));
    ASSERT_TRUE(AddSink(&analytic_, "analytic", Recorder::Callback));
    Log(LEVEL_INFO, "Downloader", "from the downloader");
    Log(LEVEL_INFO, "Network", "from the network");
    LogAnalytic(LEVEL_INFO, "level=info|subsystem=Downloader|summary=x");
    // Debug is below the info minimum that AddSink gives, so neither the "Network" sink nor the
    // all-channel sink gets this. That leaves one record for network_ and three for all_:
    // Downloader, Network, analytic.
    Log(LEVEL_DEBUG, "Network", "too low for sinks");

    ASSERT_EQ(network_.records.size(), 1u);
    EXPECT_EQ(network_.records[0].text, "from the network");
    ASSERT_EQ(analytic_.records.size(), 1u);
    EXPECT_EQ(analytic_.records[0].channel, "analytic");
    EXPECT_EQ(analytic_.records[0].text, "level=info|subsystem=Downloader|summary=x");
    ASSERT_EQ(all_.records.size(), 3u);
    EXPECT_EQ(all_.records[0].channel, "Downloader");
    EXPECT_EQ(all_.records[2].channel, "analytic");
}

TEST_F(DiagSinks, NewestSinkFirstAndRemoveByContext) {
    std::vector<std::string> order;
    // Lambdas without captures cannot reach the local vector, but they can use a static pointer to
    // it.
    static std::vector<std::string>* s_order;
    s_order = &order;
    auto first = [](void*, int, const char*, const char*) { s_order->push_back("first"); };
    auto second = [](void*, int, const char*, const char*) { s_order->push_back("second"); };
    ASSERT_TRUE(AddSink(&all_, nullptr, first));
    ASSERT_TRUE(AddSink(&all_, nullptr, second));
    ASSERT_TRUE(AddSink(&network_, nullptr, first));
    Log(LEVEL_ERROR, "x", "one");
    // Newest first: the sink of network_ ("first"), then the second and the first sink of all_.
    // The list has three entries because one context may be registered repeatedly.
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "first"}));

    order.clear();
    RemoveSink(&all_, second);  // only that callback
    Log(LEVEL_ERROR, "x", "two");
    EXPECT_EQ(order, (std::vector<std::string>{"first", "first"}));

    order.clear();
    RemoveSink(&all_, nullptr);  // every sink of the context
    Log(LEVEL_ERROR, "x", "three");
    EXPECT_EQ(order, (std::vector<std::string>{"first"}));
}

// Splits at line feeds and leaves them out. Every stored line ends with one, so the last start
// must equal the text's size; empty text passes and gives no lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            lines.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    EXPECT_EQ(start, text.size()) << "the ring ends inside a line";
    return lines;
}

std::string RingText(int index) {
    // A full ring holds 4096 bytes and ReadRing copies at most size - 1, so the extra byte lets
    // all of them through.
    char out[Ring::kSize + 1];
    const size_t n = ReadRing(index, out, sizeof out);
    return std::string(out, n);
}

TEST(DiagRings, LevelsChooseRingsAndWhitespaceIsFolded) {
    Teardown();
    Log(LEVEL_DEBUG, "x", "debug only");
    Log(LEVEL_INFO, "x", "  info\nline\t ");
    Log(LEVEL_WARNING, "x", "warn");
    // Only whitespace, so nothing remains after trimming and no ring gains a line, although an
    // error reaches all three.
    Log(LEVEL_ERROR, "x", " \n \n ");
    EXPECT_EQ(RingText(0), "debug only\ninfo line\nwarn\n");
    EXPECT_EQ(RingText(1), "info line\nwarn\n");
    EXPECT_EQ(RingText(2), "warn\n");
    Teardown();
    EXPECT_EQ(RingText(0), "");
}

TEST(DiagRings, FullRingDropsExactlyEnoughWholeLines) {
    static Ring ring{0, 0, {}, 0, 0};
    // 16 lines of 255 characters and their line feeds fill the ring exactly.
    for (char c = 'a'; c < 'a' + 16; ++c) ring.Append(std::string(255, c).c_str());
    ASSERT_EQ(ring.m_size, 4096);
    // 300 + 1 bytes need two old lines to go.
    ring.Append(std::string(300, 'z').c_str());
    char out[Ring::kSize + 1];
    // The array is passed as a mere address, and CopyTo has filled it before the string's
    // constructor reads from it.
    std::vector<std::string> lines = Lines(std::string(out, ring.CopyTo(out, sizeof out)));
    // Dropping one line frees 256 bytes, too few for 301; dropping two frees 512. Lines a and b
    // go, 14 old ones stay and the new one makes 15.
    ASSERT_EQ(lines.size(), 15u);
    EXPECT_EQ(lines.front(), std::string(255, 'c'));
    EXPECT_EQ(lines.back(), std::string(300, 'z'));
    EXPECT_EQ(ring.m_size, 14 * 256 + 301);
}

TEST(DiagRings, ManyVariedLinesLeaveWholeLines) {
    Teardown();
    // A fixed seed gives the same levels and lengths on every run, so a failure can be repeated.
    std::mt19937 random(7);
    std::vector<std::string> logged[3];
    for (int i = 0; i < 5000; ++i) {
        const int level = static_cast<int>(random() % 6);
        // Up to 699 filler characters, so some messages are cut at 511 while short ones pack many
        // to a ring. The line feed added to every seventh must come out as a space.
        std::string text = "line " + std::to_string(i) + " " + std::string(random() % 700, char('a' + i % 26));
        if (i % 7 == 0) text += "\nsecond";
        {
            LogMessage m(level, "Network", "net.cpp", i, "%s");
            m.AppendString(text.c_str());
        }
    }
    for (int index = 0; index < 3; ++index) {
        const std::string text = RingText(index);
        EXPECT_LE(text.size(), Ring::kSize);
        for (const std::string& line : Lines(text)) {
            // The whole line must match from its bracketed time on, so a line that lost its
            // beginning when old ones were dropped would fail.
            EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[\d{8}T\d\d:\d\d:\d\d\] \{[0-9a-f]+\} \w+.*)"))) << line;
            EXPECT_EQ(line.find('\n'), std::string::npos);
            EXPECT_LE(line.size(), 511u);
        }
    }
    Teardown();
}

// Ring 0 holds the very lines it would hold had every message been formatted when it was made,
// read in the middle of a run or at its end, whatever the levels and the arguments: kept records
// of debug and noise messages, records too large to keep, a child formatter, cut texts.
TEST(DiagRings, RingZeroHoldsTheLinesOfMessagesFormattedAtOnce) {
    const std::string longText(600, 'w');
    const std::string longFormat = std::string(300, 'f') + " %d";
    using Shape = void (*)(Formatter&, int, const std::string&);
    struct Case {
        std::string format;
        Shape append;
    };
    const std::vector<Case> cases = {
        {"fetch ID %d of download %d lost the race to fetch ID %d",
         [](Formatter& f, int i, const std::string&) { f << uint64_t(i) << uint64_t(i * 7) << uint64_t(1) << uint64_t(0); }},
        {"%s", [](Formatter& f, int i, const std::string&) {
             // This string dies when the lambda returns, before the message is dispatched, so the
             // row also shows that a captured argument is a copy and not a pointer.
             const std::string text = "  line " + std::to_string(i) + "\n\tsecond\r\n";
             f.AppendString(text.c_str());
         }},
        {"resource '%s', size %s, %x%%", [](Formatter& f, int i, const std::string&) {
             f.AppendString(i % 2 ? nullptr : "/s/1.bin");
             f.AppendUInt64(UINT64_MAX);
             f.AppendUInt(static_cast<unsigned>(i));
         }},
        {"done", [](Formatter& f, int i, const std::string&) {
             // With no conversion in the format all three become surplus: for i = 5 the text is
             // "done; -5; false; 1.25".
             f.AppendInt(-i);
             f.AppendBool(i % 3 == 0);
             f.AppendDouble(i * 0.25);
         }},
        {"text ", [](Formatter& f, int i, const std::string&) { f.AppendText("abcdefgh", static_cast<size_t>(i % 9)); }},
        {"   ", [](Formatter&, int, const std::string&) {}},
        // A child formatter, and records too large to keep: each is formatted at once, after the
        // records before it.
        {"span %s end %f", [](Formatter& f, int i, const std::string&) {
             {
                 // The child must be finished before the parent takes its next argument, since
                 // only Finish makes the parent count the child's text. For i = 6 the whole is
                 // "span {offset=6,size=2147483647} end 2".
                 Formatter child(f, "{offset=%d,size=%d}");
                 child.AppendUInt64(static_cast<uint64_t>(i));
                 child.AppendInt(INT_MAX);
                 child.Finish();
             }
             f.AppendDouble(i / 3.0);
         }},
        {"%s", [](Formatter& f, int, const std::string& big) { f.AppendString(big.c_str()); }},
        {longFormat, [](Formatter& f, int i, const std::string&) { f.AppendULong(static_cast<unsigned long>(i)); }},
    };
    // The last three rows are the ones formatted at once, so new rows for kept records belong
    // before them. Here small is 6: about one message in 64 picks from rows 6 to 8, the others
    // from 0 to 5.
    const size_t small = cases.size() - 3;
    static Ring expected;
    for (int attempt = 0; attempt < 3; ++attempt) {
        Teardown();
        expected = Ring{0, 0, {}, 0, 0};
        const std::time_t start = std::time(nullptr);
        std::mt19937 random(11);
        // A difference ends the loop without failing yet, because a turned second can cause it
        // too; the clock is checked first and the attempt repeated if so.
        bool same = true;
        for (int i = 0; i < 4000 && same; ++i) {
            // Long runs below info, where records pile up, between runs of every level.
            const int level = static_cast<int>((i / 600) % 2 == 0 ? random() % 2 : random() % 6);
            const Case& c = cases[random() % 64 == 0 ? small + random() % 3 : random() % small];
            {
                LogMessage m(level, "Network", "net.cpp", i, c.format.c_str());
                c.append(m, i, longText);
            }
            char text[LogMessage::kCapacity];
            // The reference side: a plain formatter has no capture, so it makes its text
            // immediately, and the separate ring stores it in the same order.
            Formatter f(nullptr, c.format.c_str(), text, sizeof text, level, nullptr);
            f.AppendTextPrefix("net.cpp", i);
            c.append(f, i, longText);
            f.Finish();
            expected.Append(text, std::min<size_t>(f.Used(), LogMessage::kCapacity - 1));
            // Reading makes the text of kept records, so a read after every message would never
            // let them pile up. Every 397th (0, 397, up to 3970) tests the middle of runs as well.
            if (i % 397 == 0) {
                char out[Ring::kSize + 1];
                same = RingText(0) == std::string(out, expected.CopyTo(out, sizeof out));
            }
        }
        // A second that turned during the run gives the two sides different prefixes.
        if (std::time(nullptr) != start) continue;
        char out[Ring::kSize + 1];
        EXPECT_TRUE(same);
        EXPECT_EQ(RingText(0), std::string(out, expected.CopyTo(out, sizeof out)));
        Teardown();
        return;
    }
    GTEST_SKIP() << "the clock's second turned during every attempt";
}

TEST_F(DiagSinks, LoggingPathAllocatesNothing) {
    // Registration allocates, so it must come before the meter starts.
    ASSERT_TRUE(AddSink(&network_, "Network", [](void*, int, const char*, const char*) {}));
    { LogMessage warm(LEVEL_INFO, "Network", "net.cpp", 1, "warm-up"); }  // the C runtime reads the time zone once
    thalgrim::testing::t_heapMeter.Start();
    { std::string probe(100, 'x'); }
    ASSERT_EQ(thalgrim::testing::t_heapMeter.allocations, 1u) << "the counter must see a heap allocation";
    thalgrim::testing::t_heapMeter.allocations = 0;
    for (int i = 0; i < 100; ++i) {
        // i % 6 passes through all levels, covering both captured messages and those formatted at
        // once and sent to the sink.
        LogMessage m(i % 6, "Network", "net.cpp", i, "message %d of %s %f");
        m.AppendInt(i);
        m.AppendString("test");
        m.AppendDouble(i / 3.0);
    }
    // Stopped before the check, so that nothing the test framework allocates is counted.
    thalgrim::testing::t_heapMeter.Stop();
    EXPECT_EQ(thalgrim::testing::t_heapMeter.allocations, 0u);
}

TEST(DiagThreads, ConcurrentMessagesWhileSinksComeAndGo) {
    static std::atomic<int> counted{0};
    // Used only for their distinct addresses, which serve as sink contexts.
    static int context, churn;
    counted = 0;
    // Done before any thread starts: a failed ASSERT returns from the test, and destroying a
    // std::thread that is still joinable ends the process.
    ASSERT_TRUE(AddSink(&context, "Network", [](void*, int, const char*, const char*) { counted.fetch_add(1); }));
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        while (!stop.load()) {
            AddSink(&churn, nullptr, [](void*, int, const char*, const char*) {});
            RemoveSink(&churn, nullptr);
        }
    });
    std::vector<std::thread> loggers;
    for (int t = 0; t < 4; ++t) {
        loggers.emplace_back([t] {
            for (int i = 0; i < 2000; ++i) {
                LogMessage m(i % 2 ? LEVEL_INFO : LEVEL_DEBUG, "Network", "net.cpp", t, "message %d");
                m.AppendInt(i);
            }
        });
    }
    // The loggers are joined first, so sinks keep coming and going for as long as messages are
    // logged. Sinks run on the logging thread, so after these joins every call has been counted:
    // 1000 odd values of i per thread, 4000 in all. The changer ends each round with RemoveSink
    // and leaves no sink behind.
    for (std::thread& logger : loggers) logger.join();
    stop.store(true);
    changer.join();
    RemoveSink(&context, nullptr);
    EXPECT_EQ(counted.load(), 4 * 1000);  // info and up only
    char ring[Ring::kSize + 1];
    EXPECT_GT(ReadRing(0, ring, sizeof ring), 0u);
}

}  // namespace
}  // namespace qdl::Diag
