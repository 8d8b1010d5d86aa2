// The extended value types: both text forms of each type, the date limits
// and calendar, binary payloads, the inner JSON of references and regular
// expressions, and the conversions of json::Number with their errors.
#include "common/json/values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>

#include "common/format/format.h"
#include "common/json/marshal.h"
#include "common/json/runtime_types.h"

namespace qtools::json {
namespace {

// Every test in this suite calls init() before it builds or writes any value; no test calls it
// itself.
class ValuesTest : public ::testing::Test {
 protected:
  void SetUp() override { init(); }
};

// Turns a marshal result into one comparable string: the text on success, otherwise "error: " plus
// the message. A single EXPECT_EQ can then check either a written form or a failure together with
// its message.
std::string jsonText(const Result<std::string>& r) { return r ? *r : "error: " + r.error().Message(); }

// Rows of cases and want are matched by index, not by label, so a row added to one array needs a
// row at the same position in the other.
TEST_F(ValuesTest, TextForms) {
  bson::ObjectId oid;
  // Each byte i is i*17, so byte 1 is 0x11 and byte 11 is 187 = 0xbb; the DBPointer row expects
  // that run written as lowercase hex in both forms.
  for (size_t i = 0; i < oid.Bytes.size(); ++i) oid.Bytes[i] = static_cast<uint8_t>(i * 17);
  struct {
    // The Number row leaves json empty, so its JSON side is compared with the empty text in its
    // want row.
    std::string what, string, json;
  } cases[] = {
      {"BinData", BinData{0, "AQID"}.String(), jsonText(BinData{0, "AQID"}.MarshalJSON())},
      {"Date", Date{0}.String(), jsonText(Date{0}.MarshalJSON())},
      {"DBRef", DBRef{"c", Any::Of(int32_t{5}), ""}.String(), jsonText(DBRef{"c", Any::Of(int32_t{5}), ""}.MarshalJSON())},
      {"DBRef with database", DBRef{"c", Any::Of(ObjectId{"ab"}), "d"}.String(),
       jsonText(DBRef{"c", Any::Of(ObjectId{"ab"}), "d"}.MarshalJSON())},
      {"DBPointer", DBPointer{"db.c", oid}.String(), jsonText(DBPointer{"db.c", oid}.MarshalJSON())},
      {"MinKey", MinKey{}.String(), jsonText(MinKey{}.MarshalJSON())},
      {"MaxKey", MaxKey{}.String(), jsonText(MaxKey{}.MarshalJSON())},
      {"NumberInt", NumberInt{-7}.String(), jsonText(NumberInt{-7}.MarshalJSON())},
      {"NumberLong", NumberLong{7}.String(), jsonText(NumberLong{7}.MarshalJSON())},
      {"ObjectId", ObjectId{"5f1a"}.String(), jsonText(ObjectId{"5f1a"}.MarshalJSON())},
      {"RegExp", RegExp{"a\"b", "i"}.String(), jsonText(RegExp{"a\"b", "i"}.MarshalJSON())},
      {"Timestamp", Timestamp{4294967295u, 2}.String(), jsonText(Timestamp{4294967295u, 2}.MarshalJSON())},
      {"Undefined", Undefined{}.String(), jsonText(Undefined{}.MarshalJSON())},
      {"Number", Number{"0x1F"}.String(), ""},
  };
  // Where the two forms differ: a DBRef prints an empty "$db" in String() but leaves it out of the
  // JSON. NumberInt is a bare number in JSON while NumberLong wraps its text in $numberLong. The
  // RegExp quote stays raw in String() but is escaped in JSON. A DBRef whose id is an ObjectId
  // writes that id as {"$oid":...}.
  const std::pair<std::string, std::string> want[] = {
      {"010203", R"({ "$binary": "AQID", "$type": "00" })"},
      {"1970-01-01T00:00:00.000Z", R"({ "$date": "1970-01-01T00:00:00.000Z" })"},
      {R"({ "$ref": "c", "$id": 5, "$db": "" })", R"({ "$ref": "c", "$id": 5})"},
      {R"({ "$ref": "c", "$id": ObjectId(ab), "$db": "d" })", R"({ "$ref": "c", "$id": {"$oid":"ab"}, "$db": "d" })"},
      {R"({ "$ref": "db.c", "$id": ObjectIdHex("00112233445566778899aabb") })",
       R"({ "$ref": "db.c", "$id": { "$oid" : "00112233445566778899aabb"}})"},
      {"$MinKey", R"({ "$minKey": 1 })"},
      {"$MaxKey", R"({ "$maxKey": 1 })"},
      {"-7", "-7"},
      {"7", R"({ "$numberLong": "7" })"},
      {"ObjectId(5f1a)", R"({ "$oid": "5f1a" })"},
      {"/a\"b/i", R"({ "$regex": "a\"b", "$options": "i" })"},
      {R"({ "$timestamp": { "t": 4294967295, "i": 2 } })", R"({ "$timestamp": { "t": 4294967295, "i": 2 } })"},
      {R"({ "$undefined": true })", R"({ "$undefined": true })"},
      {"0x1F", ""},
  };
  // The label in cases[i].what is printed on failure, because the index alone does not say which
  // type failed.
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].string, want[i].first) << cases[i].what;
    EXPECT_EQ(cases[i].json, want[i].second) << cases[i].what;
  }
  // "%v" of a value is its String form.
  EXPECT_EQ(format::Sprintf("%v", Any::Of(NumberLong{7})), "7");
  EXPECT_EQ(format::Sprintf("%v", Any::Of(MinKey{})), "$MinKey");
}

// String() decodes the base64 and prints the bytes as uppercase hex, while the JSON repeats the
// base64 text exactly as given and the type as two hex digits (5 gives "05", 0x80 gives "80"). A
// CR LF inside the payload is skipped when decoding. Text that does not decode prints an empty
// String(). With type 2, the first four decoded bytes are not printed: AAAAAAEC decodes to 00 00
// 00 00 01 02 and prints 0102, and the one-byte AQ== prints nothing.
TEST_F(ValuesTest, BinDataPayloads) {
  struct {
    uint8_t type;
    std::string base64, string, json;
  } cases[] = {
      {0, "AQID", "010203", R"({ "$binary": "AQID", "$type": "00" })"},
      {5, "AQID", "010203", R"({ "$binary": "AQID", "$type": "05" })"},
      {0x80, "", "", R"({ "$binary": "", "$type": "80" })"},
      {2, "AAAAAAEC", "0102", R"({ "$binary": "AAAAAAEC", "$type": "02" })"},
      {2, "AQ==", "", R"({ "$binary": "AQ==", "$type": "02" })"},
      {0, "AQ\r\nID", "010203", "{ \"$binary\": \"AQ\r\nID\", \"$type\": \"00\" }"},
      {0, "not base64!", "", R"({ "$binary": "not base64!", "$type": "00" })"},
      {0, "/+8=", "FFEF", R"({ "$binary": "/+8=", "$type": "00" })"},
  };
  for (const auto& c : cases) {
    const BinData b{c.type, c.base64};
    EXPECT_EQ(b.String(), c.string) << c.base64;
    EXPECT_EQ(jsonText(b.MarshalJSON()), c.json) << c.base64;
  }
}

// One millisecond marks the upper limit: 32535215998999 (3000-12-31T23:59:58.999Z) still formats,
// while 32535215999000 falls back to the $numberLong form in both String() and JSON. There is no
// lower limit: even the int64 minimum formats, with a negative year. Negative millis round down,
// so -1 is 23:59:59.999 of the day before. Years count through 0000 to -0001.
TEST_F(ValuesTest, Dates) {
  struct {
    int64_t millis;
    bool formattable;
    std::string string;
  } cases[] = {
      {0, true, "1970-01-01T00:00:00.000Z"},
      {-1, true, "1969-12-31T23:59:59.999Z"},
      {1456841109123, true, "2016-03-01T14:05:09.123Z"},
      {951782400000, true, "2000-02-29T00:00:00.000Z"},
      {32535215998999, true, "3000-12-31T23:59:58.999Z"},
      {-62135596800000, true, "0001-01-01T00:00:00.000Z"},
      {-62167219200000, true, "0000-01-01T00:00:00.000Z"},
      {-62167219200001, true, "-0001-12-31T23:59:59.999Z"},
      {std::numeric_limits<int64_t>::min(), true, "-292275055-05-16T16:47:04.192Z"},
      {32535215999000, false, R"({ "$date": { "$numberLong" : "32535215999000" }})"},
      {std::numeric_limits<int64_t>::max(), false, R"({ "$date": { "$numberLong" : "9223372036854775807" }})"},
  };
  for (const auto& c : cases) {
    const Date d{c.millis};
    EXPECT_EQ(d.isFormatable(), c.formattable) << c.millis;
    EXPECT_EQ(d.String(), c.string) << c.millis;
    // A formattable date's JSON wraps its String() text in a quoted $date. For any other date,
    // String() is already the full JSON, so the expectation reuses it unchanged.
    const std::string json = c.formattable ? R"({ "$date": ")" + c.string + R"(" })" : c.string;
    EXPECT_EQ(jsonText(d.MarshalJSON()), json) << c.millis;
  }
}

// Whole values below 1e6 get ".0" appended (5 gives "5.0", 123456 gives "123456.0"), while 1e6 and
// above switch to exponent form ("1e+06", "1.234567e+06"). Infinities are written with a sign, NaN
// as "NaN", and negative zero keeps its sign.
TEST_F(ValuesTest, NumberFloat) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, std::string> cases[] = {
      {inf, "+Infinity"}, {-inf, "-Infinity"}, {std::nan(""), "NaN"}, {5, "5.0"},     {1e21, "1e+21"},
      {0.1, "0.1"},       {100000, "100000.0"}, {1000000, "1e+06"},   {123456, "123456.0"}, {1234567, "1.234567e+06"},
      {0.5, "0.5"},       {0.00001, "1e-05"},   {-0.0, "-0.0"},       {0, "0.0"},           {-2.5, "-2.5"},
  };
  for (const auto& [f, want] : cases) EXPECT_EQ(jsonText(NumberFloat{f}.MarshalJSON()), want) << f;
}

TEST_F(ValuesTest, InnerValuesThatCannotBeWritten) {
  // A complex128 id cannot be written, so the whole DBRef fails with that inner error and no
  // partial text is returned.
  const DBRef ref{"c", Any::Make(BasicType(Kind::Complex128), std::complex<double>()), ""};
  EXPECT_EQ(jsonText(ref.MarshalJSON()), "error: json: unsupported type: complex128");
  // Names go in unescaped: the text is returned, and the writer refuses it.
  EXPECT_EQ(jsonText(ObjectId{"a\"b"}.MarshalJSON()), R"({ "$oid": "a"b" })");
  // Marshal calls the value's MarshalJSON and then checks the returned text. The error names the
  // Go-style type json.ObjectId and the position at which parsing stopped.
  auto written = Marshal(Any::Of(ObjectId{"a\"b"}));
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().Message(),
            "json: error calling MarshalJSON for type json.ObjectId: invalid character 'b' after object key:value pair");
}

TEST_F(ValuesTest, NumberConversions) {
  auto i64 = [](std::string t) { return Number{std::move(t)}.Int64(); };
  auto u64 = [](std::string t) { return Number{std::move(t)}.Uint64(); };
  // Gives "" when the conversion set no Err, so rows that succeed list an empty error.
  auto err = [](const auto& c) { return c.Err ? c.Err->Message() : ""; };

  // Int64 accepts a single sign followed by an optional 0x or 0X prefix. A leading 0 stays decimal
  // ("010" gives 10). Out-of-range text clamps to the limit with the text's sign and reports
  // "value out of range"; a syntax error gives 0.
  struct {
    std::string text;
    int64_t value;
    std::string error;
  } ints[] = {
      {"0x1F", 31, ""},
      {"+0x1F", 31, ""},
      {"-0X1f", -31, ""},
      {"010", 10, ""},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), ""},
      {"9223372036854775808", std::numeric_limits<int64_t>::max(), R"(parsing "9223372036854775808": value out of range)"},
      {"-0x8000000000000001", std::numeric_limits<int64_t>::min(), R"(parsing "-0x8000000000000001": value out of range)"},
      {"99999999999999999999999", std::numeric_limits<int64_t>::max(), R"(parsing "99999999999999999999999": value out of range)"},
      {"0x", 0, R"(parsing "0x": invalid syntax)"},
      {"", 0, R"(parsing "": invalid syntax)"},
      {"+", 0, R"(parsing "+": invalid syntax)"},
      {"-", 0, R"(parsing "-": invalid syntax)"},
      {"1.5", 0, R"(parsing "1.5": invalid syntax)"},
      {"--1", 0, R"(parsing "--1": invalid syntax)"},
      {"0xg", 0, R"(parsing "0xg": invalid syntax)"},
  };
  for (const auto& c : ints) {
    const auto n = i64(c.text);
    EXPECT_EQ(n.Value, c.value) << c.text;
    EXPECT_EQ(err(n), c.error) << c.text;
  }

  // Uint64 refuses every sign, even "+1" and "+0x1F", which Int64 accepts. Overflow gives the
  // uint64 maximum together with the range error.
  struct {
    std::string text;
    uint64_t value;
    std::string error;
  } uints[] = {
      {"0x1F", 31, ""},
      {"18446744073709551615", std::numeric_limits<uint64_t>::max(), ""},
      {"18446744073709551616", std::numeric_limits<uint64_t>::max(), R"(parsing "18446744073709551616": value out of range)"},
      {"+0x1F", 0, R"(parsing "+0x1F": invalid syntax)"},
      {"+1", 0, R"(parsing "+1": invalid syntax)"},
      {"-1", 0, R"(parsing "-1": invalid syntax)"},
      {"", 0, R"(parsing "": invalid syntax)"},
  };
  for (const auto& c : uints) {
    const auto n = u64(c.text);
    EXPECT_EQ(n.Value, c.value) << c.text;
    EXPECT_EQ(err(n), c.error) << c.text;
  }

  // The narrow conversions keep the low bits and report no overflow of their own.
  EXPECT_EQ(Number{"2147483648"}.Int32().Value, -2147483648);
  EXPECT_FALSE(Number{"2147483648"}.Int32().Err);
  // 300 mod 256 = 44.
  EXPECT_EQ(Number{"300"}.Uint8().Value, 44);
  EXPECT_FALSE(Number{"300"}.Uint8().Err);
  // 4294967297 is 2^32 + 1, so the low 32 bits are 1.
  EXPECT_EQ(Number{"4294967297"}.Uint32().Value, 1u);
  // Parse errors still come through the narrow conversions: text that is not a number, and a sign
  // on an unsigned type.
  EXPECT_EQ(err(Number{"x"}.Int32()), R"(parsing "x": invalid syntax)");
  EXPECT_EQ(err(Number{"-1"}.Uint32()), R"(parsing "-1": invalid syntax)");

  // Float64 accepts a sign, a bare leading or trailing dot, either exponent letter, and
  // "inf"/"Infinity". Overflow gives infinity with a range error, but underflow (1e-400) gives 0
  // with no error. Hex floats, a signed nan, leading space and an exponent without digits are all
  // refused with value 0.
  struct {
    std::string text;
    double value;
    std::string error;
  } floats[] = {
      {"1.5", 1.5, ""},
      {"-.5e-3", -0.0005, ""},
      {"+2E2", 200, ""},
      {"5.", 5, ""},
      {"inf", std::numeric_limits<double>::infinity(), ""},
      {"-Infinity", -std::numeric_limits<double>::infinity(), ""},
      {"1e400", std::numeric_limits<double>::infinity(), R"(parsing "1e400": value out of range)"},
      {"1e-400", 0, ""},
      {"0x1p2", 0, R"(parsing "0x1p2": invalid syntax)"},
      {"+nan", 0, R"(parsing "+nan": invalid syntax)"},
      {"", 0, R"(parsing "": invalid syntax)"},
      {"+", 0, R"(parsing "+": invalid syntax)"},
      {"-", 0, R"(parsing "-": invalid syntax)"},
      {" 1", 0, R"(parsing " 1": invalid syntax)"},
      {"1e", 0, R"(parsing "1e": invalid syntax)"},
  };
  for (const auto& c : floats) {
    const auto n = Number{c.text}.Float64();
    EXPECT_EQ(n.Value, c.value) << c.text;
    EXPECT_EQ(err(n), c.error) << c.text;
  }
  // NaN never equals itself, so it cannot be a row of the table and is checked with isnan instead.
  EXPECT_TRUE(std::isnan(Number{"NaN"}.Float64().Value));

  // At least one character must follow 0x or 0X, so "0x" and "+0x" are not hex prefixes.
  EXPECT_TRUE(isHexPrefix("0x1"));
  EXPECT_TRUE(isHexPrefix("-0X1"));
  EXPECT_FALSE(isHexPrefix("0x"));
  EXPECT_FALSE(isHexPrefix("+0x"));
  EXPECT_FALSE(isHexPrefix(""));
  EXPECT_TRUE(isHexPrefix("+-0x1"));  // the test recurses past every sign
  // isHexPrefix accepts "+-0x1", but Int64 still refuses it, because the conversion takes only one
  // sign.
  EXPECT_EQ(err(i64("+-0x1")), R"(parsing "+-0x1": invalid syntax)");
}

}  // namespace
}  // namespace qtools::json
