/*
 * Checks the precedence of the two bundle keys and the result when both are empty.
 */
#include <gtest/gtest.h>

#include "platform/core/ca_bundle.h"
#include "platform/core/test_world.h"

namespace {

TEST(CaBundle, TheNetworkKeyWinsOverTheOlderWinInetKey) {
    platform::test::ScratchWorld world("wininet.ca_bundle = /old.pem\n");
    EXPECT_EQ(platform::net::CaBundle(), "/old.pem");
    platform::world::Set("net.ca_bundle", "/ca.pem");
    EXPECT_EQ(platform::net::CaBundle(), "/ca.pem");
    platform::world::Set("wininet.ca_bundle", "");
    // Both keys must be emptied: clearing only this one would bring "/old.pem" back.
    platform::world::Set("net.ca_bundle", "");
    EXPECT_EQ(platform::net::CaBundle(), "");
}

}  // namespace
