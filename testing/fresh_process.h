// Tests of what a process does only once (a one-time arming, a table that only grows, a facility
// that does not start again after its shutdown) run their body in a fresh copy of the test
// program, so that they pass whatever ran before them in this process and however often the run
// repeats them.
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace thalgrim::testing {

// Runs `body` in the test program started again with only the current test selected (the death
// tests' "threadsafe" style, not a fork: the copy has every thread it starts). The test fails when
// an expectation of the body failed there, and shows which. What the body
// must finish (a facility's shutdown) it does itself: the copy runs no exit-time functions.
template <typename Body>
void InFreshProcess(Body body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // The copy's own report is silenced: its failures are collected here and written to
            // its error output, which the death test shows.
            ::testing::TestPartResultArray results;
            {
                ::testing::ScopedFakeTestPartResultReporter collect(
                    ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
                body();
            }
            bool failed = false;
            for (int i = 0; i < results.size(); ++i) {
                const ::testing::TestPartResult& result = results.GetTestPartResult(i);
                if (!result.failed()) continue;
                failed = true;
                std::fprintf(stderr, "%s:%d: Failure\n%s\n", result.file_name() ? result.file_name() : "(unknown)",
                             result.line_number(), result.message());
            }
            // Ended at once: the copy stops in the middle of its test, and the exit-time teardown
            // of the test program's globals (the test world among them) expects a finished run.
            std::fflush(nullptr);
            std::_Exit(failed ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace thalgrim::testing
