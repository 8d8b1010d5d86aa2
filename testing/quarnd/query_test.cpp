// Filters and ordering used by the stand-in's find and delete.
#include "testing/quarnd/query.h"

#include <gtest/gtest.h>

namespace qtools::testing {
namespace {

// Each neighbouring pair is compared both ways, so the order is checked for consistency as well as
// direction.
TEST(Query, ServerOrderAcrossTypes) {
  // Ascending, as the server sorts them; numbers of any width interleave.
  const std::vector<bson::Value> ordered = {
      bson::MinKey{},
      bson::Null{},
      int32_t{-3},
      2.5,
      int64_t{3},
      int64_t{9007199254740993},
      "a",
      "b",
      bson::D{{"x", int32_t{1}}},
      bson::Array{int32_t{1}},
      bson::Binary{0, "z"},
      bson::ObjectId{},
      false,
      true,
      bson::DateTime{-1},
      bson::DateTime{5},
      bson::QuarnTimestamp{1},
      bson::RegEx{"a", ""},
      bson::MaxKey{},
  };
  // Stops one short of the end because each step reads the next element.
  for (size_t i = 0; i + 1 < ordered.size(); ++i) {
    EXPECT_LT(CompareValues(ordered[i], ordered[i + 1]), 0) << i;
    EXPECT_GT(CompareValues(ordered[i + 1], ordered[i]), 0) << i;
  }
  // Mixed widths and a double with the same numeric value compare equal.
  EXPECT_EQ(CompareValues(int32_t{3}, 3.0), 0);
  EXPECT_EQ(CompareValues(int64_t{3}, int32_t{3}), 0);
  // Integers beyond double precision stay distinct.
  EXPECT_LT(CompareValues(int64_t{9007199254740992}, int64_t{9007199254740993}), 0);
}

// The document has a plain number, a sub-document reached through "s.t", and an array for element
// matches.
TEST(Query, EqualityFilters) {
  const bson::D doc = {{"a", int32_t{1}}, {"s", bson::D{{"t", "x"}}}, {"tags", bson::Array{"red", "blue"}}};
  struct Case {
    bson::D filter;
    bool match;
  };
  const Case cases[] = {
      {{}, true},
      {{{"a", 1.0}}, true},
      {{{"a", int64_t{2}}}, false},
      {{{"s.t", "x"}}, true},
      {{{"s.t.u", "x"}}, false},
      {{{"tags", "blue"}}, true},
      {{{"tags", "green"}}, false},
      {{{"missing", bson::Null{}}}, true},
      {{{"missing", int32_t{1}}}, false},
      {{{"a", int32_t{1}}, {"s.t", "y"}}, false},
  };
  for (const auto& c : cases) {
    auto r = Matches(doc, c.filter);
    ASSERT_TRUE(r.ok()) << bson::FormatValue(c.filter);
    EXPECT_EQ(*r, c.match) << bson::FormatValue(c.filter);
  }
  // An operator inside a field's value is refused with its own name.
  auto op = Matches(doc, {{"a", bson::D{{"$gt", int32_t{0}}}}});
  ASSERT_FALSE(op.ok());
  EXPECT_EQ(op.error().Message(), "unsupported query operator $gt");
  // A top-level operator is refused by its field name.
  auto top = Matches(doc, {{"$or", bson::Array{}}});
  ASSERT_FALSE(top.ok());
  EXPECT_EQ(top.error().Message(), "unsupported query operator $or");
}

TEST(Query, SortIsStableAndMultiKey) {
  const std::vector<bson::D> stored = {
      {{"n", int32_t{1}}, {"k", "b"}},
      {{"n", int32_t{2}}, {"k", "a"}},
      {{"n", int32_t{3}}, {"k", "b"}},
      {{"n", int32_t{4}}},
  };
  std::vector<const bson::D*> docs;
  for (const auto& d : stored) docs.push_back(&d);
  // Descending by k: the two "b" documents keep stored order (1, 3), then "a" (2), then 4, whose
  // missing k sorts as null.
  ASSERT_TRUE(SortDocuments(docs, {{"k", int32_t{-1}}}).ok());
  std::vector<int32_t> order;
  for (const auto* d : docs) order.push_back(bson::Lookup(*d, "n")->as<int32_t>());
  EXPECT_EQ(order, (std::vector<int32_t>{1, 3, 2, 4}));  // missing sorts as null, lowest

  // Starts from the previous order: k ascending puts missing k first (4) and then "a" (2); the two
  // "b" documents are ordered by n descending (3, 1); a double and an int64 direction are both
  // accepted.
  ASSERT_TRUE(SortDocuments(docs, {{"k", 1.0}, {"n", int64_t{-1}}}).ok());
  order.clear();
  for (const auto* d : docs) order.push_back(bson::Lookup(*d, "n")->as<int32_t>());
  EXPECT_EQ(order, (std::vector<int32_t>{4, 2, 3, 1}));

  // A string direction is refused and the message shows the bad value.
  auto bad = SortDocuments(docs, {{"k", "up"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "bad sort direction for k: up");
}

}  // namespace
}  // namespace qtools::testing
