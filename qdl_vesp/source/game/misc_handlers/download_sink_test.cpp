// The content library's download sinks: the ID check, what they record, the buffer sink's size
// limit, order and growth.
#include "qdl_vesp/include/game/vesp/download_sink.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qdl_base/source/base/diag_recorder_for_tests.h"
#include "qdl_base/source/base/ref_count.h"

namespace vesp {
namespace {

using qdl::test_support::DiagRecorder;

// The total is set to the end of the requested part, as if nothing followed it.
qdl::DownloadResource Resource(uint64_t offset, uint64_t size, uint64_t id = 7) {
    qdl::DownloadResource resource;
    resource.id = id;
    resource.offset = offset;
    resource.size = size;
    resource.totalSize = offset + size;
    return resource;
}

// The content points into the caller's vector, which must therefore outlive the call that uses it.
// The size is given separately so that a test can deliver just the front of a longer vector.
qdl::DownloadContent Content(const std::vector<uint8_t>& bytes, uint64_t offset, uint32_t size) {
    qdl::DownloadContent content;
    content.data = bytes.data();
    content.size = size;
    content.offset = offset;
    return content;
}

std::vector<uint8_t> Pattern(size_t count) {
    std::vector<uint8_t> bytes(count);
    // Values run 1, 8, 15 and wrap at 256, so index 37 gives 260 - 256 = 4. As 7 is odd, a value
    // comes back only after 256 bytes, and a misplaced piece shows in the comparison.
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    return bytes;
}

TEST(DownloadSink, RecordsItsDownloadAndRefusesCallbacksOfAnother) {
    DiagRecorder log;
    vmr::intrusive_ptr<DownloadBufferSink> sink(new DownloadBufferSink());
    qdl::DownloadRequest request;
    request.path = qdl::URL::FromPath("data/ab/cd");
    request.offset = 100;
    request.size = 50;
    // The ID is 7 and the part starts at 100, so a mistaken ID or a mix-up of absolute and
    // relative offsets can't pass unnoticed.
    sink->Init(7, request);
    EXPECT_EQ(7u, sink->Id());
    EXPECT_EQ(100u, sink->Request().offset);
    EXPECT_STREQ("data/ab/cd", sink->Request().path.GetPath());

    const std::vector<uint8_t> bytes = Pattern(50);
    EXPECT_FALSE(sink->Begin(8, Resource(100, 50)));
    EXPECT_EQ(1u, log.Count("download ID mismatch (expected 7, got 8)"));
    EXPECT_EQ(0u, sink->Info().size) << "a refused Begin records nothing";
    ASSERT_TRUE(sink->Begin(7, Resource(100, 50)));
    EXPECT_EQ(100u, sink->Info().offset);

    // The refusal comes before the offset and the buffer are touched, so both are still at zero.
    EXPECT_FALSE(sink->Content(9, Content(bytes, 100, 50)));
    EXPECT_TRUE(sink->Buffer().empty());
    EXPECT_EQ(0u, sink->Offset());
    ASSERT_TRUE(sink->Content(7, Content(bytes, 100, 20)));
    // It sits at 120, where the first 20 bytes from 100 ended; even an empty piece has to be in
    // order.
    ASSERT_TRUE(sink->Content(7, Content(bytes, 120, 0))) << "an empty piece is accepted";
    EXPECT_EQ(20u, sink->Buffer().size());
    const std::vector<uint8_t> rest(bytes.begin() + 20, bytes.end());
    ASSERT_TRUE(sink->Content(7, Content(rest, 120, 30)));
    EXPECT_EQ(bytes, sink->Buffer());
    // The last piece ends at 120 - 100 + 30 = 50, the whole requested size.
    EXPECT_EQ(50u, sink->Offset());

    sink->End(3, qdl::DOWNLOAD_ERR_FAILURE);
    EXPECT_FALSE(sink->Complete());
    sink->End(7, qdl::DOWNLOAD_OK);
    EXPECT_TRUE(sink->Complete());
    EXPECT_EQ(qdl::DOWNLOAD_OK, sink->Error());
    // One each from Begin with 8, Content with 9 and End with 3.
    EXPECT_EQ(3u, log.Count("download ID mismatch"));
}

TEST(DownloadSink, TheOffsetKeepsAllSixtyFourBits) {
    vmr::intrusive_ptr<DownloadSink> sink(new DownloadSink());
    sink->Init(1, qdl::DownloadRequest());
    ASSERT_TRUE(sink->Begin(1, Resource(0, qdl::kDownloadSizeAll)));
    const std::vector<uint8_t> bytes = Pattern(10);
    // The base sink doesn't ask pieces to be contiguous, so a single piece beyond 4 GiB is enough.
    // Cut to 32 bits, the result would be 15.
    ASSERT_TRUE(sink->Content(1, Content(bytes, (1ull << 32) + 5, 10)));
    EXPECT_EQ((1ull << 32) + 15, sink->Offset());
}

TEST(DownloadBufferSink, TheSizeLimitRefusesKnownAndUnknownSizesAboveIt) {
    DiagRecorder log;
    {
        vmr::intrusive_ptr<DownloadBufferSink> sink(new DownloadBufferSink());
        sink->SetSizeLimit(1000);
        sink->Init(1, qdl::DownloadRequest());
        // One byte above the limit is refused on the announced size alone, before any content.
        EXPECT_FALSE(sink->Begin(1, Resource(0, 1001)));
        EXPECT_EQ(1u, log.Count("download size (1001 bytes) exceeds size limit (1000 bytes)"));
        // The refused Begin doesn't block the sink: a second one with a size equal to the limit is
        // accepted and reserves room for it.
        EXPECT_TRUE(sink->Begin(1, Resource(0, 1000)));
        EXPECT_GE(sink->Buffer().capacity(), 1000u);
    }
    {
        vmr::intrusive_ptr<DownloadBufferSink> sink(new DownloadBufferSink());
        sink->SetSizeLimit(1000);
        sink->Init(2, qdl::DownloadRequest());
        // With an unknown size Begin has nothing to compare, so the limit has to act in Content.
        ASSERT_TRUE(sink->Begin(2, Resource(0, qdl::kDownloadSizeAll)));
        const std::vector<uint8_t> bytes = Pattern(1001);
        ASSERT_TRUE(sink->Content(2, Content(bytes, 0, 600)));
        const std::vector<uint8_t> tail(bytes.begin() + 600, bytes.end());
        // 600 + 401 = 1001 is over the limit. The piece is refused as a whole, not cut to fit, so
        // the buffer keeps its 600 bytes.
        EXPECT_FALSE(sink->Content(2, Content(tail, 600, 401)));
        EXPECT_EQ(1u, log.Count("download size limit exceeded"));
        EXPECT_EQ(600u, sink->Buffer().size());
    }
    {
        // Exactly at the limit is fine; without a limit any size is.
        vmr::intrusive_ptr<DownloadBufferSink> sink(new DownloadBufferSink());
        sink->SetSizeLimit(1000);
        sink->Init(3, qdl::DownloadRequest());
        ASSERT_TRUE(sink->Begin(3, Resource(0, qdl::kDownloadSizeAll)));
        const std::vector<uint8_t> bytes = Pattern(1000);
        EXPECT_TRUE(sink->Content(3, Content(bytes, 0, 1000)));
        vmr::intrusive_ptr<DownloadBufferSink> open(new DownloadBufferSink());
        open->Init(4, qdl::DownloadRequest());
        // No limit is set on this sink, so an announced size of 1 TiB passes and just the
        // reservation is capped.
        EXPECT_TRUE(open->Begin(4, Resource(0, 1ull << 40))) << "a huge announced size is not reserved whole";
        EXPECT_LE(open->Buffer().capacity(), DownloadBufferSink::kMaxReserve);
    }
}

TEST(DownloadBufferSink, ContentMustContinueTheBufferExactly) {
    DiagRecorder log;
    vmr::intrusive_ptr<DownloadBufferSink> sink(new DownloadBufferSink());
    sink->Init(5, qdl::DownloadRequest());
    ASSERT_TRUE(sink->Begin(5, Resource(0, 200)));
    const std::vector<uint8_t> bytes = Pattern(200);
    const std::vector<uint8_t> second(bytes.begin() + 100, bytes.end());
    // The buffer is empty, so a piece at 100 would leave a gap in front of it.
    EXPECT_FALSE(sink->Content(5, Content(second, 100, 100)));
    EXPECT_EQ(1u, log.Count("download content delivered out-of-order"));
    EXPECT_TRUE(sink->Buffer().empty());
    ASSERT_TRUE(sink->Content(5, Content(bytes, 0, 100)));
    // The buffer now ends at 100, and offset 0 no longer matches.
    EXPECT_FALSE(sink->Content(5, Content(bytes, 0, 100))) << "a repeated piece is out of order too";
    // The refused pieces left the buffer as it was, so the right continuation is still accepted.
    ASSERT_TRUE(sink->Content(5, Content(second, 100, 100)));
    EXPECT_EQ(bytes, sink->Buffer());
}

}  // namespace
}  // namespace vesp
