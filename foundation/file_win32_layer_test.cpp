/*
 * Drives the file layer with Windows-style paths on a scratch C: drive and checks each outcome
 * from two sides: what the layer reports, and what std::filesystem and plain streams see on the
 * host. Operations go in either through free functions or as a Request handed to DispatchRequest
 * together with the current stack. Failures are read back from the shared error record, whose code
 * is reset by hand where an older value could pass for a new one. The stack is shared as well:
 * ShutdownModule ends it, and a later call brings up another.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/directory.h"
#include "foundation/file.h"
#include "foundation/inode_registry.h"
#include "platform/core/test_world.h"

namespace {

using namespace Velmora::File;
namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so files made under world_ are not shared
// between tests. The error record, the stack and the secure folder setting are reached through
// free functions and are not members here.
class Win32Layer : public ::testing::Test {
protected:
    std::string Native(const std::string& relative) const { return world_.drive_c() + "/" + relative; }
    // The unnamed ofstream is destroyed at the end of its statement, which flushes and closes the
    // file before the layer opens it. An existing file is replaced.
    void Put(const std::string& relative, const std::string& data) const {
        fs::create_directories(fs::path(Native(relative)).parent_path());
        std::ofstream(Native(relative), std::ios::binary) << data;
    }
    // A missing file reads as an empty string, just like an empty one, so comparing with non-empty
    // text also proves that the file exists.
    std::string Take(const std::string& relative) const {
        std::ifstream in(Native(relative), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static ErrorRecord& Errors() { return *GetErrorRecord(); }
    static std::string Newest() { return Errors().chain ? Errors().chain->message : ""; }

    platform::test::ScratchWorld world_;
};

TEST_F(Win32Layer, OpeningAMissingFileNamesItInTheMessage) {
    StreamRecord* stream = nullptr;
    EXPECT_FALSE(Open("C:\\nope.txt", &stream, 0x1001));
    EXPECT_EQ(Errors().code, 4u);
    EXPECT_EQ(Errors().osError, 2u);
    EXPECT_EQ(Newest(), "Win32 Open (2) - 'C:\\nope.txt'");
    EXPECT_FALSE(Open("C:/nope.txt", &stream, 0x1001));
    EXPECT_EQ(Newest(), "Win32 Open (2) - 'C:\\nope.txt'") << "the message shows the backslash path";
}

TEST_F(Win32Layer, ReadAtTheEndSucceedsEmptyWithCodeSeven) {
    Put("ten.bin", "0123456789");
    StreamRecord* stream = nullptr;
    ASSERT_TRUE(Open("C:\\ten.bin", &stream, MODE_READ | MODE_SHARE_READ | MODE_OPEN_EXISTING));
    char buffer[8];
    // The count goes both ways: the buffer's capacity on entry, the number of bytes read on
    // return.
    uint32_t count = sizeof buffer;
    // The read below returns true, so the code is the sign of end of file; clearing it first
    // proves that this call set it.
    Errors().code = 0;
    EXPECT_TRUE(ReadAtEx(stream, 10, buffer, &count));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(Errors().code, 7u);
    EXPECT_EQ(Newest(), "Win32 Read - End of File - C:\\ten.bin");
    // ReadAt succeeds when the whole amount arrives. With ten bytes in the file, offset 10 has
    // nothing left, 6 + 4 = 10 fits exactly, and 8 + 4 = 12 runs past the end.
    EXPECT_FALSE(ReadAt(stream, 10, buffer, 1));
    EXPECT_TRUE(ReadAt(stream, 6, buffer, 4));
    EXPECT_EQ(std::string(buffer, 4), "6789");
    EXPECT_FALSE(ReadAt(stream, 8, buffer, 4)) << "two of four bytes is not all of them";
    EXPECT_TRUE(Read(stream, buffer, 0));
    EXPECT_TRUE(Close(stream));
}

TEST_F(Win32Layer, CopyGivesAnIdenticalFileAndNeverClobbersWithoutOverwrite) {
    std::string data(25 << 20, '\0');
    // A fixed seed gives the same bytes on every run, and random content makes a lost, repeated or
    // misplaced block show up as a difference.
    std::mt19937 random(5);
    for (char& c : data) c = static_cast<char>(random());
    Put("src.bin", data);
    Put("kept.bin", "keep me");
    Request copy(OP_COPY);
    copy.path = "C:\\src.bin";
    copy.secondPath = "C:/dst.bin";
    StackRef current;
    GetCurrentStack(current);
    ASSERT_TRUE(DispatchRequest(current, copy));
    // A plain boolean check keeps a failure from printing two 25 MiB strings.
    EXPECT_TRUE(Take("dst.bin") == data);
    Request onto(OP_COPY);
    onto.path = "C:\\src.bin";
    onto.secondPath = "C:\\kept.bin";
    EXPECT_FALSE(DispatchRequest(current, onto));
    EXPECT_EQ(Errors().code, 4u);
    EXPECT_EQ(Take("kept.bin"), "keep me");
    // A missing source gives code 2, while an existing destination gave 4, so callers can tell the
    // two apart.
    Request missing(OP_COPY);
    missing.path = "C:\\none.bin";
    missing.secondPath = "C:\\other.bin";
    EXPECT_FALSE(DispatchRequest(current, missing));
    EXPECT_EQ(Errors().code, 2u);
}

TEST_F(Win32Layer, WritingToAFullDeviceIsCodeEleven) {
    // Linux lets /dev/full be opened but fails writes to it with "no space left". The link puts it
    // on the scratch drive, so the error arises in Write and not in Open; 112 is the Win32
    // disk-full error.
    fs::create_symlink("/dev/full", Native("full.bin"));
    StreamRecord* stream = nullptr;
    ASSERT_TRUE(Open("C:\\full.bin", &stream, MODE_WRITE | MODE_OPEN_EXISTING));
    EXPECT_FALSE(Write(stream, "data", 4));
    EXPECT_EQ(Errors().code, 11u);
    EXPECT_EQ(Errors().osError, 112u);
    EXPECT_EQ(Newest(), "Win32 Write (112) - C:\\full.bin");
    Close(stream);
}

TEST_F(Win32Layer, PathsTooLongForTheirBufferFailInsteadOfBeingCut) {
    // Cut at 1023 bytes this would name C:\<...>\victim; it must not be touched.
    const std::string longName = "C:\\" + std::string(1100, 'a');
    // Each lambda turns its call into a bool that is true when the call got through, so one loop
    // can expect false from all of them.
    struct Case {
        const char* what;
        bool (*call)(const std::string&);
    } cases[] = {
        {"Delete", [](const std::string& p) { return Delete(p.c_str()); }},
        {"Open", [](const std::string& p) { StreamRecord* s = nullptr; return Open(p.c_str(), &s, MODE_WRITE); }},
        {"Move", [](const std::string& p) { return Move(p.c_str(), "C:\\x"); }},
        {"Kind", [](const std::string& p) { return GetPathType(p.c_str()) != KIND_NOTHING; }},
    };
    for (const Case& c : cases) {
        Errors().code = 0;
        EXPECT_FALSE(c.call(longName)) << c.what;
        EXPECT_EQ(Errors().code, 8u) << c.what;
        EXPECT_EQ(Errors().osError, 206u) << c.what;
    }
    char full[260];
    // The length is 3 + 230 + 1 + 40 = 274 bytes: too long for the caller's 260, yet well below
    // the 1023 of the cases above, so it is the output buffer that is tested.
    const std::string deep = "C:\\" + std::string(230, 'b') + "\\" + std::string(40, 'c');
    EXPECT_FALSE(GetFullPath(deep.c_str(), full)) << "a full path longer than the caller's 260 bytes";
    EXPECT_EQ(Errors().code, 8u);
}

TEST_F(Win32Layer, OperationEdgeCases) {
    Put("file.txt", "hello world");
    // Recursive folder creation two levels below a file fails with code 8.
    EXPECT_FALSE(CreateDirectory("C:\\file.txt\\a\\b", false));
    EXPECT_EQ(Errors().code, 8u);
    EXPECT_TRUE(CreateDirectory("C:/made/one/two", false));
    EXPECT_EQ(GetPathType("C:\\made\\one\\two"), KIND_DIRECTORY);
    EXPECT_TRUE(CreateDirectory("C:\\made\\one\\two\\", false)) << "an existing folder counts as made";

    StreamRecord* stream = nullptr;
    ASSERT_TRUE(Open("C:\\file.txt", &stream, MODE_READ | MODE_WRITE | MODE_SHARE_WRITE | MODE_OPEN_EXISTING));
    ASSERT_TRUE(Seek(stream, 3, 0));
    // The 11-byte file is cut to 5 while the position stands at 3, still inside the file.
    ASSERT_TRUE(SetSize(stream, 5));
    Request position(OP_GET_POSITION);
    position.stream = stream;
    StackRef current;
    GetCurrentStack(current);
    ASSERT_TRUE(DispatchRequest(current, position));
    EXPECT_EQ(position.offset, 3) << "SetEndOfFile keeps the position";
    EXPECT_EQ(GetFileInfoPtr(stream)->size, 5u);
    // Shared for writing: every query reads the description again.
    fs::resize_file(Native("file.txt"), 9);
    EXPECT_EQ(GetFileInfoPtr(stream)->size, 9u);

    Request extra(OP_SET_FILE_INFO);
    extra.stream = stream;
    extra.path = "C:\\file.txt";
    extra.info->attributes = ATTRIBUTE_PLAIN_FILE;
    // False does not mean that nothing happened: the unknown bit fails the request, yet attributes
    // and time are still written. Callers can't treat a failure here as a rollback.
    extra.setMask = SET_ATTRIBUTES | SET_MODIFIED | 0x100;
    extra.info->modified = 1000000000LL;
    EXPECT_FALSE(DispatchRequest(current, extra)) << "a mask bit beyond 0x04 and 0x10";
    FileInfo info;
    ASSERT_TRUE(GetFileInfo("C:\\file.txt", &info));
    EXPECT_EQ(info.modified, 1000000000LL) << "the known bits were applied";
    EXPECT_EQ(info.kind, KIND_FILE);
    EXPECT_EQ(info.attributes, ATTRIBUTE_PLAIN_FILE);
    Close(stream);

    // The root includes the separator after it when there is one: "C:/" is 3, and
    // "\\server\share\" is 2 + 6 + 1 + 5 + 1 = 15. Without a share, the whole of "//srv" counts.
    struct Root {
        const char* path;
        uint32_t length;
    } roots[] = {{"C:", 2}, {"C:/Games", 3}, {"\\\\server\\share\\dir", 15}, {"relative\\x", 0}, {"//srv", 5}};
    for (const Root& r : roots) EXPECT_EQ(GetRootLength(r.path), r.length) << r.path;
    // A bare drive root is not absolute here; something must follow the separator. "C:x" has no
    // separator after the colon, so it fails too.
    struct Absolute {
        const char* path;
        bool absolute;
    } absolutes[] = {{"C:\\", false}, {"C:\\x", true}, {"\\\\s", true}, {"C:x", false}, {"x\\y", false}};
    for (const Absolute& a : absolutes) EXPECT_EQ(IsAbsolutePath(a.path), a.absolute) << a.path;

    char full[260];
    ASSERT_TRUE(GetFullPath("C:\\made\\one\\", full));
    EXPECT_STREQ(full, "C:/made/one/");
    // The file named here was never created; the query still finds the free space.
    EXPECT_GT(GetFreeSpace("C:\\made\\x.bin"), 0u);
    EXPECT_TRUE(SupportsSparseFiles("C:\\"));
    char cwd[260] = "junk";
    ASSERT_TRUE(GetCurrentDirectory(cwd));
    EXPECT_STREQ(cwd, "C:\\");
}

TEST_F(Win32Layer, SharedFoldersFollowTheSecureSetting) {
    ASSERT_TRUE(CreateDirectory("C:\\ProgramData\\Shared\\Deep", true));
    for (const char* folder : {"ProgramData/Shared", "ProgramData/Shared/Deep"}) {
        EXPECT_EQ(fs::status(Native(folder)).permissions() & fs::perms::all, fs::perms::all) << folder;
    }
    // This descriptor grants full access to administrators (BA) and the system (SY) but has no
    // entry for ordinary users (BU), so the folder loses its permissions for others.
    SetSecureDirectorySddl("D:P(A;OICI;GA;;;BA)(A;OICI;GA;;;SY)");
    ASSERT_TRUE(CreateDirectory("C:\\Narrow", true));
    EXPECT_EQ(fs::status(Native("Narrow")).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_all);
    // Null brings back the default descriptor, whose entry for BU matches the open permissions
    // checked first.
    SetSecureDirectorySddl(nullptr);
    EXPECT_STREQ(GetSecureDirectorySddl(), "D:(A;OICI;GA;;;BU)(A;OICI;GA;;;BA)(A;OICI;GA;;;CO)");
}

TEST_F(Win32Layer, MakeWritableClearsEveryAttribute) {
    Put("ro.txt", "x");
    Request set(OP_SET_FILE_INFO);
    set.path = "C:\\ro.txt";
    // Hidden is set too, so the final check can tell clearing everything from clearing read-only
    // alone.
    set.info->attributes = ATTRIBUTE_READ_ONLY | ATTRIBUTE_HIDDEN;
    set.setMask = SET_ATTRIBUTES;
    StackRef current;
    GetCurrentStack(current);
    ASSERT_TRUE(DispatchRequest(current, set));
    EXPECT_FALSE(Delete("C:\\ro.txt")) << "read-only holds even for root";
    ASSERT_TRUE(MakeWritable("C:\\ro.txt"));
    FileInfo info;
    ASSERT_TRUE(GetFileInfo("C:\\ro.txt", &info));
    EXPECT_EQ(info.attributes, ATTRIBUTE_PLAIN_FILE);
    EXPECT_TRUE(Delete("C:\\ro.txt"));
}

TEST_F(Win32Layer, AFileLeftOpenIsReportedOnceAtShutdown) {
    Put("left.txt", "x");
    Put("closed.txt", "y");
    StreamRecord* left = nullptr;
    StreamRecord* closed = nullptr;
    ASSERT_TRUE(Open("C:\\left.txt", &left, MODE_READ | MODE_OPEN_EXISTING));
    ASSERT_TRUE(Open("C:\\closed.txt", &closed, MODE_READ | MODE_OPEN_EXISTING));
    Close(closed);
    ::testing::internal::CaptureStderr();
    ShutdownModule();
    const std::string report = ::testing::internal::GetCapturedStderr();
    char expected[200];
    // The exact match covers count and content: one line, for the open record, with its address in
    // at least eight uppercase hex digits, and nothing for the closed one.
    std::snprintf(expected, sizeof expected, "Leaked struct Velmora::File::StreamRecord %08llX {\"C:\\left.txt\"}\n",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(left)));
    EXPECT_EQ(report, expected);
    // The record was not closed by anyone; a new stack serves later calls.
    EXPECT_EQ(GetPathType("C:\\left.txt"), KIND_FILE);
    // The record outlives the shutdown, so its holder still closes it.
    Close(left);
}

TEST_F(Win32Layer, ASharedWriterGetsAFreshDescriptionEveryTime) {
    Put("grow.bin", "ab");
    StreamRecord* cached = nullptr;
    StreamRecord* fresh = nullptr;
    ASSERT_TRUE(Open("C:\\grow.bin", &cached, MODE_READ | MODE_SHARE_READ | MODE_SHARE_WRITE | MODE_OPEN_EXISTING));
    ASSERT_TRUE(Open("C:\\grow.bin", &fresh, MODE_READ | MODE_SHARE_READ | MODE_SHARE_WRITE | MODE_OPEN_EXISTING));
    cached->mode &= ~MODE_SHARE_WRITE;  // as if opened without sharing writes
    fs::resize_file(Native("grow.bin"), 100);
    // The file grew before this first query, so the size of 2 dates from the open. The share bit
    // is looked at when querying, which is why changing the mode on the record takes effect.
    EXPECT_EQ(GetFileInfoPtr(cached)->size, 2u);
    EXPECT_EQ(GetFileInfoPtr(fresh)->size, 100u);
    Close(cached);
    Close(fresh);
}

TEST_F(Win32Layer, ReopenSparseAndZeroRangeWorkOnTheRecord) {
    Put("sparse.bin", std::string(8192, 'x'));
    StreamRecord* stream = nullptr;
    ASSERT_TRUE(Open("C:\\sparse.bin", &stream, MODE_READ | MODE_OPEN_EXISTING | MODE_UNBUFFERED));
    StackRef current;
    GetCurrentStack(current);
    Request zero(OP_ZERO_RANGE);
    zero.stream = stream;
    zero.offset = 0;
    zero.length = 4096;
    EXPECT_FALSE(DispatchRequest(current, zero)) << "not sparse yet";
    Request reopen(OP_REOPEN);
    reopen.stream = stream;
    // The requested mode is added to the record's own: read and open-existing stay, write joins
    // them, and the caller's pointer remains valid.
    reopen.mode = MODE_WRITE;
    ASSERT_TRUE(DispatchRequest(current, reopen));
    EXPECT_EQ(stream->mode, MODE_READ | MODE_WRITE | MODE_OPEN_EXISTING) << "the unbuffered bit goes";
    ASSERT_TRUE(SetSparse(stream, false));
    Request zeroNow(OP_ZERO_RANGE);
    zeroNow.stream = stream;
    zeroNow.offset = 0;
    zeroNow.length = 4096;
    ASSERT_TRUE(DispatchRequest(current, zeroNow));
    Close(stream);
    EXPECT_EQ(Take("sparse.bin"), std::string(4096, '\0') + std::string(4096, 'x'));
    ASSERT_TRUE(Open("C:\\sparse.bin", &stream, MODE_READ | MODE_WRITE | MODE_OPEN_EXISTING));
    // With true, the contents are dropped while the length stays 8192; the earlier call with false
    // kept the data.
    ASSERT_TRUE(SetSparse(stream, true));
    Close(stream);
    EXPECT_EQ(Take("sparse.bin"), std::string(8192, '\0'));
    fs::remove(Native("sparse.bin"));
    Request gone(OP_REOPEN);
    StreamRecord* again = nullptr;
    Put("sparse.bin", "y");
    ASSERT_TRUE(Open("C:\\sparse.bin", &again, MODE_READ | MODE_OPEN_EXISTING));
    // Linux keeps a removed file alive for its open handle, but the path is gone, so a reopen by
    // name fails.
    fs::remove(Native("sparse.bin"));
    gone.stream = again;
    gone.mode = 0;
    EXPECT_FALSE(DispatchRequest(current, gone));
    EXPECT_EQ(Errors().code, 4u);
    EXPECT_EQ(Newest(), "Win32 Close (2)");
    // A failed reopen leaves the record with the caller, who still has to close it.
    Close(again);
}

TEST_F(Win32Layer, ConcurrentFirstCallsBuildOneStack) {
    // Dropping the stack first makes the eight threads race to build the next one.
    ShutdownModule();
    std::vector<std::thread> threads;
    std::atomic<int> directories{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&directories] {
            if (GetPathType("C:\\") == KIND_DIRECTORY) ++directories;
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(directories.load(), 8);
    StackRef current;
    GetCurrentStack(current);
    ASSERT_NE(current.Get(), nullptr);
    EXPECT_EQ(current.Get()->table, GetWin32Table());
    EXPECT_EQ(current.Get()->refCount.load(), 2u) << "the global stack and this copy, nothing more";
}

TEST_F(Win32Layer, AppendStartsAtTheEnd) {
    Put("log.txt", "one\n");
    StreamRecord* stream = nullptr;
    // No seek is made. Writing four bytes from offset 0 would leave just "two\n", so the result
    // proves both that the file was kept and that writing began at its end.
    ASSERT_TRUE(Open("C:\\log.txt", &stream, MODE_WRITE | MODE_APPEND));
    ASSERT_TRUE(Write(stream, "two\n", 4));
    Close(stream);
    EXPECT_EQ(Take("log.txt"), "one\ntwo\n");
}

}  // namespace
