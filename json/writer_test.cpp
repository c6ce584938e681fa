/*
 * Checks json::Writer's text byte for byte against literal layouts, then through json::Reader. The
 * exact tests build objects in memory and compare the whole output, so a change of spacing, member
 * order or number format shows up. The round-trip test starts from JSON text instead: it reads,
 * writes and reads again, then compares both the objects and the two written texts.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "json/reader.h"
#include "json/writer.h"

namespace {

// Starts from an empty string, since the writer appends to what is there.
std::string Write(const json::Object& o) {
    std::string out;
    json::Writer::Write(o, out);
    return out;
}

TEST(Writer, ExactLayout) {
    json::Object o;
    o["a"] = json::Number(1);
    json::Array b;
    b.Insert(json::Boolean(true));
    o["b"] = b;
    EXPECT_EQ(Write(o), "{\n\t\"a\" : 1.000000,\n\t\"b\" : [\n\t\ttrue\n\t]\n}");

    EXPECT_EQ(Write(json::Object()), "{}");

    // Empty containers stay on one line, while filled ones open a level of tabs. Members come out
    // in the order they were added: z before list.
    json::Object nested;
    nested["e"] = json::Array();
    nested["o"] = json::Object();
    nested["z"] = json::Null();
    json::Object inner;
    inner["k"] = json::String("v");
    json::Array list;
    list.Insert(inner);
    list.Insert(json::Boolean(false));
    nested["list"] = list;
    EXPECT_EQ(Write(nested),
              "{\n\t\"e\" : [],\n\t\"o\" : {},\n\t\"z\" : null,\n\t\"list\" : [\n\t\t{\n\t\t\t\"k\" : \"v\"\n\t\t},\n"
              "\t\tfalse\n\t]\n}");

    std::string out = "prefix:";
    json::Writer::Write(json::Object(), out);
    EXPECT_EQ(out, "prefix:{}");
}

TEST(Writer, StringsNamesAndNumbers) {
    // Control bytes without a short escape, such as 0x01 and 0x0B, are expected raw, as are UTF-8
    // bytes and the slash. 1e-7 shows that six decimals can round a value to zero.
    struct Case {
        json::UnknownElement value;
        const char* text;
    } cases[] = {
        {json::String("tab\tlf\nslash/"), "\"tab\\tlf\\nslash/\""},
        {json::String("\b\f\r\"\\"), "\"\\b\\f\\r\\\"\\\\\""},
        {json::String("\x01\x0B\xC3\xA9"), "\"\x01\x0B\xC3\xA9\""},
        {json::Number(2.5), "2.500000"},
        {json::Number(123456789), "123456789.000000"},
        {json::Number(1e-7), "0.000000"},
        {json::Number(-0.0), "-0.000000"},
        {json::Number(std::numeric_limits<double>::infinity()), "null"},
        {json::Number(-std::numeric_limits<double>::infinity()), "null"},
        {json::Number(std::nan("")), "null"},
    };
    for (const Case& c : cases) {
        json::Object o;
        o["v"] = c.value;
        EXPECT_EQ(Write(o), std::string("{\n\t\"v\" : ") + c.text + "\n}");
    }

    // The largest doubles are written whole, as "%f" gives them.
    json::Object big;
    big["v"] = json::Number(-std::numeric_limits<double>::max());
    // Sign, 309 digits, point and six decimals make 317 characters; with 11 for the layout and the
    // ending zero the text needs 329 bytes.
    char want[400];
    std::snprintf(want, sizeof want, "{\n\t\"v\" : %f\n}", -std::numeric_limits<double>::max());
    EXPECT_EQ(Write(big), want);

    // Names are escaped like strings, so the text stays valid JSON and reads back the same.
    json::Object names;
    names["quote\" back\\ tab\t"] = json::Number(1);
    EXPECT_EQ(Write(names), "{\n\t\"quote\\\" back\\\\ tab\\t\" : 1.000000\n}");
    json::Object again;
    json::Reader::Read(again, Write(names));
    EXPECT_TRUE(again == names);
}

// Documents shaped like the settings resource and a screen layout survive read, write, read.
TEST(Writer, RoundTrips) {
    const char* fixtures[] = {
        R"({
  "IsLauncher": false, "IsCindralTool": false, "ProductCode": "thal", "Region": "eu",
  "Locales": ["enUS", "deDE", "frFR"], "MinFreeSpace": 100000000,
  "game_map": {"thal": {"path": "C:\\Games\\Thalgrim", "args": "--mode=launcher"}},
  "Urls": {"help": "https://support.example/article/1", "empty": ""}, "Retry": null
})",
        R"({"screen": "splash", "frame": {"x": 0, "y": 0, "width": 496, "height": 176},
  "widgets": [
    {"type": "image", "name": "bg", "src": "splash.png", "alpha": 0.5, "visible": true},
    {"type": "text", "name": "title", "text": "Install Thalgrim \u00e9", "color": [1, 0.25, 0.125, 1],
     "font": {"size": 14.5, "bold": true}},
    {"type": "button", "name": "install", "action": "exit", "states": [true, false, true], "anchors": []}
  ]})",
    };
    for (const char* fixture : fixtures) {
        std::string text = fixture;
        // The layout fixture carries raw UTF-8, as peers send it; \u is not read.
        const size_t at = text.find("\\u00e9");
        // The raw string literal holds the escape as six plain characters, so they are swapped for
        // the two UTF-8 bytes before reading.
        if (at != std::string::npos) text.replace(at, 6, "\xC3\xA9");
        json::Object first;
        json::Reader::Read(first, text);
        const std::string written = Write(first);
        json::Object second;
        json::Reader::Read(second, written);
        EXPECT_TRUE(first == second) << written;
        // The fixtures' numbers have at most three decimals, so "%f" loses nothing and the second
        // text must match the first.
        EXPECT_EQ(Write(second), written);
    }
}

}  // namespace
