/*
 * Runs tables of paths through Normalize and Join and compares the text returned, or, for a
 * refusal, the null result and the logged message. Each case has its own recorder, so the expected
 * count of one cannot be met by a record from an earlier case.
 */
#include "qdl_vesp/include/game/vesp/path_ops.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qdl_base/source/base/diag_recorder_for_tests.h"

namespace {

using vesp::PathOps::Join;
using vesp::PathOps::Normalize;

TEST(PathOps, Normalize) {
    // The flag matters only for a ".." at the very start: "../x" is kept or refused by it, while
    // "/../x" is refused either way.
    const struct {
        const char* text;
        bool allowLeading;
        const char* result;  // null: refused
    } cases[] = {
        {"a\\b\\..\\c", false, "a/c"}, {"./x", false, "x"},       {"x/./y", false, "x/y"},
        {"//x//y/", false, "/x/y"},    {".", false, ""},          {"/.", false, "/"},
        {"x/..", false, ""},           {"../x", true, "../x"},    {"../x", false, nullptr},
        {"/../x", true, nullptr},      {"/../x", false, nullptr}, {"a/b/../../c", false, "c"},
        {"a/../../c", false, nullptr}, {"a/./../b/.", false, "b"}, {"", false, ""},
    };
    for (const auto& c : cases) {
        qdl::test_support::DiagRecorder recorder;
        char buffer[64];
        // Normalize edits its argument in place, so each literal is copied to a writable buffer
        // first.
        std::strcpy(buffer, c.text);
        const char* result = Normalize(buffer, c.allowLeading);
        if (!c.result) {
            EXPECT_EQ(result, nullptr) << c.text;
            EXPECT_EQ(recorder.Count(".. is the leading path component: "), 1u) << c.text;
            continue;
        }
        ASSERT_NE(result, nullptr) << c.text;
        EXPECT_STREQ(result, c.result) << c.text;
    }
}

TEST(PathOps, JoinNeverLeavesTheBase) {
    // 200 + 1 for the separator + 60 + 1 for the terminator = 262, two over the limit of 260.
    const std::string base200(200, 'b');
    const std::string relative60(60, 'r');
    // "x/../../y" shows that a relative part may go up within itself but no further: the first
    // ".." uses up "x" and the second has nothing left. Absolute parts are reported as given, with
    // their backslashes, because that check comes before any conversion.
    const struct {
        std::string base;
        std::string relative;
        const char* result;   // null: refused
        const char* message;  // the record of a refusal
    } cases[] = {
        {"C:/games", "data/../data/file", "C:/games/data/file", nullptr},
        {"C:/games/", "data\\file/", "C:/games/data/file", nullptr},
        {"C:/games", "", "C:/games", nullptr},
        {"", "x/y", "x/y", nullptr},
        {"/", "x", "/x", nullptr},
        {"C:/games", "../x", nullptr, "path normalization failed: "},
        {"C:/games", "x/../../y", nullptr, "path normalization failed: "},
        {"C:/games", "..\\x", nullptr, "path normalization failed: "},
        {"C:/games", "/x", nullptr, "path is not absolute path: /x"},
        {"C:/games", "\\x", nullptr, "path is not absolute path: \\x"},
        {"C:/games", "D:\\x", nullptr, "path is not absolute path: D:\\x"},
        {"/../base", "x", nullptr, "basepath normalization failed: /../base"},
        {base200, relative60, nullptr, "Maximum path length exceeded: 262 > 260"},
    };
    for (const auto& c : cases) {
        qdl::test_support::DiagRecorder recorder;
        // Exactly the size that Join checks against, so a result longer than promised would
        // overrun it.
        char out[vesp::PathOps::MAX_PATH_LENGTH];
        const char* result = Join(out, c.base.c_str(), c.relative.c_str());
        if (!c.result) {
            EXPECT_EQ(result, nullptr) << c.base << " + " << c.relative;
            // A refused ".." logs twice, once in Normalize and once in Join; the text counted here
            // is Join's own.
            EXPECT_EQ(recorder.Count(c.message), 1u) << c.message;
            continue;
        }
        ASSERT_NE(result, nullptr) << c.base << " + " << c.relative;
        EXPECT_STREQ(result, c.result);
    }
}

}  // namespace
