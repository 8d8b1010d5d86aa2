// BSON codec tests: hand-written byte vectors for every element type, a table
// of malformed inputs with their errors, and hostile mutations of valid input.
#include "common/bson/codec.h"

#include <gtest/gtest.h>

#include "common/bson/hex_bytes.h"

#include <random>

namespace qtools::bson {
namespace {

ObjectId oneToTwelve() {
  ObjectId id;
  for (int i = 0; i < 12; ++i) id.Bytes[i] = static_cast<uint8_t>(i + 1);
  return id;
}

// The two halves of CheckPrefix give one verdict on `bytes` whose top lies
// at `topDepth`: the fast validator accepts exactly what the decoder's own
// check accepts, and both take the same length.
void expectValidatorAgrees(std::string_view bytes, int topDepth = kTopDepth) {
  size_t fast = 0;
  size_t slow = 0;
  const bool accepted = detail::ValidatePrefix(bytes, &fast, topDepth);
  const auto st = detail::DecoderCheckPrefix(bytes, &slow, 0, topDepth);
  EXPECT_EQ(accepted, st.ok());
  if (accepted && st.ok()) {
    EXPECT_EQ(fast, slow);
  }
}

TEST(Codec, HelloWorldExample) {
  const std::string bytes = testsupport::HexBytes("16 00 00 00 02 68 65 6c 6c 6f 00 06 00 00 00 77 6f 72 6c 64 00 00");
  const D doc{{"hello", Value("world")}};
  EXPECT_EQ(Marshal(doc), bytes);
  auto decoded = Unmarshal(bytes);
  ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
  EXPECT_EQ(*decoded, doc);
}

// Each element type as the single field "a": the bytes decode to the value
// and the value encodes to the bytes.
TEST(Codec, EveryElementTypeByHand) {
  struct Case {
    const char* hex;
    Value value;
  } cases[] = {
      {"10000000 01 6100 000000000000f03f 00", Value(1.0)},
      {"0f000000 02 6100 03000000 686900 00", Value("hi")},
      {"0d000000 03 6100 05000000 00 00", Value(D{})},
      {"11000000 04 6100 09000000 08 3000 01 00 00", Value(Array{Value(true)})},
      {"0f000000 05 6100 02000000 80 7879 00", Value(Binary{0x80, "xy"})},
      {"13000000 05 6100 06000000 02 02000000 7879 00", Value(Binary{0x02, "xy"})},
      {"08000000 06 6100 00", Value(Undefined{})},
      {"14000000 07 6100 0102030405060708090a0b0c 00", Value(oneToTwelve())},
      {"09000000 08 6100 01 00", Value(true)},
      {"09000000 08 6100 00 00", Value(false)},
      {"10000000 09 6100 e803000000000000 00", Value(DateTime{1000})},
      {"10000000 09 6100 18fcffffffffffff 00", Value(DateTime{-1000})},
      {"08000000 0a 6100 00", Value(Null{})},
      {"0d000000 0b 6100 616200 6900 00", Value(RegEx{"ab", "i"})},
      {"1a000000 0c 6100 02000000 6e00 0102030405060708090a0b0c 00", Value(DBPointer{"n", oneToTwelve()})},
      {"0e000000 0d 6100 02000000 6600 00", Value(JavaScript{"f"})},
      {"0e000000 0e 6100 02000000 7300 00", Value(Symbol{"s"})},
      {"1e000000 0f 6100 16000000 02000000 6600 0c000000 10 7800 01000000 00 00",
       Value(CodeWithScope{"f", D{{"x", Value(int32_t{1})}}})},
      {"0c000000 10 6100 feffffff 00", Value(int32_t{-2})},
      {"10000000 11 6100 0700000005000000 00", Value(QuarnTimestamp{(uint64_t{5} << 32) | 7})},
      {"10000000 12 6100 0000000000010000 00", Value(int64_t{1} << 40)},
      {"08000000 7f 6100 00", Value(MaxKey{})},
      {"08000000 ff 6100 00", Value(MinKey{})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const std::string bytes = testsupport::HexBytes(c.hex);
    const D doc{{"a", c.value}};
    EXPECT_EQ(Marshal(doc), bytes);
    auto decoded = Unmarshal(bytes);
    ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
    EXPECT_EQ(*decoded, doc);
    size_t consumed = 0;
    EXPECT_TRUE(detail::ValidatePrefix(bytes, &consumed));
    EXPECT_EQ(consumed, bytes.size());
  }
}

// Values at the least length their rules allow decode and pass every check.
TEST(Codec, LeastLengthsAreAccepted) {
  const char* cases[] = {
      "07000000 0a 00 00",                                                 // empty field name
      "0d000000 02 6100 01000000 00 00",                                   // empty string
      "0d000000 05 6100 00000000 00 00",                                   // empty binary
      "11000000 05 6100 04000000 02 00000000 00",                          // empty binary of subtype 2
      "0a000000 0b 6100 00 00 00",                                         // empty regular expression
      "19000000 0c 6100 01000000 00 0102030405060708090a0b0c 00",          // pointer into no namespace
      "16000000 0f 6100 0e000000 01000000 00 05000000 00 00",              // no code, empty scope
  };
  for (const char* hex : cases) {
    SCOPED_TRACE(hex);
    const std::string bytes = testsupport::HexBytes(hex);
    auto decoded = Unmarshal(bytes);
    ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
    EXPECT_TRUE(Check(bytes).ok());
    size_t consumed = 0;
    EXPECT_TRUE(detail::ValidatePrefix(bytes, &consumed));
    EXPECT_EQ(consumed, bytes.size());
    EXPECT_EQ(Marshal(*decoded), bytes);
  }
}

// Values without a BSON type of their own encode as their nearest BSON form.
TEST(Codec, NonBsonKindsEncodeAsTheirNearestForm) {
  const D doc{{"u", Value(uint32_t{7})},
              {"t", Value(Time{1, 500000000, 3600})},
              {"b", Value(Bytes{"xy"})},
              {"m", Value(Map{{Value(int32_t{1}), Value("one")}, {Value("k"), Value(true)}})}};
  auto decoded = Unmarshal(Marshal(doc));
  ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
  const D want{{"u", Value(int64_t{7})},
               {"t", Value(DateTime{1500})},
               {"b", Value(Binary{0x00, "xy"})},
               {"m", Value(D{{"1", Value("one")}, {"k", Value(true)}})}};
  EXPECT_EQ(*decoded, want);
}

TEST(Codec, FieldOrderAndRepeatedNamesSurvive) {
  const D doc{{"z", Value(int32_t{1})}, {"a", Value(int32_t{2})}, {"z", Value("again")}};
  auto decoded = Unmarshal(Marshal(doc));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, doc);
}

TEST(Codec, NulInNamesIsReportedAndNeverInjected) {
  auto st = CheckEncodable(D{{"ok", Value(D{{std::string("a\0b", 3), Value()}})}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "bson: field name \"a\\x00b\" holds a NUL byte, which BSON cannot encode");
  st = CheckEncodable(D{{"r", Value(Array{Value(RegEx{std::string("x\0", 2), ""})})}});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(),
            "bson: regular expression \"x\\x00\" holds a NUL byte, which BSON cannot encode");
  EXPECT_TRUE(CheckEncodable(D{{"a", Value(D{{"b", Value(RegEx{"x", "i"})}})}}).ok());

  // Encoded anyway, the name is cut at the NUL: the bytes after it cannot
  // turn into elements of their own.
  auto decoded = Unmarshal(Marshal(D{{std::string("a\0\x10x", 4), Value(int32_t{1})}}));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, (D{{"a", Value(int32_t{1})}}));
}

TEST(Codec, MalformedInputsAreRefusedWithTheirError) {
  struct Case {
    const char* hex;
    const char* error;
  } cases[] = {
      {"", "bson: document at offset 0 is truncated: 0 bytes remain, at least 5 are needed"},
      {"04000000 00", "bson: document at offset 0: length 4 does not fit the 5 bytes that remain"},
      {"06000000 00", "bson: document at offset 0: length 6 does not fit the 5 bytes that remain"},
      {"ffffffff 00", "bson: document at offset 0: length -1 does not fit the 5 bytes that remain"},
      {"05000000 01", "bson: document at offset 0 is not terminated by a 0x00 byte"},
      {"07000000 00 00 00", "bson: document at offset 0 ends at offset 4, before its declared length 7"},
      {"08000000 13 6100 00", "bson: unknown element type 0x13 for field \"a\" at offset 4"},
      {"08000000 14 6100 00", "bson: unknown element type 0x14 for field \"a\" at offset 4"},
      {"08000000 0a 6162 00", "bson: field name at offset 5 has no terminating 0x00 byte"},
      {"08000000 7e 6100 00", "bson: unknown element type 0x7E for field \"a\" at offset 4"},
      {"08000000 fe 6100 00", "bson: unknown element type 0xFE for field \"a\" at offset 4"},
      // The name's 0x00 must come before its own document's terminator.
      {"0e000000 03 6100 06000000 0a 00 00", "bson: field name at offset 12 has no terminating 0x00 byte"},
      {"0a000000 10 6100 0100 00", "bson: field \"a\" at offset 4 is truncated: its value needs 4 bytes, 2 remain"},
      {"08000000 08 6100 00", "bson: field \"a\" at offset 4 is truncated: its value needs 1 bytes, 0 remain"},
      {"0e000000 01 6100 00000000 0000 00",
       "bson: field \"a\" at offset 4 is truncated: its value needs 8 bytes, 6 remain"},
      {"0c000000 02 6100 00000000 00",
       "bson: field \"a\" at offset 4: string length 0 does not fit the 0 bytes that remain"},
      {"0e000000 02 6100 ffffff7f 6869 00",
       "bson: field \"a\" at offset 4: string length 2147483647 does not fit the 2 bytes that remain"},
      {"0e000000 02 6100 02000000 6869 00", "bson: field \"a\" at offset 4: string is not terminated by a 0x00 byte"},
      {"09000000 08 6100 02 00", "bson: field \"a\" at offset 4: boolean byte 0x02 is neither 0 nor 1"},
      {"0d000000 03 6100 06000000 00 00", "bson: document at offset 7: length 6 does not fit the 5 bytes that remain"},
      {"0d000000 05 6100 ffffffff 00 00",
       "bson: field \"a\" at offset 4: binary length -1 does not fit the 0 bytes that remain"},
      {"12000000 05 6100 05000000 02 02000000 78 00",
       "bson: field \"a\" at offset 4: binary subtype 2 inner length 2 does not match its length 5"},
      {"0f000000 05 6100 02000000 02 7879 00",
       "bson: field \"a\" at offset 4: binary subtype 2 inner length -1 does not match its length 2"},
      {"1f000000 0f 6100 17000000 02000000 6600 0c000000 10 7800 01000000 00 ff 00",
       "bson: field \"a\" at offset 4: code with scope length 23 does not match its contents (22 bytes)"},
      {"0c000000 0f 6100 0d000000 00",
       "bson: field \"a\" at offset 4: code with scope length 13 does not fit the 4 bytes that remain"},
      {"16000000 0f 6100 0e000000 07000000 00 05000000 00 00",
       "bson: field \"a\" at offset 4: string length 7 does not fit the 6 bytes that remain"},
      {"16000000 0f 6100 0e000000 01000000 00 06000000 00 00",
       "bson: document at offset 16: length 6 does not fit the 5 bytes that remain"},
      {"0a000000 0b 6100 6162 00", "bson: field \"a\" at offset 4: text at offset 7 has no terminating 0x00 byte"},
      {"0b000000 0b 6100 6100 62 00", "bson: field \"a\" at offset 4: text at offset 9 has no terminating 0x00 byte"},
      {"19000000 0c 6100 00000000 00 0102030405060708090a0b0c 00",
       "bson: field \"a\" at offset 4: string length 0 does not fit the 13 bytes that remain"},
      {"19000000 0c 6100 02000000 6e00 0102030405060708090a0b 00",
       "bson: field \"a\" at offset 4 is truncated: its value needs 12 bytes, 11 remain"},
      {"16000000 02 68656c6c6f00 06000000 776f726c6400 00 00",
       "bson: 1 bytes follow the document that ends at offset 22"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const std::string bytes = testsupport::HexBytes(c.hex);
    auto r = Unmarshal(bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.error);
    auto st = Check(bytes);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), c.error);
    expectValidatorAgrees(bytes);
  }
}

// {"a": {"a": ... {}}} with `levels` documents in all.
D nestedDocument(int levels) {
  D doc;
  for (int i = 1; i < levels; ++i) doc = D{{"a", Value(std::move(doc))}};
  return doc;
}

std::string nestedDocuments(int levels) { return Marshal(nestedDocument(levels)); }

// {"c": code with scope {"a": ... {}}}: the scope is a level of its own.
std::string nestedInScope(int levels) {
  D doc;
  for (int i = 2; i < levels; ++i) doc = D{{"a", Value(std::move(doc))}};
  return Marshal(D{{"c", Value(CodeWithScope{"f", std::move(doc)})}});
}

TEST(Codec, NestingIsLimited) {
  EXPECT_TRUE(Unmarshal(nestedDocuments(kMaxNestingDepth)).ok());
  auto r = Unmarshal(nestedDocuments(kMaxNestingDepth + 1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "bson: document at offset 700 nests deeper than 100 levels");

  // The check holds the same limit, through documents and code scopes alike.
  for (auto nested : {nestedDocuments, nestedInScope}) {
    EXPECT_TRUE(Check(nested(kMaxNestingDepth)).ok());
    expectValidatorAgrees(nested(kMaxNestingDepth));
    const std::string tooDeep = nested(kMaxNestingDepth + 1);
    auto st = Check(tooDeep);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), Unmarshal(tooDeep).error().Message());
    EXPECT_NE(st.error().Message().find("nests deeper than 100 levels"), std::string::npos);
    expectValidatorAgrees(tooDeep);
  }
}

// A reply body carries its documents three levels down ({cursor:
// {firstBatch: [doc]}}) and is checked from three levels above the top, so
// each document may nest 100 levels from its own top and not one more.
TEST(Codec, NestingInABodyCountsFromEachCarriedDocument) {
  const int bodyDepth = kTopDepth - 3;
  auto inBatch = [](int levels) {
    const Array batch{Value(nestedDocument(levels))};
    return Marshal(D{{"cursor", Value(D{{"id", Value(int64_t{0})}, {"firstBatch", Value(batch)}})}});
  };
  const std::string fits = inBatch(kMaxNestingDepth);
  size_t consumed = 0;
  auto decoded = UnmarshalPrefix(fits, &consumed, 0, bodyDepth);
  ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
  EXPECT_EQ(consumed, fits.size());
  EXPECT_TRUE(CheckPrefix(fits, &consumed, 0, bodyDepth).ok());
  expectValidatorAgrees(fits, bodyDepth);
  // Counted from the body's own top, the same bytes are too deep.
  EXPECT_FALSE(Check(fits).ok());

  const std::string tooDeep = inBatch(kMaxNestingDepth + 1);
  auto refused = UnmarshalPrefix(tooDeep, &consumed, 0, bodyDepth);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "bson: document at offset 747 nests deeper than 100 levels");
  auto st = CheckPrefix(tooDeep, &consumed, 0, bodyDepth);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), refused.error().Message());
  expectValidatorAgrees(tooDeep, bodyDepth);
}

TEST(Codec, PrefixDecodingReportsLengthAndAbsoluteOffsets) {
  const std::string first = Marshal(D{{"a", Value(int32_t{1})}});
  const std::string stream = first + testsupport::HexBytes("08000000 13 6100 00");
  size_t consumed = 0;
  auto r = UnmarshalPrefix(stream, &consumed, 20);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(consumed, first.size());
  r = UnmarshalPrefix(std::string_view(stream).substr(consumed), &consumed, 20 + consumed);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "bson: unknown element type 0x13 for field \"a\" at offset 36");
}

// A document with every element type, nested, for the hostile-input sweeps.
std::string richDocument() {
  return Marshal(D{{"d", Value(2.5)},
                   {"s", Value("text")},
                   {"o", Value(D{{"x", Value(Array{Value(int32_t{1}), Value("y")})}})},
                   {"b", Value(Binary{0x02, "bin"})},
                   {"id", Value(oneToTwelve())},
                   {"t", Value(true)},
                   {"dt", Value(DateTime{5})},
                   {"n", Value()},
                   {"re", Value(RegEx{"p", "i"})},
                   {"dp", Value(DBPointer{"ns", oneToTwelve()})},
                   {"cs", Value(CodeWithScope{"c", D{{"v", Value(int64_t{3})}}})},
                   {"ts", Value(QuarnTimestamp{9})},
                   {"u", Value(Undefined{})},
                   {"mx", Value(MaxKey{})},
                   {"mn", Value(MinKey{})}});
}

// Every truncation fails cleanly; under the sanitizers this also proves that
// no read passes the end of the input.
TEST(Codec, EveryTruncationIsRefused) {
  const std::string bytes = richDocument();
  ASSERT_TRUE(Unmarshal(bytes).ok());
  for (size_t n = 0; n < bytes.size(); ++n) {
    const std::string cut = bytes.substr(0, n);  // its own allocation, so an over-read is caught
    EXPECT_FALSE(Unmarshal(cut).ok()) << "length " << n;
    EXPECT_FALSE(detail::ValidatePrefix(cut, nullptr)) << "length " << n;
  }
}

// Random byte changes never crash the decoder or make it read out of bounds;
// whatever decodes re-encodes without trouble, and the fast validator's
// verdict stays the decoder's.
TEST(Codec, MutatedInputNeverCrashes) {
  const std::string bytes = richDocument();
  std::mt19937 rng(12345);
  for (int round = 0; round < 20000; ++round) {
    std::string mutated = bytes;
    const int changes = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < changes; ++i) mutated[rng() % mutated.size()] = static_cast<char>(rng() & 0xFF);
    expectValidatorAgrees(mutated);
    auto r = Unmarshal(mutated);
    if (r.ok()) {
      EXPECT_TRUE(Unmarshal(Marshal(*r)).ok());
    }
  }
}

}  // namespace
}  // namespace qtools::bson
