#include "qdl_base/source/base/file_io.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <winsock2.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/core/faults.h"
#include "platform/core/test_world.h"
#include "platform/core/world.h"
#include "qdl_base/source/base/diag.h"
#include "qdl_base/source/base/sockets_resources.h"

namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so files and folders made by one test are
// not there in the next.
class FileIO : public ::testing::Test {
protected:
    std::string Native(const std::string& relative) const { return world_.drive_c() + "/" + relative; }
    // The temporary stream closes at the end of the statement, so the data is written out before
    // the next call looks at the file.
    void Put(const std::string& relative, const std::string& data) const { std::ofstream(Native(relative)) << data; }
    // A file that cannot be opened gives an empty string, the same as an empty file; tests of
    // absence use fs::exists instead.
    std::string Take(const std::string& relative) const {
        std::ifstream in(Native(relative));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // A fault that was armed but not used up would otherwise fail a call in a later test.
    void TearDown() override { platform::faults::Clear(); }
    platform::test::ScratchWorld world_;
};

TEST_F(FileIO, RenameReplacesButNeverCrossesDrives) {
    // Gives D: a folder of its own, so the refusal below comes from crossing drives and not from a
    // missing target drive.
    fs::create_directory(world_.prefix() + "/drives/d");
    Put("a.txt", "new");
    Put("b.txt", "old");
    ASSERT_EQ(qdl_rename("C:\\a.txt", "C:\\b.txt"), 0);
    EXPECT_EQ(Take("b.txt"), "new");
    EXPECT_TRUE(GetFileAttributesW(u"C:\\b.txt") & FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    // Cleared so that the EXDEV checked below must come from this rename.
    errno = 0;
    EXPECT_EQ(qdl_rename("C:\\b.txt", "D:\\b.txt"), -1);
    EXPECT_EQ(errno, EXDEV);
    // No retries after a refusal to cross drives: with the refusal faked once on a rename within
    // the drive, a second attempt would succeed.
    platform::faults::Arm("MoveFileExW", 1, ERROR_NOT_SAME_DEVICE);
    EXPECT_EQ(qdl_rename("C:\\b.txt", "C:\\c.txt"), -1);
    EXPECT_EQ(errno, EXDEV);
    EXPECT_TRUE(fs::exists(Native("b.txt"))) << "no second attempt";
    // The armed fault was spent on the rename before, so this one reports the real error of a
    // missing source.
    EXPECT_EQ(qdl_rename("C:\\none.txt", "C:\\x.txt"), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(FileIO, UnlinkClearsReadOnlyAndRmdirKeepsAFullFolder) {
    Put("locked.txt", "x");
    // Windows refuses to delete a read-only file, so the unlink can succeed only by clearing the
    // attribute first.
    ASSERT_TRUE(SetFileAttributesW(u"C:\\locked.txt", FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(qdl_unlink("C:\\locked.txt"), 0);
    EXPECT_FALSE(fs::exists(Native("locked.txt")));
    ASSERT_EQ(qdl_mkdir("C:\\full"), 0);
    EXPECT_TRUE(GetFileAttributesW(u"C:\\full") & FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    Put("full/in.txt", "x");
    EXPECT_EQ(qdl_rmdir("C:\\full"), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    // One attempt for a full folder: with "not empty" faked once on an empty one, a second
    // attempt would remove it.
    ASSERT_EQ(qdl_mkdir("C:\\empty"), 0);
    platform::faults::Arm("RemoveDirectoryW", 1, ERROR_DIR_NOT_EMPTY);
    EXPECT_EQ(qdl_rmdir("C:\\empty"), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    EXPECT_TRUE(fs::exists(Native("empty"))) << "no second attempt";
    // The refused rmdir left this folder in place, so creating it again meets an existing name.
    EXPECT_EQ(qdl_mkdir("C:\\full"), -1);
    EXPECT_EQ(errno, EEXIST);
}

TEST_F(FileIO, OpenUsesTheRuntimesFlagsAndMarksNewFiles) {
    // The mode counts only when the file is created: without _S_IWRITE the runtime would mark the
    // new file read-only, and the write-access check below would fail.
    const int fd = qdl_open("C:\\new.bin", _O_CREAT | _O_TRUNC | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(qdl_write(fd, "abc", 3), 3);
    EXPECT_EQ(_close(fd), 0);
    EXPECT_EQ(Take("new.bin"), "abc");
    EXPECT_TRUE(GetFileAttributesW(u"C:\\new.bin") & FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    // _O_EXCL together with _O_CREAT turns an existing file into an error instead of opening it.
    EXPECT_EQ(qdl_open("C:\\new.bin", _O_CREAT | _O_EXCL | _O_WRONLY, _S_IWRITE), -1);
    EXPECT_EQ(errno, EEXIST);
    // Mode 6 asks for reading and writing, mode 0 only whether the file exists.
    EXPECT_EQ(qdl_access("C:\\new.bin", 6), 0);
    EXPECT_EQ(qdl_access("C:\\gone.bin", 0), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(FileIO, StatGivesA64BitSizeAndFallsBackToAttributes) {
    Put("huge.bin", "");
    // 5 GiB is 5368709120 bytes, above the 32-bit limit of 4294967296; a size cut to 32 bits would
    // come out as 1 GiB.
    fs::resize_file(Native("huge.bin"), 5ull << 30);
    struct _stat64 st;
    ASSERT_EQ(qdl_stat("C:\\huge.bin", &st), 0);
    EXPECT_EQ(st.st_size, 5ll << 30);
    // The runtime's own query fails once: the attributes answer.
    platform::faults::Arm("GetFileAttributesExW", 1, ERROR_SHARING_VIOLATION);
    ASSERT_EQ(qdl_stat("C:\\huge.bin", &st), 0);
    // 0x8180 is a regular file (0x8000) with owner read (0x100) and write (0x80), the mode
    // expected when the attributes supply the answer.
    EXPECT_EQ(st.st_mode, 0x8180);
    EXPECT_EQ(st.st_size, 5ll << 30);
    EXPECT_EQ(qdl_stat("C:\\nothing", &st), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(FileIO, DirectoryStreams) {
    fs::create_directory(Native("data"));
    Put("data/one.txt", "1");
    fs::create_directory(Native("data/sub"));
    for (const char* path : {"C:\\data\\", "C:\\data"}) {
        qdl_DIR* dir = qdl_opendir(path);
        ASSERT_NE(dir, nullptr) << path;
        const std::u16string pattern(dir->pattern);
        EXPECT_EQ(pattern, std::string(path).back() == '\\' ? u"C:\\data\\*" : u"C:\\data/*");
        std::vector<std::string> names;
        for (;;) {
            // An arbitrary marker, set before each read because other calls in the loop may change
            // errno; finding it after a null result tells the end from an error.
            errno = 1234;
            qdl_dirent* entry = qdl_readdir(dir);
            if (!entry) break;
            names.push_back(std::string(entry->d_type == 4 ? "D " : "F ") + entry->d_name);
            EXPECT_EQ(entry->d_reclen, 260);
        }
        EXPECT_EQ(errno, 1234) << "the end leaves errno as it was";
        EXPECT_EQ(qdl_readdir(dir), nullptr);
        // The comparison covers order as well as names and types, with the two dot entries first.
        EXPECT_EQ(names, (std::vector<std::string>{"D .", "D ..", "F one.txt", "D sub"}));
        EXPECT_EQ(qdl_closedir(dir), 0);
    }
    EXPECT_EQ(qdl_opendir(""), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(qdl_opendir("C:\\missing"), nullptr);
    EXPECT_EQ(qdl_closedir(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(FileIO, DriveTypesAndLongPaths) {
    // Makes N: a network drive; Q: is left without any setup and is expected to be unknown (1).
    platform::world::Set("drive.n.type", "remote");
    struct Case {
        const char* path;
        int type;
    } cases[] = {{"\\\\server\\share\\folder", 2}, {"C:\\Games", 3}, {"N:\\Shared", 2}, {"relative", 3}, {"Q:\\x", 1}};
    for (const Case& c : cases) EXPECT_EQ(qdl_get_drive_type(c.path), c.type) << c.path;
    // 3 + 300 = 303 characters, more than the 260 UTF-16 units a path may take.
    const std::string tooLong = "C:\\" + std::string(300, 'x');
    struct _stat64 st;
    platform::faults::Arm("GetFileAttributesExW", 0, ERROR_ACCESS_DENIED);  // must not be reached
    EXPECT_EQ(qdl_stat(tooLong.c_str(), &st), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(qdl_open(tooLong.c_str(), _O_RDONLY, 0), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    platform::faults::Clear();
}

struct Captured {
    std::vector<std::string> lines;
};

// Copies the text into a string, so the line can be read after the callback has returned.
void Capture(void* context, int, const char*, const char* text) { static_cast<Captured*>(context)->lines.push_back(text); }

TEST(SocketsResources, StartsWinsockOrSaysWhy) {
    qdl::SocketsResources started;
    EXPECT_TRUE(started.IsStarted());
    // Balances the successful start by hand, because SocketsResources has no destructor that does
    // it.
    WSACleanup();
    Captured captured;
    ASSERT_TRUE(qdl::Diag::AddSink(&captured, "SocketResources", Capture));
    platform::faults::Arm("WSAStartup", 1, WSASYSNOTREADY);
    qdl::SocketsResources failed;
    // The sink was given a pointer to the local captured, so it is removed before that object goes
    // away.
    qdl::Diag::RemoveSink(&captured, Capture);
    EXPECT_FALSE(failed.IsStarted());
    // An assertion that ends the test, because lines[0] is read next and must exist.
    ASSERT_EQ(captured.lines.size(), 1u);
    EXPECT_NE(captured.lines[0].find("Failed to initialize sockets resources."), std::string::npos) << captured.lines[0];
}

}  // namespace
