/*
 * Writes an Object as indented JSON text. Write starts a Writer on the top object; from there each
 * element's Accept leads back to the Visit overload for its type, and containers recurse that way.
 * All overloads append to the same string and share m_nTabDepth, which each container raises for
 * its contents and restores before its closing bracket.
 */
#include "json/writer.h"

#include <charconv>
#include <cmath>

namespace json {

void Writer::Write(const Object& object, std::string& out) {
    Writer writer(out);
    writer.Visit(object);
}

void Writer::WriteTabs(int depth) { m_pOut->append(size_t(depth), '\t'); }

void Writer::WriteQuoted(const std::string& text) { AppendQuoted(text, *m_pOut); }

// Every escape written here is one the reader turns back into the same byte; the bytes left raw
// are ones it takes as they stand.
void Writer::AppendQuoted(const std::string& text, std::string& out) {
    out.push_back('"');
    for (const char c : text) {
        switch (c) {
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default: out.push_back(c); break;  // '/', other control bytes and UTF-8 stay raw
        }
    }
    out.push_back('"');
}

void Writer::Visit(const Null&) { *m_pOut += "null"; }

void Writer::Visit(const Boolean& boolean) { *m_pOut += boolean.Value() ? "true" : "false"; }

void Writer::Visit(const String& string) { WriteQuoted(string.Value()); }

void Writer::Visit(const Number& number) {
    const double value = number.Value();
    if (!std::isfinite(value)) {
        // JSON has no infinity or NaN (the reader turns 1e400 into one); null keeps it valid.
        *m_pOut += "null";
        return;
    }
    // "%f" of the largest double is 316 characters; to_chars gives printf's "%f" text in the C
    // locale whatever the process locale is.
    char text[330];
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6);
    // to_chars writes no terminating zero, so the end comes from result.ptr. With six fixed
    // decimals 0.5 becomes 0.500000.
    m_pOut->append(text, result.ptr);
}

void Writer::Visit(const Object& object) {
    if (object.Empty()) {
        *m_pOut += "{}";
        return;
    }
    *m_pOut += "{\n";
    // Keeps the outer depth for the closing brace while the members are written one tab deeper.
    const int depth = m_nTabDepth++;
    for (Object::const_iterator it = object.Begin(); it != object.End();) {
        WriteTabs(m_nTabDepth);
        WriteQuoted(it->name);
        *m_pOut += " : ";
        it->element.Accept(*this);
        // The iterator moves on before the test, hence the loop header without an increment: a
        // comma follows a member only if another one comes after it.
        if (++it != object.End()) m_pOut->push_back(',');
        m_pOut->push_back('\n');
    }
    m_nTabDepth = depth;
    WriteTabs(depth);
    m_pOut->push_back('}');
}

void Writer::Visit(const Array& array) {
    if (array.Empty()) {
        *m_pOut += "[]";
        return;
    }
    *m_pOut += "[\n";
    // Same scheme as for objects, without names: [true] at depth 0 gives a bracket, a line with
    // one tab and true, and a closing bracket without a tab.
    const int depth = m_nTabDepth++;
    for (Array::const_iterator it = array.Begin(); it != array.End();) {
        WriteTabs(m_nTabDepth);
        it->Accept(*this);
        if (++it != array.End()) m_pOut->push_back(',');
        m_pOut->push_back('\n');
    }
    m_nTabDepth = depth;
    WriteTabs(depth);
    m_pOut->push_back(']');
}

}  // namespace json
