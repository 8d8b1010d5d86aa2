/*
 * Checks the schema file in both directions. The writing side turns a schema into YAML text. The
 * tests fix its exact bytes, its quoting, folding and key order, the characters it refuses, and
 * how it hands text to a writer callback piece by piece. The reading side decodes the first YAML
 * document into databases, tables, columns and pipeline stages. Stage values are resolved by YAML
 * 1.1 rules, and nesting, alias expansion and malformed input are refused with line-numbered
 * messages. Round-trip tests write a schema, read it back and write it again to check that nothing
 * changes.
 */
#include "quarnvorsk/relational/schema_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <limits>

#include "quarnvorsk/relational/plain_scalar.h"

namespace qtools::bson {
// Values in test failures as their readable rendering.
void PrintTo(const Value& v, std::ostream* os) { *os << FormatValue(v); }
}  // namespace qtools::bson

namespace qtools::relational {
namespace {

// The database of the people example: a root table and the child table that
// unwinds its array of tags.
quarnvorsk::Schema peopleSchema() {
  quarnvorsk::Schema schema;
  Database& db = schema.Databases.emplace_back();
  db.Name = "test";
  Table* people = *db.AddTable("people", "people");
  (void)people->AddColumn("name", "string");
  (void)people->AddColumn("_id", "bson.ObjectId");
  Table* tags = *db.AddTable("people_tags", "people");
  // copyParent runs only after the parent link, the unwind and the table's own columns are in
  // place; its failure is reported as a test failure without stopping the build of the schema.
  tags->Parent = people;
  (void)tags->AddColumn("tags_idx", "int");
  tags->addUnwind("tags", "tags_idx");
  (void)tags->AddColumn("tags", "string");
  EXPECT_TRUE(tags->copyParent().ok());
  return schema;
}

// The schema file of the people example, 38 lines.
std::string peopleFile() {
  // If the expected file cannot be opened, the text read is empty, so the byte-for-byte comparison
  // fails instead of throwing.
  std::ifstream in(PEOPLE_SCHEMA_FILE);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(WriteSchemaFile, PeopleExampleByteForByte) {
  // The comparison is byte for byte, so any change in the writer's indentation, key order or
  // quoting shows up here.
  auto text = WriteSchemaFile(peopleSchema());
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(*text, peopleFile());
}

TEST(WriteSchemaFile, EmptyListsAndStageKeysInByteOrder) {
  quarnvorsk::Schema schema;
  schema.Databases.emplace_back().Name = "empty";
  Database& db = schema.Databases.emplace_back();
  db.Name = "d";
  Table* t = *db.AddTable("t", "c");
  // Keys are written in byte order, not in insertion order. "$limit" comes before "$match", "a"
  // before "z", and the map's "b" before "x". The values are texts, so "5" is quoted and reads
  // back as a text rather than an integer.
  t->Pipeline.push_back(bson::D{{"$match", bson::D{{"z", "1"}, {"a", bson::Map{{"x", "2"}, {"b", "3"}}}}},
                                {"$limit", "5"}});
  EXPECT_EQ(*WriteSchemaFile(schema), R"(schema:
- db: empty
  tables: []
- db: d
  tables:
  - table: t
    collection: c
    pipeline:
    - $limit: "5"
      $match:
        a:
          b: "3"
          x: "2"
        z: "1"
    columns: []
)");
  // An empty database gives "tables: []", a table without columns gives "columns: []", and an
  // empty schema gives a single line.
  EXPECT_EQ(*WriteSchemaFile(quarnvorsk::Schema{}), "schema: []\n");
}

// One column whose name is `name`, as its line in a written file.
std::string writtenName(const std::string& name) {
  quarnvorsk::Schema schema;
  Database& db = schema.Databases.emplace_back();
  db.Name = "d";
  (void)(*db.AddTable("t", "c"))->AddColumn(name, "x");
  auto text = WriteSchemaFile(schema);
  if (!text.ok()) return "error: " + text.error().Message();
  const std::string& s = *text;
  // The 8 is the length of "- Name: ". The cut runs up to the QuarnType line, so for a block
  // scalar it keeps the header and the continuation lines with their 8-space indent.
  const size_t from = s.find("- Name: ") + 8;
  return s.substr(from, s.find("\n      QuarnType:") - from);
}

TEST(WriteSchemaFile, QuotesTextsThatWouldNotReadBackAsText) {
  struct Case {
    std::string name, written;
  };
  // Texts that would resolve to another kind are double-quoted. Characters outside printable ASCII
  // are escaped inside double quotes. Texts with a leading indicator, a leading or trailing space,
  // or ": " or " #" are single-quoted, with an inner single quote doubled. "it's" stays plain
  // because its quote is not first. Multi-line texts become "|-" (strip) or "|+" (keep) blocks,
  // unless a space before a break or a tab after one forces double quotes.
  const Case cases[] = {
      // Would read as null, a boolean, a number or a date.
      {"", R"("")"},
      {"null", R"("null")"},
      {"Null", R"("Null")"},
      {"~", R"("~")"},
      {"yes", R"("yes")"},
      {"No", R"("No")"},
      {"y", R"("y")"},
      {"oFF", R"("oFF")"},
      {"123", R"("123")"},
      {"0x1F", R"("0x1F")"},
      {"0o17", R"("0o17")"},
      {"0777", R"("0777")"},
      {"1_000", R"("1_000")"},
      {"1e5", R"("1e5")"},
      {".5", R"(".5")"},
      {"-1", R"("-1")"},
      {"+.inf", R"("+.inf")"},
      {".NaN", R"(".NaN")"},
      {"-Infinity", R"("-Infinity")"},
      {"2015-01-01", R"("2015-01-01")"},
      {"2001-12-14t21:59:43.10-05:00", R"("2001-12-14t21:59:43.10-05:00")"},
      {"2001-12-14 21:59:43.10 Z", R"("2001-12-14 21:59:43.10 Z")"},
      // Tabs, carriage returns and characters outside ASCII, escaped.
      {"a\tb", R"("a\tb")"},
      {"a\rb", R"("a\rb")"},
      {"caf\xC3\xA9", R"("caf\xE9")"},
      {"\xE2\x80\xA8\xC2\x85\xC2\xA0\xE2\x82\xAC", R"("\L\N\_\u20AC")"},
      {"say \"hi\" \\ \xC3\xA9", R"("say \"hi\" \\ \xE9")"},
      // Plain would not read back: single quotes.
      {"[]uint8", "'[]uint8'"},
      {"- a", "'- a'"},
      {"-", "'-'"},
      {" lead", "' lead'"},
      {"trail ", "'trail '"},
      {"a: b", "'a: b'"},
      {"a #b", "'a #b'"},
      {"ends:", "'ends:'"},
      {"it's", "it's"},
      {"'q'", "'''q'''"},
      {"---x", "'---x'"},
      {"*ref", "'*ref'"},
      {"{x}", "'{x}'"},
      // Plain.
      {"$a.b", "$a.b"},
      {"_id", "_id"},
      {"inner space", "inner space"},
      {"-a", "-a"},
      {"a:b", "a:b"},
      {"a#b", "a#b"},
      {"1.2.3", "1.2.3"},
      {"0x", "0x"},
      {"2015-01-01x", "2015-01-01x"},
      {"infinity", "infinity"},
      // Multi-line values.
      {"two\nlines", "|-\n        two\n        lines"},
      {"kept\n\n", "|+\n        kept\n"},
      {"space \nbefore break", R"("space \nbefore break")"},
      {"tab\n\tline", R"("tab\n\tline")"},
  };
  // Quoting the input in the failure message makes invisible characters visible.
  for (const auto& c : cases) EXPECT_EQ(writtenName(c.name), c.written) << format::Quote(c.name);
}

TEST(WriteSchemaFile, FoldsLongValuesPastColumnEighty) {
  const std::string words = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi "
                            "rho sigma tau upsilon";
  quarnvorsk::Schema schema;
  Database& db = schema.Databases.emplace_back();
  db.Name = words;
  auto text = WriteSchemaFile(schema);
  ASSERT_TRUE(text.ok());
  // The line passes column 80 only at "omicron": "- db: " through "xi " fills 79 characters, and
  // "omicron" takes it to 86. The break replaces the next space, and the continuation is indented
  // 4 spaces. On reading it folds back into a single space, as the round trip below checks.
  EXPECT_EQ(*text,
            "schema:\n"
            "- db: alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron\n"
            "    pi rho sigma tau upsilon\n"
            "  tables: []\n");
  auto back = ReadSchemaFile(*text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Schema.Databases[0].Name, words);
}

TEST(WriteSchemaFile, RefusesCharactersOutsideTheWritableSet) {
  struct Case {
    std::string text, reason;
  };
  // The text sits in the column's QuarnType, so the check is not limited to names. The message
  // quotes the text with %q and gives either the first refused code point or the encoding problem.
  const Case cases[] = {
      {"a\x01", "it holds the character U+0001"},
      {"a\x7F", "it holds the character U+007F"},
      {"\xC2\x9F", "it holds the character U+009F"},
      {"\xEF\xBF\xBE", "it holds the character U+FFFE"},
      {"\xF0\x9F\x98\x80", "it holds the character U+1F600"},
      {"\xC3", "it is not valid UTF-8"},
      {"\xED\xA0\x80", "it is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    quarnvorsk::Schema schema;
    Database& db = schema.Databases.emplace_back();
    db.Name = "d";
    (void)(*db.AddTable("t", "c"))->AddColumn("ok", c.text);
    auto text = WriteSchemaFile(schema);
    ASSERT_FALSE(text.ok()) << format::Quote(c.text);
    EXPECT_EQ(text.error().Message(), format::Sprintf("cannot write %q to the schema file: %s", c.text, c.reason));
  }
}

// A schema of many tables whose last text is a literal block that keeps its
// trailing line breaks, the one case where the emitter's text is cut at its end.
quarnvorsk::Schema largeSchemaEndingInALiteralBlock() {
  quarnvorsk::Schema schema;
  Database& db = schema.Databases.emplace_back();
  db.Name = "big";
  // 400 tables of two columns make a text many times larger than one 64 KiB piece, so the writer
  // must hand it over in several pieces.
  for (int i = 0; i < 400; ++i) {
    Table* t = *db.AddTable(format::Sprintf("table_%03d", i), "c");
    (void)t->AddColumn("name", "string");
    (void)t->AddColumn(format::Sprintf("field_%d", i), "int64");
  }
  // The last table is appended directly rather than through AddTable. Its SqlType ends in two line
  // breaks and is written as a literal block that keeps them.
  Table& last = db.Tables.Append();
  last.Name = "zz";
  last.CollectionName = "c";
  last.Columns.Append(Column{"notes", "string", "notes", "kept\nbreaks\n\n"});
  return schema;
}

// The text goes to the writer piece by piece as it is produced; the pieces
// make up exactly the text written in one piece, which reads back the same.
TEST(WriteSchemaFile, HandsTheTextToTheWriterAsItIsProduced) {
  const quarnvorsk::Schema schema = largeSchemaEndingInALiteralBlock();
  auto whole = WriteSchemaFile(schema);
  ASSERT_TRUE(whole.ok()) << whole.error().Message();
  // No document-end line "..." may remain after the final keep block.
  EXPECT_FALSE(whole->ends_with("...\n"));

  std::vector<std::string> pieces;
  // Each piece is copied into a string, so the collected pieces do not depend on the view passed
  // to the callback.
  const TextWriter collect = [&](std::string_view piece) -> Status {
    pieces.emplace_back(piece);
    return {};
  };
  ASSERT_TRUE(WriteSchemaFile(schema, collect).ok());
  std::string joined;
  for (const auto& p : pieces) joined += p;
  EXPECT_EQ(joined, *whole);
  EXPECT_GT(pieces.size(), 3u);
  // The last piece is excluded; every earlier piece must stay within 64 KiB.
  for (size_t i = 0; i + 1 < pieces.size(); ++i) EXPECT_LE(pieces[i].size(), 64u * 1024) << i;

  auto back = ReadSchemaFile(joined);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  // 401 tables: the 400 generated ones plus "zz", whose SqlType comes back with both trailing
  // breaks.
  EXPECT_EQ(back->Schema.Databases[0].Tables.size(), 401u);
  EXPECT_EQ(back->Schema.Databases[0].Tables[400]->Columns[0].SqlType, "kept\nbreaks\n\n");

  // The writer's error ends the writing at once and is returned as it is.
  int calls = 0;
  const TextWriter failing = [&](std::string_view) -> Status {
    // The second call fails. A count of exactly 2 afterwards shows that no piece was handed over
    // after the error.
    if (++calls == 2) return Error("write out.yaml: no space left on device");
    return {};
  };
  auto st = WriteSchemaFile(schema, failing);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "write out.yaml: no space left on device");
  EXPECT_EQ(calls, 2);
}

TEST(WriteSchemaFile, RefusesPipelineValuesThatAreNeitherTextNorMap) {
  quarnvorsk::Schema schema;
  Database& db = schema.Databases.emplace_back();
  db.Name = "d";
  (*db.AddTable("t", "c"))->Pipeline.push_back(bson::D{{"$limit", int32_t{5}}});
  auto text = WriteSchemaFile(schema);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().Message(), "cannot write a pipeline value of type int");
}

// Two mapped collections with nested documents, arrays of documents, a geo
// index, names that need quoting and a filter column on every table.
quarnvorsk::Schema mappedShop() {
  quarnvorsk::Schema schema;
  Database& db = schema.Databases.emplace_back();
  db.Name = "shop";
  quarn::Collection customers("customers");
  customers.IncludeSample(bson::D{
      {"_id", bson::ObjectId{}},
      {"name", "Ann"},
      {"address", bson::D{{"street", "Main"}, {"zip", int32_t{1234}}}},
      {"orders", bson::Array{bson::D{{"sku", "x"}, {"qty", int32_t{2}}, {"tags", bson::Array{"a"}}}}},
      {"created", bson::DateTime{0}},
      {"yes", true},
      {"1st", 1.5},
      {"a: b", int64_t{7}},
      {"caf\xC3\xA9", "x"},
  });
  quarn::Collection products("products");
  products.IncludeSample(bson::D{{"_id", int32_t{1}}, {"loc", bson::Array{1.0, 2.0}},
                                 {"dims", bson::Array{bson::Array{int32_t{1}}}}});
  // The customers sample has a nested document, an array of documents holding an array, a date,
  // and keys that need quoting ("yes", "1st", "a: b"). The products sample has a "$2d:loc" geo
  // index and an array of arrays.
  EXPECT_TRUE(db.Map(customers, {{"_id"}}).ok());
  EXPECT_TRUE(db.Map(products, {{"$2d:loc"}}).ok());
  // The filter column is added to every mapped table, after both collections are mapped.
  for (auto& t : db.Tables) EXPECT_TRUE(t->AddColumn("filter", "quarn.Filter").ok());
  return schema;
}

TEST(SchemaFile, WrittenMappedSchemaReadsBackTheSame) {
  const quarnvorsk::Schema schema = mappedShop();
  auto text = WriteSchemaFile(schema);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  auto back = ReadSchemaFile(*text);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  ASSERT_EQ(back->Schema.Databases.size(), 1u);
  const Database& want = schema.Databases[0];
  const Database& got = back->Schema.Databases[0];
  EXPECT_EQ(got.Name, want.Name);
  // The count is checked on its own first, so a wrong count stops before the per-table loop
  // indexes past either list.
  ASSERT_EQ(got.Tables.size(), 5u);
  ASSERT_EQ(got.Tables.size(), want.Tables.size());
  for (size_t i = 0; i < want.Tables.size(); ++i) {
    EXPECT_EQ(got.Tables[i]->Name, want.Tables[i]->Name);
    EXPECT_EQ(got.Tables[i]->CollectionName, want.Tables[i]->CollectionName);
    EXPECT_EQ(got.Tables[i]->Columns, want.Tables[i]->Columns);
    // Only the stage counts are compared here. Full equality of the stages is covered by the
    // rewrite below producing the same text.
    EXPECT_EQ(got.Tables[i]->Pipeline.size(), want.Tables[i]->Pipeline.size());
  }
  // Stages come back with their nested maps as maps; written again they
  // give the same text.
  EXPECT_EQ(*WriteSchemaFile(back->Schema), *text);
}

TEST(SchemaFile, NullStageStaysNullThroughReadAndWrite) {
  // A null stage and an empty one are different stages, and stay so.
  const std::string text = R"(schema:
- db: d
  tables:
  - table: t
    collection: c
    pipeline:
    - null
    - {}
    - $limit: "1"
    columns: []
)";
  for (std::string_view null : {"null", "~", ""}) {
    std::string variant = text;
    // The six replaced characters are "- null". The variants are "- ~" and "- ", an empty plain
    // scalar, and each reads as a null stage. All three are written back as "- null", which is why
    // each variant rewrites to the original text.
    variant.replace(variant.find("- null"), 6, "- " + std::string(null));
    auto schema = ReadSchemaFile(variant);
    ASSERT_TRUE(schema.ok()) << schema.error().Message();
    ASSERT_EQ(schema->Schema.Databases.at(0).Tables.size(), 1u);
    EXPECT_EQ(schema->Schema.Databases.at(0).Tables[0]->Pipeline,
              (std::vector<Stage>{std::nullopt, bson::D{}, bson::D{{"$limit", "1"}}}))
        << null;
    auto written = WriteSchemaFile(schema->Schema);
    ASSERT_TRUE(written.ok()) << written.error().Message();
    EXPECT_EQ(*written, text) << null;
  }
}

// The value of `v` in the one stage of a file whose pipeline holds `stage`.
Result<bson::Value> stageValue(const std::string& yaml) {
  auto schema = ReadSchemaFile("schema:\n- tables:\n  - pipeline:\n    - v: " + yaml + "\n");
  if (!schema.ok()) return schema.error();
  const Database& db = schema->Schema.Databases.at(0);
  if (db.Tables.size() != 1) return Errorf("%d tables read", db.Tables.size());
  const bson::D& stage = db.Tables[0]->Pipeline.at(0).value();
  EXPECT_EQ(stage.size(), 1u);
  EXPECT_EQ(stage.at(0).Name, "v");
  return stage.at(0).Val;
}

TEST(ReadSchemaFile, ResolvesStageValuesAsYaml11) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string yaml;
    bson::Value want;
  };
  // In YAML 1.1, yes/y/on and their case forms are booleans. "0777" is octal (511), while "09" is
  // not a valid octal and resolves as the float 9.0. Underscores are dropped from numbers, and
  // quoting or !!str keeps a text. A !! tag forces the kind even on a quoted scalar, so "0x10"
  // becomes 16. "1:20" stays a text. In the timestamps, the last field follows the offset in
  // seconds: -05:00 gives -18000 and +5:30 gives 19800.
  const Case cases[] = {
      {"~", bson::Null{}},
      {"null", bson::Null{}},
      {"", bson::Null{}},
      {"!!null ''", bson::Null{}},
      {"yes", true},
      {"Off", false},
      {"y", true},
      {"n", false},
      {"TRUE", true},
      {"on", true},
      {"42", int64_t{42}},
      {"+12", int64_t{12}},
      {"-0x1F", int64_t{-31}},
      {"0o17", int64_t{15}},
      {"0777", int64_t{511}},
      {"1_000", int64_t{1000}},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", -kMax - 1},
      {"1.5", 1.5},
      {"1e3", 1000.0},
      {"-1_0.5", -10.5},
      {"-.inf", -std::numeric_limits<double>::infinity()},
      {"+.Inf", std::numeric_limits<double>::infinity()},
      {"09", 9.0},
      {"2001-12-14t21:59:43.10-05:00", bson::Time{1008385183, 100000000, -18000}},
      {"2001-12-14 21:59:43 +5:30", bson::Time{1008347383, 0, 19800}},
      {"2002-12-14", bson::Time{1039824000, 0, 0}},
      {"'123'", "123"},
      {"\"yes\"", "yes"},
      {"!!str 123", "123"},
      {"!!int \"0x10\"", int64_t{16}},
      {"!!float 1", 1.0},
      {"!!bool 'on'", true},
      {"!!timestamp 2002-12-14", bson::Time{1039824000, 0, 0}},
      {"!!binary aGVs\n        bG8=", bson::Bytes{"hello"}},
      {"hello world", "hello world"},
      {"1:20", "1:20"},
      {"$tags", "$tags"},
      {"[1, a, [~]]", bson::Array{int64_t{1}, "a", bson::Array{bson::Null{}}}},
      {"{1: x, ~: w, true: z, a: {b: 0x1}}",
       bson::Map{{int64_t{1}, "x"}, {bson::Null{}, "w"}, {true, "z"}, {"a", bson::Map{{"b", int64_t{1}}}}}},
      {"&a {k: v}", bson::Map{{"k", "v"}}},
  };
  for (const auto& c : cases) {
    auto v = stageValue(c.yaml);
    ASSERT_TRUE(v.ok()) << c.yaml << ": " << v.error().Message();
    EXPECT_EQ(*v, c.want) << c.yaml << " gave " << bson::FormatValue(*v);
  }
  // NaN never equals itself, so it is checked by kind and by isnan instead of EXPECT_EQ.
  auto nan = stageValue(".NaN");
  ASSERT_TRUE(nan.ok() && nan->is<double>());
  EXPECT_TRUE(std::isnan(nan->as<double>()));
}

TEST(ReadSchemaFile, MatchesKeysExactlyThenRegardlessOfCaseAndSkipsUnknownKeys) {
  // Keys in any case fill the same fields. Unknown keys ("comment", "Comment") are skipped
  // together with any value, even a nested one. Flow-map keys inside the stage keep their case.
  const std::string_view lowerCase = R"(SCHEMA:
- Db: test
  comment: {any: [thing, 1]}
  TABLES:
  - Table: people
    COLLECTION: people
    Pipeline:
    - $unwind: {path: $tags, includeArrayIndex: tags_idx}
    Columns:
    - name: tags
      quarntype: string
      sqlname: tags
      sqltype: varchar
      Comment: skipped
    - NAME: tags_idx
      QUARNTYPE: int
      SQLNAME: tags_idx
      SQLTYPE: numeric
)";
  auto schema = ReadSchemaFile(lowerCase);
  ASSERT_TRUE(schema.ok()) << schema.error().Message();
  ASSERT_EQ(schema->Schema.Databases.size(), 1u);
  const Database& db = schema->Schema.Databases[0];
  EXPECT_EQ(db.Name, "test");
  ASSERT_EQ(db.Tables.size(), 1u);
  const Table& t = *db.Tables[0];
  EXPECT_EQ(t.Name, "people");
  EXPECT_EQ(t.CollectionName, "people");
  EXPECT_EQ(t.Columns, (ColumnSlice{{"tags", "string", "tags", "varchar"}, {"tags_idx", "int", "tags_idx", "numeric"}}));
  ASSERT_EQ(t.Pipeline.size(), 1u);
  EXPECT_EQ(t.Pipeline[0],
            (Stage(bson::D{{"$unwind", bson::Map{{"path", "$tags"}, {"includeArrayIndex", "tags_idx"}}}})));
}

TEST(ReadSchemaFile, AbsentNullAndEmptyEntriesLeaveFieldsEmpty) {
  struct Case {
    std::string yaml;
    size_t databases;
    bool hasSchemaKey;
  };
  // Without a schema key the result is zero databases and HasSchemaKey false. The misspelled key
  // is simply skipped. "~" and a bare "---" give a null root, read as an empty record. "schema:"
  // with no value is an empty list but sets HasSchemaKey. "[~]" is one empty database.
  const Case cases[] = {
      {"other: 1\n", 0, false},  {"sche4a:\n- db: x\n", 0, false}, {"~\n", 0, false},
      {"---\n", 0, false},       {"schema:\n", 0, true},            {"Schema: []\n", 0, true},
      {"schema: [~]\n", 1, true}, {"schema:\n- db: x\n  tables:\n", 1, true},
  };
  for (const auto& c : cases) {
    auto schema = ReadSchemaFile(c.yaml);
    ASSERT_TRUE(schema.ok()) << c.yaml << ": " << schema.error().Message();
    EXPECT_EQ(schema->Schema.Databases.size(), c.databases) << c.yaml;
    EXPECT_EQ(schema->HasSchemaKey, c.hasSchemaKey) << c.yaml;
  }
  // Null records are empty ones, for the validation to report; a null stage stays null.
  auto schema = ReadSchemaFile("schema:\n- tables:\n  - ~\n  - pipeline: [~, {1: x}]\n    columns: [~, {Name: ~}]\n");
  ASSERT_TRUE(schema.ok()) << schema.error().Message();
  const Database& db = schema->Schema.Databases.at(0);
  EXPECT_EQ(db.Name, "");
  ASSERT_EQ(db.Tables.size(), 2u);
  EXPECT_EQ(db.Tables[0]->Name, "");
  EXPECT_TRUE(db.Tables[0]->Columns.empty());
  // A stage key is text as written, a nested map's key of any kind.
  EXPECT_EQ(db.Tables[1]->Pipeline, (std::vector<Stage>{std::nullopt, bson::D{{"1", "x"}}}));
  // Both the null column and the column whose Name is null read as default columns.
  EXPECT_EQ(db.Tables[1]->Columns, (ColumnSlice{Column{}, Column{}}));
}

TEST(ReadSchemaFile, ReadsOnlyTheFirstDocument) {
  // Reading stops after the first document, so the malformed "[unclosed" after "..." is never
  // parsed.
  auto schema = ReadSchemaFile("schema:\n- db: first\n---\nschema:\n- db: second\n...\n[unclosed\n");
  ASSERT_TRUE(schema.ok()) << schema.error().Message();
  ASSERT_EQ(schema->Schema.Databases.size(), 1u);
  EXPECT_EQ(schema->Schema.Databases[0].Name, "first");
}

// A mapping holding `levels` nested flow sequences.
std::string nested(int levels) { return "schema: " + std::string(levels, '[') + std::string(levels, ']') + "\n"; }

// Anchors of nine aliases each to the level below, the top one used in a
// stage: 9^levels nodes when expanded.
std::string aliasBomb(int levels) {
  // Each level anchors a list of nine aliases to the level below. Nine levels expand to 9^9 =
  // 387,420,489 nodes, far past the 100,000 visit bound.
  std::string y = "anchors:\n- &a0 [x]\n";
  for (int i = 1; i <= levels; ++i) {
    y += format::Sprintf("- &a%d [", i);
    for (int k = 0; k < 9; ++k) y += format::Sprintf("%s*a%d", k ? ", " : "", i - 1);
    y += "]\n";
  }
  return y + format::Sprintf("schema:\n- tables:\n  - pipeline:\n    - v: *a%d\n", levels);
}

TEST(ReadSchemaFile, RefusesMalformedAndHostileFiles) {
  // Aliases that each nest a node 150 deep one level deeper than the last.
  std::string deepAliases = "d0: &d0 " + std::string(150, '[') + std::string(150, ']') + "\n";
  deepAliases += "d1: &d1 [*d0]\nschema:\n- tables:\n  - pipeline:\n    - v: " + std::string(60, '[') + "*d1" +
                 std::string(60, ']') + "\n";
  struct Case {
    std::string yaml, message;
  };
  // Empty or comment-only text has no document, and the message gives the position where one was
  // expected. An alias inside its own anchor's node is unknown because the anchor is not yet
  // complete. nested(200) puts 200 flow levels under the mapping, past the bound. Kind mismatches
  // name the line of the offending node. Two keys that match the same field, even in different
  // case, are refused.
  const Case cases[] = {
      {"", "Expected document start at line 1, column 1"},
      {"# only a comment\n", "Expected document start at line 2, column 1"},
      {"schema: [\n", "yaml: line 2, column 1: did not find expected node content while parsing a flow node"},
      {"schema: *nowhere\n", "yaml: line 1: unknown anchor \"nowhere\" referenced"},
      {"a: &s [*s]\n", "yaml: line 1: unknown anchor \"s\" referenced"},
      {nested(200), "yaml: line 1: nesting deeper than 200 levels"},
      {deepAliases, "yaml: line 1: nesting deeper than 200 levels"},
      {aliasBomb(9), "yaml: line 2: aliases expand the document past 100000 nodes"},
      {"- a\n", "yaml: line 1: cannot read a sequence as the schema"},
      {"schema: x\n", "yaml: line 1: cannot read a scalar as a list of databases"},
      {"schema: [x]\n", "yaml: line 1: cannot read a scalar as a database"},
      {"schema:\n- db: [x]\n", "yaml: line 2: cannot read a sequence as a text"},
      {"schema:\n- tables: {a: b}\n", "yaml: line 2: cannot read a mapping as a list of tables"},
      {"schema:\n- tables:\n  - pipeline: [x]\n", "yaml: line 3: cannot read a scalar as a stage"},
      {"schema:\n- tables:\n  - pipeline: [{[k]: x}]\n", "yaml: line 3: cannot read a sequence as a stage key"},
      {"schema:\n- db: a\n  DB: b\n", "yaml: line 3: the key \"DB\" sets \"db\" a second time"},
  };
  for (const auto& c : cases) {
    auto schema = ReadSchemaFile(c.yaml);
    ASSERT_FALSE(schema.ok()) << c.yaml;
    EXPECT_EQ(schema.error().Message(), c.message) << c.yaml.substr(0, 200);
  }
}

TEST(ReadSchemaFile, BoundsTheTextThatAliasesRepeat) {
  // A text of 1 MiB, repeated by aliases in a stage, in a column and in a
  // key that is skipped (and so costs nothing).
  const std::string text = "t: &t " + std::string(size_t{1} << 20, 'x') + "\n";
  const auto withAliases = [&](int n) {
    std::string y = text + "schema:\n- tables:\n  - columns: [{Name: *t, Comment: *t}]\n    pipeline:\n    - v: [";
    for (int i = 0; i < n; ++i) y += i ? ", *t" : "*t";
    return y + "]\n";
  };
  auto within = ReadSchemaFile(withAliases(63));
  ASSERT_TRUE(within.ok()) << within.error().Message();
  EXPECT_EQ(within->Schema.Databases.at(0).Tables[0]->Columns[0].Name.size(), size_t{1} << 20);

  auto past = ReadSchemaFile(withAliases(65), "dir/bomb.yml");
  ASSERT_FALSE(past.ok());
  // The source name given as the second argument is appended to the message.
  EXPECT_EQ(past.error().Message(), "yaml: line 1: aliases expand the document past 67108864 bytes of text in dir/bomb.yml");
}

TEST(ReadSchemaFile, RefusesStageValuesThatDoNotResolve) {
  struct Case {
    std::string yaml, message;
  };
  // Integers beyond the int64 range, a float overflowing to infinity, dates or times that do not
  // exist, text that does not fit its !! tag, unknown local tags and the !!set mapping tag are all
  // refused. Each message is prefixed with the line of v's value.
  const Case cases[] = {
      {"9223372036854775808", "the integer 9223372036854775808 is out of range"},
      {"-0x8000000000000001", "the integer -0x8000000000000001 is out of range"},
      {"1e999", "the number 1e999 is out of range"},
      {"2015-02-30", "the timestamp 2015-02-30 does not exist"},
      {"2015-01-01 24:00:00", "the timestamp 2015-01-01 24:00:00 does not exist"},
      {"!!int 1.5", "cannot read \"1.5\" as an integer"},
      {"!!bool maybe", "cannot read \"maybe\" as a boolean"},
      {"!!binary '!!!'", "invalid base64 text in a !!binary scalar"},
      {"!custom x", "cannot read a scalar tagged !custom"},
      {"!!set {a: ~}", "cannot read a mapping tagged tag:yaml.org,2002:set"},
  };
  for (const auto& c : cases) {
    auto v = stageValue(c.yaml);
    ASSERT_FALSE(v.ok()) << c.yaml;
    EXPECT_EQ(v.error().Message(), "yaml: line 4: " + c.message);
  }
}

}  // namespace
}  // namespace qtools::relational
