// The stand-in server's listings of databases, collections and indexes,
// and every element type travelling back as it was stored.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/quarnd/server_test_support.h"

namespace qtools::testing {
namespace {

using namespace servertest;
using ::testing::ElementsAre;

// These tests check the listing commands and what a stored document looks like when it comes back.
// The first test runs listDatabases, listCollections and listIndexes against the default data, and
// also sends a few requests that must fail. The second loads one document with a field of each
// element type from a YAML data file, starts a server on it, and compares what find returns with
// the server's stored copy.
TEST_F(ServerTest, Listings) {
  startDefault();
  RawClient client(server_->Port());

  // listDatabases is sent to admin, and the databases array in the reply is unpacked into plain
  // documents so that names() can read each entry's name field.
  bson::D dbs = client.msg("admin", {{"listDatabases", int32_t{1}}});
  ASSERT_TRUE(isOk(dbs)) << bson::FormatValue(dbs);
  std::vector<bson::D> dbDocs;
  for (const auto& v : field(dbs, "databases").as<bson::Array>()) dbDocs.push_back(v.as<bson::D>());
  // The expected order puts other before test, so dbDocs[0] is the database that the next line
  // expects to carry empty set to true.
  EXPECT_THAT(names(dbDocs), ElementsAre("other", "test"));
  EXPECT_EQ(field(dbDocs[0], "empty"), bson::Value(true));
  // The same command sent to any database other than admin must come back as an error with exactly
  // this message.
  EXPECT_EQ(errmsg(client.msg("test", {{"listDatabases", int32_t{1}}})),
            "listDatabases runs only on the admin database");

  bson::D colls = client.msg("test", {{"listCollections", int32_t{1}}, {"cursor", bson::D{}}});
  // The namespace of the listing cursor is the database name followed by $cmd.listCollections, not
  // a collection's namespace.
  EXPECT_EQ(field(colls, "cursor.ns"), bson::Value("test.$cmd.listCollections"));
  EXPECT_THAT(names(batch(colls)), ElementsAre("people", "system.indexes"));
  EXPECT_EQ(field(batch(colls)[0], "type"), bson::Value("collection"));
  // A database that holds nothing still gives an empty first batch.
  EXPECT_TRUE(batch(client.msg("nowhere", {{"listCollections", int32_t{1}}, {"cursor", bson::D{}}})).empty());

  bson::D indexes = client.msg("test", {{"listIndexes", "people"}, {"cursor", bson::D{}}});
  ASSERT_TRUE(isOk(indexes));
  auto idx = batch(indexes);
  // The expected names show that an index configured without a name is given one built from its
  // key fields and directions, so key {loc: 2d, age: -1} becomes loc_2d_age_-1.
  EXPECT_THAT(names(idx), ElementsAre("_id_", "home_2dsphere", "loc_2d_age_-1"));
  EXPECT_EQ(field(idx[0], "key"), bson::Value(bson::D{{"_id", int32_t{1}}}));
  EXPECT_EQ(field(idx[1], "key"), bson::Value(bson::D{{"home", "2dsphere"}}));
  EXPECT_EQ(field(idx[2], "key"), bson::Value(bson::D{{"loc", "2d"}, {"age", int32_t{-1}}}));
  EXPECT_EQ(field(idx[2], "ns"), bson::Value("test.people"));

  bson::D missing = client.msg("test", {{"listIndexes", "ghost"}, {"cursor", bson::D{}}});
  // A collection that does not exist gives code 26, and the message carries the full namespace.
  EXPECT_EQ(code(missing), 26);
  EXPECT_EQ(errmsg(missing), "no collection test.ghost");

  bson::D unknown = client.msg("test", {{"frobnicate", int32_t{1}}});
  // An unrecognised command name gives code 59, and the message repeats the name.
  EXPECT_EQ(code(unknown), 59);
  EXPECT_EQ(errmsg(unknown), "no such cmd: frobnicate");
}

TEST_F(ServerTest, EveryElementTypeTravels) {
  // Each YAML tag yields a different BSON element type, and the nested array, the empty array and
  // the empty sub-document cover containers, so a single document exercises every type.
  auto parsed = ParseDataFile(R"yaml(
databases:
  t:
    c:
      documents:
        - {oid: !oid 5f0c6a1e2b3c4d5e6f708192, s: x, i: 1, l: !int64 1, d: !double 1, b: true, n: null,
           date: !date 2016-03-01T14:05:09.123Z, bin: !binary {subtype: 2, base64: AAEC},
           uuid: !binary {subtype: 4, base64: AAECAwQFBgcICQoLDA0ODw==},
           ts: !timestamp {t: 5, i: 6}, re: !regex /a/i, min: !minkey, max: !maxkey, u: !undefined,
           sym: !symbol y, js: !code "f()", cws: !codewscope {code: g, scope: {a: 1}},
           ptr: !dbpointer {ns: t.c, id: 5f0c6a1e2b3c4d5e6f708192}, arr: [1, [2], {x: []}], sub: {z: {}}}
)yaml");
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  Options o;
  o.Data = parsed->Data;
  start(std::move(o));
  RawClient client(server_->Port());
  bson::D reply = client.msg("t", {{"find", "c"}});
  ASSERT_EQ(batch(reply).size(), 1u);
  // The comparison is against the server's own stored copy rather than a hand-built document, so
  // the check is that find hands back exactly what was stored.
  EXPECT_EQ(batch(reply)[0], server_->Documents("t", "c")[0]);
}

}  // namespace
}  // namespace qtools::testing
