// Loading the stand-in's data file: every element type, the layout, and the
// errors that name the offending line.
#include "testing/quarnd/datafile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>

namespace qtools::testing {
namespace {

// Reads the 24 hex digits two at a time into the 12 bytes in order, so "5f0c..." gives Bytes[0] =
// 0x5f and Bytes[1] = 0x0c; the text must hold at least 24 characters.
bson::ObjectId oid(std::string_view hex) {
  bson::ObjectId id;
  for (size_t i = 0; i < 12; ++i) {
    id.Bytes[i] = static_cast<uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  }
  return id;
}

// One document holds a field for each plain YAML form and each tag. It is compared element by
// element with the expected values in written order, so the test checks both the types and the
// field order.
TEST(DataFile, EveryElementType) {
  auto parsed = ParseDataFile(R"(
databases:
  test:
    things:
      documents:
        - _id: !oid 5f0c6a1e2b3c4d5e6f708192
          str: Ann
          quoted: "12"
          forced: !!str 12
          i32: 7
          big: 3000000000
          i64: !int64 7
          d: 1.5
          dint: !double 2
          i32tag: !int32 -4
          exp: 1e3
          inf: -.inf
          words: inf
          hex: 0x1F
          t: true
          f: false
          nothing: null
          tilde: ~
          date: !date 2016-03-01T14:05:09.123+01:00
          epoch: !date 1970-01-01T00:00:00Z
          before: !date 1969-12-31T23:59:59.5Z
          day: !date 2020-02-29
          west: !date 2016-03-01 14:05:09.1234567-0530
          bin0: !binary AAEC
          bin4: !binary {subtype: 4, base64: "AAECAwQFBgcICQoLDA0ODw=="}
          ts: !timestamp {t: 1500000000, i: 3}
          re: !regex /^a\/b.*$/im
          min: !minkey
          max: !maxkey
          undef: !undefined
          sym: !symbol abc
          code: !code "x + 1"
          cws: !codewscope {code: "x", scope: {x: 1}}
          ptr: !dbpointer {ns: test.c, id: 5f0c6a1e2b3c4d5e6f708192}
          sub: {b: 1, a: [1, "two", {c: null}]}
          empty: []
)");
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  const Collection* c = parsed->Data.Find("test", "things");
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->Documents.size(), 1u);
  const bson::D& doc = c->Documents[0];

  // The expected values work out as follows. "big" is past the int32 maximum of 2147483647, so it
  // becomes int64. A quoted "12" and a !!str 12 both stay strings, and so do "inf" without a dot
  // and "0x1F". For dates, 14:05:09.123+01:00 is 13:05:09.123 UTC, which is 1456790400 s for
  // 2016-03-01 plus 47109 s, giving 1456837509123 ms. The "west" date 14:05:09.1234567-0530 is
  // 19:35:09 UTC, and the digits beyond milliseconds are dropped, giving 1456860909123.
  const bson::ObjectId id = oid("5f0c6a1e2b3c4d5e6f708192");
  // The timestamp keeps t in the high 32 bits and i in the low 32 bits. The regex keeps the
  // backslash of "\/" exactly as written. A "day" date with no time is midnight UTC.
  const bson::D expected = {
      {"_id", id},
      {"str", "Ann"},
      {"quoted", "12"},
      {"forced", "12"},
      {"i32", int32_t{7}},
      {"big", int64_t{3000000000}},
      {"i64", int64_t{7}},
      {"d", 1.5},
      {"dint", 2.0},
      {"i32tag", int32_t{-4}},
      {"exp", 1000.0},
      {"inf", -HUGE_VAL},
      {"words", "inf"},
      {"hex", "0x1F"},
      {"t", true},
      {"f", false},
      {"nothing", bson::Null{}},
      {"tilde", bson::Null{}},
      {"date", bson::DateTime{1456837509123}},
      {"epoch", bson::DateTime{0}},
      {"before", bson::DateTime{-500}},
      {"day", bson::DateTime{1582934400000}},
      {"west", bson::DateTime{1456860909123}},
      {"bin0", bson::Binary{0, std::string("\x00\x01\x02", 3)}},
      {"bin4", bson::Binary{4, std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16)}},
      {"ts", bson::QuarnTimestamp{(uint64_t{1500000000} << 32) | 3}},
      {"re", bson::RegEx{"^a\\/b.*$", "im"}},
      {"min", bson::MinKey{}},
      {"max", bson::MaxKey{}},
      {"undef", bson::Undefined{}},
      {"sym", bson::Symbol{"abc"}},
      {"code", bson::JavaScript{"x + 1"}},
      {"cws", bson::CodeWithScope{"x", bson::D{{"x", int32_t{1}}}}},
      {"ptr", bson::DBPointer{"test.c", id}},
      {"sub", bson::D{{"b", int32_t{1}}, {"a", bson::Array{int32_t{1}, "two", bson::D{{"c", bson::Null{}}}}}}},
      {"empty", bson::Array{}},
  };
  // The sizes are checked first so the loop below cannot index past either document.
  ASSERT_EQ(doc.size(), expected.size());
  for (size_t i = 0; i < doc.size(); ++i) {
    EXPECT_EQ(doc[i].Name, expected[i].Name);
    // Comparing one element at a time makes a failure name the field and print the parsed value in
    // readable form.
    EXPECT_EQ(doc[i].Val, expected[i].Val) << doc[i].Name << ": " << bson::FormatValue(doc[i].Val);
  }
}

// EXPECT_EQ cannot check NaN, because NaN never compares equal to itself. So the test checks the
// type, then uses isnan.
TEST(DataFile, NaNIsADouble) {
  auto parsed = ParseDataFile("databases: {t: {c: {documents: [{n: .nan}]}}}");
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  // This is the first element of the first document in t.c.
  const bson::Value& v = parsed->Data.Find("t", "c")->Documents[0][0].Val;
  ASSERT_TRUE(v.is<double>());
  EXPECT_TRUE(std::isnan(v.as<double>()));
}

// The first user has no db or mechanisms, so it takes the defaults. A database or collection
// written with no value is still created, just empty. An index without a name gets one built from
// its key.
TEST(DataFile, LayoutUsersIndexesAndEmptyContainers) {
  auto parsed = ParseDataFile(R"(
users:
  - {user: ann, password: pw}
  - {db: $external, user: bob, password: pw2, mechanisms: [PLAIN]}
databases:
  empty:
  test:
    bare:
    people:
      indexes:
        - {name: geo, key: {loc: 2dsphere}}
        - key: {a: 1, b: -1}
    system.indexes: {}
)");
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  ASSERT_EQ(parsed->Users.size(), 2u);
  EXPECT_EQ(parsed->Users[0].Database, "admin");
  EXPECT_EQ(parsed->Users[0].Name, "ann");
  EXPECT_EQ(parsed->Users[0].Mechanisms, kDefaultUserMechanisms);
  EXPECT_EQ(parsed->Users[1].Database, "$external");
  EXPECT_EQ(parsed->Users[1].Mechanisms, std::vector<std::string>{"PLAIN"});

  const Store& store = parsed->Data;
  ASSERT_NE(store.FindDatabase("empty"), nullptr);
  EXPECT_TRUE(store.FindDatabase("empty")->Collections.empty());
  std::vector<std::string> names;
  for (const auto& [name, coll] : store.FindDatabase("test")->Collections) names.push_back(name);
  // The expected order bare, people, system.indexes shows that a name with a dot, like
  // system.indexes, is accepted as an ordinary collection.
  EXPECT_EQ(names, (std::vector<std::string>{"bare", "people", "system.indexes"}));

  const Collection* people = store.Find("test", "people");
  // There are three indexes: "_id_" comes first, then the two listed in the file.
  ASSERT_EQ(people->Indexes.size(), 3u);
  EXPECT_EQ(people->Indexes[0].Name, "_id_");
  EXPECT_EQ(people->Indexes[1].Name, "geo");
  EXPECT_EQ(people->Indexes[1].Key, (bson::D{{"loc", "2dsphere"}}));
  // The generated name joins each key field and its value with underscores: {a: 1, b: -1} becomes
  // "a_1_b_-1".
  EXPECT_EQ(people->Indexes[2].Name, "a_1_b_-1");
  EXPECT_TRUE(people->Documents.empty());
}

TEST(DataFile, EmptyFileOrSectionsAreEmptyData) {
  // An empty text and sections with null values both give a store with no databases and no users.
  for (const char* text : {"", "users:\ndatabases:\n"}) {
    auto parsed = ParseDataFile(text);
    ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
    EXPECT_TRUE(parsed->Data.Databases().empty());
    EXPECT_TRUE(parsed->Users.empty());
  }
}

TEST(DataFile, ErrorsNameTheLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"databases: {t: {c: {documents: [{a: !oid 123}]}}}", "line 1: bad object id \"123\": want 24 hex digits"},
      {"databases:\n  t:\n    c:\n      documents:\n        - {a: !date 2016-13-01}",
       "line 5: bad date \"2016-13-01\": field out of range"},
      {"databases: {t: {c: {documents: [{a: !date yesterday}]}}}",
       "line 1: bad date \"yesterday\": want 2006-01-02T15:04:05.000Z"},
      {"databases: {t: {c: {documents: [{a: !date 2016-03-01T14:05}]}}}",
       "line 1: bad date \"2016-03-01T14:05\": want 2006-01-02T15:04:05.000Z"},
      {"databases: {t: {c: {documents: [{a: !int32 3000000000}]}}}", "line 1: bad !int32 value \"3000000000\""},
      {"databases: {t: {c: {documents: [{a: !double x}]}}}", "line 1: bad !double value \"x\""},
      {"databases: {t: {c: {documents: [{a: !binary '@@'}]}}}", "line 1: bad base64 text \"@@\""},
      {"databases: {t: {c: {documents: [{a: !binary {subtype: 300, base64: AA==}}]}}}",
       "line 1: bad subtype value \"300\""},
      {"databases: {t: {c: {documents: [{a: !timestamp {t: 1}}]}}}", "line 1: !timestamp needs the key \"i\""},
      {"databases: {t: {c: {documents: [{a: !regex abc}]}}}",
       "line 1: bad regular expression \"abc\": want /pattern/options"},
      {"databases: {t: {c: {documents: [{a: !minkey 1}]}}}", "line 1: !minkey takes no value"},
      {"databases: {t: {c: {documents: [{a: !what 1}]}}}", "line 1: unknown tag !what"},
      {"databases: {t: {c: {documents: [[1]]}}}", "line 1: a document must be an untagged mapping"},
      {"databases: {t: {c: {docs: []}}}", "line 1: unknown key \"docs\" in a collection"},
      {"databases: {t: {c: {indexes: [{name: x}]}}}", "line 1: an index needs a key"},
      {"databases: {t: {c: {indexes: [{key: {a: 1}}, {key: {a: 1}}]}}}", "line 1: index \"a_1\" already exists on t.c"},
      {"databases: {t: {c: {}, c: {}}}", "line 1: collection \"c\" is listed twice"},
      {"users: [{password: x}]", "line 1: a user needs a name (\"user\")"},
      {"a: &x 1\nb: *x", "line 2: aliases are not supported"},
      {"users: []\ndatabases: x\n  t: 1\n", "line 3, column 4: mapping values are not allowed in this context"},
      {"x: 1\n---\ny: 2", "line 2, column 1: only one document is allowed"},
  };
  // ASSERT_FALSE stops at the first case that parses by mistake. Streaming the text into the
  // failure shows which case it was.
  for (const auto& c : cases) {
    auto parsed = ParseDataFile(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error().Message(), c.error) << c.text;
  }
}

TEST(DataFile, LoadNamesThePath) {
  // The leading :: reaches gtest's testing namespace rather than qtools::testing. TempDir's result
  // ends in a separator, so the file name is appended directly.
  const std::string absent = ::testing::TempDir() + "quarnd_datafile_test-missing.yaml";
  auto missing = LoadDataFile(absent);
  ASSERT_FALSE(missing.ok());
  // The part after the path is the system's error text for a missing file.
  EXPECT_EQ(missing.error().Message(), "data file " + absent + ": No such file or directory");

  std::string path = ::testing::TempDir() + "quarnd_datafile_test.yaml";
  {
    // The inner block closes the stream, so the text is flushed to disk before LoadDataFile reads
    // it.
    std::ofstream out(path);
    out << "databases: {t: {c: {documents: [{a: !oid x}]}}}\n";
  }
  auto bad = LoadDataFile(path);
  // The file is removed before the assertions, because a failing ASSERT returns at once and would
  // otherwise leave the file behind.
  std::remove(path.c_str());
  ASSERT_FALSE(bad.ok());
  // A parse error from a loaded file keeps its "line N:" prefix, with the path in front of it.
  EXPECT_EQ(bad.error().Message(), "data file " + path + ": line 1: bad object id \"x\": want 24 hex digits");
}

}  // namespace
}  // namespace qtools::testing
