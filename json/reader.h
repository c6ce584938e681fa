// json::Reader: JSON text to a json::Object. The whole text is scanned into tokens first, then
// parsed by recursive descent. Malformed input raises ScanException or ParseException with byte
// positions; nesting deeper than kMaxDepth is refused, so no document can exhaust the stack.
#pragma once

#include <cstddef>
#include <string>
#include <deque>

#include "json/elements.h"

namespace json {

class Reader {
public:
    // Objects and arrays nested deeper than this raise ParseException "Maximum nesting depth
    // exceeded" at the opening bracket that goes too deep.
    static constexpr size_t kMaxDepth = 512;

    // A position in the text; every count starts at 0 and counts bytes. Only a line feed (0x0A)
    // starts a new line.
    struct Location {
        size_t m_nLine = 0;        // line feeds before the position
        size_t m_nLineOffset = 0;  // bytes since the last line feed
        size_t m_nDocOffset = 0;   // bytes since the start
    };

    class ScanException : public Exception {
    public:
        ScanException(const std::string& message, const Location& location) : Exception(message), m_locError(location) {}
        Location m_locError;
    };

    class ParseException : public Exception {
    public:
        ParseException(const std::string& message, const Location& begin, const Location& end)
            : Exception(message), m_locTokenBegin(begin), m_locTokenEnd(end) {}
        Location m_locTokenBegin;
        Location m_locTokenEnd;
    };

    // Adds the members of the document in text to object (callers pass an empty one). Throws
    // ScanException or ParseException on malformed input; object then keeps the members that
    // were complete before the error.
    static void Read(Object& object, std::string text);

    enum TokenType {
        TOKEN_OBJECT_OPEN,
        TOKEN_OBJECT_CLOSE,
        TOKEN_ARRAY_OPEN,
        TOKEN_ARRAY_CLOSE,
        TOKEN_COMMA,
        TOKEN_COLON,
        TOKEN_STRING,
        TOKEN_NUMBER,
        TOKEN_BOOLEAN,
        TOKEN_NULL,
    };

    struct Token {
        TokenType nType;
        std::string sValue;  // strings: after escape processing, without the quotes
        Location locBegin;
        Location locEnd;
    };

    typedef std::deque<Token> Tokens;

    // The scanner's cursor over the text and the parser's over the tokens (reader.cpp).
    class InputStream;
    class TokenStream;

private:
    static void Scan(Tokens& tokens, InputStream& input);
    static void Parse(Object& object, TokenStream& tokens);
};

}  // namespace json
