// The downloader's records as callers see them: names, flag texts, server options.
#include "qdl_dl2/downloader/download_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qdl_dl2/downloader/download_error.h"

namespace qdl {
namespace {

TEST(DownloadRecords, NamesOfErrorsAndRequestTypes) {
    // 8 is the last value with a name and 9 the first one past the table.
    EXPECT_STREQ("DOWNLOAD_ERR_NOT_AVAILABLE", DownloadErrorName(8));
    EXPECT_STREQ("NET_ERR_<unknown>", DownloadErrorName(9));
    EXPECT_STREQ("DOWNLOAD_REQ_NONE", DownloadRequestTypeName(0));
    EXPECT_STREQ("DOWNLOAD_REQ_SIZE", DownloadRequestTypeName(2));
    EXPECT_EQ(nullptr, DownloadRequestTypeName(3));
}

TEST(DownloadRecords, FlagsTextNamesSetBitsInOrderAndIsCutToTheBuffer) {
    // 8 is none of the named bits, so it gives the empty text and not "none", which is for zero
    // flags only. 5 is 1 + 4 and skips the middle name without a double separator; in 2 | 16 the
    // unnamed bit is ignored.
    const struct {
        uint32_t flags;
        const char* text;
    } cases[] = {
        {0, "none"},
        {8, ""},
        {5, "retry|dynamic"},
        {7, "retry|disable-host-racing|dynamic"},
        {2 | 16, "disable-host-racing"},
    };
    for (const auto& c : cases) {
        char buffer[128];
        // Filled with non-zero bytes so that a missing terminator would show up as trailing text.
        std::memset(buffer, 'x', sizeof buffer);
        EXPECT_STREQ(c.text, DownloadFlagsText(c.flags, buffer, sizeof buffer)) << c.flags;
    }
    char shortBuffer[8];
    std::memset(shortBuffer, 'x', sizeof shortBuffer);
    // Seven characters and the terminator fill the eight bytes exactly.
    EXPECT_STREQ("retry|d", DownloadFlagsText(7, shortBuffer, sizeof shortBuffer));
    // With capacity 1 there is room for the terminator alone.
    char one[1] = {'x'};
    EXPECT_STREQ("", DownloadFlagsText(7, one, 1));
}

TEST(DownloadRecords, DefaultsAreWhatCallersRelyOn) {
    const DownloadRequest request;
    EXPECT_EQ(DOWNLOAD_REQ_GET, request.type);
    EXPECT_EQ(nullptr, request.set);
    EXPECT_EQ(0u, request.offset);
    EXPECT_EQ(kDownloadSizeAll, request.size);
    const DownloadResource resource;
    EXPECT_EQ(0u, resource.id + resource.offset + resource.size);
    EXPECT_EQ(kDownloadSizeAll, resource.totalSize);
    const ServerParams server;
    EXPECT_FALSE(server.fallback);
    EXPECT_EQ(ServerParams::kNoHostLimit, server.maxhosts);
}

TEST(DownloadRecords, ReadUrlOptionsTakesFallbackAndMaxhostsAndDropsTheQuery) {
    // fallback must be exactly 1 to count. An explicit maxhosts=0 is stored as 0 and so differs
    // from no limit; a value that is not a number also ends as 0. Without a query both defaults
    // stay.
    const struct {
        const char* url;
        bool fallback;
        uint32_t maxhosts;
    } cases[] = {
        {"http://cdn.test:8080?fallback=1&maxhosts=2", true, 2},
        {"http://cdn.test:80?fallback=2", false, ServerParams::kNoHostLimit},
        {"http://cdn.test:80?maxhosts=0", false, 0},
        {"http://cdn.test:80?maxhosts=x", false, 0},
        {"http://cdn.test", false, ServerParams::kNoHostLimit},
    };
    for (const auto& c : cases) {
        ServerParams params;
        params.url = URL(c.url);
        ASSERT_TRUE(params.url.IsValid()) << c.url;
        params.ReadUrlOptions();
        EXPECT_EQ(c.fallback, params.fallback) << c.url;
        EXPECT_EQ(c.maxhosts, params.maxhosts) << c.url;
        // The query must be gone altogether, not merely empty, while the host stays.
        EXPECT_EQ(nullptr, params.url.GetQuery()) << c.url;
        EXPECT_STREQ("cdn.test", params.url.GetHost()) << c.url;
    }
    // Comparing the whole text shows that the port survives and no "?" is left behind.
    ServerParams withPort;
    withPort.url = URL("http://cdn.test:8080?fallback=1");
    withPort.ReadUrlOptions();
    EXPECT_EQ("http://cdn.test:8080", withPort.url.ToString());
}

}  // namespace
}  // namespace qdl
