/*
 * Gives each JSON value one heap object behind a base pointer and finds out its type by double
 * dispatch: Accept calls the Visit overload for the type held, and a cast visitor keeps the
 * address only if that is the type asked for. Casts, type tests, conversions and equality all run
 * through this one path. The pointer in an element is never null, because null values point at a
 * shared object, so no method checks it. Objects and arrays hold elements in standard containers,
 * so copying, comparing or destroying one recurses through the tree.
 */
#include "json/elements.h"

#include <type_traits>
#include <utility>

namespace json {

// ---- implementation objects ----------------------------------------------------------------

class UnknownElement::Imp {
public:
    // Must be virtual, since Release deletes the concrete object through this base pointer.
    virtual ~Imp() = default;
    virtual Imp* Clone() const = 0;
    virtual bool Compare(const Imp& other) const = 0;
    virtual void Accept(Visitor& visitor) = 0;
    virtual void Accept(ConstVisitor& visitor) const = 0;
};

// Visited once by the element under test; m_pElement stays null when the element holds a type
// other than T.
template <typename T>
class UnknownElement::CastVisitor_T : public Visitor {
public:
    void Visit(Null& v) override { Take(v); }
    void Visit(Boolean& v) override { Take(v); }
    void Visit(String& v) override { Take(v); }
    void Visit(Number& v) override { Take(v); }
    void Visit(Object& v) override { Take(v); }
    void Visit(Array& v) override { Take(v); }

    T* m_pElement = nullptr;

private:
    template <typename U>
    void Take(U& value) {
        // The constexpr test is needed because Take is instantiated for all six types, and
        // assigning a U* to a T* would not compile for the other five.
        if constexpr (std::is_same_v<T, U>) m_pElement = &value;
    }
};

template <typename T>
class UnknownElement::ConstCastVisitor_T : public ConstVisitor {
public:
    void Visit(const Null& v) override { Take(v); }
    void Visit(const Boolean& v) override { Take(v); }
    void Visit(const String& v) override { Take(v); }
    void Visit(const Number& v) override { Take(v); }
    void Visit(const Object& v) override { Take(v); }
    void Visit(const Array& v) override { Take(v); }

    const T* m_pElement = nullptr;

private:
    template <typename U>
    void Take(const U& value) {
        if constexpr (std::is_same_v<T, U>) m_pElement = &value;
    }
};

template <typename T>
class UnknownElement::Imp_T : public UnknownElement::Imp {
public:
    explicit Imp_T(const T& value) : m_Element(value) {}

    // The caller owns the returned object. For an Object or Array, copying m_Element clones every
    // nested element in turn.
    Imp* Clone() const override { return new Imp_T<T>(m_Element); }

    // Casts the other side to this side's T first, so values of different types are unequal
    // without any conversion: Number 0 against Boolean false leaves the cast pointer null and
    // yields false.
    bool Compare(const Imp& other) const override {
        ConstCastVisitor_T<T> cast;
        other.Accept(cast);
        return cast.m_pElement != nullptr && m_Element == *cast.m_pElement;
    }

    void Accept(Visitor& visitor) override { visitor.Visit(m_Element); }
    void Accept(ConstVisitor& visitor) const override { visitor.Visit(m_Element); }

private:
    T m_Element;
};

// ---- UnknownElement ------------------------------------------------------------------------

namespace {

// Null holds nothing, so every null element shares one implementation object: default elements,
// moved-from elements and the placeholders the reader fills cost no allocation. It is never
// deleted (it must outlive every static document).
class SharedNullImp : public UnknownElement::Imp_T<Null> {
public:
    SharedNullImp() : Imp_T<Null>(Null()) {}
    // Returns the shared object itself instead of a new one. Null has no fields, so a holder with
    // mutable access has nothing to change for the others.
    UnknownElement::Imp* Clone() const override { return const_cast<SharedNullImp*>(this); }
};

UnknownElement::Imp* SharedNull() {
    // Created on first call, so static elements in other source files can use it whatever the
    // order of their initialisation.
    static SharedNullImp* const shared = new SharedNullImp();
    return shared;
}

// Every object other than the shared null belongs to exactly one element, so it can be deleted as
// soon as that element lets go of it.
void Release(UnknownElement::Imp* imp) {
    if (imp != SharedNull()) delete imp;
}

}  // namespace

UnknownElement::UnknownElement() : m_pImp(SharedNull()) {}
UnknownElement::UnknownElement(const UnknownElement& other) : m_pImp(other.m_pImp->Clone()) {}
// The source gets the shared null rather than a null pointer, so it can still be visited, assigned
// and destroyed.
UnknownElement::UnknownElement(UnknownElement&& other) : m_pImp(other.m_pImp) { other.m_pImp = SharedNull(); }
UnknownElement::UnknownElement(const Object& object) : m_pImp(new Imp_T<Object>(object)) {}
UnknownElement::UnknownElement(const Array& array) : m_pImp(new Imp_T<Array>(array)) {}
UnknownElement::UnknownElement(const Number& number) : m_pImp(new Imp_T<Number>(number)) {}
UnknownElement::UnknownElement(const Boolean& boolean) : m_pImp(new Imp_T<Boolean>(boolean)) {}
UnknownElement::UnknownElement(const String& string) : m_pImp(new Imp_T<String>(string)) {}
UnknownElement::UnknownElement(const Null&) : m_pImp(SharedNull()) {}

UnknownElement::~UnknownElement() { Release(m_pImp); }

UnknownElement& UnknownElement::operator=(const UnknownElement& other) {
    if (this != &other) {
        Imp* copy = other.m_pImp->Clone();  // before deleting: other may live inside this value
        // Reached only once the clone exists, so an exception while cloning leaves the old value
        // in place.
        Release(m_pImp);
        m_pImp = copy;
    }
    return *this;
}

UnknownElement& UnknownElement::operator=(UnknownElement&& other) {
    // Swaps instead of releasing: unlike after move construction, other now holds this element's
    // previous value, which lives until other is destroyed or reassigned.
    if (this != &other) std::swap(m_pImp, other.m_pImp);
    return *this;
}

template <typename T>
const T* UnknownElement::TryCast() const {
    ConstCastVisitor_T<T> cast;
    m_pImp->Accept(cast);
    return cast.m_pElement;
}

// Returns a reference into the held object. If the type already matches, the value is kept;
// otherwise it is replaced, and references into the old value dangle.
template <typename T>
T& UnknownElement::ConvertTo() {
    CastVisitor_T<T> cast;
    m_pImp->Accept(cast);
    if (cast.m_pElement == nullptr) {
        *this = UnknownElement(T());
        // The first visit found no T and left the pointer null, so the new default value has to be
        // visited to get its address.
        m_pImp->Accept(cast);
    }
    return *cast.m_pElement;
}

namespace {
// Turns the null pointer of a failed TryCast into the exception shared by all the CastTo methods.
template <typename T>
const T& OrBadCast(const T* p) {
    if (p == nullptr) throw Exception("Bad cast");
    return *p;
}
}  // namespace

const Object& UnknownElement::CastToObject() const { return OrBadCast(TryCast<Object>()); }
const Array& UnknownElement::CastToArray() const { return OrBadCast(TryCast<Array>()); }
const String& UnknownElement::CastToString() const { return OrBadCast(TryCast<String>()); }
const Number& UnknownElement::CastToNumber() const { return OrBadCast(TryCast<Number>()); }
const Boolean& UnknownElement::CastToBoolean() const { return OrBadCast(TryCast<Boolean>()); }

bool UnknownElement::IsObject() const { return TryCast<Object>() != nullptr; }
bool UnknownElement::IsArray() const { return TryCast<Array>() != nullptr; }
bool UnknownElement::IsString() const { return TryCast<String>() != nullptr; }
bool UnknownElement::IsNumber() const { return TryCast<Number>() != nullptr; }
bool UnknownElement::IsBoolean() const { return TryCast<Boolean>() != nullptr; }
bool UnknownElement::IsNull() const { return TryCast<Null>() != nullptr; }

Object& UnknownElement::ConvertToObject() { return ConvertTo<Object>(); }
Array& UnknownElement::ConvertToArray() { return ConvertTo<Array>(); }
String& UnknownElement::ConvertToString() { return ConvertTo<String>(); }
Number& UnknownElement::ConvertToNumber() { return ConvertTo<Number>(); }
Boolean& UnknownElement::ConvertToBoolean() { return ConvertTo<Boolean>(); }
Null& UnknownElement::ConvertToNull() { return ConvertTo<Null>(); }

void UnknownElement::Accept(Visitor& visitor) { m_pImp->Accept(visitor); }
void UnknownElement::Accept(ConstVisitor& visitor) const { m_pImp->Accept(visitor); }

// There is no shortcut for identical objects, which is why a NaN element differs even from itself.
// Two null elements compare the one shared object with itself and are equal.
bool UnknownElement::operator==(const UnknownElement& other) const { return m_pImp->Compare(*other.m_pImp); }

// ---- Object --------------------------------------------------------------------------------

Object::Member::Member(const std::string& nameIn, const UnknownElement& elementIn) : name(nameIn), element(elementIn) {}

// The parameters have names and so are lvalues here; without std::move both would be copied, the
// element with its whole subtree.
Object::Member::Member(std::string&& nameIn, UnknownElement&& elementIn)
    : name(std::move(nameIn)), element(std::move(elementIn)) {}

bool Object::Member::operator==(const Member& other) const { return name == other.name && element == other.element; }

Object::Object() = default;
Object::Object(const Object& other) = default;
Object& Object::operator=(const Object& other) {
    if (this != &other) {
        // Copying before the swap leaves the members untouched if the copy throws, and lets other
        // be an object nested in this one: the old members die only when copy goes out of scope.
        Members copy(other.m_Members);
        m_Members.swap(copy);
    }
    return *this;
}
Object::Object(Object&& other) noexcept = default;
Object& Object::operator=(Object&& other) noexcept {
    // other receives the old members, so they are not destroyed here.
    m_Members.swap(other.m_Members);
    return *this;
}
Object::~Object() { Clear(); }

Object::iterator Object::Find(const std::string& name) {
    for (iterator it = m_Members.begin(); it != m_Members.end(); ++it) {
        if (it->name == name) return it;
    }
    return m_Members.end();
}

Object::const_iterator Object::Find(const std::string& name) const {
    for (const_iterator it = m_Members.begin(); it != m_Members.end(); ++it) {
        if (it->name == name) return it;
    }
    return m_Members.end();
}

Object::iterator Object::Insert(const Member& member, iterator where) {
    // Checked before anything is inserted. The check scans all members, so building an object of n
    // members this way takes time quadratic in n.
    if (Find(member.name) != End()) throw Exception("Object member already exists: " + member.name);
    return m_Members.insert(where, member);
}

Object::iterator Object::Insert(Member&& member, iterator where) {
    // A rejected member has not been moved from yet, so the caller still has its contents.
    if (Find(member.name) != End()) throw Exception("Object member already exists: " + member.name);
    return m_Members.insert(where, std::move(member));
}

// The returned reference survives later insertions, because list nodes do not move; it ends when
// the member is erased or the object is cleared.
UnknownElement& Object::operator[](const std::string& name) {
    iterator it = Find(name);
    if (it == End()) it = m_Members.insert(End(), Member(name));
    return it->element;
}

// A const object cannot gain a member, so a missing name is an error here instead of an append.
const UnknownElement& Object::operator[](const std::string& name) const {
    const_iterator it = Find(name);
    if (it == End()) throw Exception("Object member not found: " + name);
    return it->element;
}

void Object::Clear() { m_Members.clear(); }

// List equality compares sizes, then members pairwise by position, so {a, b} differs from {b, a}.
bool Object::operator==(const Object& other) const { return m_Members == other.m_Members; }

// ---- Array ---------------------------------------------------------------------------------

Array::Array() = default;
Array::Array(const Array& other) = default;
Array& Array::operator=(const Array& other) {
    if (this != &other) {
        // Copy, then swap, for the same reasons as in Object's copy assignment.
        Elements copy(other.m_Elements);
        m_Elements.swap(copy);
    }
    return *this;
}
Array::Array(Array&& other) noexcept = default;
Array& Array::operator=(Array&& other) noexcept {
    m_Elements.swap(other.m_Elements);
    return *this;
}
Array::~Array() = default;

// Appending to a deque keeps references to the existing elements valid but invalidates iterators,
// so hold the returned reference rather than an earlier iterator.
UnknownElement& Array::AppendNull() {
    m_Elements.emplace_back();
    return m_Elements.back();
}

Array::iterator Array::Insert(const UnknownElement& element) { return m_Elements.insert(m_Elements.end(), element); }

// Inserting anywhere but at either end also invalidates references to the elements already in the
// deque.
Array::iterator Array::Insert(const UnknownElement& element, iterator where) { return m_Elements.insert(where, element); }

bool Array::operator==(const Array& other) const { return m_Elements == other.m_Elements; }

// ---- visitors ------------------------------------------------------------------------------

Visitor::~Visitor() = default;
ConstVisitor::~ConstVisitor() = default;

}  // namespace json
