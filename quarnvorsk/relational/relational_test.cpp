// Tests of the relational records: the SQL type of a column, the table and
// column orders, and completing child tables from their parents.
#include "quarnvorsk/relational/relational.h"

#include <gtest/gtest.h>

#include "quarnvorsk/relational/relational_detail.h"

namespace qtools::relational {
namespace {

// "name:type" of every column in list order.
std::string columnNames(const Table& t) {
  std::string out;
  for (const auto& c : t.Columns) out += (out.empty() ? "" : " ") + c.Name + ":" + c.QuarnType;
  return out;
}

std::string tableNames(const Database& db) {
  std::string out;
  for (const auto& t : db.Tables) out += (out.empty() ? "" : " ") + t->Name;
  return out;
}

TEST(NewColumn, ChoosesSqlTypeFromDocumentType) {
  // Integer and float names match by a case-sensitive prefix and the rest exactly, so "Int",
  // "bool2" and "[]uint8" fall back to varchar. The geo row expects the geo type name to be
  // "geo.2darray".
  const std::pair<std::string, std::string> cases[] = {
      {"int", "numeric"},         {"int64", "numeric"},          {"float64", "numeric"},
      {"bool", "boolean"},        {"date", "timestamp"},         {"geo.2darray", "numeric[]"},
      {"string", "varchar"},      {"Int", "varchar"},            {"bool2", "varchar"},
      {"[]uint8", "varchar"},     {"quarn.Filter", "varchar"},   {"bson.ObjectId", "varchar"},
  };
  for (const auto& [type, sql] : cases) {
    EXPECT_EQ(newColumn("a.b", type), (Column{"a.b", type, "a.b", sql})) << type;
  }
}

TEST(Database, AddTableKeepsByteOrderAndRefusesDuplicates) {
  Database db;
  // Byte order puts "People" before "a", since 'P' is 0x50, and "people" before its extension
  // "people_tags".
  for (const char* name : {"people", "b", "People", "people_tags", "a"}) {
    auto t = db.AddTable(name, "coll");
    ASSERT_TRUE(t.ok());
    EXPECT_EQ((*t)->Name, name);
    EXPECT_EQ((*t)->CollectionName, "coll");
  }
  EXPECT_EQ(tableNames(db), "People a b people people_tags");
  // Names match exactly, so "people" clashes where "People" did not, and the refused call leaves
  // the list unchanged.
  auto again = db.AddTable("people", "other");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "A table with the name people already exists.");
  EXPECT_EQ(tableNames(db), "People a b people people_tags");
}

TEST(Table, AddColumnKeepsFilterColumnsLastAndRefusesDuplicates) {
  Table t;
  // Filter and other columns arrive mixed. The result puts "B" before "m" by byte, and both
  // filters after every other column.
  for (auto [name, type] : {std::pair{"z", "int"}, {"f2", "quarn.Filter"}, {"a", "quarn.Filter"}, {"m", "string"},
                            {"B", "bool"}}) {
    ASSERT_TRUE(t.AddColumn(name, type).ok()) << name;
  }
  EXPECT_EQ(columnNames(t), "B:bool m:string z:int a:quarn.Filter f2:quarn.Filter");
  // A name is taken whichever group holds it.
  for (auto [name, type] : {std::pair{"m", "int"}, {"m", "quarn.Filter"}, {"a", "string"}}) {
    auto c = t.AddColumn(name, type);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().Message(), format::Sprintf("A column with the name %s already exists.", name));
  }
  EXPECT_EQ(columnNames(t), "B:bool m:string z:int a:quarn.Filter f2:quarn.Filter");
  EXPECT_TRUE(t.Columns.containsName("f2"));
  EXPECT_FALSE(t.Columns.containsName("F2"));
}

TEST(Table, AddColumnToColumnsGivenOutOfOrder) {
  // A file's column list keeps the order it was written in; a column added
  // to it still finds every name taken and puts the list in column order.
  Table given;
  // Both tables hold a list out of column order, one from the initializer list and one from
  // Append, so AddColumn searches linearly and then sorts.
  given.Columns = {{"z", "int", "z", "numeric"}, {"f", "quarn.Filter", "f", "varchar"}, {"a", "int", "a", "numeric"}};
  Table appended;
  for (const auto& c : given.Columns) appended.Columns.Append(c);
  for (Table* t : {&given, &appended}) {
    EXPECT_EQ(columnNames(*t), "z:int f:quarn.Filter a:int");
    auto taken = t->AddColumn("z", "string");
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().Message(), "A column with the name z already exists.");
    ASSERT_TRUE(t->AddColumn("m", "string").ok());
    // The sort after the insert moves the filter "f" to the end.
    EXPECT_EQ(columnNames(*t), "a:int m:string z:int f:quarn.Filter");
  }
}

// A parent with three stages and two columns, and two children of it.
struct FamilyFixture : ::testing::Test {
  Database db;
  // Members are set in declaration order before SetUp. The pointers stay valid while "c_a_x" is
  // inserted before "c_b", because each table has its own unique_ptr.
  Table* root = *db.AddTable("c", "c");
  Table* left = *db.AddTable("c_a", "c");
  Table* right = *db.AddTable("c_b", "c");
  Table* grandchild = *db.AddTable("c_a_x", "c");

  void SetUp() override {
    for (const char* p : {"p1", "p2", "p3"}) root->addUnwind(p, std::string(p) + "_idx");
    (void)root->AddColumn("_id", "bson.ObjectId");
    (void)root->AddColumn("name", "string");
    left->Parent = root;
    right->Parent = root;
    grandchild->Parent = left;
    left->addUnwind("a", "a_idx");
    (void)left->AddColumn("a", "int");
    right->addUnwind("b", "b_idx");
    (void)right->AddColumn("b", "int");
    (void)grandchild->AddColumn("a.x", "int");
  }

  static std::string paths(const Table& t) {
    std::string out;
    for (const auto& s : t.Pipeline) {
      // This expects every stage to be a non-null $unwind, as addUnwind makes them.
      const auto& unwind = bson::Lookup(s.value(), "$unwind")->as<bson::D>();
      out += (out.empty() ? "" : " ") + bson::Lookup(unwind, "path")->as<std::string>();
    }
    return out;
  }
};

TEST_F(FamilyFixture, CopyParentPutsParentStagesFirstAndSortsColumns) {
  // The root has no parent, so copyParent leaves it unchanged.
  ASSERT_TRUE(root->copyParent().ok());
  EXPECT_EQ(paths(*root), "$p1 $p2 $p3");
  ASSERT_TRUE(left->copyParent().ok());
  ASSERT_TRUE(right->copyParent().ok());
  EXPECT_EQ(paths(*left), "$p1 $p2 $p3 $a");
  EXPECT_EQ(paths(*right), "$p1 $p2 $p3 $b");
  EXPECT_EQ(paths(*root), "$p1 $p2 $p3");
  EXPECT_EQ(columnNames(*left), "_id:bson.ObjectId a:int name:string");
  EXPECT_EQ(left->Pipeline.back(),
            (Stage(bson::D{{"$unwind", bson::D{{"includeArrayIndex", "a_idx"}, {"path", "$a"}}}})));

  // left was completed first, so the grandchild gets the root's stages through left. "_id" sorts
  // before "a" because '_' is 0x5F and 'a' is 0x61.
  ASSERT_TRUE(grandchild->copyParent().ok());
  EXPECT_EQ(paths(*grandchild), "$p1 $p2 $p3 $a");
  EXPECT_EQ(columnNames(*grandchild), "_id:bson.ObjectId a:int a.x:int name:string");
  EXPECT_EQ(grandchild->rootName(), "c");
  EXPECT_EQ(root->rootName(), "c");

  // A completed child refuses a second completion at the parent's first column.
  const Table before = *left;
  // The clash is at the parent's first column, so nothing is appended and the pipeline is left as
  // it was.
  auto again = left->copyParent();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "A column with the name _id already exists.");
  EXPECT_EQ(left->Columns, before.Columns);
  EXPECT_EQ(left->Pipeline, before.Pipeline);
}

TEST_F(FamilyFixture, CopyParentStopsAtAClashAndKeepsWhatCameBefore) {
  (void)left->AddColumn("name", "int");
  (void)left->AddColumn("0", "int");
  // left holds "0", "a" and "name". The parent's "_id" is appended, then its "name" clashes, so
  // the list stays out of order and lacks the parent's stages.
  auto s = left->copyParent();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "A column with the name name already exists.");
  EXPECT_EQ(columnNames(*left), "0:int a:int name:int _id:bson.ObjectId");
  EXPECT_EQ(paths(*left), "$a");
  // The next column added puts the whole list back in column order.
  ASSERT_TRUE(left->AddColumn("f", "quarn.Filter").ok());
  EXPECT_EQ(columnNames(*left), "0:int _id:bson.ObjectId a:int name:int f:quarn.Filter");
  // After that sort the list is ordered again, and the search by group still finds "_id".
  EXPECT_FALSE(left->AddColumn("_id", "int").ok());
}

}  // namespace
}  // namespace qtools::relational
