/*
 * Pins down the accept and refuse rules of IsSafe through tables of names, most of them close to a
 * rule's edge. The first two tests use the slash format, and the last shows that the chosen
 * separator decides what splits a name.
 */
#include "foundation/relative_name.h"

#include <gtest/gtest.h>

namespace {

using Velmora::RelativeName::IsSafe;
using Velmora::RelativeName::Separators;

// Near misses of the device names matter here: "COM10", "CONIN" and "COM1$" differ from a reserved
// name by a character or so and must stay usable.
TEST(RelativeName, NamesThatStayInsideTheFolder) {
    for (const char* name : {"Agent.exe", "Agent.7402/Agent.exe", "a/b/c.dat", "Program Files/x y.txt",
                             "\xC3\xA9t\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC.dat", ".hidden", "a..b", "CONSOLE.txt",
                             "COM10", "LPTX.dat", "nul_file", "..a", "a.b.c", "COM\xC2\xB4", "LPT\xC2\xB9x",
                             "CONIN", "CONOUT$x", "COM1$"}) {
        EXPECT_TRUE(IsSafe(name, Separators::kSlash)) << name;
    }
}

// The last entries before the device names are bad UTF-8: a cut-off sequence, an encoded surrogate
// and an overlong '/'. The control-character literal is split so that its hex escape does not
// swallow the 'b'.
TEST(RelativeName, NamesWindowsWouldResolveElsewhereAreRefused) {
    for (const char* name : {"", ".", "..", "./a", "a/.", "Agent.7402/.", "../x", "a/../../x", "a/..",
                             "/abs", "a//b", "a/", "a\\b", "C:x", "C:/x", "//server/share", "a:stream",
                             "name.", "name ", "dir./x", "dir /x", "CON", "con", "NUL.txt", "aux.tar.gz",
                             "COM1", "lpt9.log", "PRN .txt", "dir/Con/x", "a\x01" "b", "a?b", "a*b",
                             "a<b", "a>b", "a|b", "a\"b", "\xC3", "\xED\xA0\x80", "\xC0\xAF",
                             // Device names of the console and of ports numbered 0 or by a superscript.
                             "COM0", "lpt0.txt", "COM\xC2\xB9", "com\xC2\xB2.log", "COM\xC2\xB3", "LPT\xC2\xB9",
                             "lpt\xC2\xB2.dat", "LPT\xC2\xB3 .txt", "CONIN$", "conout$.txt", "dir/CONOUT$/x"}) {
        EXPECT_FALSE(IsSafe(name, Separators::kSlash)) << name;
    }
}

TEST(RelativeName, TheSeparatorIsTheFormatsOwn) {
    EXPECT_TRUE(IsSafe("Data\\Sound\\a.wav", Separators::kBackslash));
    EXPECT_FALSE(IsSafe("Data/Sound", Separators::kBackslash));
    EXPECT_FALSE(IsSafe("Data\\..\\..\\x", Separators::kBackslash));
    EXPECT_FALSE(IsSafe("\\\\server\\share", Separators::kBackslash));
    EXPECT_TRUE(IsSafe("a/b\\c", Separators::kEither));
    // Both characters split here, so the mixed separators cannot hide the two ".." components.
    EXPECT_FALSE(IsSafe("a/..\\..", Separators::kEither));
}

}  // namespace
