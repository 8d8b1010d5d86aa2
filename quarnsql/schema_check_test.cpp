// Tests of reading and checking schema files: the bound on a file's size,
// the validation rules in their order, and the conversion of pipelines for
// JSON.
#include "quarnsql/schema_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>

#include "quarnsql/schema_check_detail.h"
#include "testing/tmpdir/tmpdir.h"

namespace qtools::quarnsql {
namespace {

class ReadVorskTest : public ::testing::Test {
 protected:
  std::string write(const std::string& text) {
    const std::string path = dir_ + "/schema" + std::to_string(++files_) + ".yml";
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // The message of reading `text`, or "ok".
  std::string readError(const std::string& text) {
    auto schema = ReadVorsk(write(text));
    return schema.ok() ? "ok" : schema.error().Message();
  }

  const testing::TempDir folder_{"schema-check-test"};
  const std::string dir_ = folder_.Path();
  int files_ = 0;
};

// A file of the database crm with the given table entries.
std::string withTables(const std::string& tables) {
  return "schema:\n- db: crm\n  tables:\n" + tables;
}
// A table that passes every rule.
const std::string kGoodTable =
    "  - table: people\n    collection: people\n    columns:\n"
    "    - Name: name\n      SqlType: varchar\n";

TEST_F(ReadVorskTest, ValidationReportsTheFirstFaultInFileOrder) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"good file", withTables(kGoodTable), "ok"},
      {"no schema key", "other: 1\n", "ok"},
      {"empty schema list", "schema: []\n", "ok"},
      {"database without name", "schema:\n- tables: []\n", "A database is required but the schema in position 0 has none."},
      {"second database without name", withTables(kGoodTable) + "- db: \"\"\n",
       "A database is required but the schema in position 1 has none."},
      {"tables absent", "schema:\n- db: crm\n", "Tables are required but the \"crm\" database has none."},
      {"tables empty", "schema:\n- db: crm\n  tables: []\n", "Tables are required but the \"crm\" database has none."},
      {"second table without name", withTables(kGoodTable + "  - collection: c\n"),
       "A table name is required but the table in position 1 in the \"crm\" database has none."},
      {"collection before columns", withTables("  - table: t\n"),
       "A collection name is required but the collection for the \"t\" table in the \"crm\" database has none."},
      {"no columns", withTables("  - table: t\n    collection: c\n    columns: []\n"),
       "Columns are required but the \"t\" table in the \"crm\" database has none."},
      {"column without name, type set", withTables(kGoodTable + "    - SqlType: varchar\n"),
       "A column name is required but the column in position 1 for the \"people\" table has none."},
      {"column without type", withTables(kGoodTable + "    - Name: zip\n      QuarnType: int\n"),
       "A column type is required but the \"zip\" column for the \"people\" table has none."},
      {"name and type suffice", withTables(kGoodTable + "    - Name: zip\n      SqlType: numeric\n"), "ok"},
      {"quoted names", "schema:\n- db: \"a\\\"b\"\n  tables: []\n",
       "Tables are required but the \"a\\\"b\" database has none."},
      // Null entries carry none of the fields and are refused by position.
      {"null database", withTables(kGoodTable) + "- ~\n", "A database is required but the schema in position 1 has none."},
      {"null table", withTables(kGoodTable + "  -\n"),
       "A table name is required but the table in position 1 in the \"crm\" database has none."},
      {"null column", withTables(kGoodTable + "    - ~\n"),
       "A column name is required but the column in position 1 for the \"people\" table has none."},
  };
  for (const auto& c : cases) EXPECT_EQ(readError(c.text), c.want) << c.name;
}

TEST_F(ReadVorskTest, ReadAndDecodingErrorsPassThrough) {
  auto missing = ReadVorsk(dir_ + "/missing.yml");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "open " + dir_ + "/missing.yml: No such file or directory");
  auto folder = ReadVorsk(dir_);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().Message(), "read " + dir_ + ": Is a directory");
  EXPECT_NE(readError(""), "ok");
  EXPECT_NE(readError("schema: [\n"), "ok");
}

TEST_F(ReadVorskTest, FilesPastTheSizeBoundAreRefusedUnread) {
  constexpr off_t kBound = off_t{64} << 20;
  const auto tooLarge = [](const std::string& path) {
    return "the schema file " + path + " is larger than 64 MiB, the most a schema file may hold";
  };
  // Files of holes: the size is known before reading.
  const std::string large = dir_ + "/large.yml";
  std::ofstream(large).close();
  ASSERT_EQ(truncate(large.c_str(), kBound + 1), 0);
  auto schema = ReadVorsk(large);
  ASSERT_FALSE(schema.ok());
  EXPECT_EQ(schema.error().Message(), tooLarge(large));
  // At the bound the file is read; its NUL bytes are not YAML.
  ASSERT_EQ(truncate(large.c_str(), kBound), 0);
  schema = ReadVorsk(large);
  ASSERT_FALSE(schema.ok());
  EXPECT_EQ(schema.error().Message(), "yaml: line 1, column 1: control characters are not allowed");

  // A device that never ends (the zero device, made here) is read up to the bound.
  const std::string zero = dir_ + "/zero";
  if (mknod(zero.c_str(), S_IFCHR | 0600, makedev(1, 5)) != 0) GTEST_SKIP() << "cannot make a device node here";
  schema = ReadVorsk(zero);
  ASSERT_FALSE(schema.ok());
  EXPECT_EQ(schema.error().Message(), tooLarge(zero));
}

TEST_F(ReadVorskTest, PipelinesAreConvertedOnlyAfterTheWholeFileValidates) {
  const std::string nonTextKey = withTables(
      "  - table: t\n    collection: c\n    pipeline:\n    - $match:\n        1: x\n"
      "    columns:\n    - Name: a\n      SqlType: varchar\n");
  EXPECT_EQ(readError(nonTextKey),
            "Pipeline for table t, database crm could not be parsed: Found a non-string key: 1");
  EXPECT_EQ(readError(nonTextKey + "- tables: []\n"), "A database is required but the schema in position 1 has none.");

  auto schema = ReadVorsk(write(withTables(
      "  - table: t\n    collection: c\n    pipeline:\n    - $match:\n        a: {b: [1, {c: true}]}\n"
      "    columns:\n    - Name: a\n      SqlType: varchar\n")));
  ASSERT_TRUE(schema.ok()) << schema.error().Message();
  const auto& stage = schema->Databases[0].Tables[0]->Pipeline.at(0);
  ASSERT_TRUE(stage);
  const bson::Value want = bson::D{{"a", bson::D{{"b", bson::Array{int64_t{1}, bson::D{{"c", true}}}}}}};
  EXPECT_EQ(*bson::Lookup(*stage, "$match"), want);
}

TEST_F(ReadVorskTest, NullStageStaysNullBesideConvertedStages) {
  // The map after a null stage is still converted (keyed by text).
  auto schema = ReadVorsk(write(withTables(
      "  - table: t\n    collection: c\n    pipeline: [~, {}, {$match: {a: ~}}, null]\n"
      "    columns:\n    - Name: a\n      SqlType: varchar\n")));
  ASSERT_TRUE(schema.ok()) << schema.error().Message();
  EXPECT_EQ(schema->Databases[0].Tables[0]->Pipeline,
            (std::vector<relational::Stage>{std::nullopt, bson::D{}, bson::D{{"$match", bson::D{{"a", bson::Null{}}}}},
                                            std::nullopt}));
}

TEST(MakeJsonCompatible, KeysEveryMapByTextAtEveryDepth) {
  const bson::Value in = bson::Array{bson::Map{{"a", bson::Map{{"b", 1}}}}, "x", bson::D{{"d", bson::Map{}}}};
  auto out = makeJsonCompatible(in);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(*out, (bson::Value(bson::Array{bson::D{{"a", bson::D{{"b", 1}}}}, "x", bson::D{{"d", bson::D{}}}})));

  struct Case {
    bson::Value key;
    std::string want;
  };
  const Case cases[] = {
      {int64_t{1}, "Found a non-string key: 1"},
      {true, "Found a non-string key: true"},
      {bson::Null{}, "Found a non-string key: <nil>"},
  };
  for (const auto& c : cases) {
    auto bad = makeJsonCompatible(bson::Array{bson::D{{"s", bson::Map{{"ok", 1}, {c.key, 2}}}}});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace qtools::quarnsql
