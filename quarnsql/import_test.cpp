// Tests of the import job against a real server: what the catalogue holds
// afterwards, replacement, failures that keep earlier definitions, SQL types
// read by the server, hostile schema files, the schema that tables land in,
// and connection failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <sstream>

#include "quarnsql/quarnsql.h"
#include "quarnsql/schema_builder.h"
#include "quarnsql/test_support.h"
#include "testing/net/net.h"

namespace qtools::quarnsql {
namespace {

using testing::ClosedPort;
using testsupport::Cluster;
using testsupport::Query;
using Rows = testing::PgCluster::Rows;

// A column entry of a schema file.
std::string column(const std::string& name, const std::string& type, const std::string& sqlType) {
  // Writes one column entry indented for a table's columns list, with SqlName equal to Name. A
  // type that needs YAML quotes must be passed already quoted.
  return "    - Name: " + name + "\n      QuarnType: " + type + "\n      SqlName: " + name +
         "\n      SqlType: " + sqlType + "\n";
}

// A table entry of a schema file; `pipeline` is the block under "pipeline:" or empty.
std::string table(const std::string& name, const std::string& collection, const std::string& columns,
                  const std::string& pipeline = "") {
  // An empty pipeline is written as an empty flow list. A given block must already be indented
  // four spaces, as its items sit under "pipeline:".
  return "  - table: " + name + "\n    collection: " + collection + "\n" +
         (pipeline.empty() ? "    pipeline: []\n" : "    pipeline:\n" + pipeline) + "    columns:\n" + columns;
}

std::string schemaFile(const std::string& db, const std::string& tables) {
  // Each file describes a single database, with its tables listed under tables:.
  return "schema:\n- db: " + db + "\n  tables:\n" + tables;
}

// The three tables cover each special case of the statements: ObjectId and filter column options,
// a pipeline, and a coordinate pair that the view splits.
const std::string kCrm = schemaFile(
    "crm", table("people", "people",
                 column("_id", "bson.ObjectId", "varchar") + column("addr.zip", "int", "numeric") +
                     column("name", "string", "varchar") + column("f", "quarn.Filter", "varchar")) +
               table("people_tags", "people",
                     column("_id", "bson.ObjectId", "varchar") + column("tags", "string", "varchar") +
                         column("tags_idx", "int", "numeric"),
                     "    - $unwind:\n        includeArrayIndex: tags_idx\n        path: $tags\n") +
               table("places", "places", column("loc", "geo.2darray", "numeric[]")));

// Lists every foreign table, ordered by name, with its options as key=value joined by '|', so any
// leftover table shows up.
const char* kForeignTables =
    "SELECT c.relname, array_to_string(t.ftoptions, '|') FROM pg_foreign_table t "
    "JOIN pg_class c ON c.oid = t.ftrelid ORDER BY 1";
// Only views in the public schema, by name; each imported table yields one.
const char* kViews = "SELECT table_name FROM information_schema.views WHERE table_schema = 'public' ORDER BY 1";

// The text as the body of an SQL string literal.
std::string sqlText(std::string text) {
  // Doubles each single quote. The next search starts two past the match, skipping the quote just
  // inserted and the original one. For example, "it's" finds index 2, becomes "it''s", and the
  // search resumes at 4.
  for (size_t i = text.find('\''); i != std::string::npos; i = text.find('\'', i + 2)) text.insert(i, 1, '\'');
  return text;
}

// "name type options" of every column of a foreign table, in order.
Rows foreignColumns(const std::string& relname) {
  // The name goes through sqlText, so a quote in it stays inside the literal. System and dropped
  // columns are skipped, and each column's options are joined by ','.
  return Query(
      "SELECT a.attname, format_type(a.atttypid, a.atttypmod), coalesce(array_to_string(a.attfdwoptions, ','), '') "
      "FROM pg_attribute a WHERE a.attrelid = '" +
      sqlText(relname) + "'::regclass AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum");
}

// "name type" of every column of a view, in order.
Rows viewColumns(const std::string& view) {
  return Query(
      "SELECT column_name, data_type FROM information_schema.columns WHERE table_schema = 'public' AND "
      "table_name = '" +
      sqlText(view) + "' ORDER BY ordinal_position");
}

class ImportTest : public testsupport::ServerTest {
 protected:
  // Each call builds a fresh SchemaBuilder, so imports share only what the server holds. The URL
  // defaults to the test server's.
  Status import(const std::vector<std::string>& files, const std::string& url = testsupport::TestUrl()) {
    SchemaBuilder builder;
    builder.PgUrl = url;
    builder.Files = files;
    return builder.Build();
  }
};

TEST_F(ImportTest, CreatesForeignTablesWithOptionsAndViewsUnderSqlNames) {
  Status s = import({WriteFile("crm.yml", kCrm)});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"creating table people", "creating table people_tags",
                                                  "creating table places"}));

  // The pipeline option keeps the spaces CreateTableDDL pads it with. Tables without stages have
  // no pipeline option at all.
  EXPECT_EQ(Query(kForeignTables),
            (Rows{{"people_fdw", "db=crm|collection=people"},
                  {"people_tags_fdw",
                   "db=crm|collection=people|pipeline= [{\"$unwind\":{\"includeArrayIndex\":\"tags_idx\","
                   "\"path\":\"$tags\"}}] "},
                  {"places_fdw", "db=crm|collection=places"}}));
  // Column options land as attribute options, type=ObjectId on _id and synthetic_type=filter on f.
  EXPECT_EQ(foreignColumns("people_fdw"), (Rows{{"_id", "character varying", "type=ObjectId"},
                                               {"addr.zip", "numeric", ""},
                                               {"name", "character varying", ""},
                                               {"f", "character varying", "synthetic_type=filter"}}));
  EXPECT_EQ(foreignColumns("places_fdw"), (Rows{{"loc", "numeric[]", ""}}));

  EXPECT_EQ(Query(kViews), (Rows{{"people"}, {"people_tags"}, {"places"}}));
  EXPECT_EQ(viewColumns("people"), (Rows{{"_id", "character varying"},
                                         {"addr.zip", "numeric"},
                                         {"name", "character varying"},
                                         {"f", "character varying"}}));
  // The coordinate column appears in the view only as its two split columns, each a single
  // numeric.
  EXPECT_EQ(viewColumns("places"), (Rows{{"loc_longitude", "numeric"}, {"loc_latitude", "numeric"}}));
  EXPECT_EQ(Query("SELECT pg_get_viewdef('places'::regclass)"),
            (Rows{{" SELECT places_fdw.loc[1] AS loc_longitude,\n    places_fdw.loc[2] AS loc_latitude\n"
                   "   FROM places_fdw;"}}));
}

// A table is known by its name alone: importing t from another database replaces the earlier t,
// leaving a single t_fdw.
TEST_F(ImportTest, LaterDefinitionsReplaceEarlierOnes) {
  const std::string first = WriteFile("a.yml", schemaFile("crm", table("t", "c", column("a", "string", "varchar") +
                                                                                  column("b", "int", "numeric"))));
  const std::string second = WriteFile("b.yml", schemaFile("crm2", table("t", "c2", column("c", "bool", "boolean"))));
  Status s = import({first});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  s = import({second});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(Query(kForeignTables), (Rows{{"t_fdw", "db=crm2|collection=c2"}}));
  EXPECT_EQ(viewColumns("t"), (Rows{{"c", "boolean"}}));

  // Both files in one import: the later file's table wins.
  s = import({second, first});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  // Collection c marks first's definition, so this shows the file applied last is the one kept.
  EXPECT_EQ(Query(kForeignTables), (Rows{{"t_fdw", "db=crm|collection=c"}}));
  EXPECT_EQ(viewColumns("t"), (Rows{{"a", "character varying"}, {"b", "numeric"}}));
}

// Each case fails at a different step of t: the server's type check, the foreign table, or the
// view. In each, the new before replaces the old one, t keeps its old definition, and after is
// never created.
TEST_F(ImportTest, FailedTableKeepsItsEarlierDefinitionAndEarlierTablesStay) {
  const std::string tables =
      table("before", "c", column("x", "string", "varchar")) + table("t", "c", column("old", "string", "varchar"));
  Status s = import({WriteFile("old.yml", schemaFile("crm", tables))});
  ASSERT_TRUE(s.ok()) << s.error().Message();

  struct Case {
    std::string name;
    std::string columns;  // the new columns of t, which make one of its statements fail
    std::string error;    // a part of the server's message
  };
  // In the view case, the two columns have distinct names but one SqlName, so the foreign table is
  // created and the view's select list repeats a column.
  const Case cases[] = {
      {"type check fails", column("new", "string", "nosuchtype"), "type \"nosuchtype\" does not exist"},
      {"foreign table fails", column("new", "string", "varchar") + column("new", "string", "numeric"),
       "column \"new\" specified more than once"},
      {"view fails",
       "    - Name: a\n      SqlName: same\n      SqlType: varchar\n"
       "    - Name: b\n      SqlName: same\n      SqlType: varchar\n",
       "column \"same\" specified more than once"},
  };
  for (const auto& c : cases) {
    // before now reads collection c2, so its catalogue entry shows that the tables ahead of a
    // failed one were replaced.
    const std::string file = WriteFile(
        "new.yml", schemaFile("crm", table("before", "c2", column("y", "string", "varchar")) +
                                         table("t", "c", c.columns) + table("after", "c", column("z", "int", "numeric"))));
    s = import({file});
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_NE(s.error().Message().find(c.error), std::string::npos) << c.name << ": " << s.error().Message();
    EXPECT_EQ(Query(kForeignTables), (Rows{{"before_fdw", "db=crm|collection=c2"}, {"t_fdw", "db=crm|collection=c"}}))
        << c.name;
    EXPECT_EQ(viewColumns("before"), (Rows{{"y", "character varying"}})) << c.name;
    EXPECT_EQ(viewColumns("t"), (Rows{{"old", "character varying"}})) << c.name;
  }
}

// An event trigger makes the server refuse one command tag. Every refusal, even after earlier
// statements of t have run in its transaction, must leave the old t exactly as it was.
TEST_F(ImportTest, AFailureAnywhereInATablesStatementsUndoesAllOfThem) {
  Status s = import({WriteFile("old.yml", schemaFile("crm", table("t", "c", column("old", "string", "varchar"))))});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  // The server refuses one statement of t, after those before it have run
  // in its transaction; the table after t is never reached.
  const std::string blockSql =
      "CREATE FUNCTION block() RETURNS event_trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF tg_tag = '%s' THEN RAISE EXCEPTION 'blocked %s'; END IF; END $$; "
      "CREATE EVENT TRIGGER block ON ddl_command_end EXECUTE FUNCTION block();";
  struct Case {
    std::string blocked;  // the command tag the server refuses, or none
    std::string columns;  // the new columns of t
    std::string error;    // the loader's error, verbatim, or a part of the server's message
  };
  const Case cases[] = {
      {"DROP FOREIGN TABLE", column("new", "string", "varchar"), "blocked DROP FOREIGN TABLE"},
      {"CREATE FOREIGN TABLE", column("new", "string", "varchar"), "blocked CREATE FOREIGN TABLE"},
      {"CREATE VIEW", column("new", "string", "varchar"), "blocked CREATE VIEW"},
      // Of two refused types, the message names the first in column order,
      // whichever the server reads first.
      {"", column("a", "string", "int NOT NULL") + column("b", "string", "nosuchtype"),
       "The SQL type \"int NOT NULL\" of the \"a\" column for the \"t\" table is not a type name: syntax error "
       "at or near \"NOT\""},
      {"", column("a", "string", "nosuchtype") + column("b", "string", "int NOT NULL"),
       "The SQL type \"nosuchtype\" of the \"a\" column for the \"t\" table is not a type name: type "
       "\"nosuchtype\" does not exist"},
      // Also when one of them is refused before the server is asked.
      {"", column("a", "string", "nosuchtype") + column("b", "string", "int -- x"),
       "The SQL type \"nosuchtype\" of the \"a\" column for the \"t\" table is not a type name: type "
       "\"nosuchtype\" does not exist"},
      {"", column("a", "string", "int -- x") + column("b", "string", "nosuchtype"),
       "The SQL type \"int -- x\" of the \"a\" column for the \"t\" table is not a type name: it holds a "
       "comment or a line break"},
  };
  for (const auto& c : cases) {
    // Clears the captured log so each case sees only its own lines.
    log_.str("");
    if (!c.blocked.empty()) {
      // Sprintf fills the tag into both the trigger's condition and its message.
      ASSERT_TRUE(Cluster().Exec(format::Sprintf(blockSql, c.blocked, c.blocked)).ok());
    }
    s = import({WriteFile("new.yml", schemaFile("crm", table("t", "c2", c.columns) +
                                                           table("after", "c", column("z", "int", "numeric"))))});
    if (!c.blocked.empty()) {
      // The trigger is removed before any assertion, since a failing ASSERT returns and would
      // leave it installed for later cases and tests.
      ASSERT_TRUE(Cluster().Exec("DROP EVENT TRIGGER block; DROP FUNCTION block();").ok());
    }
    ASSERT_FALSE(s.ok()) << c.error;
    EXPECT_NE(s.error().Message().find(c.error), std::string::npos) << s.error().Message();
    // Only t's line is logged: the run stops at t, and after is never reached.
    EXPECT_EQ(LogLines(), (std::vector<std::string>{"creating table t"})) << c.error;
    EXPECT_EQ(Query(kForeignTables), (Rows{{"t_fdw", "db=crm|collection=c"}})) << c.error;
    EXPECT_EQ(Query(kViews), (Rows{{"t"}})) << c.error;
    EXPECT_EQ(viewColumns("t"), (Rows{{"old", "character varying"}})) << c.error;
  }
}

// The pipeline of b is converted before b's log line is written. So a is created, b fails with the
// converter's message verbatim, and c never starts.
TEST_F(ImportTest, PipelineJsonCannotHoldEndsTheRunBeforeTheTablesLogLine) {
  const std::string file = WriteFile(
      "nan.yml", schemaFile("crm", table("a", "c", column("x", "string", "varchar")) +
                                       table("b", "c", column("x", "string", "varchar"),
                                             "    - $match:\n        x: .nan\n") +
                                       table("c", "c", column("x", "string", "varchar"))));
  Status s = import({file});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "json: unsupported value: NaN");
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"creating table a"}));
  EXPECT_EQ(Query(kViews), (Rows{{"a"}}));
}

// "~" is YAML null, giving a null stage that the JSON writer keeps as null in its place.
TEST_F(ImportTest, NullStageLandsAsJsonNull) {
  const std::string file = WriteFile(
      "null.yml", schemaFile("crm", table("t", "c", column("x", "string", "varchar"), "    - ~\n    - $limit: 1\n")));
  Status s = import({file});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(Query(kForeignTables), (Rows{{"t_fdw", "db=crm|collection=c|pipeline= [null,{\"$limit\":1}] "}}));
}

TEST_F(ImportTest, HostileNamesAndValuesLandAsWrittenAndTypesCannotInject) {
  // canary is the table the injected SQL would drop. Counting its rows after each import fails if
  // it is gone.
  ASSERT_TRUE(Cluster().Exec("CREATE TABLE canary (x int); GRANT ALL ON canary TO " + Cluster().User()).ok());
  // YAML double-quoted strings unescape one level, so the database name becomes o'db\x. The
  // collection text would close the literal and run a DROP if it reached the statement unquoted.
  const std::string file = WriteFile(
      "hostile.yml",
      schemaFile("\"o'db\\\\x\"", table("\"t'v\"", "\"it's'); DROP TABLE canary; --\"",
                                        column("'a\"b'", "string", "varchar"),
                                        "    - $match:\n        name: \"O'Brien\"\n")));
  Status s = import({file});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  // The catalogue holds every value exactly as the file gave it.
  EXPECT_EQ(Query(kForeignTables),
            (Rows{{"t'v_fdw", "db=o'db\\x|collection=it's'); DROP TABLE canary; --|"
                              "pipeline= [{\"$match\":{\"name\":\"O'Brien\"}}] "}}));
  EXPECT_EQ(viewColumns("t'v"), (Rows{{"a\"b", "character varying"}}));

  // With the comment that would hide the statement's remainder, and with
  // the remainder closed off instead.
  const std::pair<std::string, std::string> injections[] = {
      {"int); DROP TABLE canary; --", "it holds a comment or a line break"},
      {"int); DROP TABLE canary; CREATE TABLE w (v int", "syntax error at or near \")\""},
  };
  // SqlType reaches the statement as written, so it is checked instead of quoted. The loader
  // refuses a trailing comment, which would hide the rest of the line. A type closed off with ")"
  // is left for the server to refuse as a syntax error.
  for (const auto& [type, reason] : injections) {
    const std::string injecting = WriteFile(
        "inject.yml", schemaFile("crm", table("t", "c", "    - Name: x\n      SqlType: \"" + type + "\"\n")));
    s = import({injecting});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(),
              format::Sprintf("The SQL type %q of the \"x\" column for the \"t\" table is not a type name: %s", type,
                              reason));
    // A count of 0 shows the table still exists and no injected statement ran.
    EXPECT_EQ(Query("SELECT count(*) FROM canary"), (Rows{{"0"}})) << type;
  }
}

// Domains whose quoted names hold dashes, a comment opener, a doubled quote and a line break show
// that text inside quoted identifiers is not taken for a comment.
TEST_F(ImportTest, TheServerReadsEachSqlTypeAsExactlyATypeName) {
  // Quoted names may hold what outside quotes would be a comment or a line
  // break, and an escaped quote.
  ASSERT_TRUE(Cluster()
                  .Exec("DROP DOMAIN IF EXISTS \"MyDomain\"; CREATE DOMAIN \"MyDomain\" AS text; "
                        "DROP DOMAIN IF EXISTS \"My--Domain\"; CREATE DOMAIN \"My--Domain\" AS text; "
                        "DROP DOMAIN IF EXISTS \"My\"\"--/*\nDomain\"; CREATE DOMAIN \"My\"\"--/*\nDomain\" AS text")
                  .ok());
  // Types as PostgreSQL writes them, each kept in the statement as written.
  const std::string valid = table(
      "t", "c",
      column("a", "date", "timestamp(3) with time zone") + column("b", "int", "int[3]") +
          column("c", "float64", "numeric(10, 2)") + column("d", "string", "'\"MyDomain\"'") +
          column("e", "float64", "double precision") + column("f", "float64", "numeric ( 10 )") +
          column("g", "string", "pg_catalog.text") + column("h", "date", "timestamp(3) with time zone") +
          column("i", "string", "'\"My--Domain\"'") +
          column("j", "string", "\"public.\\\"My\\\"\\\"--/*\\nDomain\\\"\""));
  Status s = import({WriteFile("valid.yml", schemaFile("crm", valid))});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  // format_type shows how the server read each type: int[3] keeps no size, and numeric ( 10 )
  // becomes numeric(10,0).
  EXPECT_EQ(foreignColumns("t_fdw"), (Rows{{"a", "timestamp(3) with time zone", ""},
                                          {"b", "integer[]", ""},
                                          {"c", "numeric(10,2)", ""},
                                          {"d", "\"MyDomain\"", ""},
                                          {"e", "double precision", ""},
                                          {"f", "numeric(10,0)", ""},
                                          {"g", "text", ""},
                                          {"h", "timestamp(3) with time zone", ""},
                                          {"i", "\"My--Domain\"", ""},
                                          {"j", "\"My\"\"--/*\nDomain\"", ""}}));

  // Column clauses and anything else past a type name are refused with the
  // server's reason, or with the loader's when the server would not see it;
  // the table keeps its earlier definition, the tables before it are created.
  const std::string kCommentOrLineBreak = "it holds a comment or a line break";
  struct Case {
    std::string type, reason;
    std::string written = "";  // the type as the file writes it, when not plain
  };
  // written is the YAML form for types that plain YAML cannot carry, such as a NUL, a line end, or
  // a leading quote or dash pattern.
  const Case cases[] = {
      {"int NOT NULL", "syntax error at or near \"NOT\""},
      // The server would see only the text before the NUL.
      {std::string("int\0 NOT NULL", 13), "it holds a NUL character", "\"int\\0 NOT NULL\""},
      {"int DEFAULT 1", "syntax error at or near \"DEFAULT\""},
      {"text CONSTRAINT c NOT NULL", "syntax error at or near \"CONSTRAINT\""},
      {"varchar COLLATE \"C\"", "syntax error at or near \"COLLATE\""},
      {"setof int", "invalid type name \"setof int\""},
      {"numeric(1+1)", "type modifiers must be simple constants or identifiers"},
      {"mydomain", "type \"mydomain\" does not exist"},
      // The server's type reader skips a comment, which in the statement
      // would swallow the rest of the column's line.
      {"int4 -- x", kCommentOrLineBreak},
      {"int4\n-- x", kCommentOrLineBreak, "\"int4\\n-- x\""},
      {"int4 /* x */", kCommentOrLineBreak},
      {"int4\n", kCommentOrLineBreak, "\"int4\\n\""},
      {"int4\r", kCommentOrLineBreak, "\"int4\\r\""},
      {"\"My--Domain\"--", kCommentOrLineBreak, "'\"My--Domain\"--'"},
      {"\"My\"\"\"/* x", kCommentOrLineBreak, "'\"My\"\"\"/* x'"},
      // Quotes end the scan's view of a comment: "-" "-" split by one is
      // none, and after an unterminated quote all is quoted.
      {"int4 -\"\"-", "syntax error at or near \"-\"", "'int4 -\"\"-'"},
      {"\"My--Domain", "unterminated quoted identifier at or near \"\"My--Domain\"", "'\"My--Domain'"},
  };
  // Each case puts the bad type second in t, after a good column, between tables before and after.
  // t's ten-column definition from the valid import must survive every case.
  for (const auto& c : cases) {
    log_.str("");
    const std::string tables = table("before", "c", column("x", "string", "varchar")) +
                               table("t", "c",
                                     column("ok", "string", "varchar") +
                                         column("z", "string", c.written.empty() ? c.type : c.written)) +
                               table("after", "c", column("x", "string", "varchar"));
    s = import({WriteFile("bad.yml", schemaFile("crm", tables))});
    ASSERT_FALSE(s.ok()) << c.type;
    EXPECT_EQ(s.error().Message(),
              format::Sprintf("The SQL type %q of the \"z\" column for the \"t\" table is not a type name: %s", c.type,
                              c.reason));
    EXPECT_EQ(LogLines(), (std::vector<std::string>{"creating table before", "creating table t"})) << c.type;
    EXPECT_EQ(Query(kViews), (Rows{{"before"}, {"t"}})) << c.type;
    // Ten is the column count of the valid definition, a to j.
    EXPECT_EQ(foreignColumns("t_fdw").size(), 10u) << c.type;
    // Dropping before lets the next case show that its own run creates it again.
    ASSERT_TRUE(Cluster().Exec("DROP VIEW before; DROP FOREIGN TABLE before_fdw").ok());
  }
}

// The error names the missing file, and no statement or log line comes first, even though the
// first file is good.
TEST_F(ImportTest, FilesAreAllReadBeforeAnyStatement) {
  const std::string good = WriteFile("good.yml", kCrm);
  Status s = import({good, dir_.Path("missing.yml"), WriteFile("bad.yml", "schema:\n- db: \"\"\n")});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "open " + dir_.Path("missing.yml") + ": No such file or directory");
  EXPECT_TRUE(Query(kViews).empty());
  EXPECT_TRUE(LogLines().empty());

  // Files without databases send nothing and so never connect.
  ClosedPort closed;
  // With no databases there is nothing to send, so the closed port is never tried and the run
  // succeeds.
  s = import({WriteFile("empty.yml", "schema: []\n")},
             "postgresql://u:p@127.0.0.1:" + std::to_string(closed.Port()) + "/u?sslmode=disable");
  EXPECT_TRUE(s.ok()) << s.error().Message();
  EXPECT_TRUE(LogLines().empty());
}

// A wrong password and a refused connection both keep their reason in the message, which never
// shows the password.
TEST_F(ImportTest, ConnectionFailuresCarryTheServersMessage) {
  const std::string file = WriteFile("crm.yml", kCrm);
  struct Case {
    std::string url;
    std::string error;
  };
  const int port = Cluster().Port();
  ClosedPort closed;
  const Case cases[] = {
      {"postgresql://" + Cluster().User() + ":wrong@127.0.0.1:" + std::to_string(port) + "/" + Cluster().User() +
           "?sslmode=disable",
       "password authentication failed for user \"" + Cluster().User() + "\""},
      {"postgresql://u:p@127.0.0.1:" + std::to_string(closed.Port()) + "/u?sslmode=disable", "Connection refused"},
  };
  for (const Case& c : cases) {
    log_.str("");
    Status s = import({file}, c.url);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().Message().find(c.error), std::string::npos) << s.error().Message();
    EXPECT_EQ(s.error().Message().find(":wrong@"), std::string::npos);
    // The first table's line comes before its first statement, which connects.
    EXPECT_EQ(LogLines(), (std::vector<std::string>{"creating table people"}));
  }
  EXPECT_TRUE(Query(kViews).empty());
}

TEST(PostgresUrl, PercentEncodesEveryComponent) {
  CommonOptions options{"/run/pg sock", 5433, "p@ss:w/rd%?#"};
  // The user serves as both the user name and the database. Every component is percent-encoded,
  // such as '@' as %40 and the socket folder's slashes as %2F, and sslmode=disable follows.
  EXPECT_EQ(options.PostgresUrl("us er@x").value(),
            "postgresql://us%20er%40x:p%40ss%3Aw%2Frd%25%3F%23@%2Frun%2Fpg%20sock:5433/us%20er%40x?sslmode=disable");
  CommonOptions plain{"localhost", 27032, "pw"};
  EXPECT_EQ(plain.PostgresUrl("u").value(), "postgresql://u:pw@localhost:27032/u?sslmode=disable");
  // An IPv6 literal loses its brackets; brackets around anything else are kept, as part of the name.
  for (const auto& [host, inUrl] : std::vector<std::pair<std::string, std::string>>{
           {"[::1]", "%3A%3A1"}, {"::1", "%3A%3A1"}, {"[fe80::1%eth0]", "fe80%3A%3A1%25eth0"},
           {"[db]", "%5Bdb%5D"}, {"[::1", "%5B%3A%3A1"}}) {
    CommonOptions ipv6{host, 5432, "pw"};
    EXPECT_EQ(ipv6.PostgresUrl("u").value(), "postgresql://u:pw@" + inUrl + ":5432/u?sslmode=disable") << host;
  }
}

class CommandTest : public testsupport::ServerTest {
 protected:
  // Runs the loader's command line with the test role's connection options.
  Status run(std::vector<std::string> args) {
    // Connection options go right after the subcommand, then the user as a positional argument,
    // then the test's own arguments.
    std::vector<std::string> line = {args[0], "-h", Cluster().Host(), "-p", std::to_string(Cluster().Port()),
                                     "-W", Cluster().Password(), Cluster().User()};
    line.insert(line.end(), args.begin() + 1, args.end());
    return Execute(line);
  }
  // The lines that `list` writes, sorted (the server chooses their order).
  std::vector<std::string> list() {
    std::ostringstream out;
    // std::cout is pointed at a string stream for the command and restored before any check, so
    // failure messages still reach the terminal.
    auto* old = std::cout.rdbuf(out.rdbuf());
    Status s = run({"list"});
    std::cout.rdbuf(old);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    std::vector<std::string> lines;
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // getline would also accept a last line without a break, so this checks that the output is
    // empty or ends with one.
    EXPECT_TRUE(out.str().empty() || out.str().back() == '\n');
    std::sort(lines.begin(), lines.end());
    return lines;
  }
};

TEST_F(CommandTest, PasswordsThatNeedEncodingAndSocketFoldersConnect) {
  const std::string user = Cluster().User();
  const std::string password = "p@ss:w/rd%25?#&'";
  // In the SQL literal, the closing ''' is a doubled quote plus the end quote, so the role gets
  // p@ss:w/rd%25?#&' as the variable holds. The literal %25 must survive the URL's encoding.
  ASSERT_TRUE(Cluster().Exec("ALTER ROLE " + user + " PASSWORD 'p@ss:w/rd%25?#&'''").ok());
  const std::string file = WriteFile("crm.yml", kCrm);
  const std::string port = std::to_string(Cluster().Port());
  // Connects once over TCP with short options, then through the socket folder with long options.
  Status overTcp = Execute({"import", "-h", Cluster().Host(), "-p", port, "-W", password, user, file});
  Status overSocket = Execute({"import", "--host=" + Cluster().SocketDir(), "--port", port, "--password", password,
                               user, file});
  // The role's usual password is restored before the results are checked.
  ASSERT_TRUE(Cluster().Exec("ALTER ROLE " + user + " PASSWORD '" + Cluster().Password() + "'").ok());
  EXPECT_TRUE(overTcp.ok()) << overTcp.error().Message();
  EXPECT_TRUE(overSocket.ok()) << overSocket.error().Message();
}

TEST_F(CommandTest, ListDropByNameAndDropAll) {
  ASSERT_TRUE(run({"import", WriteFile("crm.yml", kCrm)}).ok());
  EXPECT_EQ(list(), (std::vector<std::string>{"people", "people_tags", "places"}));

  log_.str("");
  Status s = run({"drop", "people", "places"});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  // One log line names all requested tables and the user.
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"dropping table(s) people, places for user " + Cluster().User()}));
  EXPECT_EQ(list(), (std::vector<std::string>{"people_tags"}));
  EXPECT_EQ(Query(kForeignTables).size(), 1u);

  // One missing table refuses the whole statement.
  s = run({"drop", "people_tags", "nosuch"});
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().Message().find("\"nosuch_fdw\" does not exist"), std::string::npos) << s.error().Message();
  EXPECT_EQ(list(), (std::vector<std::string>{"people_tags"}));

  // Clearing the log here leaves only the two --all lines; the second run finds nothing, logs
  // that, and still succeeds.
  log_.str("");
  s = run({"drop", "--all"});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_TRUE(list().empty());
  EXPECT_TRUE(Query(kForeignTables).empty());
  s = run({"drop", "--all"});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"dropping table(s) people_tags for user " + Cluster().User(),
                                                  "no tables to drop for user " + Cluster().User()}));
}

// A view lone with no lone_fdw makes drop --all fail as a whole. The error names lone_fdw, so the
// names to drop come from the views, and all four views remain.
TEST_F(CommandTest, DropAllFailsWholeWhenAViewHasNoForeignTable) {
  ASSERT_TRUE(run({"import", WriteFile("crm.yml", kCrm)}).ok());
  ASSERT_TRUE(Cluster().Exec("CREATE VIEW lone AS SELECT 1 AS x; GRANT ALL ON lone TO " + Cluster().User()).ok());
  Status s = run({"drop", "--all"});
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().Message().find("\"lone_fdw\" does not exist"), std::string::npos) << s.error().Message();
  EXPECT_EQ(list(), (std::vector<std::string>{"lone", "people", "people_tags", "places"}));
}

TEST_F(CommandTest, DropLogsItsTablesBeforeConnecting) {
  ClosedPort closed;
  // The log line is written even though the connection is then refused.
  Status s = Execute({"drop", "-h", "127.0.0.1", "-p", std::to_string(closed.Port()), "-W", "pw", "u", "a", "b"});
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().Message().find("Connection refused"), std::string::npos) << s.error().Message();
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"dropping table(s) a, b for user u"}));
}

TEST_F(CommandTest, DropNeedsEitherTablesOrAll) {
  // Giving no tables, or tables together with --all, is refused before anything is logged.
  for (const auto& args : {std::vector<std::string>{"drop"}, std::vector<std::string>{"drop", "--all", "t"}}) {
    Status s = run(args);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), "you must specify --all or specify one or more tables to drop");
  }
  EXPECT_TRUE(LogLines().empty());
}

}  // namespace
}  // namespace qtools::quarnsql
