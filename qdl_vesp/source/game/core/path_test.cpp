/*
 * Parses path texts and compares the decoded components, the validity and the text form, then
 * checks the length limit, the switch away from inline storage and the truncation in ToString. The
 * table test also parses the printed form again, so parsing and printing have to agree on the
 * escaping rules.
 */
#include "qdl_vesp/include/game/vesp/path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vesp::Path;

std::vector<std::string> Components(const Path& path) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < path.NumComponents(); ++i) {
        // The explicit length is needed because components lie in shared storage and are not taken
        // to end in a null.
        out.emplace_back(path.ComponentBytes(i), path.GetComponent(i).length);
    }
    return out;
}

TEST(Path, ParsesEscapesAndRoundTrips) {
    const struct {
        const char* text;
        bool valid;
        std::vector<std::string> components;
        // Set where printing normalises the text: doubled separators, needless escapes and a lone
        // '#' are not reproduced.
        const char* form;  // the text form; null: the text itself
    } cases[] = {
        {"x:y/z#3a#w", true, {"x", "y", "z:w"}, nullptr},
        {"", true, {}, nullptr},
        {"a//b", true, {"a", "b"}, "a/b"},
        {"/rooted/x", true, {"", "rooted", "x"}, nullptr},
        {"a/", true, {"a"}, nullptr},
        {"a/:b", false, {}, nullptr},
        {"#41#42", true, {"A42"}, "A42"},
        {"lone#", true, {"lone"}, "lone"},
        {"sp#2f#x", true, {"sp/x"}, nullptr},
        {"ctl#0a0d#", true, {"ctl\n\r"}, nullptr},
        {"hash#23#", true, {"hash#"}, nullptr},
    };
    for (const auto& c : cases) {
        const Path path(c.text);
        EXPECT_EQ(path.IsValid(), c.valid) << c.text;
        if (!c.valid) continue;
        EXPECT_EQ(Components(path), c.components) << c.text;
        EXPECT_EQ(path.ToString(), c.form ? c.form : c.text) << c.text;
        EXPECT_EQ(Components(Path(path.ToString().c_str())), c.components) << "round trip of " << c.text;
    }
    EXPECT_EQ(Path("x:y/z").GetComponent(0).separator, Path::SEPARATOR_COLON);
    EXPECT_EQ(Path("x:y/z").GetComponent(1).separator, Path::SEPARATOR_SLASH);
}

TEST(Path, ComponentLimitAndInlineStorage) {
    const std::string c63(63, 'a');
    const std::string c64(64, 'a');
    EXPECT_TRUE(Path(("d/" + c63).c_str()).IsValid());
    EXPECT_FALSE(Path(("d/" + c64).c_str()).IsValid());
    EXPECT_TRUE(Path("a/b/c/d/e/f/g/h").IsInline());
    EXPECT_FALSE(Path("a/b/c/d/e/f/g/h/i").IsInline());
    // Three components are well under the eight that fit inline above, but their 1 + 63 + 63 = 127
    // bytes do not. Count and bytes can each force the path out of inline storage.
    const Path big(("a/" + c63 + "/" + c63).c_str());
    ASSERT_TRUE(big.IsValid());
    EXPECT_FALSE(big.IsInline());
    // Copies a path that is not inline, so the copy has to carry over the separately stored
    // contents.
    Path copy = big;
    EXPECT_EQ(copy.ToString(), big.ToString());
}

TEST(Path, ToStringCutsWithinTheBuffer) {
    const Path path("abc/def");
    char buffer[5] = {'x', 'x', 'x', 'x', 'x'};
    EXPECT_EQ(path.ToString(nullptr, 0), 7u);
    // The five places hold "abc/" and the terminator, yet the full length of 7 is returned.
    EXPECT_EQ(path.ToString(buffer, sizeof buffer), 7u);
    EXPECT_STREQ(buffer, "abc/");
}

}  // namespace
