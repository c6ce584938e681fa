// Typed member readers: "does this object have a member of this name and type, and what is it",
// without exceptions. Each returns true and fills the output when the member exists (name compared
// byte for byte) and holds the type; otherwise it returns false and leaves the output untouched,
// so a default placed in the output before the call survives. No string/number coercion.
#pragma once

#include <string>
#include <vector>

#include "json/elements.h"

namespace json {

// Replaces out's members by a copy of the member object's.
bool TryGetObject(const Object& object, const std::string& name, Object& out);
bool TryGetString(const Object& object, const std::string& name, std::string& out);
bool TryGetBool(const Object& object, const std::string& name, bool& out);
// Truncates toward zero; false (out untouched) for NaN, infinities and values outside int32.
bool TryGetInt(const Object& object, const std::string& name, int& out);
bool TryGetFloat(const Object& object, const std::string& name, float& out);
bool TryGetDouble(const Object& object, const std::string& name, double& out);
// For an array member: empties out, appends the elements of the wanted type (others skipped) and
// returns true when the array is empty or at least one matched. A missing or non-array member
// gives false with out untouched.
bool TryGetFloatArray(const Object& object, const std::string& name, std::vector<float>& out);
bool TryGetBoolArray(const Object& object, const std::string& name, std::vector<bool>& out);

}  // namespace json
