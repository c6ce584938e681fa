// Heap allocations of the paths that must not allocate: short URLs parsed, copied, combined and
// written, and actions (one block each, none in steady state from a free list). The global
// operator new is replaced here, which is why these tests have an executable of their own.
#include <gtest/gtest.h>

#include <string>

#include "qdl_dl2/async/action.h"
#include "qdl_dl2/downloader/server_set_test_support.h"
#include "qdl_dl2/fetcher/url.h"

#include "testing/heap_meter_for_tests.h"

namespace {

using thalgrim::testing::CountAllocations;

// "http://host.example/" and a path, length bytes in all.
std::string UrlText(size_t length) {
    std::string text = "http://host.example/";
    text.append(length - text.size(), 'a');
    return text;
}

TEST(UrlAllocation, ShortUrlsNeverTouchTheHeap) {
    const std::string text = UrlText(100);
    const std::string base = "http://host.example/base?k=1";
    char written[256];
    const size_t count = CountAllocations([&] {
        qdl::URL url(text.c_str());
        ASSERT_TRUE(url.IsValid());
        ASSERT_EQ(url.Format(written, sizeof written, qdl::URL::URL_ALL), 100u);
        qdl::URL copy(url);
        qdl::URL moved(std::move(copy));
        qdl::URL combined = qdl::URL(base.c_str()) + qdl::URL("/f.txt?z=2");
        combined.AppendPath("more");
        ASSERT_TRUE(combined.IsValid());
        combined.Format(written, sizeof written, qdl::URL::URL_ALL);
    });
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(std::string(written), "http://host.example/base/f.txt/more?k%3d1%26z%3d2");
}

TEST(UrlAllocation, A129ByteUrlTakesExactlyOneBlock) {
    const std::string text = UrlText(129);
    char written[256];
    const size_t count = CountAllocations([&] {
        qdl::URL url(text.c_str());
        ASSERT_TRUE(url.IsValid());
        ASSERT_EQ(url.Format(written, sizeof written, qdl::URL::URL_ALL), 129u);
    });
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(std::string(written), text);
}

TEST(ActionAllocation, OneBlockPerActionAndNoneFromAWarmFreeList) {
    int runs = 0;
    EXPECT_EQ(CountAllocations([&] {
                  qdl::Action action = qdl::MakeAction([&runs] { ++runs; });
                  action.Invoke();
              }),
              1u);
    vmr::intrusive_ptr<qdl::ActionFreeList<2>> list(new qdl::ActionFreeList<2>());
    qdl::MakeAction(list.Get(), [&runs] { ++runs; }).Invoke();  // warms the list's first block
    EXPECT_EQ(CountAllocations([&] {
                  for (int i = 0; i < 100; ++i) {
                      qdl::Action action = qdl::MakeAction(list.Get(), [&runs] { ++runs; });
                      qdl::Action copy = action;
                      copy.Invoke();
                  }
              }),
              0u);
    EXPECT_EQ(runs, 102);
}

// Host selection runs for every fetch: four servers and eight candidates stay in the inline room
// of the server snapshot and the candidate list.
TEST(SelectionAllocation, AnOrdinarySelectionTakesNoBlock) {
    qdl::test_support::SetWorld world;
    auto set = world.MakeSet();
    const char* names[] = {"a.test", "b.test", "c.test", "d.test"};
    for (uint8_t i = 0; i < 4; ++i) {
        world.resolver->names[names[i]] = {qdl::test_support::Address(1, 80, i), qdl::test_support::Address(2, 80, i)};
        world.Add(*set, (std::string("http://") + names[i]).c_str());
    }
    qdl::DownloadRequest request;
    request.path = qdl::URL::FromPath("data/ab/cd/abcdef");
    request.size = 1000;
    qdl::detail::DlHostInfo* out[4];
    uint32_t count = 0, total = 0;
    const uint64_t now = 1000000000000ull;
    ASSERT_EQ(qdl::DOWNLOAD_OK, set->SelectHosts(request, now, out, &count, &total, 4, false, nullptr, 0));
    EXPECT_EQ(8u, total);
    const size_t blocks = CountAllocations([&] {
        for (int i = 0; i < 20; ++i) set->SelectHosts(request, now, out, &count, &total, 4, false, nullptr, 0);
    });
    EXPECT_EQ(0u, blocks);
    EXPECT_EQ(3u, count);
}

}  // namespace
