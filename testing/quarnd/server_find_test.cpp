// The stand-in server's find, delete and repairCursor commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/quarnd/server_test_support.h"

namespace qtools::testing {
namespace {

using namespace servertest;
using ::testing::ElementsAre;

TEST_F(ServerTest, FindFiltersSortsSkipsAndLimits) {
  startDefault();
  RawClient client(server_->Port());
  struct Case {
    bson::D args;
    std::vector<std::string> names;
  };
  // Sorting by age descending and then by name ascending breaks the tie between Ann and Cid (both
  // 31). Sorting by name descending gives Eve, Dee, …; skipping 1 and limiting to 1 leaves Dee.
  // Skipping 5 past the two people aged 25 leaves nothing.
  const Case cases[] = {
      {{}, {"Ann", "Bob", "Cid", "Dee", "Eve"}},
      {{{"filter", bson::D{{"age", 31.0}}}}, {"Ann", "Cid"}},
      {{{"sort", bson::D{{"age", int32_t{-1}}, {"name", int32_t{1}}}}}, {"Dee", "Ann", "Cid", "Bob", "Eve"}},
      {{{"sort", bson::D{{"name", int32_t{-1}}}}, {"skip", int32_t{1}}, {"limit", int32_t{1}}, {"singleBatch", true}},
       {"Dee"}},
      {{{"filter", bson::D{{"age", int32_t{25}}}}, {"skip", int64_t{5}}}, {}},
      {{{"filter", bson::D{{"name", "Eve"}}}, {"snapshot", true}, {"oplogReplay", true}}, {"Eve"}},
  };
  for (const auto& c : cases) {
    bson::D cmd = {{"find", "people"}};
    // The arguments are appended after "find" so the command name stays the first field.
    cmd.insert(cmd.end(), c.args.begin(), c.args.end());
    bson::D reply = client.msg("test", cmd);
    ASSERT_TRUE(isOk(reply)) << bson::FormatValue(reply);
    EXPECT_EQ(names(batch(reply)), c.names) << bson::FormatValue(cmd);
    // Every case's results fit in the first batch, so no cursor is left open.
    EXPECT_EQ(cursorId(reply), 0);
  }
  // Filter operators such as $gt are refused by name.
  bson::D op = client.msg("test", {{"find", "people"}, {"filter", bson::D{{"age", bson::D{{"$gt", int32_t{1}}}}}}});
  EXPECT_EQ(errmsg(op), "unsupported query operator $gt");
}

TEST_F(ServerTest, DeleteRemovesMatches) {
  startDefault();
  RawClient client(server_->Port());
  auto del = [&](bson::D q, int32_t limit) {
    return client.msg("test",
                      {{"delete", "people"}, {"deletes", bson::Array{bson::D{{"q", std::move(q)}, {"limit", limit}}}}});
  };
  // limit 1 removes only the first match in stored order: Ann goes and Cid stays.
  EXPECT_EQ(field(del({{"age", int32_t{31}}}, 1), "n"), bson::Value(int32_t{1}));
  EXPECT_THAT(names(server_->Documents("test", "people")), ElementsAre("Bob", "Cid", "Dee", "Eve"));
  // limit 0 removes every match, here Bob and Eve, both aged 25.
  EXPECT_EQ(field(del({{"age", int32_t{25}}}, 0), "n"), bson::Value(int32_t{2}));
  EXPECT_THAT(names(server_->Documents("test", "people")), ElementsAre("Cid", "Dee"));
  // Deleting from a missing collection succeeds with n 0.
  EXPECT_EQ(field(client.msg("test", {{"delete", "ghost"},
                                      {"deletes", bson::Array{bson::D{{"q", bson::D{}}, {"limit", int32_t{0}}}}}}),
                  "n"),
            bson::Value(int32_t{0}));
  // An empty q matches everything, so the two remaining documents go.
  EXPECT_EQ(field(del({}, 0), "n"), bson::Value(int32_t{2}));
  EXPECT_TRUE(server_->Documents("test", "people").empty());
  // A limit of 5 is refused with 9; only limits 0 and 1 succeed in this test.
  EXPECT_EQ(code(del({}, 5)), 9);
}

TEST_F(ServerTest, RepairCursorInEachMode) {
  struct Case {
    RepairSupport mode;
    int32_t code;  // 0: success
    std::string errmsg;
  };
  const Case cases[] = {
      {RepairSupport::Supported, 0, ""},
      {RepairSupport::UnknownCommand, 59, "no such cmd: repairCursor"},
      {RepairSupport::NotSupportedByEngine, 115, "repair iterator not supported"},
  };
  for (const auto& c : cases) {
    Options o;
    o.Data = testData();
    o.Repair = c.mode;
    // Each case starts the server with that case's repair mode.
    start(std::move(o));
    RawClient client(server_->Port());
    bson::D reply = client.msg("test", {{"repairCursor", "people"}});
    if (c.code == 0) {
      ASSERT_TRUE(isOk(reply));
      EXPECT_EQ(drain(client, "test", "people", reply).size(), 5u);
      // In the supported mode, a missing collection gets 26 rather than a cursor.
      EXPECT_EQ(code(client.msg("test", {{"repairCursor", "ghost"}})), 26);
    } else {
      EXPECT_EQ(code(reply), c.code);
      EXPECT_EQ(errmsg(reply), c.errmsg);
    }
  }
}

}  // namespace
}  // namespace qtools::testing
