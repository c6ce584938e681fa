/*
 * Runs file trees, files, memory files and directory listings against a scoped world whose C:
 * drive maps to a native directory. The tests prepare and inspect the disk through Native, Put and
 * Take with the standard library, and go through vesp with C:/ paths, so the two sides check each
 * other. Failures are forced with armed platform faults, and a DiagRecorder counts the messages
 * logged while it is in scope.
 */
#include "qdl_vesp/include/game/vesp/file.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "platform/core/faults.h"
#include "qdl_base/source/base/diag_recorder_for_tests.h"
#include "testing/world.h"

namespace {

namespace fs = std::filesystem;
using vesp::FileTree;
using vesp::IFile;
using vesp::Path;

class FileAbstraction : public ::testing::Test {
protected:
    // A fault may still be armed when a test ends or an ASSERT leaves it early; clearing here
    // keeps it out of the next test.
    void TearDown() override { platform::faults::Clear(); }
    std::string Native(const std::string& relative) const { return world_.NativePath(u"C:\\") + "/" + relative; }
    // The stream is a temporary, so the data is flushed and closed by the end of the statement,
    // before a test opens the file.
    void Put(const std::string& relative, const std::string& data) const {
        fs::create_directories(fs::path(Native(relative)).parent_path());
        std::ofstream(Native(relative), std::ios::binary) << data;
    }
    std::string Take(const std::string& relative) const {
        std::ifstream in(Native(relative), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    thalgrim::testing::ScopedWorld world_;
};

// Reads until a read fails or reports zero bytes, so an error looks like a short result here. The
// 7-byte chunk makes longer files take several reads; "payload" fills exactly one, and a second
// read finds the end.
std::string ReadAll(IFile& file) {
    std::string out;
    char chunk[7];
    for (;;) {
        // Read takes the capacity in size and returns the byte count there, so it has to be reset
        // before every call.
        uint32_t size = sizeof chunk;
        if (file.Read(chunk, &size) != vesp::E_SUCCESS || size == 0) return out;
        out.append(chunk, size);
    }
}

TEST_F(FileAbstraction, TreesJoinTheirRootOnce) {
    Put("data/a/b", "payload");
    // With or without the trailing slash, the root must give the same joined path with a single
    // separator.
    for (const char* root : {"C:/data/", "C:/data"}) {
        vmr::intrusive_ptr<FileTree> tree(new FileTree(root, true));
        vmr::intrusive_ptr<IFile> file;
        ASSERT_EQ(tree->OpenFile(&file, Path("a/b"), vesp::OPEN_READ), vesp::E_SUCCESS) << root;
        EXPECT_STREQ(file->GetPath(), "C:/data/a/b");
        EXPECT_EQ(ReadAll(*file), "payload");
        EXPECT_EQ(file->Close(), vesp::E_SUCCESS);
        EXPECT_EQ(file->Read(nullptr, nullptr), vesp::E_INVALID_ARGUMENT) << "closed";
        EXPECT_EQ(file->Tell(), 0u);
    }
    // A tree without a root opens the text as written.
    vmr::intrusive_ptr<FileTree> unrooted(new FileTree(nullptr, true));
    vmr::intrusive_ptr<IFile> file;
    ASSERT_EQ(unrooted->OpenFileByName(&file, "C:/data/a/b", vesp::OPEN_READ), vesp::E_SUCCESS);
    EXPECT_EQ(ReadAll(*file), "payload");

    qdl::test_support::DiagRecorder recorder;
    const std::string root(200, 'r');
    FileTree deep(("C:/" + root).c_str(), true);
    EXPECT_EQ(deep.OpenFile(&file, Path(std::string(57, 'n').c_str()), vesp::OPEN_READ), vesp::E_INVALID_ARGUMENT);
    EXPECT_EQ(recorder.Count("path too long on Open()"), 1u) << "203 + 1 + 57 = 261 characters";
    // This path has 203 + 1 + 4 = 208 characters, fewer than the 261 refused above; what gets it
    // refused is the colon inside the relative part.
    EXPECT_EQ(deep.OpenFile(&file, Path("a/:b"), vesp::OPEN_READ), vesp::E_INVALID_ARGUMENT);
}

TEST_F(FileAbstraction, OpenFailuresMapToResultCodes) {
    vmr::intrusive_ptr<FileTree> tree(new FileTree("C:/", false));
    vmr::intrusive_ptr<IFile> file;
    {
        qdl::test_support::DiagRecorder recorder;
        EXPECT_EQ(tree->OpenFile(&file, Path("missing"), vesp::OPEN_READ), vesp::E_NOT_FOUND);
        EXPECT_EQ(tree->OpenFile(&file, Path("missing"), vesp::OPEN_WRITE), vesp::E_NOT_FOUND);
        EXPECT_TRUE(recorder.records.empty()) << "a missing file is an expected answer";
        EXPECT_FALSE(fs::exists(Native("missing"))) << "write alone creates nothing";
    }
    // The file exists, so the failures below can come only from the armed faults.
    Put("present", "x");
    const struct {
        DWORD error;
        vesp::ResultCode code;
    } cases[] = {
        {ERROR_ACCESS_DENIED, vesp::E_IO_ERROR},
        {ERROR_DISK_FULL, vesp::E_INSUFFICIENT_CAPACITY},
        {ERROR_FILE_NOT_FOUND, vesp::E_NOT_FOUND},
    };
    for (const auto& c : cases) {
        qdl::test_support::DiagRecorder recorder;
        // The open is tried twice for a transient failure.
        platform::faults::Arm("CreateFileW", 2, c.error);
        EXPECT_EQ(tree->OpenFile(&file, Path("present"), vesp::OPEN_READ), c.code) << c.error;
        // The recorder is new for each case, so the count covers this one open. A missing file
        // stays silent even when the error is injected.
        EXPECT_EQ(recorder.Count("Open fail for C:/present (8000): "), c.code == vesp::E_NOT_FOUND ? 0u : 1u);
        // Drops whatever is left of the armed fault before the next case arms its own.
        platform::faults::Clear();
    }
}

TEST_F(FileAbstraction, WritesSeeksAndSizesBeyond4GiB) {
    vmr::intrusive_ptr<FileTree> tree(new FileTree("C:/", false));
    vmr::intrusive_ptr<IFile> file;
    ASSERT_EQ(tree->OpenFile(&file, Path("big.bin"), vesp::OPEN_READ | vesp::OPEN_WRITE | vesp::OPEN_CREATE),
              vesp::E_SUCCESS);
    ASSERT_EQ(file->Write("head", 4), vesp::E_SUCCESS);
    // Past 4 GiB, a sparse gap: no disk is used.
    int64_t offset = 5ll << 30;
    ASSERT_EQ(file->Seek(&offset, vesp::SEEK_FROM_START), vesp::E_SUCCESS);
    // Seek writes the resulting position back through its argument, which is why offset is set
    // again before each later seek.
    EXPECT_EQ(offset, 5ll << 30);
    ASSERT_EQ(file->Write("tail", 4), vesp::E_SUCCESS);
    EXPECT_EQ(file->Tell(), (5ull << 30) + 4);
    uint64_t size = 0;
    ASSERT_EQ(file->GetSize(&size), vesp::E_SUCCESS);
    EXPECT_EQ(size, (5ull << 30) + 4);
    // Four bytes before the end is where "tail" begins, so reading on to the end returns just that
    // word and not the gap.
    offset = -4;
    ASSERT_EQ(file->Seek(&offset, vesp::SEEK_FROM_END), vesp::E_SUCCESS);
    EXPECT_EQ(ReadAll(*file), "tail");
    offset = 0;
    // The offset is a valid one, so the refusal is due to the origin 3.
    EXPECT_EQ(file->Seek(&offset, 3), vesp::E_INVALID_ARGUMENT);
    EXPECT_EQ(file->Close(), vesp::E_SUCCESS);
}

TEST_F(FileAbstraction, TreeStatOfA3GiBSparseFile) {
    { std::ofstream(Native("sparse.bin")); }
    // 3221225472 is 3 GiB, which fits an unsigned 32-bit number but turns negative in a signed
    // one; the size must come through Stat unchanged.
    fs::resize_file(Native("sparse.bin"), 3221225472ull);
    FileTree tree("C:", true);
    vesp::FileInfo info;
    ASSERT_EQ(tree.Stat(&info, Path("sparse.bin")), vesp::E_SUCCESS);
    EXPECT_EQ(info.size, 3221225472ull);
    EXPECT_EQ(info.validMask, 3u);
    EXPECT_EQ(info.isDirectory, 0);
    EXPECT_GT(info.modificationTime, 1500000000ull * 1000000ull);
    // The time must be a whole multiple of 1000000, with no finer remainder.
    EXPECT_EQ(info.modificationTime % 1000000, 0u);
    EXPECT_EQ(tree.Stat(&info, Path("none")), vesp::E_NOT_FOUND);
}

TEST_F(FileAbstraction, MemoryFiles) {
    char data[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // The file works on the caller's array without growing it; the third argument is the read-only
    // flag, set for the second file below.
    vmr::intrusive_ptr<IFile> fixed(new vesp::MemoryFile(data, sizeof data, false, true, false));
    int64_t offset = 8;
    ASSERT_EQ(fixed->Seek(&offset, vesp::SEEK_FROM_START), vesp::E_SUCCESS);
    char out[5];
    uint32_t size = 5;
    ASSERT_EQ(fixed->Read(out, &size), vesp::E_SUCCESS);
    // From position 8 of 10 just two bytes remain, so a read of five succeeds with size reduced to
    // 2.
    EXPECT_EQ(size, 2u);
    // The read left the position at 10; moving back 20 would give -10, and the seek stops at 0 and
    // reports that.
    offset = -20;
    ASSERT_EQ(fixed->Seek(&offset, vesp::SEEK_FROM_CURRENT), vesp::E_SUCCESS);
    EXPECT_EQ(offset, 0);
    offset = 8;
    fixed->Seek(&offset, vesp::SEEK_FROM_START);
    // Two bytes at position 8 end exactly at the capacity of 10, and they show up in the caller's
    // array itself.
    EXPECT_EQ(fixed->Write("ab", 2), vesp::E_SUCCESS);
    EXPECT_EQ(std::string(data + 8, 2), "ab");
    offset = 8;
    fixed->Seek(&offset, vesp::SEEK_FROM_START);
    // Three bytes from position 8 would need 11, one more than the array holds.
    EXPECT_EQ(fixed->Write("abc", 3), vesp::E_INSUFFICIENT_CAPACITY);
    vesp::FileInfo info;
    ASSERT_EQ(fixed->Stat(&info), vesp::E_SUCCESS);
    EXPECT_EQ(info.validMask, 2u);
    EXPECT_EQ(info.size, 10u);

    vmr::intrusive_ptr<IFile> readOnly(new vesp::MemoryFile(data, sizeof data, true, true, false));
    EXPECT_EQ(readOnly->Write("a", 1), vesp::E_INVALID_ARGUMENT);

    // With no buffer given, the file provides its own storage and grows with each write, here to 5
    // + 6 = 11 bytes. The raw pointer stays for Data and Size, while holder keeps the object
    // alive.
    auto* growing = new vesp::MemoryFile(nullptr, 0, false, false, false);
    vmr::intrusive_ptr<IFile> holder(growing);
    ASSERT_EQ(growing->Write("hello", 5), vesp::E_SUCCESS);
    ASSERT_EQ(growing->Write(" world", 6), vesp::E_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(growing->Data()), growing->Size()), "hello world");
}

TEST_F(FileAbstraction, OpenTreeCreatesChecksAndRefuses) {
    fs::create_directories(Native("base/sub"));
    Put("base/file", "x");
    vmr::intrusive_ptr<FileTree> tree(new FileTree("C:/base", false));
    vmr::intrusive_ptr<vesp::IFileTree> sub;
    qdl::test_support::DiagRecorder recorder;
    // OPEN_CREATE accepts a directory that is already there. The subtree is not writable although
    // its parent is, because OPEN_WRITE was not asked for.
    EXPECT_EQ(tree->OpenTree(&sub, Path("sub"), vesp::OPEN_READ | vesp::OPEN_CREATE), vesp::E_SUCCESS);
    ASSERT_TRUE(sub);
    EXPECT_FALSE(sub->IsWritable());
    // OPEN_EXCLUSIVE turns the existing directory, accepted a moment ago, into an error.
    EXPECT_EQ(tree->OpenTree(&sub, Path("sub"), vesp::OPEN_READ | vesp::OPEN_CREATE | vesp::OPEN_EXCLUSIVE),
              vesp::E_EXISTS);
    EXPECT_EQ(tree->OpenTree(&sub, Path("file"), vesp::OPEN_READ), vesp::E_NOT_DIRECTORY);
    EXPECT_EQ(recorder.Count("subpath 'file' of file tree 'C:/base' is not a directory"), 1u);
    // OPEN_CREATE alone is refused even for an existing directory: neither read nor write access
    // was requested.
    EXPECT_EQ(tree->OpenTree(&sub, Path("sub"), vesp::OPEN_CREATE), vesp::E_INVALID_ARGUMENT);
    ASSERT_EQ(tree->OpenTree(&sub, Path("new"), vesp::OPEN_WRITE | vesp::OPEN_CREATE), vesp::E_SUCCESS);
    EXPECT_TRUE(fs::is_directory(Native("base/new")));
    EXPECT_TRUE(sub->IsWritable());

    FileTree readOnly("C:/base", true);
    // A read-only tree must refuse before touching the disk, which the check on "other" confirms.
    EXPECT_EQ(readOnly.OpenTree(&sub, Path("other"), vesp::OPEN_READ | vesp::OPEN_CREATE), vesp::E_ACCESS_DENIED);
    EXPECT_FALSE(fs::exists(Native("base/other")));
}

TEST_F(FileAbstraction, DeleteRenameAndReadFile) {
    Put("t/a", "alpha");
    Put("t/b", "beta");
    vmr::intrusive_ptr<FileTree> tree(new FileTree("C:/t", false));
    char buffer[16];
    // As with Read, size goes in as the buffer's capacity and comes back as the number of bytes
    // read.
    uint32_t size = sizeof buffer;
    ASSERT_EQ(tree->ReadFile(Path("a"), buffer, &size), vesp::E_SUCCESS);
    EXPECT_EQ(std::string(buffer, size), "alpha");
    ASSERT_EQ(tree->Rename(Path("a"), Path("b")), vesp::E_SUCCESS);
    EXPECT_EQ(Take("t/b"), "alpha") << "the target is replaced";
    {
        qdl::test_support::DiagRecorder recorder;
        // The first rename moved "a" away, so the source is now missing. Unlike a plain open, this
        // is logged, and so is the failed ReadFile below.
        EXPECT_EQ(tree->Rename(Path("a"), Path("c")), vesp::E_NOT_FOUND);
        EXPECT_EQ(recorder.Count("failed to rename file 'C:/t/a' to 'C:/t/c': "), 1u);
        // The earlier ReadFile left 5 here, so the full capacity has to be restored.
        size = sizeof buffer;
        EXPECT_EQ(tree->ReadFile(Path("a"), buffer, &size), vesp::E_NOT_FOUND);
        EXPECT_EQ(recorder.Count("error opening file 'a' for reading: E_NOT_FOUND"), 1u);
    }
    EXPECT_EQ(tree->Delete(Path("b")), vesp::E_SUCCESS);
    EXPECT_EQ(tree->Delete(Path("b")), vesp::E_NOT_FOUND);
    // The file written next does exist, so the denial comes from the fault. TearDown disarms it.
    platform::faults::Arm("DeleteFileW", 0, ERROR_ACCESS_DENIED);
    Put("t/locked", "x");
    EXPECT_EQ(tree->Delete(Path("locked")), vesp::E_ACCESS_DENIED);
}

TEST_F(FileAbstraction, ListingRunsToItsEndAndStaysThere) {
    Put("list/one", "1");
    fs::create_directories(Native("list/dir"));
    vmr::intrusive_ptr<FileTree> tree(new FileTree("C:/list", true));
    vmr::intrusive_ptr<vesp::IFileIterator> listing;
    ASSERT_EQ(tree->ListDirectory(&listing, Path("")), vesp::E_SUCCESS);
    std::set<std::string> names;
    std::set<std::string> folders;
    // A new listing already stands on its first entry, so the loop reads before it calls Next.
    // Names go into sets because their order is not part of the check.
    while (!listing->IsDone()) {
        Path path;
        ASSERT_EQ(listing->GetPath(&path), vesp::E_SUCCESS);
        names.insert(path.ToString());
        if (listing->IsDirectory()) folders.insert(path.ToString());
        vesp::FileInfo info;
        EXPECT_EQ(listing->Stat(&info), vesp::E_SUCCESS) << path.ToString();
        ASSERT_EQ(listing->Next(), vesp::E_SUCCESS);
    }
    // The entries for the directory itself and its parent are reported too, both as directories;
    // callers that recurse have to skip them.
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "dir", "one"}));
    EXPECT_EQ(folders, (std::set<std::string>{".", "..", "dir"}));
    Path path;
    vesp::FileInfo info;
    // Past the end, reading an entry gives E_END, but Next still succeeds and leaves the listing
    // done, so an extra call does no harm.
    EXPECT_EQ(listing->GetPath(&path), vesp::E_END);
    EXPECT_EQ(listing->Stat(&info), vesp::E_END);
    EXPECT_EQ(listing->Next(), vesp::E_SUCCESS);
    EXPECT_TRUE(listing->IsDone());
    EXPECT_FALSE(listing->IsDirectory());

    qdl::test_support::DiagRecorder recorder;
    EXPECT_EQ(tree->ListDirectory(&listing, Path("none")), vesp::E_NOT_FOUND);
    EXPECT_EQ(recorder.Count("error listing directory 'C:/list/none': "), 1u);
}

}  // namespace
