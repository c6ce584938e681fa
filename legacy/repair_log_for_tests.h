// The repair log "Logs/repair-on-demand.log" below the program folder, as the tests read it.
// Every process of the test program writes that one file, CTest runs them side by side, and most
// tests that make repairs never read the log: a test that clears and reads it must get no other
// process's lines in between. The logger writes to the file it opened, whatever became of the
// name since; it opens the name again only once it has closed the file (30 s after opening it,
// 15 s after its last line). So every process of the program opens the log at its start, under a
// lock across processes (RepairLogBinding), and a test that reads the log holds that lock from
// the clearing to the reading and has its own logger open the new file: a process that started
// before the clearing writes into the removed file, one that starts meanwhile waits. A process
// that writes a repair line more than 15 s after its previous one (or its start), or more than
// 30 s after its start, opens the name again, and its lines may land in a reader's file: tests
// that make repairs keep no such pauses.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>
#include <windows.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "foundation/file_logger.h"
#include "foundation/process_info.h"
#include "legacy/archive/error_handler.h"
#include "platform/core/path_map.h"
#include "testing/world.h"

namespace legacy_test {

namespace repair_log_detail {

// The log's native path, as the logger resolves it (the program folder's "Logs").
inline std::string NativePath() {
    char folder[MAX_PATH];
    if (!Velmora::Process::GetExecutableDirectory(folder, sizeof folder)) return std::string();
    const std::string windows = std::string(folder) + "Logs\\repair-on-demand.log";
    std::string native;
    if (!platform::WindowsToNative(std::u16string(windows.begin(), windows.end()), native)) return std::string();
    return native;
}

// The lock beside the log, held exclusively; -1 when it cannot be had. Not inherited by the
// processes a test starts, so that none keeps it past the test.
inline int TakeLock(const std::string& log) {
    if (log.empty()) return -1;
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(log).parent_path(), ignored);
    const int fd = ::open((log + ".testlock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    return fd;
}

// Makes the logger close every file it holds open: as many logs as it has slots, with names no
// earlier call used, in the current world's drive C.
inline void CloseLoggerFiles() {
    static int calls = 0;
    const std::string folder = "C:/evict/" + std::to_string(calls++) + "/";
    for (int i = 0; i < Velmora::Log::kSlotCount; ++i) {
        Velmora::Log::Write(0, (folder + std::to_string(i) + ".log").c_str(), "x\n");
    }
}

}  // namespace repair_log_detail

// Opens the log in each process of the test program before its tests run (death-test copies
// too), under the readers' lock.
class RepairLogBinding : public ::testing::Environment {
public:
    void SetUp() override {
        const int fd = repair_log_detail::TakeLock(repair_log_detail::NativePath());
        Velmora::Log::Write(0, Velmora::Tarvex::kRepairLogName, "Test process %d writes here.\n",
                            static_cast<int>(::getpid()));
        if (fd >= 0) ::close(fd);
    }
};
inline ::testing::Environment* const kRepairLogBinding =
    ::testing::AddGlobalTestEnvironment(new RepairLogBinding);

class RepairLog {
public:
    // Takes the lock, clears the log and has this process's logger open it again. The logs that
    // make the logger let go of its files are written in the test's world.
    explicit RepairLog(thalgrim::testing::ScopedWorld& /*world*/) {
        path_ = repair_log_detail::NativePath();
        EXPECT_FALSE(path_.empty());
        fd_ = repair_log_detail::TakeLock(path_);
        EXPECT_GE(fd_, 0) << path_ << ".testlock";
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
        repair_log_detail::CloseLoggerFiles();
    }
    ~RepairLog() {
        if (fd_ >= 0) ::close(fd_);
    }
    RepairLog(const RepairLog&) = delete;
    RepairLog& operator=(const RepairLog&) = delete;

    // The text, once the logger has closed the file (other logs take its slot).
    std::string Text() {
        repair_log_detail::CloseLoggerFiles();
        std::ifstream in(path_, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace legacy_test
