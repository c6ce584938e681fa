/*
 * Each reader looks the member up by name, checks its type and only then converts and assigns,
 * which is why a default in the output survives a false return. FindMember does the lookup for
 * every reader, and FindNumber adds the type check shared by the int, float and double readers.
 * The two array readers go further: once the member proves to be an array they empty the output
 * and filter the elements into it.
 */
#include "json/member_readers.h"

#include <cmath>

namespace json {

namespace {

// Gives a pointer into object, not a copy, so the result is good only while that element exists.
// Null stands for "no such member"; a member holding JSON null still gives a pointer, and the
// callers' type checks turn it down.
const UnknownElement* FindMember(const Object& object, const std::string& name) {
    const Object::const_iterator it = object.Find(name);
    return it == object.End() ? nullptr : &it->element;
}

const Number* FindNumber(const Object& object, const std::string& name) {
    const UnknownElement* element = FindMember(object, name);
    return element && element->IsNumber() ? &element->CastToNumber() : nullptr;
}

}  // namespace

bool TryGetObject(const Object& object, const std::string& name, Object& out) {
    const UnknownElement* element = FindMember(object, name);
    if (element == nullptr || !element->IsObject()) return false;
    out = element->CastToObject();
    return true;
}

bool TryGetString(const Object& object, const std::string& name, std::string& out) {
    const UnknownElement* element = FindMember(object, name);
    if (element == nullptr || !element->IsString()) return false;
    out = element->CastToString().Value();
    return true;
}

bool TryGetBool(const Object& object, const std::string& name, bool& out) {
    const UnknownElement* element = FindMember(object, name);
    if (element == nullptr || !element->IsBoolean()) return false;
    out = element->CastToBoolean().Value();
    return true;
}

bool TryGetInt(const Object& object, const std::string& name, int& out) {
    const Number* number = FindNumber(object, name);
    if (number == nullptr) return false;
    const double value = number->Value();
    // The conversion is only defined when the truncated value fits; NaN fails both comparisons.
    if (!(value > -2147483649.0 && value < 2147483648.0)) return false;
    // The cast drops the fraction: 2.9 gives 2 and -2.9 gives -2.
    out = int(value);
    return true;
}

bool TryGetFloat(const Object& object, const std::string& name, float& out) {
    const Number* number = FindNumber(object, name);
    if (number == nullptr) return false;
    out = float(number->Value());
    return true;
}

bool TryGetDouble(const Object& object, const std::string& name, double& out) {
    const Number* number = FindNumber(object, name);
    if (number == nullptr) return false;
    out = number->Value();
    return true;
}

bool TryGetFloatArray(const Object& object, const std::string& name, std::vector<float>& out) {
    const UnknownElement* element = FindMember(object, name);
    if (element == nullptr || !element->IsArray()) return false;
    const Array& array = element->CastToArray();
    // Emptied only after the type check, so a missing member keeps the caller's values, while
    // ["x"] returns false with out already empty.
    out.clear();
    for (Array::const_iterator it = array.Begin(); it != array.End(); ++it) {
        if (it->IsNumber()) out.push_back(float(it->CastToNumber().Value()));
    }
    // Since out started empty, anything in it is a match: [1, "x", 2] gives {1, 2} and true, []
    // gives true, ["x"] gives false.
    return array.Empty() || !out.empty();
}

bool TryGetBoolArray(const Object& object, const std::string& name, std::vector<bool>& out) {
    const UnknownElement* element = FindMember(object, name);
    if (element == nullptr || !element->IsArray()) return false;
    const Array& array = element->CastToArray();
    out.clear();
    for (Array::const_iterator it = array.Begin(); it != array.End(); ++it) {
        // A number is not taken as a boolean: [true, 1, false] gives {true, false}.
        if (it->IsBoolean()) out.push_back(it->CastToBoolean().Value());
    }
    return array.Empty() || !out.empty();
}

}  // namespace json
