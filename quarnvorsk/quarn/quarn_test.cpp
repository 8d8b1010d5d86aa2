// Tests of the type model: how sampled values are classified and counted,
// and how types are combined and copied.
#include "quarnvorsk/quarn/quarn.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/bson/codec.h"

namespace qtools::quarn {
namespace {

using bson::D;

std::string describe(const Type& t);

// "name:count" per type in list order; arrays and documents show their insides.
std::string describeTypes(const TypeContainer& c) {
  std::string out;
  for (const auto& t : c.Types) {
    if (!out.empty()) out += " ";
    out += describe(*t);
  }
  return out;
}

// Fields sorted by name as "{name#count=types; ...}".
std::string describeDoc(const Document& d) {
  std::vector<const Field*> fields;
  for (const auto& [_, f] : d.Fields) fields.push_back(&f);
  std::sort(fields.begin(), fields.end(), [](auto a, auto b) { return a->Name < b->Name; });
  std::string out = "{";
  for (const Field* f : fields) {
    if (out.size() > 1) out += "; ";
    out += f->Name + "#" + std::to_string(f->Count) + "=" + describeTypes(*f);
  }
  return out + "}";
}

std::string describe(const Type& t) {
  std::string out = t.Name() + ":" + std::to_string(t.Count());
  if (t.Kind() == TypeKind::Array) out += "[" + describeTypes(static_cast<const Array&>(t)) + "]";
  if (t.Kind() == TypeKind::Document) out += describeDoc(static_cast<const Document&>(t));
  return out;
}

Collection fold(const std::vector<D>& docs) {
  Collection c("c");
  for (const auto& d : docs) c.IncludeSample(d);
  return c;
}

TEST(IncludeSample, ClassifiesEveryElementType) {
  struct Case {
    bson::Value value;
    std::string want;
  };
  const Case cases[] = {
      {1.5, "float64:1"},
      {"s", "string:1"},
      {bson::Binary{0x00, "x"}, "[]uint8:1"},
      {bson::Binary{0x02, "x"}, "[]uint8:1"},
      {bson::Binary{0x04, "x"}, "bson.Binary:1"},
      {bson::Binary{0x80, "x"}, "bson.Binary:1"},
      {bson::Undefined{}, "bson.undefined:1"},
      {bson::ObjectId{}, "bson.ObjectId:1"},
      {true, "bool:1"},
      {bson::DateTime{5}, "date:1"},
      {bson::RegEx{"a", "i"}, "bson.RegEx:1"},
      {bson::DBPointer{"n", {}}, "bson.DBPointer:1"},
      {bson::JavaScript{"f()"}, "bson.JavaScript:1"},
      {bson::Symbol{"s"}, "bson.Symbol:1"},
      {bson::CodeWithScope{"f()", {}}, "bson.JavaScript:1"},
      {int32_t{1}, "int:1"},
      {bson::QuarnTimestamp{7}, "bson.QuarnTimestamp:1"},
      {int64_t{1}, "int64:1"},
      {bson::MinKey{}, "bson.orderKey:1"},
      {bson::MaxKey{}, "bson.orderKey:1"},
      {bson::Null{}, ""},
  };
  for (const auto& c : cases) {
    Field f("x");
    f.includeSample(c.value);
    EXPECT_EQ(describeTypes(f), c.want) << bson::FormatValue(c.value);
    EXPECT_EQ(f.Count, 1);
  }
}

TEST(IncludeSample, KindsAndNamesOfTheTypesTheProgramsLookFor) {
  struct Case {
    bson::Value value;
    TypeKind kind;
    std::string_view name;
  };
  const Case cases[] = {
      {D{}, TypeKind::Document, DocumentTypeName},
      {bson::Array{}, TypeKind::Array, ArrayTypeName},
      {bson::DateTime{5}, TypeKind::Scalar, DateTypeName},
      {true, TypeKind::Scalar, BoolTypeName},
      {int32_t{1}, TypeKind::Scalar, IntTypeName},
      // The name the driver gives an object id is the one the loader looks for.
      {bson::ObjectId{}, TypeKind::Scalar, ObjectIdTypeName},
  };
  for (const auto& c : cases) {
    Field f("x");
    f.includeSample(c.value);
    ASSERT_EQ(f.Types.size(), 1u);
    EXPECT_EQ(f.Types[0]->Kind(), c.kind) << c.name;
    EXPECT_EQ(f.Types[0]->Name(), c.name);
    EXPECT_EQ(f.Types[0]->Copy()->Kind(), c.kind) << c.name;
  }
}

TEST(IncludeSample, CountsTypesInFirstSeenOrder) {
  auto c = fold({
      D{{"i", int32_t{1}}, {"n", bson::Null{}}, {"k", bson::MinKey{}}, {"e", bson::Array{}}},
      D{{"i", "s"}, {"n", bson::Null{}}, {"k", bson::MaxKey{}},
        {"e", bson::Array{int32_t{1}, "s", bson::Null{}, int32_t{2}}}},
      D{{"i", "t"}, {"s", D{{"a", int32_t{1}}}}, {"e", bson::Array{bson::Array{int32_t{1}}, bson::Array{int32_t{1}, int32_t{2}}}}},
      D{{"i", "u"}, {"s", D{{"b", true}}}, {"s", D{{"a", 2.5}}}},
  });
  EXPECT_EQ(c.Doc.Count(), 4);
  EXPECT_EQ(describeDoc(c.Doc),
            "{e#3=array:3[int:2 string:1 array:2[int:3]]; "
            "i#4=int:1 string:3; "
            "k#2=bson.orderKey:2; "
            "n#2=; "
            "s#3=document:3{a#2=int:1 float64:1; b#1=bool:1}}");
}

// Each field is looked for first where the previous document had it: the
// counts hold whether the next document keeps that order, swaps it, stops
// short, goes on, or names a field twice; and after a move.
TEST(IncludeSample, FieldsInChangingOrders) {
  const int32_t one = 1;
  auto c = fold({
      D{{"a", one}, {"b", one}, {"c", one}},
      D{{"a", one}, {"b", one}, {"c", one}},
      D{{"b", "s"}, {"a", one}, {"c", one}},
      D{{"a", one}, {"b", one}},
      D{{"a", one}, {"b", one}, {"c", one}, {"d", true}},
      D{{"c", one}, {"c", "s"}},
      D{},
  });
  const std::string want = "{a#5=int:5; b#5=int:4 string:1; c#6=int:5 string:1; d#1=bool:1}";
  EXPECT_EQ(c.Doc.Count(), 7);
  EXPECT_EQ(describeDoc(c.Doc), want);

  Collection moved(std::move(c));
  moved.IncludeSample(D{{"c", one}, {"c", one}});
  moved.IncludeSample(D{{"a", one}, {"d", true}});
  EXPECT_EQ(describeDoc(moved.Doc), "{a#6=int:6; b#5=int:4 string:1; c#8=int:7 string:1; d#2=bool:2}");
}

TEST(IncludeSample, EmptyAndNestedArrays) {
  Field empty("e");
  empty.includeSample(bson::Array{});
  EXPECT_EQ(describeTypes(empty), "array:1[]");

  Field nested("m");
  nested.includeSample(bson::Array{bson::Array{int32_t{1}}, bson::Array{int32_t{1}, int32_t{2}}});
  EXPECT_EQ(describeTypes(nested), "array:1[array:2[int:3]]");
}

// Two documents with overlapping fields, each holding nested types.
struct CombineFixture : ::testing::Test {
  Collection a = fold({
      D{{"x", int32_t{1}}, {"sub", D{{"p", int32_t{1}}}}},
      D{{"x", "s"}, {"sub", D{{"p", int32_t{2}}}}},
  });
  Collection b = fold({
      D{{"x", int32_t{3}}, {"y", true}, {"sub", D{{"q", int32_t{1}}}}, {"arr", bson::Array{int32_t{1}}}},
  });
};

TEST_F(CombineFixture, CombineDocumentsMergesFieldsAndKeepsFirstCount) {
  const std::string beforeA = describeDoc(a.Doc), beforeB = describeDoc(b.Doc);
  auto merged = CombineDocuments(a.Doc, b.Doc);
  EXPECT_EQ(merged->Count(), 2);
  // Field and scalar counts add up; the nested document under sub keeps the
  // receiver's count although b's sub-document was merged into it.
  EXPECT_EQ(describeDoc(*merged),
            "{arr#1=array:1[int:1]; sub#3=document:2{p#2=int:2; q#1=int:1}; x#3=int:2 string:1; y#1=bool:1}");
  EXPECT_EQ(describeDoc(a.Doc), beforeA);
  EXPECT_EQ(describeDoc(b.Doc), beforeB);
}

TEST(ArrayCombine, AddsCountsAndAppendsNewElementTypes) {
  Array x, y;
  x.includeSample(bson::Array{int32_t{1}});
  y.includeSample(bson::Array{"s", int32_t{2}});
  y.includeSample(bson::Array{});
  x.Combine(y);
  EXPECT_EQ(describe(static_cast<const Type&>(x)), "array:3[int:2 string:1]");
  EXPECT_EQ(describe(static_cast<const Type&>(y)), "array:2[string:1 int:1]");
}

TEST_F(CombineFixture, CopyIsDeep) {
  auto copy = a.Doc.Copy();
  auto& doc = static_cast<Document&>(*copy);
  EXPECT_EQ(describeDoc(doc), describeDoc(a.Doc));
  doc.Combine(b.Doc);
  doc.Fields.at("x").Types[0]->Combine(*doc.Fields.at("x").Types[0]->Copy());
  doc.Fields.at("sub").includeSample(D{{"p", int32_t{9}}});
  EXPECT_EQ(describeDoc(a.Doc), "{sub#2=document:2{p#2=int:2}; x#2=int:1 string:1}");
}

// Folding a document where it lies in its BSON bytes gives the model that
// folding its decoded form gives: the same types, counts and orders.
TEST(IncludeSample, FoldingBytesInPlaceMatchesFoldingDecodedDocuments) {
  const std::vector<D> docs = {
      D{{"_id", bson::ObjectId{}}, {"f", 1.5}, {"s", "t"}, {"b", bson::Binary{0x00, "x"}},
        {"o", bson::Binary{0x02, "x"}}, {"u", bson::Binary{0x04, "x"}}, {"un", bson::Undefined{}}, {"t", true},
        {"d", bson::DateTime{5}}, {"r", bson::RegEx{"a", "i"}}, {"p", bson::DBPointer{"n", {}}},
        {"j", bson::JavaScript{"f()"}}, {"y", bson::Symbol{"s"}}, {"w", bson::CodeWithScope{"f()", {}}},
        {"i", int32_t{1}}, {"ts", bson::QuarnTimestamp{7}}, {"l", int64_t{1}}, {"mn", bson::MinKey{}},
        {"mx", bson::MaxKey{}}, {"n", bson::Null{}}},
      D{{"i", "s"}, {"j", bson::CodeWithScope{"g()", D{{"x", int32_t{1}}}}}, {"mn", bson::MaxKey{}},
        {"e", bson::Array{int32_t{1}, "s", bson::Null{}, bson::Array{bson::Array{}}, D{{"k", 2.5}}}},
        {"sub", D{{"a", D{{"b", bson::Array{D{{"c", int32_t{1}}}}}}}}}, {"i", int64_t{2}}},
      D{{"e", D{{"k", int32_t{3}}}}, {"sub", bson::Array{}}, {"n", int32_t{4}}},
      D{},
  };
  Collection decoded("c"), inPlace("c");
  for (const auto& d : docs) {
    decoded.IncludeSample(d);
    const std::string bytes = bson::Marshal(d);
    auto view = bson::View(bytes);
    ASSERT_TRUE(view.ok()) << view.error().Message();
    inPlace.IncludeSample(*view);
  }
  EXPECT_EQ(inPlace.Doc.Count(), decoded.Doc.Count());
  EXPECT_EQ(describeDoc(inPlace.Doc), describeDoc(decoded.Doc));
}

// A type is the same as another exactly when their names are equal: a
// scalar made from a name matches the one that folding makes, whatever
// kind of value gave it, and a name that no value gets matches itself only.
TEST(TypeContainer, TypesAreFoundByKindAsTheyWouldBeByName) {
  Field f("x");
  f.includeSample(bson::DateTime{1});
  f.includeSample(bson::CodeWithScope{"f()", {}});
  f.includeSample(bson::MaxKey{});
  f.includeSample(bson::Binary{0x02, "x"});
  f.getOrAddScalar("date").includeSample();
  f.getOrAddScalar("bson.JavaScript").includeSample();
  f.getOrAddScalar("bson.orderKey").includeSample();
  f.getOrAddScalar("[]uint8").includeSample();
  f.getOrAddScalar("geo.2darray").includeSample();
  f.getOrAddScalar("geo.2darray").includeSample();
  f.getOrAddScalar("time.Time").includeSample();
  f.includeSample(bson::Value(bson::Time{}));
  EXPECT_EQ(describeTypes(f), "date:2 bson.JavaScript:2 bson.orderKey:2 []uint8:2 geo.2darray:2 time.Time:2");
  for (const auto& t : f.Types) {
    EXPECT_EQ(f.getByName(t->Name()), t.get()) << t->Name();
    EXPECT_EQ(f.getLike(*t->Copy()), t.get()) << t->Name();
    for (const auto& other : f.Types) EXPECT_EQ(SameType(*t, *other), t == other) << t->Name();
  }
  Array array;
  Document document;
  EXPECT_FALSE(SameType(array, document));
  EXPECT_TRUE(SameType(array, *array.Copy()));
  EXPECT_FALSE(SameType(*f.Types[0], document));
}

}  // namespace
}  // namespace qtools::quarn
