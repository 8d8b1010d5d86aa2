/*
 * Checks that a value reports the kind it was built with and its type name, that documents keep
 * their stored order, and that lookup, formatting and deep equality behave as value.h describes.
 */
#include "common/bson/value.h"

#include <gtest/gtest.h>

namespace qtools::bson {
namespace {

// Binary subtypes 0x00 and 0x02 both report "[]uint8", while 0x04 keeps "bson.Binary"; MinKey and
// MaxKey share one name.
TEST(Value, CarriesItsKindAndTypeName) {
  struct Case {
    Value v;
    Kind kind;
    const char* name;
  } cases[] = {
      {Value(), Kind::Null, "nil"},
      {Value(int32_t{1}), Kind::Int32, "int"},
      {Value(int64_t{1}), Kind::Int64, "int64"},
      {Value(1.5), Kind::Double, "float64"},
      {Value("s"), Kind::String, "string"},
      {Value(Binary{0x00, "ab"}), Kind::Binary, "[]uint8"},
      {Value(Binary{0x02, "ab"}), Kind::Binary, "[]uint8"},
      {Value(Binary{0x04, "ab"}), Kind::Binary, "bson.Binary"},
      {Value(ObjectId{}), Kind::ObjectId, "bson.ObjectId"},
      {Value(MinKey{}), Kind::MinKey, "bson.orderKey"},
      {Value(MaxKey{}), Kind::MaxKey, "bson.orderKey"},
      {Value(D{{"a", Value(int32_t{1})}}), Kind::Document, "bson.D"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.kind(), c.kind);
    EXPECT_EQ(TypeName(c.v), c.name);
  }
}

TEST(Value, DocumentsKeepOrderAndCompareDeeply) {
  D doc{{"b", Value(int32_t{1})}, {"a", Value(Array{Value("x"), Value()})}};
  EXPECT_EQ(doc[0].Name, "b");
  ASSERT_NE(Lookup(doc, "a"), nullptr);
  EXPECT_EQ(*Lookup(doc, "a"), Value(Array{Value("x"), Value()}));
  EXPECT_EQ(Lookup(doc, "c"), nullptr);
  EXPECT_EQ(FormatValue(doc), "{b:1 a:[x <nil>]}");
  // Same number, different width: the variant alternatives differ, so the values are unequal.
  EXPECT_NE(Value(int32_t{1}), Value(int64_t{1}));
}

}  // namespace
}  // namespace qtools::bson
