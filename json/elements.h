// The in-memory form of a JSON document: a tree whose every value is held by a json::UnknownElement
// owning one polymorphic implementation object of the value's type. Copies are deep; member order
// is insertion order and takes part in equality.
#pragma once

#include <cstddef>
#include <deque>
#include <list>
#include <string>

#include "json/exception.h"

namespace json {

class Visitor;
class ConstVisitor;
class Object;
class Array;
class Null;

// A value of type T: Number (double), Boolean (bool) and String (std::string, any bytes).
template <typename T>
class TrivialType_T {
public:
    TrivialType_T(const T& value = T()) : m_tValue(value) {}
    operator T&() { return m_tValue; }
    operator const T&() const { return m_tValue; }
    TrivialType_T& operator=(const T& value) {
        m_tValue = value;
        return *this;
    }
    T& Value() { return m_tValue; }
    const T& Value() const { return m_tValue; }
    bool operator==(const TrivialType_T& other) const { return m_tValue == other.m_tValue; }

private:
    T m_tValue;
};

typedef TrivialType_T<double> Number;
typedef TrivialType_T<bool> Boolean;
typedef TrivialType_T<std::string> String;

class UnknownElement {
public:
    // A default element holds null.
    UnknownElement();
    UnknownElement(const UnknownElement& other);
    // Takes other's value; other is left holding null.
    UnknownElement(UnknownElement&& other);
    UnknownElement(const Object& object);
    UnknownElement(const Array& array);
    UnknownElement(const Number& number);
    UnknownElement(const Boolean& boolean);
    UnknownElement(const String& string);
    UnknownElement(const Null& null);
    ~UnknownElement();

    // Replaces the value by a clone of other's; assigning an element to itself changes nothing.
    UnknownElement& operator=(const UnknownElement& other);
    UnknownElement& operator=(UnknownElement&& other);

    // Const access; throw json::Exception "Bad cast" when the element holds another type.
    const Object& CastToObject() const;
    const Array& CastToArray() const;
    const String& CastToString() const;
    const Number& CastToNumber() const;
    const Boolean& CastToBoolean() const;

    bool IsObject() const;
    bool IsArray() const;
    bool IsString() const;
    bool IsNumber() const;
    bool IsBoolean() const;
    bool IsNull() const;

    // Mutable access; an element of another type is first replaced by the requested type's
    // default value. Never throw.
    Object& ConvertToObject();
    Array& ConvertToArray();
    String& ConvertToString();
    Number& ConvertToNumber();
    Boolean& ConvertToBoolean();
    Null& ConvertToNull();

    void Accept(Visitor& visitor);
    void Accept(ConstVisitor& visitor) const;

    // Deep, ordered equality; a NaN number never equals itself.
    bool operator==(const UnknownElement& other) const;
    bool operator!=(const UnknownElement& other) const { return !(*this == other); }

    class Imp;
    template <typename T>
    class Imp_T;
    template <typename T>
    class CastVisitor_T;
    template <typename T>
    class ConstCastVisitor_T;

private:
    template <typename T>
    const T* TryCast() const;
    template <typename T>
    T& ConvertTo();

    Imp* m_pImp;
};

class Object {
public:
    struct Member {
        Member(const std::string& nameIn = std::string(), const UnknownElement& elementIn = UnknownElement());
        Member(std::string&& nameIn, UnknownElement&& elementIn);
        bool operator==(const Member& other) const;

        std::string name;
        UnknownElement element;
    };

    typedef std::list<Member> Members;
    typedef Members::iterator iterator;
    typedef Members::const_iterator const_iterator;

    Object();
    Object(const Object& other);
    Object(Object&& other) noexcept;
    Object& operator=(const Object& other);
    Object& operator=(Object&& other) noexcept;
    ~Object();

    iterator Begin() { return m_Members.begin(); }
    iterator End() { return m_Members.end(); }
    const_iterator Begin() const { return m_Members.begin(); }
    const_iterator End() const { return m_Members.end(); }
    size_t Size() const { return m_Members.size(); }
    bool Empty() const { return m_Members.empty(); }

    // The first member named name, byte for byte; End() when none. A linear scan.
    iterator Find(const std::string& name);
    const_iterator Find(const std::string& name) const;

    // Inserts a copy of member before where. Throws json::Exception "Object member already
    // exists: " + name when the name is taken; the object is then unchanged.
    iterator Insert(const Member& member, iterator where);
    iterator Insert(const Member& member) { return Insert(member, End()); }
    // The same, taking member's contents instead of copying them.
    iterator Insert(Member&& member, iterator where);

    // The element of the member named name; a new null member is appended when there is none.
    UnknownElement& operator[](const std::string& name);
    // Throws json::Exception "Object member not found: " + name when there is none.
    const UnknownElement& operator[](const std::string& name) const;

    void Clear();

    bool operator==(const Object& other) const;

private:
    Members m_Members;
};

class Array {
public:
    typedef std::deque<UnknownElement> Elements;
    typedef Elements::iterator iterator;
    typedef Elements::const_iterator const_iterator;

    Array();
    Array(const Array& other);
    Array(Array&& other) noexcept;
    Array& operator=(const Array& other);
    Array& operator=(Array&& other) noexcept;
    ~Array();

    iterator Begin() { return m_Elements.begin(); }
    iterator End() { return m_Elements.end(); }
    const_iterator Begin() const { return m_Elements.begin(); }
    const_iterator End() const { return m_Elements.end(); }
    size_t Size() const { return m_Elements.size(); }
    bool Empty() const { return m_Elements.empty(); }

    // Appends a copy; returns its position.
    iterator Insert(const UnknownElement& element);
    // Inserts a copy before where.
    iterator Insert(const UnknownElement& element, iterator where);
    // Appends a null element and returns it, for filling in place.
    UnknownElement& AppendNull();

    bool operator==(const Array& other) const;

private:
    Elements m_Elements;
};

class Null {
public:
    bool operator==(const Null&) const { return true; }
};

class Visitor {
public:
    virtual ~Visitor();
    virtual void Visit(Null& null) = 0;
    virtual void Visit(Boolean& boolean) = 0;
    virtual void Visit(String& string) = 0;
    virtual void Visit(Number& number) = 0;
    virtual void Visit(Object& object) = 0;
    virtual void Visit(Array& array) = 0;
};

class ConstVisitor {
public:
    virtual ~ConstVisitor();
    virtual void Visit(const Null& null) = 0;
    virtual void Visit(const Boolean& boolean) = 0;
    virtual void Visit(const String& string) = 0;
    virtual void Visit(const Number& number) = 0;
    virtual void Visit(const Object& object) = 0;
    virtual void Visit(const Array& array) = 0;
};

}  // namespace json
