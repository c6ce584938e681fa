/*
 * Exercises the in-memory and file-backed query handlers through their Execute interface, plus the
 * file handler's copy, rename, swap and move calls. The file tests give the handler paths under
 * C:/ and check the outcome through plain host streams on the matching native path, so a handler's
 * own view is not its sole witness. The Write and Read helpers build the query parameters for
 * them. Expected failures are checked twice, by result and by the text a diagnostic recorder
 * captured, so the recorder has to exist before the failing call.
 */
#include "qdl_vesp/include/game/vesp/query_handler.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/core/faults.h"
#include "qdl_base/source/base/diag_recorder_for_tests.h"
#include "testing/world.h"

namespace {

namespace fs = std::filesystem;
using vesp::QueryParams;

// Byte i holds base + i modulo 256, so with base 0 the value read at an offset below 256 equals
// that offset and a misplaced copy shows at once.
uint8_t* Filled(size_t size, uint8_t base) {
    auto* buffer = static_cast<uint8_t*>(std::malloc(size));
    for (size_t i = 0; i < size; ++i) buffer[i] = static_cast<uint8_t>(base + i);
    return buffer;
}

TEST(MemoryBufferHandler, ClampedSpansReportWhatMoved) {
    vmr::intrusive_ptr<vesp::MemoryBufferHandler> handler(new vesp::MemoryBufferHandler(Filled(100, 0), 100));
    uint8_t out[20] = {};
    QueryParams read;
    read.flags = QueryParams::QUERY_READ;
    // From offset 90 a buffer of 100 has 10 bytes left, so half of the 20 requested can move and
    // out[9] is the buffer's last byte, 99.
    read.span = {90, 20};
    read.data = out;
    vesp::QueryResult result = handler->Execute(read);
    EXPECT_EQ(result.result, vesp::E_SUCCESS);
    EXPECT_EQ(result.transferred, 10u);
    EXPECT_EQ(result.totalSize, 100u);
    EXPECT_EQ(out[0], 90);
    EXPECT_EQ(out[9], 99);

    // Created after the clamped read, so the single record expected below belongs to the write.
    qdl::test_support::DiagRecorder recorder;
    uint8_t in[20];
    std::memset(in, 0xEE, sizeof in);
    QueryParams write;
    write.flags = QueryParams::QUERY_WRITE;
    write.span = {90, 20};
    write.data = in;
    result = handler->Execute(write);
    EXPECT_EQ(recorder.Count("Exceeded memory boundary: (90, 20)"), 1u);
    ASSERT_EQ(recorder.records.size(), 1u);
    EXPECT_EQ(recorder.records[0].channel, "MemoryBufferHandler");
    // Only the ten bytes that fit were written: the caller must see that, not the twenty asked.
    EXPECT_EQ(result.transferred, 10u);
    EXPECT_EQ(result.totalSize, 100u);
    // Offset 99 is the last byte written and 89 the one just before the span, which must keep its
    // old value.
    EXPECT_EQ(handler->Buffer()[99], 0xEE);
    EXPECT_EQ(handler->Buffer()[89], 89);

    QueryParams past;
    past.flags = QueryParams::QUERY_READ;
    // A span that starts beyond the end moves nothing.
    past.span = {150, 10};
    past.data = out;
    EXPECT_EQ(handler->Execute(past).transferred, 0u);
    QueryParams size;
    size.flags = QueryParams::QUERY_TOTAL_SIZE;
    EXPECT_EQ(handler->Execute(size).totalSize, 100u);
}

class FileBufferHandler : public ::testing::Test {
protected:
    // An armed fault would outlive its test and hit the next one; TearDown runs even after a
    // failed ASSERT.
    void TearDown() override { platform::faults::Clear(); }
    std::string Native(const std::string& name) const { return world_.NativePath(u"C:\\") + "/" + name; }
    void Put(const std::string& name, const std::string& data) const {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before a handler opens it.
        std::ofstream(Native(name), std::ios::binary) << data;
    }
    // A missing file also yields an empty string, so tests that care about absence ask fs::exists
    // instead.
    std::string Take(const std::string& name) const {
        std::ifstream in(Native(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    thalgrim::testing::ScopedWorld world_;
};

vesp::QueryResult Write(vesp::IQueryHandler& handler, uint64_t offset, const std::string& data) {
    QueryParams params;
    params.flags = QueryParams::QUERY_WRITE;
    params.span = {offset, data.size()};
    params.data = reinterpret_cast<uint8_t*>(const_cast<char*>(data.data()));
    return handler.Execute(params);
}

// The span is passed on unchecked while the buffer holds 256 bytes, so a call must not be able to
// deliver more than that. The string is then cut to the transferred count, which makes short reads
// visible in the comparison.
std::string Read(vesp::IQueryHandler& handler, vesp::Span span, vesp::QueryResult* result = nullptr) {
    std::string out(256, '\0');
    QueryParams params;
    params.flags = QueryParams::QUERY_READ;
    params.span = span;
    params.data = reinterpret_cast<uint8_t*>(out.data());
    const vesp::QueryResult r = handler.Execute(params);
    if (result) *result = r;
    out.resize(r.transferred);
    return out;
}

TEST_F(FileBufferHandler, ReadWriteHandlerCreatesItsFileAndReadsBackWhatItWrote) {
    vmr::intrusive_ptr<vesp::FileBufferHandler> handler(new vesp::FileBufferHandler("C:/new.bin", false, 0, false));
    EXPECT_FALSE(fs::exists(Native("new.bin"))) << "opened on the first query only";
    QueryParams size;
    size.flags = QueryParams::QUERY_TOTAL_SIZE;
    // Even a size query opens the file, and for a writable handler that creates it empty.
    EXPECT_EQ(handler->Execute(size).totalSize, 0u);
    EXPECT_TRUE(fs::exists(Native("new.bin")));
    EXPECT_EQ(Write(*handler, 0, "hello").transferred, 5u);
    // Seven bytes at offset 3 overwrite "lo" and extend the file from 5 to 3 + 7 = 10 bytes.
    EXPECT_EQ(Write(*handler, 3, "LOWORLD").transferred, 7u);
    EXPECT_EQ(Read(*handler, {0, 100}), "helLOWORLD");
    EXPECT_EQ(Read(*handler, {8, 100}), "LD");
    handler->Close(false);
    EXPECT_EQ(Take("new.bin"), "helLOWORLD");
    // The size can still be asked after Close.
    EXPECT_EQ(handler->GetSize(), 10u);

    vesp::FileBufferHandler readOnly("C:/absent.bin", true, 0, false);
    qdl::test_support::DiagRecorder recorder;
    EXPECT_EQ(readOnly.Execute(size).result, vesp::E_IO_ERROR);
    EXPECT_EQ(recorder.Count("Failed to open file: 'C:/absent.bin': "), 1u);
    EXPECT_EQ(recorder.Count("FileBufferHandler - Execute error"), 1u);
    EXPECT_FALSE(fs::exists(Native("absent.bin"))) << "a read-only handler creates nothing";
}

TEST_F(FileBufferHandler, WholeObjectReadsFromTheCurrentPosition) {
    Put("data.bin", "0123456789");
    vesp::FileBufferHandler handler("C:/data.bin", true, 0, false);
    vesp::QueryResult result;
    // This read leaves the position at 10, so the next whole-object read is empty. The explicit
    // span {4, 3} then moves it to 7, from where "789" remains.
    EXPECT_EQ(Read(handler, vesp::QueryParams::WholeObject(), &result), "0123456789");
    EXPECT_EQ(result.totalSize, 10u);
    EXPECT_EQ(Read(handler, vesp::QueryParams::WholeObject()), "");
    EXPECT_EQ(Read(handler, {4, 3}), "456");
    EXPECT_EQ(Read(handler, vesp::QueryParams::WholeObject()), "789");
}

TEST_F(FileBufferHandler, WriteFailureNamesDiskFull) {
    vesp::FileBufferHandler handler("C:/full.bin", false, 0, false);
    qdl::test_support::DiagRecorder recorder;
    // Armed just before the write, so the Windows error has to come back translated into the
    // handler's own disk-full code.
    platform::faults::Arm("WriteFile", 0, ERROR_DISK_FULL);
    const vesp::QueryResult result = Write(handler, 0, "data");
    EXPECT_EQ(result.result, vesp::E_DISK_FULL);
    EXPECT_EQ(result.transferred, 0u);
    EXPECT_EQ(recorder.Count("Failed to execute - write fail: C:/full.bin(readonly: 0), "), 1u);
}

TEST_F(FileBufferHandler, WriteToFileCopiesFromThePosition) {
    std::string big(20000, 'x');
    // Distinct first and last bytes expose a copy whose head or tail came from the wrong place.
    big[0] = 'a';
    big.back() = 'z';
    Put("src.bin", big);
    vesp::FileBufferHandler handler("C:/src.bin", true, 0, false);
    ASSERT_TRUE(handler.WriteToFile("C:/copy.bin"));
    EXPECT_EQ(Take("copy.bin"), big) << "a just-opened handler copies the whole file";
    // The first copy left the position at 20000, the end of the source.
    ASSERT_TRUE(handler.WriteToFile("C:/rest.bin"));
    EXPECT_EQ(Take("rest.bin"), "") << "at its end it copies nothing";
    qdl::test_support::DiagRecorder recorder;
    EXPECT_FALSE(handler.WriteToFile("C:/no/such/folder/x.bin"));
    EXPECT_EQ(recorder.Count("Failed to create file 'C:/no/such/folder/x.bin': "), 1u);
}

TEST_F(FileBufferHandler, RenameAndSwapNames) {
    Put("a.bin", "A");
    Put("b.bin", "B");
    vesp::FileBufferHandler a("C:/a.bin", false, 0, false);
    vesp::FileBufferHandler b("C:/b.bin", false, 0, false);
    // The handlers keep their paths while the files trade names: a still says C:/a.bin but now
    // reads "B", and b reads "A".
    ASSERT_TRUE(vesp::FileBufferHandler::SwapName(a, b));
    EXPECT_EQ(Take("a.bin"), "B");
    EXPECT_EQ(Take("b.bin"), "A");
    EXPECT_FALSE(fs::exists(Native("a.bin.temp")));
    EXPECT_EQ(Read(a, {0, 10}), "B") << "each handler now names the other's former file";

    // No such file exists, so a's file reaches its temporary name and the second rename then
    // fails.
    vesp::FileBufferHandler missing("C:/missing.bin", false, 0, false);
    qdl::test_support::DiagRecorder recorder;
    EXPECT_FALSE(vesp::FileBufferHandler::SwapName(a, missing));
    EXPECT_EQ(Take("a.bin.temp"), "B") << "the failed second step leaves a's file under the temporary name";
    EXPECT_EQ(recorder.Count("Failed to rename in SwapName - C:/missing.bin -> C:/a.bin, "), 1u);

    ASSERT_TRUE(b.Rename("C:/moved.bin"));
    EXPECT_EQ(b.GetPath(), "C:/moved.bin");
    // The handler follows its file: after the rename it reads through the new path.
    EXPECT_EQ(Read(b, {0, 10}), "A");
    EXPECT_FALSE(b.Rename("C:/no/such/folder/x.bin"));
    EXPECT_EQ(recorder.Count("Failed to rename - C:/moved.bin -> C:/no/such/folder/x.bin, "), 1u);
}

TEST_F(FileBufferHandler, DeleteOnDestroy) {
    {
        // The inner scope ends the handler's life, so the check after it sees what the destructor
        // did.
        vesp::FileBufferHandler handler("C:/scratch.bin", false, 0, true);
        Write(handler, 0, "temp");
        EXPECT_TRUE(fs::exists(Native("scratch.bin")));
    }
    EXPECT_FALSE(fs::exists(Native("scratch.bin")));
}

// A new file is made even when nothing is written to it, and whatever already held the name (a
// leftover file, a link to a file elsewhere, a dangling link) is removed, never written
// through; a copy's destination is made the same way; the move replaces in one step.
TEST_F(FileBufferHandler, NewFilesNeverReuseWhatHoldsTheName) {
    // Native("") ends in a slash, so the first parent_path only drops that and the second climbs
    // above the folder that stands for C:.
    const fs::path outside = fs::path(Native("")).parent_path().parent_path() / "outside.bin";
    std::ofstream(outside, std::ios::binary) << "outside";
    Put("leftover.bin", "stale bytes");
    fs::create_symlink(outside, Native("linked.bin"));
    // The link's target does not exist; creating through the link would make nowhere.bin, which is
    // checked after the loop.
    fs::create_symlink(Native("nowhere.bin"), Native("dangling.bin"));
    for (const char* name : {"fresh.bin", "leftover.bin", "linked.bin", "dangling.bin"}) {
        SCOPED_TRACE(name);
        vesp::FileBufferHandler handler(std::string("C:/") + name, false, 0, false);
        ASSERT_TRUE(handler.CreateNew());
        handler.Close(false);
        EXPECT_FALSE(fs::is_symlink(Native(name)));
        EXPECT_EQ(fs::file_size(Native(name)), 0u);
        vesp::FileBufferHandler copy(std::string("C:/") + name, true, 0, false);
        // The previous round left a copy here and create_symlink fails on an existing name; in the
        // first round the removal simply finds nothing.
        fs::remove(Native("copy.bin"));
        fs::create_symlink(outside, Native("copy.bin"));
        ASSERT_TRUE(copy.WriteToFile("C:/copy.bin"));
        EXPECT_FALSE(fs::is_symlink(Native("copy.bin")));
    }
    EXPECT_FALSE(fs::exists(Native("nowhere.bin")));
    // One handler and all four copies met a link to this file, so unchanged content shows that
    // none wrote through it.
    std::ifstream in(outside, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "outside");

    Put("target.bin", "old");
    vesp::FileBufferHandler target("C:/target.bin", false, 0, false);
    vesp::FileBufferHandler made("C:/made.bin", false, 0, true);
    ASSERT_TRUE(made.CreateNew());
    Write(made, 0, "new content");
    ASSERT_TRUE(made.MoveOnto(target));
    // "new content" is 11 bytes against the 3 of "old", so the size alone tells which file target
    // now sees.
    EXPECT_EQ(target.GetSize(), 11u);
    EXPECT_FALSE(fs::exists(Native("made.bin")));
    EXPECT_EQ(Take("target.bin"), "new content");
}

}  // namespace
