// The digest worked out on its own thread: the same MD5 as one pass over the bytes however they
// are handed over, the copy beside it in order, and an adder held back while every buffer waits.
#include "qdl_dl2/downloader/content_digest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace qdl {
namespace {

std::vector<uint8_t> Bytes(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 131 + (i >> 11));
    return bytes;
}

std::string Hex(const uint8_t digest[16]) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 16; ++i) {
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 15];
    }
    return text;
}

std::string OnePass(const std::vector<uint8_t>& bytes) {
    uint8_t digest[16];
    qdl_md5(digest, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return Hex(digest);
}

TEST(ContentDigest, TheDigestAndTheCopyAreThoseOfTheBytesHoweverTheyCome) {
    const size_t buffer = ContentDigest::kBufferSize;
    struct Case {
        size_t total;
        size_t piece;
    } cases[] = {
        {0, 1},                   // nothing added
        {1, 1},                   // less than a buffer, left for Finish
        {buffer, buffer},         // exactly one buffer
        {buffer * 6 + 17, 7919},  // more buffers than are kept, pieces across their edges
        {buffer * 3 + 5, buffer * 2 + 3},  // pieces larger than a buffer
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> bytes = Bytes(c.total);
        std::vector<uint8_t> copy;
        ContentDigest digest([&](const uint8_t* data, size_t size) { copy.insert(copy.end(), data, data + size); });
        for (size_t at = 0; at < bytes.size(); at += c.piece) {
            digest.Add(bytes.data() + at, std::min(c.piece, bytes.size() - at));
        }
        uint8_t first[16];
        uint8_t again[16];
        digest.Finish(first);
        digest.Add(bytes.data(), bytes.empty() ? 0 : 1);  // after the end: ignored
        digest.Finish(again);
        EXPECT_EQ(OnePass(bytes), Hex(first)) << c.total << " bytes in pieces of " << c.piece;
        EXPECT_EQ(Hex(first), Hex(again));
        EXPECT_TRUE(copy == bytes) << c.total << " bytes in pieces of " << c.piece;
    }
}

TEST(ContentDigest, AnAdderWaitsWhileEveryBufferIsStillBeingDigested) {
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    bool entered = false;
    ContentDigest digest([&](const uint8_t*, size_t) {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    });
    const std::vector<uint8_t> bytes = Bytes(ContentDigest::kBufferSize * (ContentDigest::kBuffers + 2));
    auto adder = std::async(std::launch::async, [&] { digest.Add(bytes.data(), bytes.size()); });
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return entered; }));
    }
    // The thread holds the first buffer; the adder can fill the others, then must wait.
    EXPECT_EQ(std::future_status::timeout, adder.wait_for(std::chrono::milliseconds(200)))
        << "more bytes taken than the buffers hold";
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    changed.notify_all();
    ASSERT_EQ(std::future_status::ready, adder.wait_for(std::chrono::seconds(30)));
    uint8_t result[16];
    digest.Finish(result);
    EXPECT_EQ(OnePass(bytes), Hex(result));
}

}  // namespace
}  // namespace qdl
