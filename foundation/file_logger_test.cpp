#include "foundation/file_logger.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "foundation/process_info.h"
#include "testing/fresh_process.h"
#include "testing/world.h"

namespace Velmora::Log {
namespace {

const char* const kDashes = "#-----------------------------------------------------------\n";

class FileLogger : public ::testing::Test {
protected:
    std::string Native(const std::string& windowsPath) const {
        return world_.NativePath(std::u16string(windowsPath.begin(), windowsPath.end()));
    }
    static std::string Read(const std::string& nativePath) {
        std::ifstream in(nativePath, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    static bool Exists(const std::string& nativePath) { return std::filesystem::exists(nativePath); }
    // Sixteen fresh names take every slot, so every file written before is closed (and its
    // buffered lines reach the disk).
    void CloseEverything() {
        for (int i = 0; i < kSlotCount; ++i) Write(0, ("C:/evict/" + std::to_string(++evictions_) + ".log").c_str(), "x\n");
    }

    // The logger is the process's own: it starts once and does not start again after its
    // shutdown. Each test writes in a fresh process, so none finds it in another test's state,
    // and shuts it down (its thread ends) before that process exits.
    template <typename Body>
    void InAChild(Body body) {
        thalgrim::testing::InFreshProcess([&] {
            body();
            Shutdown();
        });
    }

    // A known computer name, so the header's system line can be checked exactly.
    thalgrim::testing::ScopedWorld world_{"computer_name = loghost-7\n"};
    static int evictions_;
};
int FileLogger::evictions_ = 0;

TEST_F(FileLogger, RepairLogLiesInTheProgramFolderWithHeaderAndLines) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char folder[MAX_PATH];
    ASSERT_TRUE(Process::GetExecutableDirectory(folder, sizeof folder));
    const std::string logs = Native(std::string(folder) + "Logs");
    const std::string file = logs + "/repair-on-demand.log";
    std::filesystem::remove(file);
    const bool hadFolder = Exists(logs);

    // In a child of its own, so the logger starts fresh whatever ran before.
    EXPECT_EXIT(
        {
            Write(0, "Logs/repair-on-demand.log", "repairing %s\n", "archive");
            Write(0, "Logs/repair-on-demand.log", "done %d\n", 3);
            const bool folderMade = Exists(logs);
            CloseEverything();
            const std::string text = Read(file);
            const std::string dashes = std::string(kDashes);
            const std::regex expected("\n" + dashes +
                                      R"(# System started at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{4}\n# system: LOGHOST-7\n)" +
                                      dashes + R"(\d\d:\d\d:\d\d\.\d{4} repairing archive\n\d\d:\d\d:\d\d\.\d{4} done 3\n)");
            const bool ok = folderMade && std::regex_match(text, expected);
            if (!ok) std::fprintf(stderr, "folder %d, text [%s]\n", folderMade, text.c_str());
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");

    std::filesystem::remove(file);
    if (!hadFolder) std::filesystem::remove(logs);
}

TEST_F(FileLogger, SlotsAreKeptPerNameAndTheLeastRecentlyWrittenGoes) {
    InAChild([&] {
        CloseEverything();
        // Two names used alternately keep two open files: nothing of theirs has reached the disk.
        for (int i = 0; i < 4; ++i) {
            Write(0, "C:/slots/a.log", "a%d\n", i);
            Write(0, "C:/slots/b.log", "b%d\n", i);
        }
        EXPECT_EQ(std::filesystem::file_size(Native("C:\\slots\\a.log")), 0u);
        EXPECT_EQ(std::filesystem::file_size(Native("C:\\slots\\b.log")), 0u);

        // Sixteen names in order; a seventeenth closes the one written longest ago.
        for (int i = 0; i < kSlotCount; ++i) Write(0, ("C:/slots/n" + std::to_string(i) + ".log").c_str(), "n%d\n", i);
        EXPECT_GT(std::filesystem::file_size(Native("C:\\slots\\a.log")), 0u);
        EXPECT_EQ(std::filesystem::file_size(Native("C:\\slots\\n0.log")), 0u);
        Write(0, "C:/slots/n16.log", "n16\n");
        EXPECT_GT(std::filesystem::file_size(Native("C:\\slots\\n0.log")), 0u);
        for (int i = 1; i < kSlotCount; ++i) {
            EXPECT_EQ(std::filesystem::file_size(Native("C:\\slots\\n" + std::to_string(i) + ".log")), 0u) << i;
        }
    });
}

TEST_F(FileLogger, DeletedFileIsRecreatedWithTheDayHeader) {
    InAChild([&] {
        Write(0, "C:/day/run.log", "first\n");
        CloseEverything();
        ASSERT_TRUE(DeleteFileW(u"C:\\day\\run.log"));
        Write(0, "C:/day/run.log", "again\n");
        CloseEverything();
        const std::string dashes = std::string(kDashes);
        EXPECT_TRUE(std::regex_match(Read(Native("C:\\day\\run.log")),
                                     std::regex("\n" + dashes + R"(# \d{4}-\d\d-\d\d\n# system: LOGHOST-7\n)" + dashes +
                                                R"(\d\d:\d\d:\d\d\.\d{4} again\n)")))
            << Read(Native("C:\\day\\run.log"));
    });
}

TEST_F(FileLogger, ChannelsAndPlaceholders) {
    InAChild([&] {
        EXPECT_TRUE(IsChannelEnabled(0));
        EXPECT_FALSE(IsChannelEnabled(3));
        Write(3, "C:/channels/disabled.log", "never\n");
        Write(4, "C:/channels/dropped.log", "never\n");
        Write(9, "C:/channels/fallback.log", "written\n");  // beyond the defaults: channel 0's settings
        Write(1, "C:/channels/%T_%Y_%%_%q_end%", "placeholders\n");
        EXPECT_FALSE(Exists(Native("C:\\channels\\disabled.log")));
        EXPECT_FALSE(Exists(Native("C:\\channels\\dropped.log")));
        EXPECT_TRUE(Exists(Native("C:\\channels\\fallback.log")));
        int matches = 0;
        for (const auto& item : std::filesystem::directory_iterator(Native("C:\\channels"))) {
            if (std::regex_match(item.path().filename().string(), std::regex(R"(\d{6}-\d{6}_\d{6}_%__end)"))) ++matches;
        }
        EXPECT_EQ(matches, 1);
    });
}

TEST_F(FileLogger, ShutdownClosesEverythingAndLaterWritesGoNowhere) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a child of its own: the logger does not start again in this process after a shutdown.
    EXPECT_EXIT(
        {
            Write(0, "C:/end/kept.log", "before shutdown\n");
            Shutdown();
            Write(0, "C:/end/after.log", "after shutdown\n");
            const bool ok = Read(Native("C:\\end\\kept.log")).find(" before shutdown\n") != std::string::npos &&
                            !Exists(Native("C:\\end\\after.log")) && !Lock(0);
            Shutdown();  // a second shutdown does nothing
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace Velmora::Log
