/*
 * Checks that RandomHex writes exactly the digits asked for, terminated and in lower-case
 * hexadecimal, and does not repeat itself.
 */
#include "foundation/random_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

TEST(RandomHex, GivesTheDigitsAskedAndNeverTheSameTwice) {
    // One UUID yields 28 digits, so 33 needs a second one and ends on half a byte.
    for (size_t digits : {0u, 1u, 16u, 33u, 100u}) {
        std::string out(digits + 1, 'x');
        ASSERT_TRUE(Velmora::Util::RandomHex(out.data(), digits)) << digits;
        EXPECT_EQ(std::strlen(out.c_str()), digits);
        for (size_t i = 0; i < digits; ++i) EXPECT_NE(std::strchr("0123456789abcdef", out[i]), nullptr) << out;
    }
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        char out[33];
        ASSERT_TRUE(Velmora::Util::RandomHex(out, 32));
        EXPECT_TRUE(seen.insert(out).second) << out;
    }
}

}  // namespace
