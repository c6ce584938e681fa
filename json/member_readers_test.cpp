/*
 * Runs the typed member readers against one shared document and checks both the return value and
 * what is left in the output. Integers and float arrays go through tables, the other readers
 * through single calls. The outputs declared in the middle of the test are reused further down, so
 * the order of the calls matters to the expected values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "json/member_readers.h"
#include "json/reader.h"

namespace {

// Holds one member per situation: wrong types, fractions of both signs, the edges of int, mixed
// and empty arrays, and a capitalised name for the exact match.
json::Object Doc() {
    json::Object o;
    json::Reader::Read(o, R"({"null": null, "s": "5", "five": 5, "pos": 2.9, "neg": -2.9, "t": true,
        "obj": {"x": 1}, "mixed": [1, "x", 2], "empty": [], "strs": ["x"], "bools": [true, 1, false],
        "Width": 10, "big": 3e9, "nbig": -2147483649, "edge": -2147483648, "inf": 1e400})");
    // Set directly because the reader accepts no spelling of NaN; a bare nan would fail the
    // scanner's match against "null".
    o["nan"] = json::Number(std::nan(""));
    return o;
}

TEST(MemberReaders, Table) {
    const json::Object o = Doc();
    struct IntCase {
        const char* name;
        bool ok;
        // Expected output after the call; in the false rows it is the -7 placed there beforehand.
        // The lowest int is spelled -2147483647 - 1 because 2147483648 does not fit an int before
        // the minus is applied.
        int value;
    } ints[] = {
        {"five", true, 5},   {"pos", true, 2},       {"neg", true, -2}, {"edge", true, -2147483647 - 1},
        {"s", false, -7},    {"null", false, -7},    {"width", false, -7}, {"big", false, -7},
        {"nbig", false, -7}, {"inf", false, -7},     {"nan", false, -7}, {"t", false, -7},
    };
    for (const IntCase& c : ints) {
        int out = -7;
        EXPECT_EQ(json::TryGetInt(o, c.name, out), c.ok) << c.name;
        EXPECT_EQ(out, c.value) << c.name;
    }

    // A null member: every reader says no and keeps the output.
    std::string s = "keep";
    bool b = true;
    float f = 1.5f;
    double d = 2.5;
    json::Object obj;
    // One old member, so a size of 1 shows that the failed read left obj alone, and the name "x"
    // later shows that the successful read replaced it.
    obj["old"] = json::Number(1);
    std::vector<float> fs = {9};
    std::vector<bool> bs = {true};
    EXPECT_FALSE(json::TryGetString(o, "null", s));
    EXPECT_FALSE(json::TryGetBool(o, "null", b));
    EXPECT_FALSE(json::TryGetFloat(o, "null", f));
    EXPECT_FALSE(json::TryGetDouble(o, "null", d));
    EXPECT_FALSE(json::TryGetObject(o, "null", obj));
    EXPECT_FALSE(json::TryGetFloatArray(o, "null", fs));
    EXPECT_FALSE(json::TryGetBoolArray(o, "null", bs));
    EXPECT_EQ(s, "keep");
    EXPECT_TRUE(b);
    EXPECT_EQ(f, 1.5f);
    EXPECT_EQ(d, 2.5);
    EXPECT_EQ(obj.Size(), 1u);
    EXPECT_EQ(fs, std::vector<float>{9});
    EXPECT_EQ(bs, std::vector<bool>{true});

    // No coercion between strings and numbers; exact names.
    EXPECT_FALSE(json::TryGetString(o, "five", s));
    EXPECT_FALSE(json::TryGetDouble(o, "s", d));
    EXPECT_TRUE(json::TryGetString(o, "s", s));
    EXPECT_EQ(s, "5");
    EXPECT_FALSE(json::TryGetDouble(o, "width", d));
    EXPECT_TRUE(json::TryGetDouble(o, "Width", d));
    EXPECT_EQ(d, 10.0);
    EXPECT_TRUE(json::TryGetFloat(o, "pos", f));
    EXPECT_EQ(f, 2.9f);
    EXPECT_TRUE(json::TryGetBool(o, "t", b));
    EXPECT_TRUE(b);

    EXPECT_TRUE(json::TryGetObject(o, "obj", obj));  // replaces the old members
    ASSERT_EQ(obj.Size(), 1u);
    EXPECT_EQ(obj.Begin()->name, "x");

    struct ArrayCase {
        const char* name;
        bool ok;
        // Expected contents even when ok is false: "strs" ends up empty, not {9}, since the member
        // is an array.
        std::vector<float> floats;
    } arrays[] = {
        {"mixed", true, {1, 2}}, {"empty", true, {}}, {"strs", false, {}}, {"bools", true, {1}},
    };
    for (const ArrayCase& c : arrays) {
        // Every row names an array, so this 9 has to be gone after each call.
        fs = {9};
        EXPECT_EQ(json::TryGetFloatArray(o, c.name, fs), c.ok) << c.name;
        EXPECT_EQ(fs, c.floats) << c.name;
    }
    EXPECT_FALSE(json::TryGetFloatArray(o, "five", fs));  // not an array: untouched
    // The {1} is left from the last table row, "bools", whose only number is 1.
    EXPECT_EQ(fs, std::vector<float>{1});

    bs = {false};
    EXPECT_TRUE(json::TryGetBoolArray(o, "bools", bs));
    EXPECT_EQ(bs, (std::vector<bool>{true, false}));
    EXPECT_FALSE(json::TryGetBoolArray(o, "mixed", bs));  // elements, none of them booleans
    // The false return still emptied the two values read just before.
    EXPECT_TRUE(bs.empty());
}

}  // namespace
