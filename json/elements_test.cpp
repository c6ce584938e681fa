/*
 * Checks the value semantics of the JSON tree: checked casts against replacing conversions, unique
 * member names, ordered equality, and assignment where source and target overlap. Each test builds
 * its values in memory and shares no state with the others.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "json/elements.h"

namespace {

TEST(Elements, DefaultIsNullAndCastsAreChecked) {
    json::UnknownElement e;
    EXPECT_TRUE(e.IsNull());
    EXPECT_FALSE(e.IsObject() || e.IsArray() || e.IsString() || e.IsNumber() || e.IsBoolean());

    json::UnknownElement n = json::Number(4);
    // Caught by hand so the message can be checked; ADD_FAILURE reports the case where nothing is
    // thrown.
    try {
        (void)n.CastToString();
        ADD_FAILURE();
    } catch (const json::Exception& ex) {
        EXPECT_STREQ(ex.what(), "Bad cast");
    }
    // The failed cast left the number as it was.
    EXPECT_EQ(n.CastToNumber().Value(), 4.0);
    EXPECT_EQ(n.ConvertToString().Value(), "");  // replaced by the default string
    EXPECT_TRUE(n.IsString());
    n.ConvertToString() = "text";
    EXPECT_EQ(std::string(n.CastToString()), "text");
    EXPECT_TRUE(n.ConvertToNull() == json::Null());
    EXPECT_TRUE(n.IsNull());
}

TEST(Elements, ObjectMembers) {
    json::Object o;
    o["b"] = json::Number(1);
    EXPECT_EQ(o.Size(), 1u);
    EXPECT_TRUE(o["new"].IsNull());  // appended at the end
    EXPECT_EQ(o.Size(), 2u);
    EXPECT_EQ(std::prev(o.End())->name, "new");
    o["b"] = json::Number(2);  // an existing name adds nothing
    EXPECT_EQ(o.Size(), 2u);

    try {
        o.Insert(json::Object::Member("b", json::Boolean(true)));
        ADD_FAILURE();
    } catch (const json::Exception& ex) {
        EXPECT_STREQ(ex.what(), "Object member already exists: b");
    }
    // The rejected insert did not overwrite the earlier value.
    EXPECT_EQ(o["b"].CastToNumber().Value(), 2.0);

    // Names are case-sensitive, so "B" joins "b" and "new" as a third member.
    o.Insert(json::Object::Member("B", json::Boolean(true)));
    EXPECT_EQ(o.Size(), 3u);
    EXPECT_EQ(o.Find("x"), o.End());
    // The const reference selects the overload that throws; through o the same lookup would append
    // a member.
    const json::Object& c = o;
    EXPECT_THROW(c["missing"], json::Exception);
}

TEST(Elements, EqualityIsDeepAndOrdered) {
    json::Object ab, ba;
    ab["a"] = json::Number(1);
    ab["b"] = json::String("x");
    ba["b"] = json::String("x");
    ba["a"] = json::Number(1);
    // The same two members in the opposite order.
    EXPECT_FALSE(ab == ba);
    json::Object copy(ab);
    EXPECT_TRUE(copy == ab);
    copy["b"] = json::String("y");
    EXPECT_EQ(ab["b"].CastToString().Value(), "x");  // copies share nothing

    json::UnknownElement nan = json::Number(std::nan(""));
    // Both sides are the same element, so a pointer comparison in operator== would break this.
    EXPECT_FALSE(nan == nan);
    // Zero and false are different types and are not converted to each other.
    EXPECT_FALSE(json::UnknownElement(json::Number(0)) == json::UnknownElement(json::Boolean(false)));
    EXPECT_TRUE(json::UnknownElement() == json::UnknownElement(json::Null()));

    json::Array a1, a2;
    a1.Insert(json::Number(1));
    a2.Insert(json::Number(1));
    a2.Insert(json::Number(2));
    // Equal as far as a1 goes, but the sizes are 1 and 2.
    EXPECT_FALSE(a1 == a2);
    a1.Insert(json::Number(2));
    EXPECT_TRUE(a1 == a2);
    // Inserting before Begin() turns 1, 2 into null, 1, 2.
    a1.Insert(json::Null(), a1.Begin());
    EXPECT_TRUE(a1.Begin()->IsNull());
}

TEST(Elements, AssignmentKeepsValues) {
    json::UnknownElement e = json::String("self");
    json::UnknownElement& alias = e;
    // Source and target are one object, so the assignment must not release the value it is about
    // to copy.
    e = alias;
    EXPECT_EQ(e.CastToString().Value(), "self");

    // Assigning a part of a value to the value itself.
    json::Object o;
    o["inner"] = json::String("kept");
    json::UnknownElement holder = o;
    // The source lives inside the object that the assignment destroys, so this holds only while
    // the clone is made before the release.
    holder = holder.CastToObject()["inner"];
    EXPECT_EQ(holder.CastToString().Value(), "kept");
}

}  // namespace
