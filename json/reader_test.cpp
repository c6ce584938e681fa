/*
 * Feeds literal documents to Reader::Read and checks the resulting elements, or the exception's
 * type, message and byte positions. Malformed input is covered by a table with one row per error;
 * separate tests cover values and number limits, what remains in the object after an error, and
 * the nesting bound. The expected positions are counted by hand from the literals, so changing a
 * text means recounting its row.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "json/reader.h"

namespace {

using json::Reader;

// Lets a row spell a position as three numbers: {1, 8, 10} is byte 10 of the text, 8 bytes into
// the second line.
struct Where {
    size_t line, lineOffset, docOffset;
};

struct ErrorCase {
    const char* text;
    bool scan;  // ScanException (one location) or ParseException (begin and end)
    const char* message;
    Where begin;
    Where end;  // parse exceptions only
};

// Expected where the parser ran out of tokens and has no position to give; in scan rows it only
// fills the unused end.
const Where kEmpty = {0, 0, 0};

// Uses EXPECT, so one wrong count does not hide the others; text and which identify the row and
// the position in the output.
void ExpectAt(const Reader::Location& got, const Where& want, const char* text, const char* which) {
    EXPECT_EQ(got.m_nLine, want.line) << text << " " << which;
    EXPECT_EQ(got.m_nLineOffset, want.lineOffset) << text << " " << which;
    EXPECT_EQ(got.m_nDocOffset, want.docOffset) << text << " " << which;
}

TEST(Reader, ErrorsCarryTheirMessageAndLocation) {
    // Scan errors point past the offending byte if it was taken (tru} gives 9) and at it if it was
    // only peeked at (+1 gives 5). The last two rows check line counting; in the final one the
    // first line feed lies inside a string and the second between tokens, so both ways of
    // advancing are used.
    const ErrorCase cases[] = {
        {"[]", false, "Unexpected token: [", {0, 0, 0}, {0, 1, 1}},
        {"{\"a\":1,}", false, "Unexpected token: }", {0, 7, 7}, {0, 8, 8}},
        {"{\"a\":1,", false, "Unexpected End of token stream", kEmpty, kEmpty},
        {"{\"a\":", false, "Unexpected end of token stream", kEmpty, kEmpty},
        {"{\"a\":1", false, "Unexpected End of token stream", kEmpty, kEmpty},
        {"", false, "Unexpected End of token stream", kEmpty, kEmpty},
        {" \t\r\n ", false, "Unexpected End of token stream", kEmpty, kEmpty},
        {"{}}", false, "Expected End of token stream; found }", {0, 2, 2}, {0, 3, 3}},
        {"{\"a\":1,\"a\":2}", false, "Duplicate object member token: a", {0, 7, 7}, {0, 10, 10}},
        {"{\"a\":\"\\u0041\"}", true, "Unrecognized escape sequence found in string: \\u", {0, 8, 8}, kEmpty},
        {"{\"a\":\"\\x\"}", true, "Unrecognized escape sequence found in string: \\x", {0, 8, 8}, kEmpty},
        {"{\"a\":tru}", true, "Expected string: true", {0, 9, 9}, kEmpty},
        {"{\"a\":nul", true, "Expected string: null", {0, 8, 8}, kEmpty},
        {"{\"a\":+1}", true, "Unexpected character in stream: +", {0, 5, 5}, kEmpty},
        {"{\"a\":truex}", true, "Unexpected character in stream: x", {0, 9, 9}, kEmpty},
        {"{\"a\":1.2.3}", false, "Unexpected character in NUMBER token: 1.2.3", {0, 5, 5}, {0, 10, 10}},
        {"{\"a\":1-2e+}", false, "Unexpected character in NUMBER token: 1-2e+", {0, 5, 5}, {0, 10, 10}},
        {"{\"a\":-}", false, "Unexpected character in NUMBER token: -", {0, 5, 5}, {0, 6, 6}},
        {"{\"a\":}", false, "Unexpected token: }", {0, 5, 5}, {0, 6, 6}},
        {"{\"a\":[1,]}", false, "Unexpected token: ]", {0, 8, 8}, {0, 9, 9}},
        {"{\"a\" \"b\"}", false, "Unexpected token: b", {0, 5, 5}, {0, 8, 8}},
        {"{1:2}", false, "Unexpected token: 1", {0, 1, 1}, {0, 2, 2}},
        {"{\"a\":\"abc", true, "Expected string: \"", {0, 9, 9}, kEmpty},
        {"{\n  \"a\" : x", true, "Unexpected character in stream: x", {1, 8, 10}, kEmpty},
        {"{\"a\":\"x\ny\",\n\"b\":?}", true, "Unexpected character in stream: ?", {2, 4, 16}, kEmpty},
    };
    for (const ErrorCase& c : cases) {
        // Fresh for each row: several rows leave "a" behind, which would make the next "a" a
        // duplicate.
        json::Object object;
        try {
            Reader::Read(object, c.text);
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const Reader::ScanException& e) {
            // The two exception types are siblings, so the handler that runs shows which pass
            // failed, and c.scan has to agree.
            EXPECT_TRUE(c.scan) << c.text << ": " << e.what();
            EXPECT_STREQ(e.what(), c.message) << c.text;
            ExpectAt(e.m_locError, c.begin, c.text, "location");
        } catch (const Reader::ParseException& e) {
            EXPECT_FALSE(c.scan) << c.text << ": " << e.what();
            EXPECT_STREQ(e.what(), c.message) << c.text;
            ExpectAt(e.m_locTokenBegin, c.begin, c.text, "begin");
            ExpectAt(e.m_locTokenEnd, c.end, c.text, "end");
        }
    }
}

TEST(Reader, ValuesAndNumbers) {
    json::Object o;
    // Besides the escapes, the string carries a raw 0x01 byte, which the reader keeps. 007 and 1.
    // are accepted although standard JSON forbids both forms. The exponents lie far outside a
    // double's range to force the out-of-range path.
    Reader::Read(o, " {\"s\":\"a\\/b\\\"c\\\\d\\b\\f\\n\\r\\t\x01\",\"n\":-0,\"big\":1e400,\"nbig\":-1e400,\"tiny\":1e-400,\"ntiny\":-0.02e-399,\"frac\":0.0015e400,"
                    "\"lead\":007,\"dot\":1.,\"t\":true,\"f\":false,\"z\":null,\"arr\":[[],{}],\"obj\":{ } } \n");
    EXPECT_EQ(o["s"].CastToString().Value(), "a/b\"c\\d\b\f\n\r\t\x01");
    EXPECT_EQ(o["n"].CastToNumber().Value(), 0.0);
    EXPECT_TRUE(std::isinf(o["big"].CastToNumber().Value()) && o["big"].CastToNumber().Value() > 0);
    EXPECT_TRUE(std::isinf(o["nbig"].CastToNumber().Value()) && o["nbig"].CastToNumber().Value() < 0);
    EXPECT_EQ(o["tiny"].CastToNumber().Value(), 0.0);
    // Negative zero compares equal to 0.0, so the sign needs signbit.
    EXPECT_TRUE(o["ntiny"].CastToNumber().Value() == 0.0 && std::signbit(o["ntiny"].CastToNumber().Value()));
    // 0.0015e400 is 1.5e397: the zeros after the dot must not make it look small.
    EXPECT_TRUE(std::isinf(o["frac"].CastToNumber().Value()));
    EXPECT_EQ(o["lead"].CastToNumber().Value(), 7.0);
    EXPECT_EQ(o["dot"].CastToNumber().Value(), 1.0);
    EXPECT_TRUE(o["t"].CastToBoolean().Value());
    EXPECT_FALSE(o["f"].CastToBoolean().Value());
    EXPECT_TRUE(o["z"].IsNull());
    EXPECT_EQ(o["arr"].CastToArray().Size(), 2u);
    EXPECT_TRUE(o["obj"].CastToObject().Empty());
    EXPECT_EQ(o.Size(), 14u);

    // A backslash as the very last byte is kept, and the missing closing quote is reported.
    json::Object trailing;
    try {
        Reader::Read(trailing, "{\"tail\":\"x\\");
        ADD_FAILURE();
    } catch (const Reader::ScanException& e) {
        EXPECT_STREQ(e.what(), "Expected string: \"");
        // The text is 11 bytes long and its backslash sits at 10, so the error lies at the very
        // end.
        EXPECT_EQ(e.m_locError.m_nDocOffset, 11u);
    }
}

// The array fails at the brace after the comma. "b" would be inserted only once its value was
// complete, so "a" alone remains.
TEST(Reader, MembersBeforeAnErrorStay) {
    json::Object o;
    EXPECT_THROW(Reader::Read(o, "{\"a\":1,\"b\":[true,}"), Reader::ParseException);
    ASSERT_EQ(o.Size(), 1u);
    EXPECT_EQ(o.Begin()->name, "a");
}

// Nested(2) gives {"a":[[]]}.
std::string Nested(size_t arrays) { return "{\"a\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}"; }

TEST(Reader, NestingIsBounded) {
    json::Object ok;
    // 511 arrays inside one object make exactly 512 open containers.
    EXPECT_NO_THROW(Reader::Read(ok, Nested(Reader::kMaxDepth - 1)));  // the top object counts too

    // The first depth is one container too many; the second shows that far deeper input stops at
    // the same bracket.
    for (size_t depth : {Reader::kMaxDepth, size_t(100000)}) {
        json::Object o;
        try {
            Reader::Read(o, Nested(depth));
            ADD_FAILURE() << depth;
        } catch (const Reader::ParseException& e) {
            EXPECT_STREQ(e.what(), "Maximum nesting depth exceeded");
            // The arrays start at byte 5, after {"a":, and the object already uses one level, so
            // the 512th array bracket, at 5 + 511 = 516, is the one refused.
            EXPECT_EQ(e.m_locTokenBegin.m_nDocOffset, 5 + Reader::kMaxDepth - 1);  // the 513th bracket
        }
    }
}

}  // namespace
