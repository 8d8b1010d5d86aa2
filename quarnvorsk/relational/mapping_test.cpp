// Tests of the mapping of sampled collections to tables: one table of cases,
// each table rendered as one line, with the log lines the mapping writes.
#include <gtest/gtest.h>

#include <sstream>

#include "common/log/log.h"
#include "quarnvorsk/relational/relational.h"
#include "quarnvorsk/relational/relational_detail.h"

namespace qtools::relational {
namespace {

using bson::D;

// Wraps a list of values as a BSON array, so the cases can write nested arrays inline, as in
// arr({arr({int32_t{1}})}).
bson::Array arr(std::initializer_list<bson::Value> items) { return bson::Array(items); }

// `n` copies of each document, in order.
std::vector<D> docs(std::initializer_list<std::pair<int, D>> groups) {
  // Expands each (n, document) pair into n copies, keeping the groups in order. For example, {{3,
  // A}, {2, B}} gives A, A, A, B, B. The copies set the per-type counts that the mapping's type
  // choice compares, and the order sets which type was seen first when counts tie.
  std::vector<D> out;
  for (const auto& [n, d] : groups) out.insert(out.end(), n, d);
  return out;
}

// A stage as "$path>index" when it is an unwind stage.
std::string describe(const Stage& s) {
  // A null stage prints "null". A one-key document whose "$unwind" value is a sub-document prints
  // as its path and includeArrayIndex joined by ">", for example "$tags>tags_idx". Any other stage
  // is printed whole, so a stage of an unexpected shape still shows in a failed expectation.
  if (!s) return "null";
  const bson::Value* unwind = bson::Lookup(*s, "$unwind");
  if (s->size() != 1 || unwind == nullptr || !unwind->is<bson::D>()) return bson::FormatValue(*s);
  const auto& args = unwind->as<bson::D>();
  return bson::Lookup(args, "path")->as<std::string>() + ">" + bson::Lookup(args, "includeArrayIndex")->as<std::string>();
}

// "name(collection) | stages | path:type ..." for a table.
std::string describe(const Table& t) {
  // Lists stages and columns in the table's own order, so the expected strings also check the
  // order in which the mapping added columns and unwind stages.
  std::string out = t.Name + "(" + t.CollectionName + ") |";
  for (const auto& s : t.Pipeline) out += " " + describe(s);
  out += " |";
  for (const auto& c : t.Columns) {
    out += " " + c.Name + ":" + c.QuarnType;
    // Each column must compare equal to one freshly built from its name and type alone. This holds
    // for columns a child copies from its parent as well as for those the mapping adds itself.
    EXPECT_EQ(c, newColumn(c.Name, c.QuarnType));
  }
  return out;
}

// Not quiet and at level 1, so both the level-0 "ignoring column" lines and the level-1 table and
// conflict lines reach the writer.
struct levelOne : log::VerbosityLevel {
  bool IsQuiet() const override { return false; }
  int64_t Level() const override { return 1; }
};

//! Collects the process logger's messages at verbosity 1.
struct MapTest : ::testing::Test {
  std::ostringstream out;
  levelOne level;

  // Sends the process logger into `out` for the length of each test. TearDown restores std::cerr
  // and clears the verbosity, so later tests are not left writing into a destroyed stream.
  void SetUp() override {
    log::ProcessLogger().SetWriter(out);
    log::SetVerbosity(&level);
  }
  void TearDown() override {
    log::ProcessLogger().SetWriter(std::cerr);
    log::SetVerbosity(nullptr);
  }

  // The messages logged since the last call, without their time stamps.
  std::vector<std::string> takeMessages() {
    // Drops everything up to the first tab on each line. A line with no tab is kept whole, because
    // npos + 1 wraps around to 0.
    std::vector<std::string> messages;
    std::istringstream lines(out.str());
    for (std::string line; std::getline(lines, line);) messages.push_back(line.substr(line.find('\t') + 1));
    // Emptying the buffer means each call returns only the lines written since the previous call,
    // so every case in the loop sees only its own messages.
    out.str("");
    return messages;
  }
};

// One collection's name and the documents sampled from it.
struct sample {
  std::string collection;
  std::vector<D> docs;
};

// `tables` lists the descriptions in db.Tables order. `messages` lists every log line of all the
// case's Map calls. `error` is compared only with the status of the last Map call, and an empty
// value means that call succeeded.
struct mapCase {
  std::string name;
  std::vector<sample> samples;  // mapped in order into one database
  std::vector<IndexKey> indexes;
  std::vector<std::string> tables;
  std::vector<std::string> messages;
  std::string error = "";  // of the last Map call
};

// Its value does not matter here. Only its type shows, as the column "_id:bson.ObjectId".
const bson::ObjectId kId{};

// These helpers rebuild the exact log formats the mapping writes, so an expected line differs from
// the real one only where the names or types differ.
std::string adding(const std::string& t) { return format::Sprintf("Adding table %q.", t); }
std::string removed(const std::string& t) { return format::Sprintf("Removed table %q: had no columns.", t); }
std::string conflict(const std::string& t, const std::string& c, const std::string& type) {
  return format::Sprintf("Type conflict for table %q, column %q: using type %q.", t, c, type);
}

// A worked case is "tie goes to the type seen first": one "s", two ints, then one "t" gives string
// and int two each. Because the sort is stable, string stays ahead, so the column is string and
// one conflict naming string is logged. In "array against more scalars of its element type", three
// strings face two arrays of strings. The array's element type is also string, so the array wins
// with no conflict logged, and the root "c", left without columns, is removed.
TEST_F(MapTest, MapsSampledCollectionsToTables) {
  const mapCase cases[] = {
      {"flattening and a scalar array",
       {{"people",
         {D{{"_id", kId}, {"name", "Ann"}, {"addr", D{{"city", "Oslo"}, {"zip", int32_t{1}}}}, {"tags", arr({"a", "b"})}},
          D{{"_id", kId}, {"name", "Bob"}, {"tags", arr({})}}}}},
       {{"_id"}},
       {"people(people) | | _id:bson.ObjectId addr.city:string addr.zip:int name:string",
        "people_tags(people) | $tags>tags_idx | _id:bson.ObjectId addr.city:string addr.zip:int name:string "
        "tags:string tags_idx:int"},
       {adding("people"), adding("people_tags")}},
      {"plain conflict",
       {{"c", docs({{3, D{{"v", int32_t{1}}}}, {2, D{{"v", "s"}}}})}},
       {},
       {"c(c) | | v:int"},
       {adding("c"), conflict("c", "v", "int")}},
      {"tie goes to the type seen first",
       {{"c", docs({{1, D{{"v", "s"}}}, {2, D{{"v", int32_t{1}}}}, {1, D{{"v", "t"}}}})}},
       {},
       {"c(c) | | v:string"},
       {adding("c"), conflict("c", "v", "string")}},
      {"array against fewer scalars of its element type",
       {{"c", docs({{1, D{{"t", "s"}}}, {2, D{{"t", arr({"x"})}}}})}},
       {},
       {"c_t(c) | $t>t_idx | t:string t_idx:int"},
       {adding("c"), adding("c_t"), removed("c")}},
      {"array against more scalars of its element type",
       {{"c", docs({{3, D{{"t", "s"}}}, {2, D{{"t", arr({"x"})}}}})}},
       {},
       {"c_t(c) | $t>t_idx | t:string t_idx:int"},
       {adding("c"), adding("c_t"), removed("c")}},
      {"array against a document",
       {{"c", docs({{1, D{{"p", D{{"x", int32_t{1}}}}}}, {2, D{{"p", arr({D{{"y", "z"}}})}}}})}},
       {},
       {"c_p(c) | $p>p_idx | p.x:int p.y:string p_idx:int"},
       {adding("c"), adding("c_p"), removed("c")}},
      {"more frequent document against an array",
       {{"c", docs({{2, D{{"p", D{{"x", int32_t{1}}}}}}, {1, D{{"p", arr({D{{"y", "z"}}})}}}})}},
       {},
       {"c_p(c) | $p>p_idx | p.x:int p.y:string p_idx:int"},
       {adding("c"), adding("c_p"), removed("c")}},
      {"merged documents keep the count of the document beside the arrays",
       // The element documents hold x as a document twice and as a text
       // twice; merged into the one document beside them, x counts that
       // document's single sub-document against two texts.
       {{"c", docs({{1, D{{"p", D{{"x", D{{"k", int32_t{1}}}}}}}},
                    {1, D{{"p", arr({D{{"x", D{{"k", int32_t{2}}}}}, D{{"x", D{{"k", int32_t{3}}}}}, D{{"x", "s"}},
                                     D{{"x", "t"}}})}}}})}},
       {},
       {"c_p(c) | $p>p_idx | p.x:string p_idx:int"},
       {adding("c"), adding("c_p"), conflict("c_p", "p.x", "string"), removed("c")}},
      {"array against more scalars of another type",
       {{"c", docs({{3, D{{"q", int32_t{1}}}}, {1, D{{"q", arr({"s"})}}}})}},
       {},
       {"c(c) | | q:int"},
       {adding("c"), conflict("c", "q", "int")}},
      {"more arrays against scalars of another type",
       {{"c", docs({{1, D{{"q", int32_t{1}}}}, {3, D{{"q", arr({"s"})}}}})}},
       {},
       {"c_q(c) | $q>q_idx | q:string q_idx:int"},
       {adding("c"), conflict("c", "q", "array"), adding("c_q"), removed("c")}},
      {"a third type is dropped",
       {{"c", docs({{5, D{{"w", arr({"s"})}}}, {3, D{{"w", "s"}}}, {2, D{{"w", int32_t{1}}}}})}},
       {},
       {"c_w(c) | $w>w_idx | w:string w_idx:int"},
       {adding("c"), adding("c_w"), removed("c")}},
      {"tied element types log twice",
       {{"c", docs({{3, D{{"a", "s"}}}, {2, D{{"a", arr({"y", int32_t{1}})}}}})}},
       {},
       {"c_a(c) | $a>a_idx | a:string a_idx:int"},
       {adding("c"), conflict("c", "a", "string"), adding("c_a"), conflict("c_a", "a", "string"), removed("c")}},
      {"nested arrays",
       {{"c", {D{{"m", arr({arr({int32_t{1}, int32_t{2}}), arr({int32_t{3}})})}}}}},
       {},
       {"c_m(c) | $m>m_idx $m>m_idx_1 | m:int m_idx:int m_idx_1:int"},
       {adding("c"), adding("c_m"), removed("c")}},
      {"three levels of arrays",
       {{"c", {D{{"m", arr({arr({arr({int32_t{1}})})})}}}}},
       {},
       {"c_m(c) | $m>m_idx $m>m_idx_1 $m>m_idx_2 | m:int m_idx:int m_idx_1:int m_idx_2:int"},
       {adding("c"), adding("c_m"), removed("c")}},
      {"arrays in array elements",
       {{"c", {D{{"_id", int32_t{1}}, {"a", arr({D{{"b", arr({int32_t{1}, int32_t{2}})}, {"c", "x"}}})}}}}},
       {},
       {"c(c) | | _id:int", "c_a(c) | $a>a_idx | _id:int a.c:string a_idx:int",
        "c_a_b(c) | $a>a_idx $a.b>a.b_idx | _id:int a.b:int a.b_idx:int a.c:string a_idx:int"},
       {adding("c"), adding("c_a"), adding("c_a_b")}},
      {"geo columns",
       {{"c", {D{{"loc", arr({1.5, 2.5})}, {"geo", D{{"type", "Point"}, {"coordinates", arr({1.0, 2.0})}}}}}}},
       {{"$2d:loc"}, {"_id"}, {"$2dsphere:geo", "-age"}},
       {"c(c) | | geo.coordinates:geo.2darray loc:geo.2darray"},
       {adding("c")}},
      {"geo column against a rarer text",
       {{"c", docs({{2, D{{"loc", arr({1.5, 2.5})}}}, {1, D{{"loc", "x"}}}})}},
       {{"$2d:loc"}},
       {"c(c) | | loc:geo.2darray"},
       {adding("c"), conflict("c", "loc", "geo.2darray")}},
      {"geo index over more texts",
       {{"c", docs({{1, D{{"loc", arr({1.5, 2.5})}}}, {2, D{{"loc", "x"}}}})}},
       {{"$2dsphere:loc"}},
       {"c(c) | | loc:string"},
       {adding("c"), conflict("c", "loc", "string")}},
      {"document under a 2d index is flattened",
       {{"c", docs({{2, D{{"pos", D{{"lng", int32_t{1}}, {"lat", int32_t{2}}}}}}, {1, D{{"pos", arr({1, 2})}}}})}},
       {{"$2d:pos"}},
       {"c(c) | | pos.lat:int pos.lng:int"},
       {adding("c"), conflict("c", "pos", "document")}},
      {"index keys match by their end",
       {{"c", {D{{"c", arr({1.0, 2.0})}, {"oc", arr({3.0, 4.0})}, {"x", arr({5.0})}}}}},
       {{"$2d:loc"}},
       {"c(c) | | c:geo.2darray oc:geo.2darray", "c_x(c) | $x>x_idx | c:geo.2darray oc:geo.2darray x:float64 x_idx:int"},
       {adding("c"), adding("c_x")}},
      {"the first of two geo indexes decides",
       {{"c", docs({{2, D{{"loc", D{{"lat", int32_t{1}}, {"lng", int32_t{2}}}}}}})}},
       {{"$2d:loc"}, {"$2dsphere:loc"}},
       {"c(c) | | loc.lat:int loc.lng:int"},
       {adding("c")}},
      {"only nulls and only empty arrays",
       {{"c", docs({{2, D{{"n", bson::Null{}}, {"e", arr({})}, {"x", int32_t{1}}}}})}},
       {},
       {"c(c) | | x:int"},
       {adding("c"), adding("c_e"), "Table \"c_e\", column \"e\" is an array that has no types: ignoring column.",
        "Table \"c\", column \"n\" has no types: ignoring column.", removed("c_e")}},
      {"empty collection",
       {{"c", {}}},
       {},
       {},
       {adding("c"), removed("c")}},
      {"clash with a parent column",
       {{"c", docs({{2, D{{"_id", int32_t{1}}, {"a", arr({"s"})}, {"a_idx", int32_t{2}}, {"b", int32_t{3}}}}})}},
       {},
       {"c(c) | | _id:int a_idx:int b:int", "c_a(c) | $a>a_idx | a:string a_idx:int _id:int"},
       {adding("c"), adding("c_a")}},
      {"duplicate child table",
       {{"c", {D{{"x", D{{"y", arr({int32_t{1}})}}}, {"x_y", arr({int32_t{2}})}}}}},
       {},
       {"c(c) | |", "c_x_y(c) | $x.y>x.y_idx | x.y:int x.y_idx:int"},
       {adding("c"), adding("c_x_y"), adding("c_x_y")},
       "A table with the name c_x_y already exists."},
      {"duplicate column",
       {{"c", {D{{"a.b", int32_t{1}}, {"a", D{{"b", "s"}}}}}}},
       {},
       {"c(c) | | a.b:string"},
       {adding("c")},
       "A column with the name a.b already exists."},
      {"collection named like a child table",
       {{"a", {D{{"_id", int32_t{1}}, {"b", arr({int32_t{1}})}}}}, {"a_b", {D{{"_id", int32_t{1}}}}}},
       {},
       {"a(a) | | _id:int", "a_b(a) | $b>b_idx | _id:int b:int b_idx:int"},
       {adding("a"), adding("a_b"), adding("a_b")},
       "A table with the name a_b already exists."},
      {"a second collection leaves the first one's tables alone",
       {{"c", {D{{"_id", int32_t{1}}, {"t", arr({"x"})}}}}, {"d", {D{{"k", int32_t{1}}}}}},
       {},
       {"c(c) | | _id:int", "c_t(c) | $t>t_idx | _id:int t:string t_idx:int", "d(d) | | k:int"},
       {adding("c"), adding("c_t"), adding("d")}},
  };
  // Each case gets a fresh Database. SCOPED_TRACE adds the case name to any failing expectation in
  // this iteration.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Database db;
    Status last;
    for (const auto& s : c.samples) {
      quarn::Collection coll(s.collection);
      for (const auto& d : s.docs) coll.IncludeSample(d);
      // Every sample is mapped even after an earlier failure, and only the status of the last call
      // is kept.
      last = db.Map(coll, c.indexes);
    }
    EXPECT_EQ(last.ok() ? "" : last.error().Message(), c.error);
    std::vector<std::string> tables;
    for (const auto& t : db.Tables) tables.push_back(describe(*t));
    EXPECT_EQ(tables, c.tables);
    // Reading the messages also clears the buffer, so the next case starts with an empty log.
    EXPECT_EQ(takeMessages(), c.messages);
  }
}

// Mapping "c" leaves its root without columns, so the completion pass removes it and clears c_t's
// Parent. With no parent, rootName yields the child's own name. Mapping "d" afterwards shows that
// a later call leaves c_t as it was, and that c_t stays first in db.Tables.
TEST_F(MapTest, ChildTablesOfADroppedRootStayUsable) {
  Database db;
  quarn::Collection first("c");
  first.IncludeSample(D{{"t", arr({"x"})}});
  ASSERT_TRUE(db.Map(first, {}).ok());
  quarn::Collection second("d");
  second.IncludeSample(D{{"k", int32_t{1}}});
  ASSERT_TRUE(db.Map(second, {}).ok());
  ASSERT_EQ(db.Tables.size(), 2u);
  EXPECT_EQ(db.Tables[0]->Parent, nullptr);
  EXPECT_EQ(db.Tables[0]->rootName(), "c_t");
  EXPECT_EQ(describe(*db.Tables[0]), "c_t(c) | $t>t_idx | t:string t_idx:int");
}

// The type choice sorts a field's type list in place, and the collection keeps that order after
// Map. Here string is seen first, but int, counted twice against string's once, ends up at the
// front.
TEST_F(MapTest, LeavesVisitedTypeListsSortedByDescendingCount) {
  quarn::Collection coll("c");
  for (const auto& d : docs({{1, D{{"v", "s"}}}, {2, D{{"v", int32_t{1}}}}})) coll.IncludeSample(d);
  ASSERT_TRUE(Database().Map(coll, {}).ok());
  const auto& types = coll.Doc.Fields.at("v").Types;
  ASSERT_EQ(types.size(), 2u);
  EXPECT_EQ(types[0]->Name(), "int");
  EXPECT_EQ(types[1]->Name(), "string");
}

}  // namespace
}  // namespace qtools::relational
