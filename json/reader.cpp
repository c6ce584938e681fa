/*
 * Turns JSON text into an Object in two passes. Scan walks the text through InputStream, which
 * keeps line and byte positions, and fills a deque of tokens; Parse then walks those through
 * TokenStream, with ParseObject, ParseArray and ParseValue calling one another. The passes do not
 * overlap, so a scan error anywhere in the text is raised before any member reaches the caller's
 * object. Token text is moved into the elements, while the positions stay in the tokens for error
 * reports. The scanner only gathers the characters of a number; ParseNumber decides whether they
 * form one.
 */
#include "json/reader.h"

#include <charconv>
#include <limits>

namespace json {

// ---- scanning ------------------------------------------------------------------------------

class Reader::InputStream {
public:
    // Keeps a reference, so text has to outlive the stream.
    explicit InputStream(const std::string& text) : m_text(text) {}

    bool EOS() const { return m_location.m_nDocOffset >= m_text.size(); }
    // Neither Peek nor Get checks for the end; callers test EOS first.
    char Peek() const { return m_text[m_location.m_nDocOffset]; }
    char Get() {
        const char c = m_text[m_location.m_nDocOffset++];
        // A line feed counts as the last byte of its own line, so the byte after it has line
        // offset 0. A carriage return is an ordinary byte.
        if (c == '\n') {
            ++m_location.m_nLine;
            m_location.m_nLineOffset = 0;
        } else {
            ++m_location.m_nLineOffset;
        }
        return c;
    }
    const Location& GetLocation() const { return m_location; }

    // Takes the run of bytes before the next '"' or '\\' (or the end) and appends it to out.
    void TakePlainRun(std::string& out) {
        const size_t from = m_location.m_nDocOffset;
        size_t to = from;
        const size_t size = m_text.size();
        const char* text = m_text.data();
        // Position of the last line feed in the run, from which the line offset is worked out once
        // at the end instead of per byte.
        size_t lastLineFeed = std::string::npos;
        while (to < size && text[to] != '"' && text[to] != '\\') {
            if (text[to] == '\n') {
                ++m_location.m_nLine;
                lastLineFeed = to;
            }
            ++to;
        }
        out.append(text + from, to - from);
        // Without a line feed the run simply lengthens the current line. With one, only the bytes
        // after it count: a run from 6 to 9 with its line feed at 7 gives 9 - 7 - 1 = 1.
        m_location.m_nLineOffset = lastLineFeed == std::string::npos ? m_location.m_nLineOffset + (to - from) : to - lastLineFeed - 1;
        m_location.m_nDocOffset = to;
    }

    // Takes the bytes of expected one by one; the first that differs (it is taken) or the end of
    // the text raises "Expected string: " with the whole expected text.
    void Require(const char* expected) {
        for (const char* p = expected; *p; ++p) {
            // EOS is tested first so that Get never runs past the end. The location is read after
            // Get, so it lies one past the wrong byte: in {"a":tru} the brace at 8 is reported as
            // 9.
            if (EOS() || Get() != *p) throw ScanException(std::string("Expected string: ") + expected, m_location);
        }
    }

private:
    const std::string& m_text;
    Location m_location;
};

namespace {

// A fixed set that ignores the locale; it also admits vertical tab and form feed, which the JSON
// standard does not count as whitespace.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Deliberately loose about order: 1-2e+ is gathered as one token, so that ParseNumber can refuse
// it as a whole and report its full span.
bool IsNumberChar(char c) { return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+'; }

}  // namespace

// Each turn skips whitespace, picks the token type from the first byte alone, takes the rest of
// the token and appends it. Whether the tokens follow one another sensibly is left to the parser.
void Reader::Scan(Tokens& tokens, InputStream& input) {
    for (;;) {
        while (!input.EOS() && IsSpace(input.Peek())) input.Get();
        if (input.EOS()) return;

        Token token;
        token.locBegin = input.GetLocation();
        const char c = input.Peek();
        switch (c) {
            // Punctuation keeps its character as text because the parser's "Unexpected token: "
            // messages quote it.
            case '{': token.nType = TOKEN_OBJECT_OPEN; token.sValue = input.Get(); break;
            case '}': token.nType = TOKEN_OBJECT_CLOSE; token.sValue = input.Get(); break;
            case '[': token.nType = TOKEN_ARRAY_OPEN; token.sValue = input.Get(); break;
            case ']': token.nType = TOKEN_ARRAY_CLOSE; token.sValue = input.Get(); break;
            case ',': token.nType = TOKEN_COMMA; token.sValue = input.Get(); break;
            case ':': token.nType = TOKEN_COLON; token.sValue = input.Get(); break;
            case '"': {
                token.nType = TOKEN_STRING;
                input.Require("\"");
                while (!input.EOS() && input.Peek() != '"') {
                    if (input.Peek() != '\\') {
                        // The byte ahead is neither a quote nor a backslash, so the run holds at
                        // least one byte and the loop moves on.
                        input.TakePlainRun(token.sValue);
                        continue;
                    }
                    char ch = input.Get();
                    // A backslash that is the last byte of the text has nothing to escape; it is
                    // appended as it is, and the missing closing quote is raised after the loop.
                    if (ch == '\\' && !input.EOS()) {
                        const char e = input.Get();
                        switch (e) {
                            case '/': case '"': case '\\': ch = e; break;
                            case 'b': ch = '\b'; break;
                            case 'f': ch = '\f'; break;
                            case 'n': ch = '\n'; break;
                            case 'r': ch = '\r'; break;
                            case 't': ch = '\t'; break;
                            default:
                                // \u is refused too: the program's peers send raw UTF-8.
                                throw ScanException(std::string("Unrecognized escape sequence found in string: \\") + e,
                                                    input.GetLocation());
                        }
                    }
                    token.sValue.push_back(ch);
                }
                // The loop also ends when the text does, and this call is what then reports the
                // unterminated string.
                input.Require("\"");
                break;
            }
            // The first letter settles which literal must follow. Nothing checks the byte behind
            // it, so truex gives a boolean token and the x is refused on the next turn.
            case 't':
                token.nType = TOKEN_BOOLEAN;
                input.Require("true");
                token.sValue = "true";
                break;
            case 'f':
                token.nType = TOKEN_BOOLEAN;
                input.Require("false");
                token.sValue = "false";
                break;
            case 'n':
                token.nType = TOKEN_NULL;
                input.Require("null");
                token.sValue = "null";
                break;
            default:
                // Narrower than IsNumberChar: a plus sign or a dot may occur inside a number but
                // not begin one, so +1 ends in the exception below.
                if (c == '-' || (c >= '0' && c <= '9')) {
                    token.nType = TOKEN_NUMBER;
                    while (!input.EOS() && IsNumberChar(input.Peek())) token.sValue.push_back(input.Get());
                    break;
                }
                // The character was only peeked at, so the location is that of the character
                // itself, not one past it.
                throw ScanException(std::string("Unexpected character in stream: ") + c, input.GetLocation());
        }
        // One past the token's last byte: the name "a" starting at 7 ends at 10.
        token.locEnd = input.GetLocation();
        tokens.push_back(std::move(token));
    }
}

// ---- parsing -------------------------------------------------------------------------------

class Reader::TokenStream {
public:
    // Each token is taken once, so its text may be moved out of it.
    explicit TokenStream(Tokens& tokens) : m_tokens(tokens) {}

    bool EOS() const { return m_next >= m_tokens.size(); }
    // Like Get, needs a prior EOS test. The references stay usable throughout parsing because no
    // token is added or removed then.
    const Token& Peek() const { return m_tokens[m_next]; }
    Token& Get() { return m_tokens[m_next++]; }

    Token& Take(TokenType type) {
        // With no token left there is no position to give, so both locations are all zero.
        if (EOS()) throw ParseException("Unexpected End of token stream", Location(), Location());
        Token& token = Get();
        if (token.nType != type) throw ParseException("Unexpected token: " + token.sValue, token.locBegin, token.locEnd);
        return token;
    }

    // Nesting of the containers being parsed; kMaxDepth bounds the recursion.
    size_t depth = 0;

private:
    Tokens& m_tokens;
    size_t m_next = 0;
};

namespace {

using TokenStream = Reader::TokenStream;

// Declared ahead because objects and arrays contain values, and values may be objects or arrays.
void ParseValue(UnknownElement& element, TokenStream& tokens);

// Counts a container as open for the length of its parse function, whether that returns or throws.
// If the constructor itself throws, the destructor does not run and the count stays raised, so a
// stream cannot be used again after that error.
struct DepthGuard {
    DepthGuard(TokenStream& tokens, const Reader::Token& open) : m_tokens(tokens) {
        // The count is raised before the test: the 512th open container passes and the 513th
        // throws.
        if (++m_tokens.depth > Reader::kMaxDepth) {
            throw Reader::ParseException("Maximum nesting depth exceeded", open.locBegin, open.locEnd);
        }
    }
    ~DepthGuard() { --m_tokens.depth; }
    TokenStream& m_tokens;
};

void ParseObject(Object& object, TokenStream& tokens) {
    const Reader::Token& open = tokens.Take(Reader::TOKEN_OBJECT_OPEN);
    DepthGuard guard(tokens, open);
    // Only a brace directly after the opening one makes an empty object. After a comma the loop
    // insists on a name, so {"a":1,} fails at the closing brace.
    if (!tokens.EOS() && tokens.Peek().nType != Reader::TOKEN_OBJECT_CLOSE) {
        for (;;) {
            // Has to come before the Peek below, which would otherwise index past the last token
            // when the text stops after a comma.
            if (tokens.EOS()) throw Reader::ParseException("Unexpected End of token stream", Reader::Location(), Reader::Location());
            // Kept for its positions, which moving the text out does not change; the duplicate
            // error needs them.
            const Reader::Token& nameToken = tokens.Peek();
            std::string name = std::move(tokens.Take(Reader::TOKEN_STRING).sValue);
            tokens.Take(Reader::TOKEN_COLON);
            // Built outside object, so an error within the value discards the unfinished member
            // and leaves the earlier ones in place.
            UnknownElement element;
            ParseValue(element, tokens);
            // Checked after the value is parsed, so an error inside the second value is reported
            // ahead of the duplicate name.
            if (object.Find(name) != object.End()) {
                throw Reader::ParseException("Duplicate object member token: " + name, nameToken.locBegin, nameToken.locEnd);
            }
            // The name is moved only here, once the lookup and the error text are done with it.
            object.Insert(Object::Member(std::move(name), std::move(element)), object.End());
            if (tokens.EOS() || tokens.Peek().nType != Reader::TOKEN_COMMA) break;
            tokens.Get();
        }
    }
    tokens.Take(Reader::TOKEN_OBJECT_CLOSE);
}

void ParseArray(Array& array, TokenStream& tokens) {
    const Reader::Token& open = tokens.Take(Reader::TOKEN_ARRAY_OPEN);
    DepthGuard guard(tokens, open);
    if (!tokens.EOS() && tokens.Peek().nType != Reader::TOKEN_ARRAY_CLOSE) {
        for (;;) {
            // The element is appended as null and then filled in place, which spares a copy. A
            // half-filled array never reaches the caller: the top level is an object, so each
            // array belongs to a member not yet inserted.
            ParseValue(array.AppendNull(), tokens);
            if (tokens.EOS() || tokens.Peek().nType != Reader::TOKEN_COMMA) break;
            tokens.Get();
        }
    }
    tokens.Take(Reader::TOKEN_ARRAY_CLOSE);
}

// A complete decimal number beyond a double's range, as strtod gives it: the infinity of its sign
// when the magnitude is too large, zero of its sign when it is too small. Worked out from the
// digits, so the process locale plays no part.
double OutOfRange(const std::string& text) {
    // Expects text that from_chars has already matched in full, so the digit loops need no syntax
    // checks.
    size_t i = 0;
    const bool negative = text[0] == '-';
    if (negative) ++i;
    long long power = 0;  // decimal power of the first significant digit
    bool found = false;
    long long integerDigits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (found || text[i] != '0') {
            found = true;
            ++integerDigits;
        }
    }
    if (found) {
        // 123 has its first digit at 10^2. When the integer part is all zeros, power stays 0 and
        // the fraction loop lowers it instead.
        power = integerDigits - 1;
    }
    if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            if (!found) {
                // Takes one off for every digit up to and including the first nonzero one: 0.0015
                // ends at -3.
                --power;
                if (text[i] != '0') found = true;
            }
        }
    }
    long long exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        const bool negativeExponent = i < text.size() && text[i] == '-';
        if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
        for (; i < text.size(); ++i) {
            // Stops growing at ten digits, at most 9999999999, so an endless exponent cannot
            // overflow.
            if (exponent < 1000000000) exponent = exponent * 10 + (text[i] - '0');
        }
        if (negativeExponent) exponent = -exponent;
    }
    // The value is known to be out of range, so the sign of its decimal power tells which end it
    // left by: 0.0015e400 gives -3 + 400 = 397 and infinity, -0.02e-399 gives -401 and negative
    // zero.
    const double magnitude = found && power + exponent >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -magnitude : magnitude;
}

double ParseNumber(const Reader::Token& token) {
    const std::string& text = token.sValue;
    const char* first = text.data();
    const char* last = first + text.size();
    double value = 0;
    // from_chars reads the C locale's form whatever the process locale is.
    const auto [end, error] = std::from_chars(first, last, value);
    // Unread characters mean a malformed number: 1.2.3 stops at the second dot. A lone minus gives
    // an error code of its own. Out of range is let through, since the text itself is well formed.
    if (end != last || (error != std::errc() && error != std::errc::result_out_of_range)) {
        throw Reader::ParseException("Unexpected character in NUMBER token: " + text, token.locBegin, token.locEnd);
    }
    // from_chars leaves value unchanged in this case, so without this step 1e400 would read as 0.
    if (error == std::errc::result_out_of_range) value = OutOfRange(text);
    return value;
}

void ParseValue(UnknownElement& element, TokenStream& tokens) {
    if (tokens.EOS()) throw Reader::ParseException("Unexpected end of token stream", Reader::Location(), Reader::Location());
    // Only peeked at, because ParseObject and ParseArray take their opening bracket themselves.
    const Reader::Token& token = tokens.Peek();
    switch (token.nType) {
        case Reader::TOKEN_OBJECT_OPEN: ParseObject(element.ConvertToObject(), tokens); break;
        case Reader::TOKEN_ARRAY_OPEN: ParseArray(element.ConvertToArray(), tokens); break;
        case Reader::TOKEN_STRING: element.ConvertToString().Value() = std::move(tokens.Get().sValue); break;
        case Reader::TOKEN_NUMBER: element.ConvertToNumber() = ParseNumber(tokens.Get()); break;
        case Reader::TOKEN_BOOLEAN: element.ConvertToBoolean() = tokens.Get().sValue == "true"; break;
        case Reader::TOKEN_NULL:
            tokens.Get();
            element.ConvertToNull();
            break;
        // Reached by a comma, a colon or a closing bracket, as in {"a":} or [1,].
        default: throw Reader::ParseException("Unexpected token: " + token.sValue, token.locBegin, token.locEnd);
    }
}

}  // namespace

// The top level has to be an object, so [] fails on its first token, and nothing but whitespace
// may follow the closing brace.
void Reader::Parse(Object& object, TokenStream& tokens) {
    ParseObject(object, tokens);
    if (!tokens.EOS()) {
        const Token& token = tokens.Peek();
        throw ParseException("Expected End of token stream; found " + token.sValue, token.locBegin, token.locEnd);
    }
}

// text is a by-value parameter, so it lives as long as the stream that refers to it.
void Reader::Read(Object& object, std::string text) {
    Tokens tokens;
    InputStream input(text);
    Scan(tokens, input);
    TokenStream stream(tokens);
    Parse(object, stream);
}

}  // namespace json
