// Document view tests: a viewed document reads as its decoded form, element by
// element and as a whole, and the view refuses exactly what decoding
// refuses, with the same errors, on hand-made and on mutated input.
#include "common/bson/view.h"

#include <gtest/gtest.h>

#include <random>

#include "common/bson/codec.h"

namespace qtools::bson {
namespace {

ObjectId someId() {
  ObjectId id;
  for (int i = 0; i < 12; ++i) id.Bytes[i] = static_cast<uint8_t>(0xA0 + i);
  return id;
}

// One field of every kind that BSON carries, nested documents and arrays among them.
D everyKind() {
  return D{
      {"double", Value(2.5)},
      {"string", Value("text")},
      {"empty", Value("")},
      {"doc", Value(D{{"inner", Value(int32_t{1})}, {"deeper", Value(D{{"x", Value(true)}})}})},
      {"array", Value(Array{Value(int32_t{1}), Value("two"), Value(Array{}), Value(D{{"k", Value(Null{})}})})},
      {"bytes", Value(Binary{0x00, std::string("\x00\x01", 2)})},
      {"old", Value(Binary{0x02, "xy"})},
      {"uuid", Value(Binary{0x04, "0123456789abcdef"})},
      {"undefined", Value(Undefined{})},
      {"id", Value(someId())},
      {"yes", Value(true)},
      {"no", Value(false)},
      {"when", Value(DateTime{-1500})},
      {"null", Value(Null{})},
      {"regex", Value(RegEx{"^a.*$", "im"})},
      {"pointer", Value(DBPointer{"db.coll", someId()})},
      {"code", Value(JavaScript{"f()"})},
      {"symbol", Value(Symbol{"s"})},
      {"scoped", Value(CodeWithScope{"g()", D{{"y", Value(int64_t{9})}}})},
      {"int32", Value(int32_t{-7})},
      {"stamp", Value(QuarnTimestamp{(uint64_t{5} << 32) | 7})},
      {"int64", Value(int64_t{1} << 40)},
      {"max", Value(MaxKey{})},
      {"min", Value(MinKey{})},
      {"repeated", Value(int32_t{1})},
      {"repeated", Value(int32_t{2})},
  };
}

TEST(DocView, ReadsEveryElementAsDecodingDoes) {
  const D doc = everyKind();
  const std::string bytes = Marshal(doc);
  auto view = View(bytes);
  ASSERT_TRUE(view.ok()) << view.error().Message();
  EXPECT_EQ(view->Bytes(), bytes);
  EXPECT_EQ(view->Decode(), doc);
  EXPECT_EQ(FormatValue(*view), FormatValue(doc));

  size_t i = 0;
  for (const ElementView& e : *view) {
    ASSERT_LT(i, doc.size());
    const DocElem& want = doc[i++];
    EXPECT_EQ(e.Name(), want.Name);
    EXPECT_EQ(e.kind(), want.Val.kind()) << want.Name;
    EXPECT_EQ(e.Decode(), want.Val) << want.Name;
    switch (e.kind()) {
      case Kind::Double: EXPECT_EQ(e.Double(), want.Val.as<double>()); break;
      case Kind::String: EXPECT_EQ(e.String(), want.Val.as<std::string>()); break;
      case Kind::Int32: EXPECT_EQ(e.Int32(), want.Val.as<int32_t>()); break;
      case Kind::Int64: EXPECT_EQ(e.Int64(), want.Val.as<int64_t>()); break;
      case Kind::Bool: EXPECT_EQ(e.Bool(), want.Val.as<bool>()); break;
      case Kind::Binary: EXPECT_EQ(e.BinarySubtype(), want.Val.as<Binary>().Kind); break;
      case Kind::Document: EXPECT_EQ(e.Document().Decode(), want.Val.as<D>()); break;
      case Kind::Array: {
        Array items;
        for (const ElementView& item : e.Document()) items.push_back(item.Decode());
        EXPECT_EQ(items, want.Val.as<Array>());
        break;
      }
      default: break;
    }
  }
  EXPECT_EQ(i, doc.size());

  // Lookup finds the first of repeated names; absent names are absent.
  ASSERT_TRUE(view->Lookup("repeated").has_value());
  EXPECT_EQ(view->Lookup("repeated")->Int32(), 1);
  EXPECT_FALSE(view->Lookup("absent").has_value());
}

TEST(DocView, EmptyDocumentsAndPrefixes) {
  const DocView none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.begin(), none.end());
  EXPECT_TRUE(none.Decode().empty());

  // A document followed by more bytes: the prefix view stops at its end,
  // the whole view refuses the rest as decoding does.
  const std::string first = Marshal(D{{"a", Value(int32_t{1})}});
  const std::string two = first + Marshal(D{});
  size_t consumed = 0;
  auto prefix = ViewPrefix(two, &consumed);
  ASSERT_TRUE(prefix.ok()) << prefix.error().Message();
  EXPECT_EQ(consumed, first.size());
  EXPECT_EQ(prefix->Bytes(), first);
  ASSERT_FALSE(View(two).ok());
  EXPECT_EQ(View(two).error().Message(), Unmarshal(two).error().Message());
}

// Whatever the bytes, the view accepts what decoding accepts and reports
// the same error for the rest; accepted bytes read as their decoded form.
TEST(DocView, RefusesWhatDecodingRefusesWithTheSameErrors) {
  const std::string valid = Marshal(everyKind());
  std::mt19937 rng(11);
  int refused = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string bytes = valid;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < edits && !bytes.empty(); ++k) {
      const size_t at = rng() % bytes.size();
      switch (rng() % 3) {
        case 0: bytes[at] = static_cast<char>(rng()); break;
        case 1: bytes.erase(at, 1 + rng() % 8); break;
        default: bytes.resize(at); break;
      }
    }
    const auto decoded = Unmarshal(bytes);
    const auto viewed = View(bytes);
    ASSERT_EQ(viewed.ok(), decoded.ok()) << "round " << round;
    if (!decoded.ok()) {
      ++refused;
      EXPECT_EQ(viewed.error().Message(), decoded.error().Message()) << "round " << round;
      continue;
    }
    EXPECT_EQ(viewed->Decode(), *decoded) << "round " << round;
  }
  EXPECT_GT(refused, 10000);
}

TEST(DocView, NestingDeeperThanTheLimitIsRefused) {
  Value v(int32_t{1});
  for (int i = 0; i < kMaxNestingDepth + 1; ++i) v = Value(D{{"d", std::move(v)}});
  const std::string bytes = Marshal(D{{"top", std::move(v)}});
  ASSERT_FALSE(View(bytes).ok());
  EXPECT_EQ(View(bytes).error().Message(), Unmarshal(bytes).error().Message());
}

// A reply body viewed from three levels above the top ({cursor: {firstBatch:
// [doc]}}) carries documents as deep as the limit from their own top: the
// document reads and decodes as an element and as a view, the whole body
// decodes, and one level more is refused as decoding refuses it.
TEST(DocView, ABodyCarriesDocumentsCountedFromTheirOwnTop) {
  const int bodyDepth = kTopDepth - 3;
  auto nested = [](int levels) {
    D doc{{"n", Value(int32_t{levels})}};
    for (int i = 1; i < levels; ++i) doc = D{{"d", Value(std::move(doc))}};
    return doc;
  };
  auto body = [&](int levels) {
    return D{{"cursor", Value(D{{"firstBatch", Value(Array{Value(nested(levels))})}})}};
  };

  const D fits = body(kMaxNestingDepth);
  const std::string bytes = Marshal(fits);
  auto view = ViewPrefix(bytes, nullptr, 0, bodyDepth);
  ASSERT_TRUE(view.ok()) << view.error().Message();
  EXPECT_EQ(view->Decode(), fits);
  const DocView batch = view->Lookup("cursor")->Document().Lookup("firstBatch")->Document();
  const ElementView item = *batch.begin();
  EXPECT_EQ(item.Decode(), Value(nested(kMaxNestingDepth)));
  EXPECT_EQ(item.Document().Decode(), nested(kMaxNestingDepth));

  const std::string tooDeep = Marshal(body(kMaxNestingDepth + 1));
  auto refused = ViewPrefix(tooDeep, nullptr, 0, bodyDepth);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), UnmarshalPrefix(tooDeep, nullptr, 0, bodyDepth).error().Message());
  EXPECT_NE(refused.error().Message().find("nests deeper than 100 levels"), std::string::npos);
}

}  // namespace
}  // namespace qtools::bson
