// Types built at run time: equal descriptions are one type, a name keeps its
// first type, and Compose refuses parts that do not fit, saying what.
#include "common/json/runtime_types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json/test_values.h"

namespace qtools::json {
namespace {

using testing::plainRecord;

TEST(RuntimeTypes, EqualDescriptionsAreOneType) {
  const Type* int32 = TypeOf<int32_t>();
  EXPECT_EQ(BasicType(Kind::Int32), int32);
  // Uintptr has no C++ type in BasicType's switch, so this exercises the interning in the
  // structural registry.
  EXPECT_EQ(BasicType(Kind::Uintptr), BasicType(Kind::Uintptr));
  EXPECT_EQ(ListOf(int32), ListOf(int32));
  EXPECT_EQ(MapOf(TypeOf<std::string>(), int32), MapOf(TypeOf<std::string>(), int32));
  EXPECT_EQ(ReferenceTo(int32), ReferenceTo(int32));
  EXPECT_EQ(FixedArrayOf(int32, 2), FixedArrayOf(int32, 2));
  EXPECT_NE(FixedArrayOf(int32, 2), FixedArrayOf(int32, 3));
  EXPECT_NE(ListOf(int32), ListOf(TypeOf<int64_t>()));
  // Type names read outer to inner: an array of two lists of int32.
  EXPECT_EQ(FixedArrayOf(ListOf(int32), 2)->String(), "[2][]int32");

  const Type* named = NamedType("runtime_types_test.Count", int32);
  // The second description, over string, is ignored because the name is taken; the kind stays
  // Int32.
  EXPECT_EQ(NamedType("runtime_types_test.Count", TypeOf<std::string>()), named);
  EXPECT_EQ(named->kind(), Kind::Int32);
  int described = 0;
  auto record = [&](const Type*) {
    ++described;
    return std::vector<FieldDecl>{{"A", int32, true, false, ""}};
  };
  const Type* first = RecordType("runtime_types_test.Rec", record);
  EXPECT_EQ(RecordType("runtime_types_test.Rec", record), first);
  // The field callback ran only once: on the second call the name was already taken, so the
  // registry never called it.
  EXPECT_EQ(described, 1);
}

TEST(RuntimeTypes, ComposeRefusesPartsThatDoNotFit) {
  const Type* int32 = TypeOf<int32_t>();
  const Type* text = TypeOf<std::string>();
  const Any one = Any::Of(int32_t{1});
  const Any a = Any::Of(std::string("a"));
  const Type* rec = plainRecord("runtime_types_test.Pair", {{"A", int32}});
  // Each Composite initializer lists absent, keys and parts, in that order.
  struct Case {
    const Type* type;
    Composite parts;
    std::string error;
  } cases[] = {
      {int32, {}, "a value of int32 is not made of parts"},
      {FixedArrayOf(int32, 2), {true, {}, {}}, "an absent [2]int32 holds nothing"},
      {ListOf(int32), {true, {}, {one}}, "an absent []int32 holds nothing"},
      {ListOf(int32), {false, {one}, {}}, "[]int32 has no keys"},
      {ListOf(int32), {false, {}, {one, a}}, "element 1 is string, not int32"},
      {ListOf(int32), {false, {}, {Any()}}, "element 0 is nothing, not int32"},
      {FixedArrayOf(int32, 2), {false, {}, {one}}, "[2]int32 has 2 elements, not 1"},
      {MapOf(text, int32), {false, {a}, {}}, "a map of 1 keys with 0 elements"},
      {MapOf(text, int32), {false, {one}, {one}}, "key 0 is int32, not string"},
      {MapOf(text, int32), {false, {a, a}, {one, one}}, "duplicate map key \"a\""},
      {ReferenceTo(int32), {false, {}, {one, one}}, "a reference designates one value, not 2"},
      {rec, {false, {}, {}}, "runtime_types_test.Pair has 1 fields, not 0"},
      {rec, {false, {}, {a}}, "field A of runtime_types_test.Pair is int32"},
  };
  // Each case must fail, and with the exact message, which names both the expected and the actual
  // count or type.
  for (const auto& c : cases) {
    auto v = Compose(c.type, c.parts);
    ASSERT_FALSE(v.ok()) << c.error;
    EXPECT_EQ(v.error().Message(), c.error);
  }
  // A named type over a composite one keeps its storage, so its values compose too.
  auto named = Compose(NamedType("runtime_types_test.Ints", ListOf(int32)), {false, {}, {one}});
  // The named list inherits the Composite storage of ListOf(int32), so Compose accepts it and it
  // encodes like the list itself.
  ASSERT_TRUE(named.ok()) << named.error().Message();
  EXPECT_EQ(testing::jsonOf(*named), "[1]");
}

}  // namespace
}  // namespace qtools::json
