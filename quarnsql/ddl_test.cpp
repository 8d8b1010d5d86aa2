// Tests of the statement texts: the pipeline's JSON, the foreign table and
// the view, with names and values quoted on a real connection.
#include "quarnsql/ddl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quarnsql/pg_handle.h"
#include "quarnsql/test_support.h"

namespace qtools::quarnsql {
namespace {

using relational::Column;

// The handle serves as the Quoter, so every test quotes by the rules of the real connection.
std::unique_ptr<PgHandle> connect() {
  auto db = PgHandle::Open(testsupport::TestUrl());
  EXPECT_TRUE(db.ok()) << db.error().Message();
  return std::move(*db);
}

// Builds an $unwind stage. The "$" prefix is added here, so callers pass a plain field name.
relational::Stage unwind(const std::string& path, const std::string& index) {
  return bson::D{{"$unwind", bson::D{{"path", "$" + path}, {"includeArrayIndex", index}}}};
}

// The table "people" of a database "crm", and its child "people_tags".
relational::Database crm() {
  // Columns are given as Name, QuarnType, SqlName, SqlType. Both tables read the same collection,
  // and only people_tags has a pipeline.
  relational::Database d;
  d.Name = "crm";
  relational::Table& people = d.Tables.Append();
  people.Name = "people";
  people.CollectionName = "people";
  people.Columns = {{"_id", "bson.ObjectId", "_id", "varchar"},
                    {"addr.city", "string", "addr.city", "varchar"},
                    {"addr.zip", "int", "addr.zip", "numeric"},
                    {"name", "string", "name", "varchar"}};
  relational::Table& tags = d.Tables.Append();
  tags.Name = "people_tags";
  tags.CollectionName = "people";
  tags.Pipeline = {unwind("tags", "tags_idx")};
  tags.Columns = {{"tags", "string", "tags", "varchar"}};
  return d;
}

// The table's statement, its pipeline converted first as the import does.
Result<std::string> createTable(Quoter& quote, const relational::Database& d, const relational::Table& t) {
  // Mirrors the import: a pipeline that cannot become JSON fails before any statement text is
  // built.
  auto pipeline = convertToJson(t.Pipeline);
  if (!pipeline.ok()) return pipeline.error();
  return CreateTableDDL(quote, d, t, *pipeline);
}

std::string json(const bson::Value& v) {
  // The value goes under key k in a one-stage pipeline.
  auto text = convertToJson({bson::D{{"k", v}}});
  EXPECT_TRUE(text.ok()) << text.error().Message();
  // An empty result keeps the case failing without cutting the text of an error.
  if (!text.ok()) return "";
  // Strip the [{"k": ... }] around the value.
  return text->substr(6, text->size() - 8);
}

TEST(ConvertToJson, WritesEveryKindCompactlyWithKeysInByteOrder) {
  struct Case {
    bson::Value in;
    std::string want;
  };
  const Case cases[] = {
      {bson::D{{"path", "$tags"}, {"includeArrayIndex", "i"}, {"$b", 1}, {"Z", 2}},
       R"({"$b":1,"Z":2,"includeArrayIndex":"i","path":"$tags"})"},
      {bson::D{}, "{}"},
      {bson::Array{}, "[]"},
      {bson::Array{1, "a", bson::Null{}, true, false, bson::Array{2}}, R"([1,"a",null,true,false,[2]])"},
      {int64_t{-9000000000}, "-9000000000"},
      {int32_t{1000000}, "1000000"},
      {1000000.0, "1e+06"},
      {123456.0, "123456"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {2.0, "2"},
      {0.1, "0.1"},
      {-1.5e300, "-1.5e+300"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"tab\there\nline\rcr", R"("tab\there\nline\rcr")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      // Only tab, line feed and carriage return have short forms.
      {std::string("\0\b\f\v", 4), R"("\u0000\u0008\u000c\u000b")"},
      {"it's é €", "\"it's é €\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"bad\xff\xc3(\xed\xa0\x80", R"("bad\ufffd\ufffd(\ufffd\ufffd\ufffd")"},
      // Overlong "/", U+110000, and a sequence cut short at the end.
      {"\xc0\xaf\xf4\x90\x80\x80\xe2\x80", R"("\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd")"},
      // Keys are written as strings are.
      {bson::D{{"a\tb<\xff", 1}}, R"({"a\tb\u003c\ufffd":1})"},
      {bson::Time{1420070400, 0, 0}, R"("2015-01-01T00:00:00Z")"},
      {bson::Time{1420070400, 120000000, 19800}, R"("2015-01-01T05:30:00.12+05:30")"},
      {bson::Time{-1, 1, -3600}, R"("1969-12-31T22:59:59.000000001-01:00")"},
      {bson::Bytes{"hello"}, R"("aGVsbG8=")"},
      {bson::Bytes{""}, R"("")"},
  };
  // FormatValue names the input in a failure message.
  for (const auto& c : cases) EXPECT_EQ(json(c.in), c.want) << bson::FormatValue(c.in);
}

TEST(ConvertToJson, RefusesValuesJsonCannotHold) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    bson::Value in;
    std::string want;
  };
  // 253402300800 seconds falls in year 10000, the first year past the limit. ObjectId is a kind
  // the writer has no case for.
  const Case cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {inf, "json: unsupported value: +Inf"},
      {bson::Array{-inf}, "json: unsupported value: -Inf"},
      {bson::Time{253402300800, 0, 0}, "json: unsupported value: timestamp year 10000 is outside 0 to 9999"},
      {bson::ObjectId{}, "json: unsupported type: bson.ObjectId"},
  };
  for (const auto& c : cases) {
    // Each bad value is nested two documents deep under $match, so its error must pass up through
    // writeDocument unchanged.
    auto text = convertToJson({bson::D{{"$match", bson::D{{"x", c.in}}}}});
    // *text is printed only when the conversion wrongly succeeds.
    ASSERT_FALSE(text.ok()) << *text;
    EXPECT_EQ(text.error().Message(), c.want);
  }
}

TEST(CreateTableDDL, WritesColumnsOnTheirOwnLinesAndTheServerClause) {
  auto db = connect();
  relational::Database d = crm();
  auto people = createTable(*db, d, *d.Tables[0]);
  ASSERT_TRUE(people.ok()) << people.error().Message();
  // The exact text fixes the layout: "( ", then a line break before each column, then " );" after
  // the collection when there is no pipeline. The unwind stage's keys come out sorted, with
  // includeArrayIndex before path.
  EXPECT_EQ(*people,
            "CREATE FOREIGN TABLE \"people_fdw\" ( \n"
            "\"_id\" varchar OPTIONS (type 'ObjectId'),\n"
            "\"addr.city\" varchar,\n"
            "\"addr.zip\" numeric,\n"
            "\"name\" varchar ) \n"
            "SERVER quarnbase_proxy_server OPTIONS(db 'crm', collection 'people' );");

  auto tags = createTable(*db, d, *d.Tables[1]);
  ASSERT_TRUE(tags.ok()) << tags.error().Message();
  EXPECT_EQ(*tags,
            "CREATE FOREIGN TABLE \"people_tags_fdw\" ( \n"
            "\"tags\" varchar ) \n"
            "SERVER quarnbase_proxy_server OPTIONS(db 'crm', collection 'people' , pipeline "
            "' [{\"$unwind\":{\"includeArrayIndex\":\"tags_idx\",\"path\":\"$tags\"}}] ');");
}

// Only the exact type names get a column option. The coordinate column e is plain here, as its
// split happens only in the view.
TEST(CreateTableDDL, ColumnOptionsFollowTheExactDocumentType) {
  auto db = connect();
  relational::Database d = crm();
  relational::Table& t = *d.Tables[0];
  t.Columns = {{"a", "bson.ObjectId", "a", "varchar"},
               {"b", "quarn.Filter", "b", "varchar"},
               {"c", "BSON.ObjectId", "c", "varchar"},
               {"d", "quarn.filter", "d", "varchar"},
               {"e", "geo.2darray", "e", "numeric[]"}};
  auto ddl = createTable(*db, d, t);
  ASSERT_TRUE(ddl.ok()) << ddl.error().Message();
  EXPECT_NE(ddl->find("\n\"a\" varchar OPTIONS (type 'ObjectId'),\n"), std::string::npos) << *ddl;
  EXPECT_NE(ddl->find("\n\"b\" varchar OPTIONS (synthetic_type 'filter'),\n"), std::string::npos) << *ddl;
  EXPECT_NE(ddl->find("\n\"c\" varchar,\n\"d\" varchar,\n\"e\" numeric[] ) \n"), std::string::npos) << *ddl;
}

// Double quotes in identifiers are doubled inside the quotes. The backslash in the database name
// makes the connection write an E'' literal with the backslash doubled. The single quote inside
// the pipeline's JSON is doubled within its literal.
TEST(CreateTableDDL, QuotesNamesAndValuesSoTheyCannotEscape) {
  auto db = connect();
  relational::Database d = crm();
  d.Name = "o'db\\x";
  relational::Table& t = *d.Tables[0];
  t.Name = "t\"x";
  t.CollectionName = "it's";
  t.Columns = {{"a\"b", "string", "a\"b", "varchar"}};
  t.Pipeline = {bson::D{{"$match", bson::D{{"n", "O'Brien"}}}}};
  auto ddl = createTable(*db, d, t);
  ASSERT_TRUE(ddl.ok()) << ddl.error().Message();
  EXPECT_EQ(*ddl,
            "CREATE FOREIGN TABLE \"t\"\"x_fdw\" ( \n"
            "\"a\"\"b\" varchar ) \n"
            "SERVER quarnbase_proxy_server OPTIONS(db  E'o''db\\\\x', collection 'it''s' , pipeline "
            "' [{\"$match\":{\"n\":\"O''Brien\"}}] ');");
}

// Each case builds a fresh table named t, so the view is "t" and its source "t_fdw".
TEST(CreateViewDDL, SelectsEachColumnUnderItsSqlName) {
  auto db = connect();
  struct Case {
    relational::ColumnSlice columns;
    std::string want;
  };
  const Case cases[] = {
      {{{"_id", "bson.ObjectId", "_id", "varchar"},
        {"addr.city", "string", "addr.city", "varchar"},
        {"addr.zip", "int", "addr.zip", "numeric"},
        {"name", "string", "name", "varchar"}},
       R"(CREATE VIEW "t" AS SELECT "_id", "addr.city", "addr.zip", "name" FROM "t_fdw")"},
      // A coordinate pair becomes two columns, named from the SQL name or,
      // when that is empty, from the path.
      {{{"loc", "geo.2darray", "loc", "numeric[]"}, {"p.c", "geo.2darray", "", "numeric[]"}},
       R"(CREATE VIEW "t" AS SELECT "loc"[1] AS "loc_longitude", "loc"[2] AS "loc_latitude", )"
       R"("p.c"[1] AS "p.c_longitude", "p.c"[2] AS "p.c_latitude" FROM "t_fdw")"},
      // numeric[] of another type, and the coordinate type of another SQL type, are plain columns.
      {{{"n", "float64", "n", "numeric[]"}, {"g", "geo.2darray", "g", "varchar"}},
       R"(CREATE VIEW "t" AS SELECT "n", "g" FROM "t_fdw")"},
      {{{"a", "string", "", "varchar"}, {"b", "string", "B b", "varchar"}, {"q\"x", "string", "y\"z", "varchar"}},
       R"(CREATE VIEW "t" AS SELECT "a", "b" AS "B b", "q""x" AS "y""z" FROM "t_fdw")"},
  };
  for (const auto& c : cases) {
    relational::Table t;
    t.Name = "t";
    t.Columns = c.columns;
    auto ddl = CreateViewDDL(*db, t);
    ASSERT_TRUE(ddl.ok()) << ddl.error().Message();
    EXPECT_EQ(*ddl, c.want);
  }
}

// Identifiers are cut at the NUL before "_fdw" is reached, so a\0b gives "a". A NUL in the
// database name, which is a literal, fails the whole statement with the connection's message.
TEST(Quoting, NamesAreCutAtNulAndValuesWithNulRefused) {
  auto db = connect();
  auto name = ForeignTableName(*db, std::string("a\0b", 3));
  ASSERT_TRUE(name.ok()) << name.error().Message();
  EXPECT_EQ(*name, "\"a\"");
  auto plain = ForeignTableName(*db, "Mixed Case.x");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, "\"Mixed Case.x_fdw\"");

  relational::Database d = crm();
  d.Name = std::string("d\0b", 3);
  auto ddl = createTable(*db, d, *d.Tables[0]);
  ASSERT_FALSE(ddl.ok());
  EXPECT_EQ(ddl.error().Message(), "the value \"d\\x00b\" holds a NUL character, which PostgreSQL text cannot carry");
}

}  // namespace
}  // namespace qtools::quarnsql
