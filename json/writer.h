// json::Writer: a json::Object as indented JSON text (one member or element per line, tabs, and
// "name" : value). Used for the request bodies sent to the update agent.
#pragma once

#include <string>

#include "json/elements.h"

namespace json {

class Writer : private ConstVisitor {
public:
    // Appends the text of object to out (not cleared first), with no line feed after the last
    // byte. Never throws except for lack of memory. Member names are escaped like strings;
    // numbers are written as "%f" gives them, except NaN and infinities, written as null.
    static void Write(const Object& object, std::string& out);
    // Appends text as a quoted JSON string, escaped as Write escapes strings.
    static void AppendQuoted(const std::string& text, std::string& out);

private:
    explicit Writer(std::string& out) : m_pOut(&out) {}

    void Visit(const Null& null) override;
    void Visit(const Boolean& boolean) override;
    void Visit(const String& string) override;
    void Visit(const Number& number) override;
    void Visit(const Object& object) override;
    void Visit(const Array& array) override;

    void WriteQuoted(const std::string& text);
    void WriteTabs(int depth);

    std::string* m_pOut;
    int m_nTabDepth = 0;
};

}  // namespace json
