// Heap allocations of the paths that must not allocate: short URLs parsed, copied, combined and
// written, and actions (one block each, none in steady state from a free list). The global
// operator new is replaced here, which is why these tests have an executable of their own.
#include <gtest/gtest.h>

#include <string>

#include "qdl_dl2/async/action.h"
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

}  // namespace
