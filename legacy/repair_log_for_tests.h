// The repair log "Logs/repair-on-demand.log" below the program folder, as the tests read it.
// Every test process shares that folder: a test that clears and reads the log holds a lock
// across processes for as long as it uses it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "foundation/file_logger.h"
#include "foundation/process_info.h"
#include "testing/world.h"

namespace legacy_test {

class RepairLog {
public:
    // Takes the lock and clears the log.
    explicit RepairLog(thalgrim::testing::ScopedWorld& world) {
        char folder[MAX_PATH];
        EXPECT_TRUE(Velmora::Process::GetExecutableDirectory(folder, sizeof folder));
        const std::string windows = std::string(folder) + "Logs\\repair-on-demand.log";
        path_ = world.NativePath(std::u16string(windows.begin(), windows.end()));
        std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
        fd_ = ::open((path_ + ".testlock").c_str(), O_CREAT | O_RDWR, 0600);
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
        std::filesystem::remove(path_);
    }
    ~RepairLog() {
        if (fd_ >= 0) ::close(fd_);
    }
    RepairLog(const RepairLog&) = delete;
    RepairLog& operator=(const RepairLog&) = delete;

    // The text, once the logger has closed the file (other logs take its slot).
    std::string Text() {
        for (int i = 0; i < Velmora::Log::kSlotCount; ++i) {
            Velmora::Log::Write(0, ("C:/evict/" + std::to_string(i) + ".log").c_str(), "x\n");
        }
        std::ifstream in(path_, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace legacy_test
