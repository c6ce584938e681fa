/*
 * Exercises the Win32 file calls and the C runtime's file functions on a scratch drive C whose
 * files also have host paths. Many checks prepare or read back files through the host's own calls,
 * so that a result is not judged by the code that produced it. Error codes are read straight after
 * the failing call, before another call can change them. Faults are armed through state outside
 * the fixture, so the fixture clears them before and after each of its tests. The last test stands
 * apart and checks how security descriptor strings become mode bits.
 */
#include "platform/kernel32/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "platform/advapi32/sddl.h"
#include "platform/core/faults.h"
#include "platform/core/test_world.h"
#include "platform/core/world.h"
#include "platform/crt/crt_file.h"
#include "platform/kernel32/handle.h"

namespace {

// The test framework builds a new fixture object for each test, so each has a world_ of its own
// and no files carry over from the one before.
class FileCalls : public ::testing::Test {
protected:
    void SetUp() override { platform::faults::Clear(); }
    void TearDown() override { platform::faults::Clear(); }

    std::string Native(const std::string& relative) const { return world_.drive_c() + "/" + relative; }
    // The temporary stream is closed at the end of the statement, so the data is in the file
    // before the next call looks at it. An existing file is emptied first.
    void Write(const std::string& relative, const std::string& data) const { std::ofstream(Native(relative)) << data; }
    // Takes a full host path, unlike Write, so that files on other drives can be read as well. A
    // missing file gives an empty string, so comparing with real content also proves that the file
    // exists.
    std::string Read(const std::string& native) const {
        std::ifstream in(native);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static HANDLE Open(const char16_t* path, DWORD access, DWORD share, DWORD disposition = OPEN_EXISTING) {
        return CreateFileW(path, access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    }

    platform::test::ScratchWorld world_;
};

TEST_F(FileCalls, MissingNamesGiveFileOrPathNotFound) {
    // In the first case the folder exists and only the last name is missing. In the second a
    // folder on the way is missing, which Windows reports with a different code.
    struct Case {
        const char16_t* path;
        DWORD error;
    } cases[] = {{u"C:\\nope.txt", ERROR_FILE_NOT_FOUND}, {u"C:\\no\\such\\file.txt", ERROR_PATH_NOT_FOUND}};
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(Open(c.path, GENERIC_READ, FILE_SHARE_READ), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(GetFileAttributesW(c.path), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(GetLastError(), c.error);
    }
}

TEST_F(FileCalls, ShareModesHoldBetweenOpensOfTheProcess) {
    Write("shared.txt", "x");
    HANDLE reader = Open(u"C:\\shared.txt", GENERIC_READ, FILE_SHARE_READ);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    // The first open uses reading and denies writing and deleting. The first case denies only what
    // that open does not do, so it opens. The third shares enough but wants to write, which is
    // denied.
    struct Case {
        DWORD access, share;
        bool opens;
    } cases[] = {
        {GENERIC_READ, FILE_SHARE_READ, true},
        {GENERIC_READ, FILE_SHARE_WRITE, false},  // the first open reads and does not share that
        {GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, false},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        // The drive letter, slash and name are spelled differently from the first open, so the
        // share check has to recognise the file itself and not the text of its path.
        HANDLE second = Open(u"c:/SHARED.txt", c.access, c.share);
        EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.opens) << c.access << " " << c.share;
        if (second != INVALID_HANDLE_VALUE) {
            // A second open left in place would add its own share mode to the later cases and to
            // the final delete.
            CloseHandle(second);
        } else {
            EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        }
    }
    // Deleting and renaming both count as use of delete, which the reader does not share.
    EXPECT_FALSE(DeleteFileW(u"C:\\shared.txt"));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_FALSE(MoveFileW(u"C:\\shared.txt", u"C:\\moved.txt"));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    CloseHandle(reader);
    EXPECT_TRUE(DeleteFileW(u"C:\\shared.txt"));
}

TEST_F(FileCalls, OverlappedReadAtEndOfFileReportsHandleEof) {
    Write("data.bin", "0123456789");
    HANDLE file = Open(u"C:\\data.bin", GENERIC_READ, FILE_SHARE_READ);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    char buffer[16];
    DWORD got = 99;
    OVERLAPPED at{};
    // Offset 4 with a length of 3 covers bytes 4 to 6, "456", and leaves the file pointer at 4 + 3
    // = 7.
    at.u.s.Offset = 4;
    ASSERT_TRUE(ReadFile(file, buffer, 3, &got, &at));
    EXPECT_EQ(std::string(buffer, got), "456");
    EXPECT_EQ(SetFilePointer(file, 0, nullptr, FILE_CURRENT), 7u) << "the pointer follows the transfer";
    // The file has ten bytes, so 10 is exactly the end and 20 lies beyond it. Both must fail, and
    // the count must be set to zero.
    for (DWORD offset : {10u, 20u}) {
        at.u.s.Offset = offset;
        EXPECT_FALSE(ReadFile(file, buffer, 3, &got, &at));
        EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
        EXPECT_EQ(got, 0u);
    }
    ASSERT_EQ(SetFilePointer(file, 0, nullptr, FILE_END), 10u);
    // Without an OVERLAPPED the end of the file is no error, and the caller recognises it by the
    // count of zero.
    EXPECT_TRUE(ReadFile(file, buffer, 3, &got, nullptr)) << "a plain read at the end succeeds";
    EXPECT_EQ(got, 0u);
    CloseHandle(file);
}

TEST_F(FileCalls, MovingNeverReplacesUnlessAskedAndDrivesAreVolumes) {
    // Drive D is a plain directory and not a mount of its own, so the different-volume error below
    // cannot depend on the host seeing a second device.
    ASSERT_EQ(::mkdir((world_.prefix() + "/drives/d").c_str(), 0755), 0);
    Write("a.txt", "A");
    Write("b.txt", "B");
    EXPECT_FALSE(MoveFileW(u"C:\\a.txt", u"C:\\b.txt"));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(Read(Native("b.txt")), "B");
    EXPECT_TRUE(MoveFileExW(u"C:\\a.txt", u"C:\\b.txt", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(Read(Native("b.txt")), "A");
    // Permission to replace is not permission to cross volumes: MoveFileExW needs
    // MOVEFILE_COPY_ALLOWED for that, while the MoveFileW call further down includes it.
    EXPECT_FALSE(MoveFileExW(u"C:\\b.txt", u"D:\\b.txt", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SAME_DEVICE);
    Write("ro.txt", "R");
    ASSERT_TRUE(SetFileAttributesW(u"C:\\ro.txt", FILE_ATTRIBUTE_READONLY));
    EXPECT_FALSE(MoveFileExW(u"C:\\b.txt", u"C:\\ro.txt", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << "a read-only target is not replaced";
    // With TRUE as the last argument an existing target is refused because it exists, before its
    // read-only attribute matters. A copy reports this as ERROR_FILE_EXISTS, a move as
    // ERROR_ALREADY_EXISTS.
    EXPECT_FALSE(CopyFileW(u"C:\\b.txt", u"C:\\ro.txt", TRUE));
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    EXPECT_TRUE(CopyFileW(u"C:\\b.txt", u"C:\\copy.txt", TRUE));
    EXPECT_EQ(Read(Native("copy.txt")), "A");
    EXPECT_TRUE(MoveFileW(u"C:\\b.txt", u"D:\\b.txt")) << "MoveFileW copies across drives";
    EXPECT_EQ(Read(world_.prefix() + "/drives/d/b.txt"), "A");
    EXPECT_EQ(GetFileAttributesW(u"C:\\b.txt"), INVALID_FILE_ATTRIBUTES);
}

TEST_F(FileCalls, HardLinksShareTheFileAndStayOnTheirVolume) {
    ASSERT_EQ(::mkdir((world_.prefix() + "/drives/d").c_str(), 0755), 0);
    Write("a.txt", "A");
    // The new name comes first and the existing file second, the reverse of the order in
    // MoveFileW.
    ASSERT_TRUE(CreateHardLinkW(u"C:\\second.txt", u"C:\\a.txt", nullptr));
    // A rename over the first name leaves the old content under the second.
    Write("new.txt", "N");
    ASSERT_TRUE(MoveFileExW(u"C:\\new.txt", u"C:\\a.txt", MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(Read(Native("a.txt")), "N");
    EXPECT_EQ(Read(Native("second.txt")), "A");
    EXPECT_FALSE(CreateHardLinkW(u"C:\\second.txt", u"C:\\a.txt", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(CreateHardLinkW(u"D:\\a.txt", u"C:\\a.txt", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SAME_DEVICE);
    EXPECT_FALSE(CreateHardLinkW(u"C:\\x.txt", u"C:\\missing.txt", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    ASSERT_TRUE(CreateDirectoryW(u"C:\\folder", nullptr));
    // Folders cannot be hard linked, and the caller sees this as a denied access.
    EXPECT_FALSE(CreateHardLinkW(u"C:\\f2", u"C:\\folder", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// The host lets root pass over permission bits, so the layer has to test the read-only attribute
// itself before it deletes or opens for writing.
TEST_F(FileCalls, ReadOnlyIsEnforcedEvenForRoot) {
    Write("locked.txt", "keep");
    ASSERT_TRUE(SetFileAttributesW(u"C:\\locked.txt", FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    EXPECT_EQ(GetFileAttributesW(u"C:\\locked.txt"), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
    EXPECT_FALSE(DeleteFileW(u"C:\\locked.txt"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Open(u"C:\\locked.txt", GENERIC_WRITE, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // CREATE_ALWAYS would empty the file even though only reading is asked for, so the refusal
    // must come before anything is truncated. The content check below shows that it does.
    EXPECT_EQ(Open(u"C:\\locked.txt", GENERIC_READ, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(Read(Native("locked.txt")), "keep");
    ASSERT_TRUE(SetFileAttributesW(u"C:\\locked.txt", FILE_ATTRIBUTE_NORMAL));
    // FILE_ATTRIBUTE_NORMAL stands for having no other attribute: setting it clears the two from
    // before, and it is reported in place of zero.
    EXPECT_EQ(GetFileAttributesW(u"C:\\locked.txt"), FILE_ATTRIBUTE_NORMAL);
    EXPECT_TRUE(DeleteFileW(u"C:\\locked.txt"));
}

TEST_F(FileCalls, MissingExactNamesAreFoundWithoutCaseAndNewNamesKeepTheirs) {
    ASSERT_TRUE(CreateDirectoryW(u"C:\\Games", nullptr));
    Write("Games/Setup.LOG", "log");
    HANDLE found = Open(u"c:\\GAMES\\setup.log", GENERIC_READ, FILE_SHARE_READ);
    ASSERT_NE(found, INVALID_HANDLE_VALUE);
    CloseHandle(found);
    // The folder is found as the existing Games in spite of the spelling, while the new file keeps
    // New.Txt exactly as given. The stat below uses the exact host names to prove both.
    HANDLE made = Open(u"C:\\games\\New.Txt", GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(made, INVALID_HANDLE_VALUE);
    CloseHandle(made);
    struct stat st;
    EXPECT_EQ(::stat(Native("Games/New.Txt").c_str(), &st), 0);
    EXPECT_FALSE(CreateDirectoryW(u"C:\\GAMES", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
}

TEST_F(FileCalls, CreateNewNeverOpensAnExistingNameNorWritesThroughALink) {
    Write("target.txt", "kept");
    ASSERT_EQ(::symlink(Native("target.txt").c_str(), Native("to-file.tmp").c_str()), 0);
    // The target of this link is never made. An open that creates without insisting on a new name
    // would follow the link and make planted.txt.
    ASSERT_EQ(::symlink(Native("planted.txt").c_str(), Native("dangling.tmp").c_str()), 0);
    Write("plain.tmp", "old");
    ASSERT_TRUE(CreateDirectoryW(u"C:\\folder.tmp", nullptr));
    for (const char16_t* name : {u"C:\\to-file.tmp", u"C:\\dangling.tmp", u"C:\\plain.tmp", u"C:\\folder.tmp"}) {
        SetLastError(0);
        EXPECT_EQ(Open(name, GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_EXISTS));
    }
    EXPECT_EQ(Read(Native("target.txt")), "kept");
    EXPECT_EQ(Read(Native("plain.tmp")), "old");
    struct stat st;
    // lstat is used so that even a link left at that name would be noticed.
    EXPECT_NE(::lstat(Native("planted.txt").c_str(), &st), 0) << "nothing was made where the link points";
}

TEST_F(FileCalls, WriteToAFullDeviceFailsWithDiskFull) {
    // Every write to /dev/full fails for lack of space, so the link gives a full disk without
    // filling one.
    ASSERT_EQ(::symlink("/dev/full", Native("full.bin").c_str()), 0);
    HANDLE file = Open(u"C:\\full.bin", GENERIC_WRITE, 0);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD put = 0;
    EXPECT_FALSE(WriteFile(file, "abc", 3, &put, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    CloseHandle(file);
}

TEST_F(FileCalls, FaultsOnDemandFailTheNamedCallOnce) {
    Write("f.txt", "f");
    struct Case {
        const char* function;
        DWORD error;
    } cases[] = {{"CreateFileW", ERROR_ACCESS_DENIED}, {"CreateFileW", ERROR_SHARING_VIOLATION}, {"WriteFile", ERROR_DISK_FULL}};
    for (const Case& c : cases) {
        // The count of 1 lets the fault strike the next call of that name. In the WriteFile case
        // the open therefore succeeds and the write after it fails.
        platform::faults::Arm(c.function, 1, c.error);
        HANDLE file = Open(u"C:\\f.txt", GENERIC_WRITE, 0);
        DWORD put = 0;
        const bool failed = file == INVALID_HANDLE_VALUE || !WriteFile(file, "x", 1, &put, nullptr);
        EXPECT_TRUE(failed) << c.function;
        EXPECT_EQ(GetLastError(), c.error);
        // The open shares nothing, so a handle left open here would make the following open fail
        // with a sharing violation.
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        file = Open(u"C:\\f.txt", GENERIC_WRITE, 0);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << "the next call succeeds";
        EXPECT_TRUE(WriteFile(file, "x", 1, &put, nullptr));
        CloseHandle(file);
    }
}

TEST_F(FileCalls, DrivesReportTheirTypeAndFreeSpaceFromTheWorld) {
    platform::world::Set("drive.c.free_bytes", "12345");
    platform::world::Set("drive.n.type", "remote");
    ULARGE_INTEGER free{}, total{}, all{};
    ASSERT_TRUE(GetDiskFreeSpaceExW(u"C:\\", &free, &total, &all));
    EXPECT_EQ(free.QuadPart, 12345u);
    EXPECT_EQ(all.QuadPart, 12345u);
    platform::world::Set("drive.c.free_bytes", "");
    ASSERT_TRUE(GetDiskFreeSpaceExW(u"C:\\", &free, &total, &all));
    EXPECT_GT(total.QuadPart, 0u);
    // N: is remote only because of the setting above, and Q: has no drive behind it. C:\Windows is
    // refused because the call accepts only the root of a drive.
    struct Case {
        const char16_t* root;
        UINT type;
    } cases[] = {{u"C:\\", DRIVE_FIXED}, {u"\\\\server\\share\\", DRIVE_REMOTE}, {u"N:\\", DRIVE_REMOTE},
                 {u"Q:\\", DRIVE_NO_ROOT_DIR}, {u"C:\\Windows", DRIVE_NO_ROOT_DIR}};
    for (const Case& c : cases) EXPECT_EQ(GetDriveTypeW(c.root), c.type);
    // The geometry: a power-of-two sector, and clusters that add up to the free space asked for.
    platform::world::Set("drive.c.free_bytes", "1048576");
    DWORD perCluster = 0, sector = 0, freeClusters = 0, clusters = 0;
    ASSERT_TRUE(GetDiskFreeSpaceW(u"C:\\", &perCluster, &sector, &freeClusters, &clusters));
    EXPECT_GE(sector, 512u);
    // Clearing the lowest set bit leaves zero only for a power of two: 512 & 511 is 0, but 768 &
    // 767 is 512.
    EXPECT_EQ(sector & (sector - 1), 0u);
    // Only whole clusters count as free, so the expected value is rounded down to a multiple of
    // the cluster size. With clusters of 4096 bytes it is 256 * 4096 = 1048576. The cast keeps the
    // product from overflowing a DWORD.
    EXPECT_EQ(uint64_t(freeClusters) * perCluster * sector, 1048576u / (perCluster * sector) * (perCluster * sector));
    EXPECT_GE(clusters, freeClusters);
    platform::world::Set("drive.c.free_bytes", "");
    EXPECT_FALSE(GetDiskFreeSpaceW(u"Q:\\", &perCluster, &sector, &freeClusters, &clusters));
    DWORD flags = 0;
    EXPECT_TRUE(GetVolumeInformationW(u"C:\\", nullptr, 0, nullptr, nullptr, &flags, nullptr, 0));
    EXPECT_TRUE(flags & FILE_SUPPORTS_SPARSE_FILES);
}

TEST_F(FileCalls, FindListsDotsBelowTheRootAndLinksAsFiles) {
    ASSERT_TRUE(CreateDirectoryW(u"C:\\dir", nullptr));
    ASSERT_TRUE(CreateDirectoryW(u"C:\\dir\\Sub", nullptr));
    Write("dir/b.TXT", "bb");
    Write("dir/a.dat", "a");
    // The target is a directory, so a listing that followed the link would give it the directory
    // attribute.
    ASSERT_EQ(::symlink("/tmp", Native("dir/link").c_str()), 0);
    auto list = [](const char16_t* pattern) {
        std::vector<std::pair<std::u16string, DWORD>> names;
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW(pattern, &data);
        if (find == INVALID_HANDLE_VALUE) return names;
        do names.emplace_back(data.cFileName, data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
        while (FindNextFileW(find, &data));
        // FindNextFileW returns false both at the end and on an error, and only this code tells a
        // complete listing from one that broke off.
        EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
        FindClose(find);
        return names;
    };
    using Names = std::vector<std::pair<std::u16string, DWORD>>;
    // The dots come first and the rest is ordered without regard to case. By plain byte values
    // "Sub" would stand before "a.dat". The value 16 is the directory attribute, the only one kept
    // by the mask.
    EXPECT_EQ(list(u"C:\\dir\\*"), (Names{{u".", 16}, {u"..", 16}, {u"a.dat", 0}, {u"b.TXT", 0}, {u"link", 0}, {u"Sub", 16}}));
    EXPECT_EQ(list(u"C:\\DIR\\*.txt"), (Names{{u"b.TXT", 0}}));
    EXPECT_EQ(list(u"C:\\*"), (Names{{u"dir", 16}}));
    WIN32_FIND_DATAW data;
    // The folder exists but nothing in it matches, which is a missing file. A missing folder in
    // the next search is a missing path.
    EXPECT_EQ(FindFirstFileW(u"C:\\dir\\*.exe", &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(FindFirstFileW(u"C:\\none\\*", &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_TRUE(DeleteFileW(u"C:\\dir\\link")) << "a link is deleted, never its target";
    struct stat st;
    EXPECT_EQ(::stat("/tmp", &st), 0);
    EXPECT_FALSE(RemoveDirectoryW(u"C:\\dir"));
    EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
}

TEST_F(FileCalls, ValidDataAndZeroedRangesReadBackAsZeros) {
    HANDLE file = Open(u"C:\\big.bin", GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    std::string ones(8192, '\x01');
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(file, ones.data(), 8192, &done, nullptr));
    ASSERT_TRUE(DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &done, nullptr));
    FILE_ZERO_DATA_INFORMATION zero{};
    zero.FileOffset.QuadPart = 0;
    // The end of the range is exclusive, so bytes 0 to 4095 become zero and the ones from 4096 to
    // 8191 stay.
    zero.BeyondFinalZero.QuadPart = 4096;
    ASSERT_TRUE(DeviceIoControl(file, FSCTL_SET_ZERO_DATA, &zero, sizeof zero, nullptr, 0, &done, nullptr));
    BY_HANDLE_FILE_INFORMATION info;
    ASSERT_TRUE(GetFileInformationByHandle(file, &info));
    EXPECT_TRUE(info.dwFileAttributes & FILE_ATTRIBUTE_SPARSE_FILE);
    LARGE_INTEGER end;
    // The file grows from 8192 bytes to 1 MiB without being written, and the added part has to
    // read as zeros even after SetFileValidData.
    end.QuadPart = 1 << 20;
    ASSERT_TRUE(SetFilePointerEx(file, end, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(file));
    ASSERT_TRUE(SetFileValidData(file, 1 << 20));
    // The buffer starts with a value that is in neither part of the file, so bytes the read did
    // not fill would be noticed.
    std::string back(1 << 20, '\x7f');
    OVERLAPPED at{};
    // The OVERLAPPED offset of zero makes the read start at the beginning, although
    // SetFilePointerEx left the pointer at 1 MiB.
    ASSERT_TRUE(ReadFile(file, back.data(), 1 << 20, &done, &at));
    EXPECT_EQ(done, 1u << 20);
    EXPECT_EQ(back.substr(0, 4096), std::string(4096, '\0'));
    EXPECT_EQ(back.substr(4096, 4096), std::string(4096, '\x01'));
    EXPECT_EQ(back.substr(8192), std::string((1 << 20) - 8192, '\0'));
    CloseHandle(file);
    EXPECT_GE(GetCompressedFileSizeW(u"C:\\big.bin", nullptr), 4096u);
}

TEST_F(FileCalls, RuntimeFunctionsUseTheRuntimesFlagsAndErrnoNames) {
    const int fd = _wsopen(u"C:\\crt.bin", _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY, _SH_DENYNO, _S_IREAD | _S_IWRITE);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(_write(fd, "hello", 5), 5);
    EXPECT_EQ(_lseeki64(fd, 0, 0), 0);
    char back[8] = {};
    // Eight bytes are asked for and five exist: a short read returns its count and is no error.
    EXPECT_EQ(_read(fd, back, 8), 5);
    EXPECT_EQ(_close(fd), 0);
    EXPECT_EQ(_wsopen(u"C:\\crt.bin", _O_CREAT | _O_EXCL | _O_WRONLY, _SH_DENYNO, _S_IWRITE), -1);
    EXPECT_EQ(errno, EEXIST);
    // A file of 5 GiB (a hole) reports its whole size.
    ASSERT_EQ(::truncate(Native("crt.bin").c_str(), 5LL << 30), 0);
    struct _stat64 st;
    ASSERT_EQ(_wstat64(u"C:\\crt.bin", &st), 0);
    // 5 GiB is 5368709120 bytes, more than 32 bits can hold, so a size cut short on the way would
    // fail here.
    EXPECT_EQ(st.st_size, 5LL << 30);
    EXPECT_EQ(st.st_mode & (_S_IFREG | _S_IWRITE), _S_IFREG | _S_IWRITE);
    ASSERT_EQ(_wchmod(u"C:\\crt.bin", _S_IREAD), 0);
    // Mode 2 asks whether the file can be written, which _wchmod has just taken away. The same
    // read-only state makes the unlink below fail.
    EXPECT_EQ(_waccess(u"C:\\crt.bin", 2), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(_wunlink(u"C:\\crt.bin"), -1);
    EXPECT_EQ(errno, EACCES);
    ASSERT_EQ(_wmkdir(u"C:\\full"), 0);
    ASSERT_EQ(_wmkdir(u"C:\\full\\inner"), 0);
    EXPECT_EQ(_wrmdir(u"C:\\full"), -1);
    EXPECT_EQ(errno, ENOTEMPTY);
    EXPECT_EQ(_wstat64(u"C:\\missing", &st), -1);
    EXPECT_EQ(errno, ENOENT);
    struct _wfinddata_t found;
    const intptr_t search = _wfindfirst(u"C:\\full\\*", &found);
    ASSERT_NE(search, -1);
    EXPECT_EQ(std::u16string(found.name), u".");
    // The count starts at one because _wfindfirst has already delivered "."; the loop adds ".."
    // and "inner". The end of the listing shows as ENOENT.
    int entries = 1;
    while (_wfindnext(search, &found) == 0) ++entries;
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(entries, 3);
    EXPECT_EQ(_findclose(search), 0);
    WCHAR full[MAX_PATH];
    ASSERT_NE(_wfullpath(full, u"C:/full/./inner", MAX_PATH), nullptr);
    EXPECT_EQ(std::u16string(full), u"C:\\full\\inner");
}

// The runtime's writes fail on their own: a WriteFile of the same moment still writes, and the
// error reaches the caller as the runtime's errno.
TEST_F(FileCalls, RuntimeWritesHaveAFaultPointOfTheirOwn) {
    // Two different Win32 errors arrive as EACCES, so a caller of the runtime cannot tell them
    // apart by errno.
    const struct {
        DWORD error;
        int expected;
    } cases[] = {{ERROR_DISK_FULL, ENOSPC}, {ERROR_ACCESS_DENIED, EACCES}, {ERROR_WRITE_FAULT, EACCES}};
    const int fd = _wsopen(u"C:\\crt.bin", _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY, _SH_DENYNO, _S_IREAD | _S_IWRITE);
    ASSERT_GE(fd, 0);
    HANDLE other = CreateFileW(u"C:\\other.bin", GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // The fault is armed before the WriteFile to the other file, which must neither fail nor
        // use it up.
        platform::faults::Arm("_write", 1, c.error);
        DWORD done = 0;
        EXPECT_TRUE(WriteFile(other, "log", 3, &done, nullptr));
        // errno is cleared so that the value left by the case before cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(_write(fd, "hello", 5), -1);
        EXPECT_EQ(errno, c.expected);
        EXPECT_EQ(_write(fd, "hello", 5), 5);  // one call only
    }
    EXPECT_EQ(_close(fd), 0);
    CloseHandle(other);
    // Each of the three cases has one failed and one successful _write, so three copies show that
    // the failed calls put nothing into the file.
    EXPECT_EQ(Read(Native("crt.bin")), "hellohellohello");
    EXPECT_EQ(Read(Native("other.bin")), "logloglog");
}

TEST(SecurityDescriptors, StringsBecomeModes) {
    // The last octal digit follows the entry for users (BU) or everyone (WD): GA gives 7, GR gives
    // 5, and without such an entry it is 0. That is the difference between 0777, 0755 and 0770.
    struct Case {
        const char* sddl;
        unsigned mode;
    } cases[] = {
        {"D:(A;OICI;GA;;;BU)(A;OICI;GA;;;BA)(A;OICI;GA;;;CO)", 0777},
        {"D:P(A;OICI;GA;;;BA)(A;OICI;GA;;;SY)", 0770},
        {"D:(A;;GR;;;WD)", 0755},
    };
    for (const Case& c : cases) {
        unsigned mode = 0;
        ASSERT_TRUE(platform::security::ModeOfSddl(c.sddl, mode)) << c.sddl;
        EXPECT_EQ(mode, c.mode) << c.sddl;
    }
    unsigned mode = 0;
    // An entry that breaks off before its closing bracket has to be refused as a whole.
    EXPECT_FALSE(platform::security::ModeOfSddl("D:(A;OICI", mode));
}

}  // namespace
