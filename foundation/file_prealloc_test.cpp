/*
 * Runs Preallocate on a file in a scratch drive, with each mode bit alone and with none, and
 * checks the result, the request's state and the file itself. The expected chunk steps rest on the
 * default chunk size of 1000000.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/preallocate.h"
#include "platform/core/test_world.h"

namespace {

using namespace Velmora::File;
namespace fs = std::filesystem;

class Preallocation : public ::testing::Test {
protected:
    // Adds the mode bits under test to plain read and write access. If opening fails, the
    // expectation is recorded and the stream may be null.
    StreamRecord* OpenWith(uint32_t extra) {
        StreamRecord* stream = nullptr;
        EXPECT_TRUE(Open("C:\\space.bin", &stream, MODE_READ | MODE_WRITE | extra));
        return stream;
    }
    std::string Native() const { return world_.drive_c() + "/space.bin"; }
    platform::test::ScratchWorld world_;
};

TEST_F(Preallocation, NeitherModeDoesNothing) {
    StreamRecord* stream = OpenWith(0);
    PreallocateRequest request;
    request.size = 1000;
    EXPECT_FALSE(Preallocate(stream, &request));
    // The state still holds the constructor's value, since no path ran.
    EXPECT_EQ(request.state, PREALLOCATE_PENDING);
    Close(stream);
}

TEST_F(Preallocation, ZerosAreWrittenChunkByChunkWithProgress) {
    StreamRecord* stream = OpenWith(MODE_PREALLOCATE_ZEROS);
    PreallocateRequest request;
    request.size = 2500000;
    std::vector<uint64_t> steps;
    request.user = &steps;
    // The lambda captures nothing, so it converts to a plain function pointer; the vector reaches
    // it through user.
    request.progress = [](uint64_t done, void* user) {
        static_cast<std::vector<uint64_t>*>(user)->push_back(done);
        return true;
    };
    ASSERT_TRUE(Preallocate(stream, &request));
    EXPECT_EQ(steps, (std::vector<uint64_t>{1000000, 2000000, 2500000}));
    EXPECT_EQ(request.state, PREALLOCATE_ZEROS_DONE);
    EXPECT_EQ(fs::file_size(Native()), 2500000u);
    // Smaller than the file: cut, nothing written.
    steps.clear();
    request.size = 10;
    ASSERT_TRUE(Preallocate(stream, &request));
    EXPECT_TRUE(steps.empty());
    EXPECT_EQ(fs::file_size(Native()), 10u);
    // Canceled by the callback.
    request.size = 3000000;
    // The file holds 10 bytes here, so one chunk brings it to 1000010 before the callback refuses
    // and the loop stops.
    request.progress = [](uint64_t, void*) { return false; };
    EXPECT_FALSE(Preallocate(stream, &request));
    EXPECT_EQ(request.state, PREALLOCATE_CANCELED);
    EXPECT_EQ(GetErrorRecord()->code, 9u);
    Close(stream);
}

TEST_F(Preallocation, ChunkSizesAreHeldToTheirRange) {
    struct Case {
        // Below the minimum, exactly at it, inside the range and above the maximum.
        uint32_t asked, used;
    } cases[] = {{5, 1000000}, {1000000, 1000000}, {2500000, 2500000}, {500000000, 100000000}};
    for (const Case& c : cases) EXPECT_EQ(PreallocateChunkSize(c.asked), c.used);
    EXPECT_EQ(PreallocateRequest().chunkSize, 1000000u);
}

TEST_F(Preallocation, FastPathReservesZeroedSpace) {
    StreamRecord* stream = OpenWith(MODE_PREALLOCATE_FAST);
    PreallocateRequest request;
    request.size = 2500000;
    ASSERT_TRUE(Preallocate(stream, &request));
    EXPECT_EQ(request.state, PREALLOCATE_FAST_DONE);
    // At least, not equal, because a file system allocates in whole units.
    EXPECT_GE(GetFileInfoPtr(stream)->allocatedSize, 2500000u) << "the space is really reserved";
    // Filled with 'x' so that bytes the read failed to deliver could not pass as zeros.
    std::vector<char> back(2500000, 'x');
    ASSERT_TRUE(ReadAt(stream, 0, back.data(), 2500000));
    EXPECT_EQ(std::count(back.begin(), back.end(), '\0'), 2500000);
    Close(stream);
}

}  // namespace
