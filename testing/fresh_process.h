// Tests of what a process does only once (a one-time arming, a table that only grows, a facility
// that does not start again after its shutdown) run their body in a fresh copy of the test
// program, so that they pass whatever ran before them in this process and however often the run
// repeats them.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace thalgrim::testing {

// Runs `body` in the test program started again with only the current test selected (the death
// tests' "threadsafe" style, not a fork: the copy has every thread it starts). The test fails when
// an expectation of the body failed there; the copy's output then shows which. What the body
// must finish (a facility's shutdown) it does itself: the copy runs no exit-time functions.
template <typename Body>
void InFreshProcess(Body body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            body();
            // Ended at once: the copy stops in the middle of its test, and the exit-time teardown
            // of the test program's globals (the test world among them) expects a finished run.
            std::fflush(nullptr);
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace thalgrim::testing
