// The libcurl functions the program links load the library on their first call and pass every
// kind of option argument on as it is: a long, an object pointer, a function pointer, a
// curl_off_t. A transfer of a local file shows each one arriving.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/core/test_world.h"

namespace {

size_t Collect(char* data, size_t size, size_t count, void* sink) {
    static_cast<std::string*>(sink)->append(data, size * count);
    return size * count;
}

TEST(CurlOnDemand, EveryKindOfOptionArgumentReachesTheLibrary) {
    platform::test::ScratchWorld world;
    const std::string file = world.prefix() + "/body.txt";
    std::ofstream(file) << "0123456789";
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);

    struct Case {
        curl_off_t largeResume;  // CURLOPT_RESUME_FROM_LARGE: a curl_off_t
        long resumeFrom;         // CURLOPT_RESUME_FROM: a long
        CURLcode result;
        const char* body;
    } cases[] = {
        {0, 0, CURLE_OK, "0123456789"},
        {6, 0, CURLE_OK, "6789"},
        {0, 4, CURLE_OK, "456789"},
    };
    for (const Case& c : cases) {
        CURL* handle = curl_easy_init();
        ASSERT_NE(handle, nullptr);
        std::string body;
        const std::string url = "file://" + file;
        int mark = 0;
        EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_URL, url.c_str()), CURLE_OK);
        EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Collect), CURLE_OK);
        EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body), CURLE_OK);
        EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_PRIVATE, &mark), CURLE_OK);
        if (c.largeResume) {
            EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_RESUME_FROM_LARGE, c.largeResume), CURLE_OK);
        } else {
            EXPECT_EQ(curl_easy_setopt(handle, CURLOPT_RESUME_FROM, c.resumeFrom), CURLE_OK);
        }
        EXPECT_EQ(curl_easy_perform(handle), c.result) << c.largeResume << " " << c.resumeFrom;
        EXPECT_EQ(body, c.body);
        void* kept = nullptr;
        EXPECT_EQ(curl_easy_getinfo(handle, CURLINFO_PRIVATE, &kept), CURLE_OK);
        EXPECT_EQ(kept, &mark);
        curl_easy_cleanup(handle);
    }

    CURLSH* share = curl_share_init();
    ASSERT_NE(share, nullptr);
    EXPECT_EQ(curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS), CURLSHE_OK);
    EXPECT_EQ(curl_share_setopt(share, CURLSHOPT_SHARE, static_cast<curl_lock_data>(999)), CURLSHE_BAD_OPTION);
    EXPECT_EQ(curl_share_cleanup(share), CURLSHE_OK);
}

}  // namespace
