/*
 * Checks the UUID functions through the public Windows header: the first test looks at the form
 * and uniqueness of random values, the second at one fixed value and the error statuses.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include <windows.h>

#include "platform/core/faults.h"

namespace {

TEST(Uuid, RandomVersion4TextInLowerCase) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        UUID uuid;
        ASSERT_EQ(UuidCreate(&uuid), RPC_S_OK);
        EXPECT_EQ(uuid.Data3 >> 12, 4);
        EXPECT_EQ(uuid.Data4[0] & 0xC0, 0x80);
        RPC_CSTR text = nullptr;
        ASSERT_EQ(UuidToStringA(&uuid, &text), RPC_S_OK);
        const std::string s(reinterpret_cast<char*>(text));
        ASSERT_EQ(s.size(), 36u);
        for (size_t k = 0; k < s.size(); ++k) {
            // The groups of 8, 4, 4, 4 and 12 digits put the hyphens at these offsets.
            if (k == 8 || k == 13 || k == 18 || k == 23) EXPECT_EQ(s[k], '-');
            else EXPECT_TRUE(std::strchr("0123456789abcdef", s[k])) << s;
        }
        // The third group starts at offset 14, and its first digit is the version.
        EXPECT_EQ(s[14], '4');
        seen.insert(s);
        EXPECT_EQ(RpcStringFreeA(&text), RPC_S_OK);
        EXPECT_EQ(text, nullptr);
    }
    // With 122 random bits in each value, a repeat among 64 would point to a broken random source.
    EXPECT_EQ(seen.size(), 64u);
}

TEST(Uuid, KnownValueAndFailures) {
    // The leading zeros and the letters show that each field is padded to full width and printed
    // in lower case.
    const UUID uuid = {0x0123ABCD, 0x4567, 0x89EF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
    RPC_CSTR text = nullptr;
    ASSERT_EQ(UuidToStringA(&uuid, &text), RPC_S_OK);
    EXPECT_STREQ(reinterpret_cast<char*>(text), "0123abcd-4567-89ef-0123-456789abcdef");
    RpcStringFreeA(&text);
    EXPECT_EQ(UuidCreate(nullptr), RPC_S_INVALID_ARG);
    EXPECT_EQ(UuidToStringA(nullptr, &text), RPC_S_INVALID_ARG);
    platform::faults::Arm("UuidToStringA", 1, RPC_S_OUT_OF_MEMORY);
    EXPECT_EQ(UuidToStringA(&uuid, &text), RPC_S_OUT_OF_MEMORY);
    EXPECT_EQ(text, nullptr);
}

}  // namespace
