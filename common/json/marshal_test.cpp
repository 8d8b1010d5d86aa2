// json::Marshal over values of every kind: numbers and texts, lists, maps and
// byte lists, records with their options, values that write themselves
// (directly, through references and by addressability), the errors with their
// texts, recursive types from several threads at once, and the start-up state.
#include "common/json/marshal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <thread>

#include "common/json/runtime_types.h"
#include "common/json/test_values.h"
#include "common/json/values.h"

namespace qtools::json {
namespace {

using namespace testing;

// Tests json::Marshal by comparing the text of built values against expected strings, mostly
// through tables of Case rows fed to expectAll. A failed write shows up as "error: " followed by
// the message, so error texts are checked the same way as output. Types are built at run time with
// BasicType, ListOf, MapOf, RecordType and NamedType, and each record gets a distinct name from a
// counter or a round number. The concurrency test gives every round a fresh recursive type, so the
// writer cache starts empty for that type and its forwarding writer is exercised.
class MarshalTest : public ::testing::Test {
 protected:
  // init runs before every test; marshal.h says later calls do nothing, so the start-up state
  // (number type, float writers) is prepared once and is in place before any writer is built.
  void SetUp() override { init(); }
};

// One table row: `what` names the row in a failure message and `want` is the full expected text,
// or "error: " and the message.
struct Case {
  std::string what;
  Any value;
  std::string want;
};

// EXPECT_EQ rather than ASSERT_EQ, so every row is checked even after one fails.
void expectAll(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(jsonOf(c.value), c.want) << c.what;
}

// Builds a value of a bare kind given by Kind rather than by a C++ type, which the tables use for
// Int, Uintptr and the complex kinds.
template <typename C>
Any basic(Kind k, C v) {
  return Any::Make(BasicType(k), v);
}

// The float rows trace formatFloat: 100000.0 gives "1e+05", whose exponent 5 is in range, so it is
// rewritten plain with the one digit padded to 6 integer digits. 1000000.0 has exponent 6 and
// keeps "1e+06". 0.0001 has exponent -4 and becomes "0.0001"; 0.00001 has -5 and stays "1e-05".
// 123456.7 splits "1234567" after 6 digits.
TEST_F(MarshalTest, BasicKinds) {
  // Infinity is written as the bare words +Infinity and -Infinity; they never pass through
  // formatFloat.
  const double inf = std::numeric_limits<double>::infinity();
  // The float32 rows show rounding to 32 bits first: 0.1f writes "0.1" and not its double
  // expansion. Complex128 reaches the default branch of newTypeEncoder, so it fails with
  // UnsupportedTypeError.
  expectAll({
      {"nothing", Any(), "null"},
      {"true", Any::Of(true), "true"},
      {"false", Any::Of(false), "false"},
      {"int8", Any::Of(int8_t{-128}), "-128"},
      {"int", basic(Kind::Int, int64_t{42}), "42"},
      {"int64 min", Any::Of(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {"uint64 max", Any::Of(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {"uintptr", basic(Kind::Uintptr, uint64_t{7}), "7"},
      {"3.0", Any::Of(3.0), "3"},
      {"0.5", Any::Of(0.5), "0.5"},
      {"100000", Any::Of(100000.0), "100000"},
      {"1e6", Any::Of(1000000.0), "1e+06"},
      {"1234567", Any::Of(1234567.0), "1.234567e+06"},
      {"0.0001", Any::Of(0.0001), "0.0001"},
      {"0.00001", Any::Of(0.00001), "1e-05"},
      {"1e100", Any::Of(1e100), "1e+100"},
      {"123456.7", Any::Of(123456.7), "123456.7"},
      {"-0", Any::Of(-0.0), "-0"},
      {"float32 0.1", Any::Of(0.1f), "0.1"},
      {"float32 16777216", Any::Of(16777216.0f), "1.6777216e+07"},
      {"+inf", Any::Of(inf), "+Infinity"},
      {"-inf", Any::Of(-inf), "-Infinity"},
      {"nan", Any::Of(std::nan("")), "NaN"},
      {"text", Any::Of(std::string("a\"b<\t")), R"("a\"b\u003c\u0009")"},
      {"complex", basic(Kind::Complex128, std::complex<double>(1, 2)), "error: json: unsupported type: complex128"},
  });
}

// newSliceEncoder checks for 8-bit elements before anything else, so ownByte's own MarshalJSON is
// never called. A fixed array of bytes takes arrayEncoder and prints numbers.
TEST_F(MarshalTest, ListsArraysMapsAndReferences) {
  const Type* ints = ListOf(TypeOf<int32_t>());
  const Type* bytes = ListOf(TypeOf<uint8_t>());
  const Type* strMap = MapOf(TypeOf<std::string>(), TypeOf<int32_t>());
  const Type* intMap = MapOf(TypeOf<int32_t>(), TypeOf<std::string>());
  // Shorthand for one byte element in the list rows.
  auto b = [](uint8_t v) { return Any::Of(v); };
  // Static, so the address in the "C++ reference" row stays valid for the whole test.
  static const int32_t five = 5;
  // A named byte type that writes itself is still written as Base64 in a list.
  const Type* ownByte = NamedType("marshal_test.OwnByte", TypeOf<uint8_t>(),
                                  {.MarshalJSON = [](const Value&) -> Result<std::string> { return std::string("\"x\""); }});
  // Keys sort byte-wise, so "B" (0x42) comes before "a" and "b". newMapEncoder rejects non-text
  // keys when the writer is built, so even an absent int-keyed map fails instead of writing null.
  expectAll({
      {"absent list", absent(ints), "null"},
      {"empty list", compose(ints, {}), "[]"},
      {"list", compose(ints, {Any::Of(int32_t{1}), Any::Of(int32_t{-2})}), "[1,-2]"},
      {"absent map", absent(strMap), "null"},
      {"empty map", compose(strMap, {}), "{}"},
      {"map sorted byte-wise", textMap(TypeOf<int32_t>(), {{"b", Any::Of(int32_t{1})}, {"a", Any::Of(int32_t{2})}, {"B", Any::Of(int32_t{3})}}),
       R"({"B":3,"a":2,"b":1})"},
      {"map keys escaped", textMap(TypeOf<bool>(), {{"<k>", Any::Of(true)}}), R"({"\u003ck\u003e":true})"},
      {"map with int keys", compose(intMap, {Any::Of(std::string("x"))}, {Any::Of(int32_t{1})}),
       "error: json: unsupported type: map[int32]string"},
      {"absent map with int keys", absent(intMap), "error: json: unsupported type: map[int32]string"},
      {"empty byte list", compose(bytes, {}), R"("")"},
      {"absent byte list", absent(bytes), "null"},
      {"byte list", compose(bytes, {b(1), b(2), b(3)}), R"("AQID")"},
      {"C++ byte list", Any::Of(std::vector<uint8_t>{0xfb, 0xff}), R"("+/8=")"},
      {"C++ reference", Any::Of(&five), "5"},
      {"absent C++ reference", Any::Of(static_cast<const int32_t*>(nullptr)), "null"},
      {"byte array", compose(FixedArrayOf(TypeOf<uint8_t>(), 3), {b(1), b(2), b(3)}), "[1,2,3]"},
      {"own bytes in a list", compose(ListOf(ownByte), {Any::Make(ownByte, uint8_t{1})}), R"("AQ==")"},
      {"absent reference", absent(ReferenceTo(TypeOf<int32_t>())), "null"},
      {"reference", refTo(Any::Of(int32_t{5})), "5"},
      {"reference to reference", refTo(refTo(Any::Of(std::string("s")))), R"("s")"},
      {"dynamic holding nothing", dyn(Any()), "null"},
      {"dynamic", dyn(Any::Of(true)), "true"},
      {"list of dynamic", compose(ListOf(TypeOf<Any>()), {dyn(Any()), dyn(Any::Of(0.5))}), "[null,0.5]"},
      {"complex inside", compose(ListOf(TypeOf<Any>()), {dyn(basic(Kind::Complex64, std::complex<float>()))}),
       "error: json: unsupported type: complex64"},
      {"bson.D", Any::Of(bson::D{{"a", int32_t{1}}, {"b", bson::Value()}}),
       R"([{"Name":"a","Value":1},{"Name":"b","Value":null}])"},
  });
}

// stringEncoder checks for json::Number before anything else. It writes the text bare and
// unchecked ("abc" passes), and writes "0" for an empty number.
TEST_F(MarshalTest, NumbersWriteTheirTextBare) {
  const Type* numbers = plainRecord("marshal_test.Numbers", {{"N", TypeOf<Number>()}});
  expectAll({
      {"number", Any::Of(Number{"12.5e3"}), "12.5e3"},
      {"empty number", Any::Of(Number{""}), "0"},
      {"unchecked", Any::Of(Number{"abc"}), "abc"},
      {"in a record", compose(numbers, {Any::Of(Number{"7"})}), R"({"N":7})"},
  });
}

// A record of one field of type `t` with JSON metadata `json`.
const Type* oneField(const std::string& name, const Type* t, const std::string& json) {
  // Builds a one-field record named `name` whose field F carries the metadata `json`, such as
  // ",omitempty" or ",string"; callers pass a fresh name each time.
  return RecordType(name, [&](const Type*) { return std::vector<FieldDecl>{{"F", t, true, false, json}}; });
}

// Each kind's empty value must vanish from the record and its full value must appear as
// {"F":fullText}. -0.0 counts as empty because it compares equal to 0. NaN does not, so it is kept
// and written "NaN".
TEST_F(MarshalTest, OmitEmptyOnEveryKind) {
  const Type* inner = plainRecord("marshal_test.Inner", {});
  // One row per kind: the field type, a value that must be omitted, one that must be written, and
  // the full value's text.
  struct {
    const Type* type;
    Any empty, full;
    std::string fullText;
  } kinds[] = {
      {TypeOf<bool>(), Any::Of(false), Any::Of(true), "true"},
      {TypeOf<int16_t>(), Any::Of(int16_t{0}), Any::Of(int16_t{-1}), "-1"},
      {TypeOf<uint32_t>(), Any::Of(uint32_t{0}), Any::Of(uint32_t{1}), "1"},
      {TypeOf<double>(), Any::Of(-0.0), Any::Of(0.25), "0.25"},
      {TypeOf<float>(), Any::Of(0.0f), Any::Of(std::nanf("")), "NaN"},
      {TypeOf<std::string>(), Any::Of(std::string()), Any::Of(std::string("x")), R"("x")"},
      {ListOf(TypeOf<bool>()), absent(ListOf(TypeOf<bool>())), compose(ListOf(TypeOf<bool>()), {Any::Of(true)}), "[true]"},
      {ListOf(TypeOf<int8_t>()), compose(ListOf(TypeOf<int8_t>()), {}), compose(ListOf(TypeOf<int8_t>()), {Any::Of(int8_t{0})}), "[0]"},
      {MapOf(TypeOf<std::string>(), TypeOf<bool>()), absent(MapOf(TypeOf<std::string>(), TypeOf<bool>())),
       textMap(TypeOf<bool>(), {{"k", Any::Of(false)}}), R"({"k":false})"},
      {MapOf(TypeOf<std::string>(), TypeOf<int8_t>()), compose(MapOf(TypeOf<std::string>(), TypeOf<int8_t>()), {}),
       textMap(TypeOf<int8_t>(), {{"k", Any::Of(int8_t{0})}}), R"({"k":0})"},
      {FixedArrayOf(TypeOf<bool>(), 0), compose(FixedArrayOf(TypeOf<bool>(), 0), {}), Any(), ""},
      {ReferenceTo(TypeOf<bool>()), absent(ReferenceTo(TypeOf<bool>())), refTo(Any::Of(false)), "false"},
      {TypeOf<Any>(), dyn(Any()), dyn(Any::Of(false)), "false"},
  };
  // Counter that gives each generated record type a distinct name.
  int n = 0;
  for (const auto& k : kinds) {
    const Type* rec = oneField("marshal_test.Omit" + std::to_string(n++), k.type, ",omitempty");
    EXPECT_EQ(jsonOf(compose(rec, {k.empty})), "{}") << k.type->String();
    // A zero-length fixed array has no non-empty value, so its row leaves `full` empty and only
    // the omission is checked.
    if (k.full.empty()) continue;
    EXPECT_EQ(jsonOf(compose(rec, {k.full})), R"({"F":)" + k.fullText + "}") << k.type->String();
  }
  // Never empty: a fixed array of non-zero length, a record.
  const Type* arr = oneField("marshal_test.OmitArray", FixedArrayOf(TypeOf<bool>(), 1), ",omitempty");
  EXPECT_EQ(jsonOf(compose(arr, {compose(FixedArrayOf(TypeOf<bool>(), 1), {Any::Of(false)})})), R"({"F":[false]})");
  // Records fall to isEmptyValue's default case, so even an empty record is never omitted.
  const Type* rec = oneField("marshal_test.OmitRecord", inner, ",omitempty");
  EXPECT_EQ(jsonOf(compose(rec, {compose(inner, {})})), R"({"F":{}})");
}

// Only the bool, integer, float and text writers honour `quoted`. The float writer returns before
// appendQuote for infinities and NaN, so they stay bare.
TEST_F(MarshalTest, TheStringOption) {
  const double inf = std::numeric_limits<double>::infinity();
  const Type* strRef = ReferenceTo(TypeOf<int32_t>());
  int n = 0;
  // Wraps v in a new one-field record with ",string" and returns its text.
  auto quoted = [&](const Any& v) { return jsonOf(compose(oneField("marshal_test.Quoted" + std::to_string(n++), v.type(), ",string"), {v})); };
  EXPECT_EQ(quoted(Any::Of(true)), R"({"F":"true"})");
  EXPECT_EQ(quoted(Any::Of(int64_t{42})), R"({"F":"42"})");
  EXPECT_EQ(quoted(Any::Of(uint8_t{7})), R"({"F":"7"})");
  EXPECT_EQ(quoted(Any::Of(1.5)), R"({"F":"1.5"})");
  EXPECT_EQ(quoted(Any::Of(inf)), R"({"F":+Infinity})");
  EXPECT_EQ(quoted(Any::Of(-inf)), R"({"F":-Infinity})");
  EXPECT_EQ(quoted(Any::Of(std::nan(""))), R"({"F":NaN})");
  // A text is escaped twice: the content is the JSON string of the text.
  EXPECT_EQ(quoted(Any::Of(std::string("a\"b"))), R"({"F":"\"a\\\"b\""})");
  // ptrEncoder calls the element writer with quoted false, so the option does not reach through a
  // reference; likewise a list writes [1].
  EXPECT_EQ(quoted(refTo(Any::Of(int32_t{3}))), R"({"F":3})");
  EXPECT_EQ(quoted(absent(strRef)), R"({"F":null})");
  // The Number check in stringEncoder comes before the quoted branch, so a Number stays unquoted.
  EXPECT_EQ(quoted(Any::Of(Number{"12"})), R"({"F":12})");
  EXPECT_EQ(quoted(compose(ListOf(TypeOf<int32_t>()), {Any::Of(int32_t{1})})), R"({"F":[1]})");
}

// Expects E's X and Y to be written at the outer level, lowercase b to be left out and B to be
// renamed "bee".
TEST_F(MarshalTest, RecordsWithPromotedMembers) {
  const Type* inner = plainRecord("marshal_test.Embedded", {{"X", TypeOf<int32_t>()}, {"Y", TypeOf<int32_t>()}});
  const Type* outer = RecordType("marshal_test.Outer", [&](const Type*) {
    return std::vector<FieldDecl>{{"A", TypeOf<bool>(), true, false, ""},
                                  {"E", ReferenceTo(inner), true, true, ""},
                                  {"b", TypeOf<bool>(), false, false, ""},
                                  {"B", TypeOf<std::string>(), true, false, "bee,omitempty"}};
  });
  // The embedded value with X=1 and Y=2, reached through E's reference in the first row.
  const Any e = compose(inner, {Any::Of(int32_t{1}), Any::Of(int32_t{2})});
  // In the second row E is absent, so no X or Y appears; structEncoder skips any field whose value
  // is not valid. B is an empty text under omitempty, so it is dropped too.
  expectAll({
      {"promoted", compose(outer, {Any::Of(true), refTo(e), Any::Of(false), Any::Of(std::string("v"))}),
       R"({"A":true,"X":1,"Y":2,"bee":"v"})"},
      {"through an absent reference", compose(outer, {Any::Of(false), absent(ReferenceTo(inner)), Any::Of(true), Any::Of(std::string())}),
       R"({"A":false})"},
  });
}

// appendOwnJSON passes a value's own text through compact. White space is dropped and "<" escaped,
// while extended forms such as NumberLong(5) survive. Any failure is raised as encodeFailure,
// which unwinds out of nested writers, so one bad element fails the whole list.
TEST_F(MarshalTest, ValuesThatWriteThemselves) {
  // Methods whose MarshalJSON ignores the value and returns `text` unchanged.
  auto writes = [](std::string text) {
    return Methods{.MarshalJSON = [text](const Value&) -> Result<std::string> { return text; }};
  };
  const Type* spaced = NamedType("marshal_test.Spaced", TypeOf<int32_t>(), writes(" { \"a\" :\n  \"<\" }\n"));
  const Type* extended = NamedType("marshal_test.Extended", TypeOf<int32_t>(), writes("{ a: NumberLong(5), 'b': new  Date(1) }"));
  const Type* invalid = NamedType("marshal_test.Invalid", TypeOf<int32_t>(), writes("{\"a\":"));
  // An empty own text is refused by compaction with "unexpected end of JSON input".
  const Type* empty = NamedType("marshal_test.Empty", TypeOf<int32_t>(), writes(""));
  const Type* failing = NamedType("marshal_test.Failing", TypeOf<int32_t>(),
                                  {.MarshalJSON = [](const Value&) -> Result<std::string> { return Error("no form"); }});
  const Type* text = NamedType("marshal_test.Text", TypeOf<int32_t>(),
                               {.MarshalText = [](const Value& v) -> Result<std::string> { return "<" + std::to_string(v.Int()) + ">"; }});
  const Type* failingText = NamedType("marshal_test.FailingText", TypeOf<int32_t>(),
                                      {.MarshalText = [](const Value&) -> Result<std::string> { return Error("no text"); }});
  // Both fields are absent handles; isAbsentHandle writes null before Failing's method could be
  // called.
  const Type* holder = plainRecord("marshal_test.Holder", {{"A", ReferenceTo(failing)}, {"B", TypeOf<Any>()}});
  // Each named type holds 4, which the text row shows as "<4>".
  auto of = [](const Type* t) { return Any::Make(t, int32_t{4}); };
  // The error names the type passed to appendOwnJSON, which is v.type(); that is why the reference
  // row says *marshal_test.Failing. MarshalerError always says "MarshalJSON", even for
  // MarshalText.
  expectAll({
      {"compacted and escaped", of(spaced), R"({"a":"\u003c"})"},
      {"extended dialect", of(extended), "{a:NumberLong(5),'b':new Date(1)}"},
      {"in a list", compose(ListOf(extended), {of(extended)}), "[{a:NumberLong(5),'b':new Date(1)}]"},
      {"invalid text fails the whole write", compose(ListOf(invalid), {of(invalid)}),
       "error: json: error calling MarshalJSON for type marshal_test.Invalid: unexpected end of JSON input"},
      {"empty text", of(empty), "error: json: error calling MarshalJSON for type marshal_test.Empty: unexpected end of JSON input"},
      {"error", of(failing), "error: json: error calling MarshalJSON for type marshal_test.Failing: no form"},
      {"error through a reference", refTo(of(failing)),
       "error: json: error calling MarshalJSON for type *marshal_test.Failing: no form"},
      {"absent reference", compose(holder, {absent(ReferenceTo(failing)), dyn(Any())}), R"({"A":null,"B":null})"},
      {"text", of(text), R"("\u003c4\u003e")"},
      {"text error", of(failingText), "error: json: error calling MarshalJSON for type marshal_test.FailingText: no text"},
      {"text through a reference", refTo(of(text)), R"("\u003c4\u003e")"},
  });
}

// The methods here are declared only on the reference. newTypeEncoder wraps them in
// condAddrEncoder, which calls them only when CanAddr holds and otherwise falls back to the plain
// int writer. The EXPECT_TRUE inside checks that no call ever gets a non-addressable value.
TEST_F(MarshalTest, OperationsDeclaredOnReferencesNeedAnAddressableValue) {
  const Type* byRef = NamedType("marshal_test.ByRef", TypeOf<int32_t>(), {},
                                {.MarshalJSON = [](const Value& v) -> Result<std::string> {
                                  EXPECT_TRUE(v.CanAddr());
                                  return "\"ref " + std::to_string(v.Int()) + "\"";
                                }});
  const Type* textByRef = NamedType("marshal_test.TextByRef", TypeOf<int32_t>(), {},
                                    {.MarshalText = [](const Value& v) -> Result<std::string> { return "t" + std::to_string(v.Int()); }});
  const Type* rec = plainRecord("marshal_test.HasByRef", {{"V", byRef}});
  const Type* arr = FixedArrayOf(byRef, 1);
  const Any v = Any::Make(byRef, int32_t{1});
  // The same record value is used both directly and through a reference, so only addressability
  // differs between those rows.
  const Any r = compose(rec, {v});
  // Values reached through a reference, a list element or a fixed array inside a list are
  // addressable. A value given directly, a map element or a value held by a dynamic value is not,
  // so those rows print 1 or 2.
  expectAll({
      {"direct", v, "1"},
      {"through a reference", refTo(v), R"("ref 1")"},
      {"list element", compose(ListOf(byRef), {v}), R"(["ref 1"])"},
      {"field of a record reached through a reference", refTo(r), R"({"V":"ref 1"})"},
      {"field of a record given directly", r, R"({"V":1})"},
      {"element of a fixed array in a list", compose(ListOf(arr), {compose(arr, {v})}), R"([["ref 1"]])"},
      {"element of a fixed array given directly", compose(arr, {v}), "[1]"},
      {"map element", textMap(byRef, {{"k", v}}), R"({"k":1})"},
      {"held by a dynamic value", dyn(v), "1"},
      {"dynamic value in a list", compose(ListOf(TypeOf<Any>()), {dyn(v)}), "[1]"},
      {"text through a reference", refTo(Any::Make(textByRef, int32_t{2})), R"("t2")"},
      {"text direct", Any::Make(textByRef, int32_t{2}), "2"},
  });
}

// A record type that holds a list of references to itself.
const Type* treeType(const std::string& name) {
  // RecordType passes the type being built as `self`, so Kids can be a list of references to Tree.
  // Building its writer then asks typeEncoder for Tree again and gets the forwarding writer.
  return RecordType(name, [](const Type* self) {
    return std::vector<FieldDecl>{{"Name", TypeOf<std::string>(), true, false, ""},
                                  {"Kids", ListOf(ReferenceTo(self)), true, false, "kids,omitempty"}};
  });
}

// Builds a node whose kids are wrapped in references, matching the Kids field type.
Any tree(const Type* t, const std::string& name, std::vector<Any> kids) {
  std::vector<Any> refs;
  for (auto& k : kids) refs.push_back(refTo(k));
  return compose(t, {Any::Of(name), compose(ListOf(ReferenceTo(t)), std::move(refs))});
}

TEST_F(MarshalTest, RecursiveTypes) {
  const Type* t = treeType("marshal_test.Tree");
  const Any v = tree(t, "a", {tree(t, "b", {}), tree(t, "c", {tree(t, "d", {})})});
  // Leaf nodes have empty Kids lists, which omitempty drops, so they show only "Name".
  EXPECT_EQ(jsonOf(v), R"({"Name":"a","kids":[{"Name":"b"},{"Name":"c","kids":[{"Name":"d"}]}]})");
}

TEST_F(MarshalTest, ManyThreadsWriteAFreshRecursiveTypeAtOnce) {
  for (int round = 0; round < 20; ++round) {
    // A new type name each round means no cached writer, so the threads meet the build of a
    // recursive type at once.
    const Type* t = treeType("marshal_test.ConcurrentTree" + std::to_string(round));
    const Any v = tree(t, "a", {tree(t, "b", {tree(t, "c", {})})});
    std::vector<std::string> got(8);
    std::vector<std::thread> threads;
    // Each thread writes only its own slot of `got`, and `i` is captured by value, so the threads
    // share no written data.
    for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = jsonOf(v); });
    for (auto& th : threads) th.join();
    // Every thread must get the same text, whether it built the writer or waited on another
    // thread's forwarding writer.
    for (const auto& g : got) EXPECT_EQ(g, R"({"Name":"a","kids":[{"Name":"b","kids":[{"Name":"c"}]}]})");
  }
}

TEST_F(MarshalTest, ExtendedValueTypesWriteTheirExtendedForm) {
  bson::ObjectId oid;
  // Only the last of the 12 bytes is set, so the expected $oid hex ends in "ab" after 22 zeros.
  oid.Bytes[11] = 0xab;
  // The DBRef error rows show that a nested unsupported id and a name that breaks compaction both
  // come back as MarshalerError for json.DBRef.
  expectAll({
      {"BinData", Any::Of(BinData{5, "AQID"}), R"({"$binary":"AQID","$type":"05"})"},
      {"Date", Any::Of(Date{0}), R"({"$date":"1970-01-01T00:00:00.000Z"})"},
      {"ISODate", Any::Of(ISODate{"2016-03-01"}), R"("2016-03-01")"},
      {"DBRef", Any::Of(DBRef{"c", Any::Of(int32_t{5}), "d"}), R"({"$ref":"c","$id":5,"$db":"d"})"},
      {"DBRef with a bad id", Any::Of(DBRef{"c", Any::Make(BasicType(Kind::Complex128), std::complex<double>()), ""}),
       "error: json: error calling MarshalJSON for type json.DBRef: json: unsupported type: complex128"},
      {"DBRef with a quote in its name", Any::Of(DBRef{"c\"", Any(), ""}),
       "error: json: error calling MarshalJSON for type json.DBRef: invalid character '\"' after object key:value pair"},
      {"DBPointer", Any::Of(DBPointer{"db.c", oid}), R"({"$ref":"db.c","$id":{"$oid":"0000000000000000000000ab"}})"},
      {"MinKey", Any::Of(MinKey{}), R"({"$minKey":1})"},
      {"MaxKey", Any::Of(MaxKey{}), R"({"$maxKey":1})"},
      {"NumberInt", Any::Of(NumberInt{-7}), "-7"},
      {"NumberLong", Any::Of(NumberLong{7}), R"({"$numberLong":"7"})"},
      {"NumberFloat", Any::Of(NumberFloat{5}), "5.0"},
      {"NumberFloat infinity", Any::Of(NumberFloat{-std::numeric_limits<double>::infinity()}), "-Infinity"},
      {"ObjectId", Any::Of(ObjectId{"5f"}), R"({"$oid":"5f"})"},
      {"RegExp", Any::Of(RegExp{"a<b", "i"}), R"({"$regex":"a\u003cb","$options":"i"})"},
      {"Timestamp", Any::Of(Timestamp{1, 2}), R"({"$timestamp":{"t":1,"i":2}})"},
      {"Undefined", Any::Of(Undefined{}), R"({"$undefined":true})"},
  });
}

TEST_F(MarshalTest, StartUpState) {
  const startupState& s = startup();
  EXPECT_EQ(s.outOfSync.Message(), "JSON decoder out of sync - data changing underfoot?");
  EXPECT_EQ(s.numberType, TypeOf<Number>());
  EXPECT_EQ(s.byteListType->String(), "[]uint8");
  std::vector<std::string> names;
  for (const Type* t : s.valueTypes) names.push_back(t->String());
  // The names must match makeStartupState's list in order, ending with bson.D and the reference to
  // the dynamic type.
  EXPECT_EQ(names, (std::vector<std::string>{"uint8", "string", "uint32", "json.BinData", "json.Date", "json.ISODate",
                                             "json.DBRef", "json.DBPointer", "json.MaxKey", "json.MinKey",
                                             "json.NumberInt", "json.NumberLong", "json.NumberFloat", "json.ObjectId",
                                             "json.RegExp", "json.Timestamp", "json.Undefined", "bson.D",
                                             "*interface {}"}));
}

}  // namespace
}  // namespace qtools::json
