// Driver operations against the stand-in server, under both framings
// (OP_QUERY below wire version 6, OP_MSG from 6), and session copies.
#include "quarnlink/quarnlink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "quarnlink/test_server.h"

namespace quarnlink {
namespace {

using bson::D;
using bson::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace testsupport;

// The fixture the suite reads: five people with ages 31, 25, 31, 40 and 25, only Ann with a "home"
// point, two named indexes on people, two more collections in test, and two empty databases. The
// tests expect an "_id_" index besides the two listed, and three collection names in test.
constexpr const char* kData = R"(
databases:
  test:
    people:
      documents:
        - {_id: 1, name: Ann, age: 31, home: {type: Point, coordinates: [1.5, 2.5]}}
        - {_id: 2, name: Bob, age: 25}
        - {_id: 3, name: Cid, age: 31}
        - {_id: 4, name: Dee, age: 40}
        - {_id: 5, name: Eve, age: 25}
      indexes:
        - {name: home_2dsphere, key: {home: 2dsphere}}
        - {name: loc_age, key: {loc: 2d, age: -1, name: 1}}
    Zebra: {documents: [{_id: 1}]}
    system.indexes: {}
  admin: {}
  other: {}
)";

// Keeps the input order, so callers sort first when the server's order is not fixed. Each document
// must hold an "_id" of int32 type.
std::vector<int32_t> idsOf(const std::vector<D>& docs) {
  std::vector<int32_t> ids;
  for (const auto& d : docs) ids.push_back(bson::Lookup(d, "_id")->as<int32_t>());
  return ids;
}

// Every operation runs under both framings.
class DriverOperations : public ::testing::TestWithParam<int32_t> {
 protected:
  // Runs once per wire version. Every test of the suite starts from a fresh server loaded with
  // kData, so removals in one test do not reach another.
  void SetUp() override {
    auto options = OptionsFrom(kData);
    options.InitialTopology.MaxWireVersion = GetParam();
    options.BatchSize = 2;  // so that every listing and iteration needs getMore
    options.SampleSeed = 7;
    server_ = StartServer(std::move(options));
    // A failed ASSERT here ends SetUp early and leaves session_ empty, and gtest then skips the
    // test body.
    auto s = DialWithInfo(DialTo({server_->Address()}));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    session_ = std::make_unique<Session>(std::move(*s));
  }

  // Builds a new handle on each call. Handles share the session's state, so this costs no new
  // connection.
  Collection people() { return session_->DB("test").C("people"); }

  // Members are destroyed in reverse order: session_ closes before server_ stops.
  std::unique_ptr<quarnd::QuarndServer> server_;
  std::unique_ptr<Session> session_;
};

// The names become "wire4" and "wire6", one on each side of the OP_MSG threshold.
INSTANTIATE_TEST_SUITE_P(WireVersions, DriverOperations, ::testing::Values(4, 6),
                         [](const auto& param) { return "wire" + std::to_string(param.param); });

// Exactly two commands reach the server: the dial's handshake and listDatabases. 2004 is OP_QUERY
// and 2013 is OP_MSG. Only OP_MSG carries the database in the command's "$db" field.
TEST_P(DriverOperations, FramingFollowsTheWireVersion) {
  ASSERT_TRUE(session_->DatabaseNames().ok());
  const auto received = server_->ReceivedCommands();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].OpCode, 2004);  // the handshake is always OP_QUERY
  EXPECT_EQ(received[0].Database, "admin");
  const bool msg = GetParam() >= 6;
  EXPECT_EQ(received[1].OpCode, msg ? 2013 : 2004);
  EXPECT_EQ(bson::Lookup(received[1].Command, "$db") != nullptr, msg);
}

// Byte-wise order puts "Zebra" before "people" because 'Z' (0x5A) is below 'p' (0x70). The three
// names come as a batch of two plus a getMore bringing one. An empty database gives an empty list,
// not an error.
TEST_P(DriverOperations, ListsDatabasesAndCollectionsSorted) {
  auto dbs = session_->DatabaseNames();
  ASSERT_TRUE(dbs.ok()) << dbs.error().Message();
  EXPECT_THAT(*dbs, ElementsAre("admin", "other", "test"));
  auto colls = session_->DB("test").CollectionNames();
  ASSERT_TRUE(colls.ok()) << colls.error().Message();
  EXPECT_THAT(*colls, ElementsAre("Zebra", "people", "system.indexes"));
  EXPECT_GE(CountCommands(*server_, "getMore"), 1u);  // three names in batches of two
  auto none = session_->DB("other").CollectionNames();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// Key strings: a plain field is ascending, "-" marks descending, and "$type:field" marks a special
// index type. {loc: 2d, age: -1, name: 1} gives "$2d:loc", "-age", "name" in key order. "_id_"
// sorts first because '_' (0x5F) is below 'h' (0x68).
TEST_P(DriverOperations, IndexesSortedByNameWithKeyStrings) {
  auto indexes = people().Indexes();
  ASSERT_TRUE(indexes.ok()) << indexes.error().Message();
  ASSERT_EQ(indexes->size(), 3u);
  EXPECT_EQ((*indexes)[0].Name, "_id_");
  EXPECT_THAT((*indexes)[0].Key, ElementsAre("_id"));
  EXPECT_EQ((*indexes)[1].Name, "home_2dsphere");
  EXPECT_THAT((*indexes)[1].Key, ElementsAre("$2dsphere:home"));
  EXPECT_EQ((*indexes)[2].Name, "loc_age");
  EXPECT_THAT((*indexes)[2].Key, ElementsAre("$2d:loc", "-age", "name"));

  // A missing collection has no indexes rather than an error.
  auto missing = session_->DB("test").C("nothing").Indexes();
  // The server's refusal to list a missing collection is turned into an empty result.
  ASSERT_TRUE(missing.ok()) << missing.error().Message();
  EXPECT_TRUE(missing->empty());
}

// A sample size of 1000 is larger than the five documents, so all of them come back once, in an
// order that is not fixed. The ids are therefore sorted before comparing. Five results in batches
// of two need two getMores.
TEST_P(DriverOperations, SampleThroughPipeVisitsEveryDocumentOnce) {
  const bson::Array pipeline{Value(D{{"$sample", Value(D{{"size", Value(int32_t{1000})}})}})};
  auto iter = people().Pipe(pipeline).AllowDiskUse().Iter();
  ASSERT_TRUE(iter.Err().ok()) << iter.Err().error().Message();
  std::vector<D> docs;
  for (D doc; iter.Next(&doc);) docs.push_back(doc);
  EXPECT_TRUE(iter.Err().ok());
  auto ids = idsOf(docs);
  std::sort(ids.begin(), ids.end());
  EXPECT_THAT(ids, ElementsAre(1, 2, 3, 4, 5));
  EXPECT_EQ(CountCommands(*server_, "getMore"), 2u);  // batches of 2, 2 and 1
  EXPECT_EQ(server_->OpenCursors(), 0u);

  // Sub-documents and arrays arrive as ordered documents and lists.
  for (const auto& d : docs) {
    // Only document 1 has a "home" field.
    if (bson::Lookup(d, "_id")->as<int32_t>() != 1) continue;
    const Value* home = bson::Lookup(d, "home");
    ASSERT_TRUE(home && home->is<D>());
    EXPECT_EQ(*bson::Lookup(home->as<D>(), "coordinates"), Value(bson::Array{Value(1.5), Value(2.5)}));
  }

  const auto received = server_->ReceivedCommands();
  // Checks the command as sent: the AllowDiskUse flag and the pipeline passed through unchanged.
  const auto agg = std::find_if(received.begin(), received.end(),
                                [](const auto& c) { return c.Command.front().Name == "aggregate"; });
  ASSERT_NE(agg, received.end());
  EXPECT_EQ(*bson::Lookup(agg->Command, "allowDiskUse"), Value(true));
  EXPECT_EQ(*bson::Lookup(agg->Command, "pipeline"), Value(pipeline));
}

// With batches of two, one Next leaves results on the server, so Close must send killCursors. A
// closed cursor yields nothing more.
TEST_P(DriverOperations, ClosingAnUnfinishedCursorKillsIt) {
  const bson::Array pipeline{Value(D{{"$sample", Value(D{{"size", Value(int32_t{5})}})}})};
  auto iter = people().Pipe(pipeline).Iter();
  D doc;
  ASSERT_TRUE(iter.Next(&doc));
  EXPECT_EQ(server_->OpenCursors(), 1u);
  EXPECT_TRUE(iter.Close().ok());
  EXPECT_EQ(server_->OpenCursors(), 0u);
  EXPECT_EQ(CountCommands(*server_, "killCursors"), 1u);
  EXPECT_FALSE(iter.Next(&doc));

  // A finished cursor needs no kill.
  auto whole = people().Pipe(pipeline).Iter();
  // Reads to the end, so the server cursor is already gone. Close then sends no kill, and the
  // count stays at one.
  while (whole.Next(&doc)) {
  }
  EXPECT_TRUE(whole.Close().ok());
  EXPECT_EQ(CountCommands(*server_, "killCursors"), 1u);
}

// Results read in place are the documents that decoding gives, each batch
// asked for as soon as the one before it is taken up; a cursor closed with
// such a request on its way reads its reply and kills the cursor, and the
// session goes on working.
TEST_P(DriverOperations, ResultsReadInPlaceAskForEachNextBatchAhead) {
  // Each of the two cursors needs two getMores for five results in batches of 2, 2 and 1. The
  // early request for the next batch adds none, since asking stops once a reply ends the cursor.
  const bson::Array pipeline{Value(D{{"$sample", Value(D{{"size", Value(int32_t{1000})}})}})};
  std::vector<D> decoded;
  auto byDecoding = people().Pipe(pipeline).Iter();
  for (D doc; byDecoding.Next(&doc);) decoded.push_back(doc);
  ASSERT_TRUE(byDecoding.Err().ok()) << byDecoding.Err().error().Message();

  std::vector<D> inPlace;
  auto byView = people().Pipe(pipeline).Iter();
  for (bson::DocView doc; byView.NextView(&doc);) inPlace.push_back(doc.Decode());
  ASSERT_TRUE(byView.Err().ok()) << byView.Err().error().Message();
  auto sorted = [](std::vector<D> docs) {
    std::sort(docs.begin(), docs.end(), [](const D& a, const D& b) {
      return bson::Lookup(a, "_id")->as<int32_t>() < bson::Lookup(b, "_id")->as<int32_t>();
    });
    return docs;
  };
  ASSERT_EQ(inPlace.size(), 5u);
  EXPECT_EQ(sorted(inPlace), sorted(decoded));
  EXPECT_EQ(CountCommands(*server_, "getMore"), 4u);  // twice two batches after the first
  EXPECT_EQ(server_->OpenCursors(), 0u);
  EXPECT_TRUE(byView.Close().ok());
  EXPECT_EQ(CountCommands(*server_, "killCursors"), 0u);

  // Only one result is taken before Close. The batch asked for ahead is still on its way, and the
  // server must see a kill afterwards.
  auto closedEarly = people().Pipe(pipeline).Iter();
  bson::DocView first;
  ASSERT_TRUE(closedEarly.NextView(&first));
  EXPECT_TRUE(closedEarly.Close().ok());
  EXPECT_EQ(server_->OpenCursors(), 0u);
  EXPECT_EQ(CountCommands(*server_, "killCursors"), 1u);
  EXPECT_FALSE(closedEarly.NextView(&first));
  // A later command on the same session must still succeed after that early Close.
  auto names = session_->DB("test").CollectionNames();
  ASSERT_TRUE(names.ok()) << names.error().Message();
}

// Ann and Cid are 31. Sorting by "-name" gives Cid, and skipping one gives Ann. Sorting by age and
// then "-_id" ranks Eve (id 5) above Bob (id 2) among the 25-year-olds.
TEST_P(DriverOperations, FindOneWithSortSkipAndModes) {
  D doc;
  ASSERT_TRUE(people().Find(D{{"age", Value(int32_t{31})}}).Sort({"-name"}).One(&doc).ok());
  EXPECT_EQ(*bson::Lookup(doc, "name"), Value("Cid"));
  ASSERT_TRUE(people().Find(D{{"age", Value(int32_t{31})}}).Sort({"-name"}).Skip(1).One(&doc).ok());
  EXPECT_EQ(*bson::Lookup(doc, "name"), Value("Ann"));
  ASSERT_TRUE(people().Find(D{}).Sort({"age", "-_id"}).One(&doc).ok());
  EXPECT_EQ(*bson::Lookup(doc, "name"), Value("Eve"));

  auto missing = people().Find(D{{"age", Value(int32_t{99})}}).One(&doc);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "not found");
  // A key of just "-" names no field and is refused with this message. A negative skip gets the
  // server's own find error.
  EXPECT_EQ(people().Find(D{}).Sort({"-"}).One(&doc).error().Message(), "sort key \"-\" names no field");
  EXPECT_EQ(people().Find(D{}).Skip(-1).One(&doc).error().Message(),
            "find: 'skip' must be a non-negative integer and 'limit' an integer");

  // One asks for a single result: limit 1 and singleBatch, plus the two mode flags.
  ASSERT_TRUE(people().Find(D{}).Snapshot().LogReplay().One(&doc).ok());
  const auto received = server_->ReceivedCommands();
  const D& last = received.back().Command;
  EXPECT_EQ(last.front().Name, "find");
  EXPECT_EQ(*bson::Lookup(last, "snapshot"), Value(true));
  EXPECT_EQ(*bson::Lookup(last, "oplogReplay"), Value(true));
  EXPECT_EQ(*bson::Lookup(last, "limit"), Value(int32_t{1}));
  EXPECT_EQ(*bson::Lookup(last, "singleBatch"), Value(true));
}

// Bob and Eve are 25, so two are removed. A second call matches nothing and returns zero rather
// than an error.
TEST_P(DriverOperations, RemoveAllDeletesEveryMatch) {
  auto n = people().RemoveAll(D{{"age", Value(int32_t{25})}});
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(*n, 2);
  EXPECT_THAT(idsOf(server_->Documents("test", "people")), ElementsAre(1, 3, 4));
  EXPECT_EQ(*people().RemoveAll(D{{"age", Value(int32_t{25})}}), 0);
}

// The repair scan returns the five documents in _id order here.
TEST_P(DriverOperations, RepairCursorAndItsRefusals) {
  auto iter = people().Repair();
  std::vector<D> docs;
  for (D doc; iter.Next(&doc);) docs.push_back(doc);
  EXPECT_TRUE(iter.Err().ok());
  EXPECT_THAT(idsOf(docs), ElementsAre(1, 2, 3, 4, 5));

  // Each server refuses repairCursor in its own way. The cursor's error is the server's text, and
  // Next yields nothing.
  for (auto [support, text] : {std::pair{quarnd::RepairSupport::UnknownCommand, "no such cmd: repairCursor"},
                               std::pair{quarnd::RepairSupport::NotSupportedByEngine, "repair iterator not supported"}}) {
    auto options = OptionsFrom(kData);
    options.Repair = support;
    auto old = StartServer(std::move(options));
    auto s = DialWithInfo(DialTo({old->Address()}));
    ASSERT_TRUE(s.ok());
    auto refused = s->DB("test").C("people").Repair();
    D doc;
    EXPECT_FALSE(refused.Next(&doc));
    ASSERT_FALSE(refused.Err().ok());
    EXPECT_EQ(refused.Err().error().Message(), text);
  }
}

// A string is sent as {name: 1}. A value that is neither a document nor a name is refused, and the
// message names its type.
TEST_P(DriverOperations, RunTakesADocumentOrAName) {
  D reply;
  ASSERT_TRUE(session_->Run("isMaster", &reply).ok());
  EXPECT_EQ(*bson::Lookup(reply, "ismaster"), Value(true));
  ASSERT_TRUE(session_->DB("test").Run(D{{"listCollections", Value(int32_t{1})}, {"cursor", Value(D{})}}, &reply).ok());
  EXPECT_NE(bson::Lookup(reply, "cursor"), nullptr);
  EXPECT_EQ(session_->Run(Value(int32_t{1}), &reply).error().Message(),
            "a command must be a document or a name, not int");
  // A refused command gives the server's own message.
  EXPECT_EQ(session_->Run("noSuchThing", &reply).error().Message(), "no such cmd: noSuchThing");
}

// Iter runs the aggregate, so the server's refusal is already held before any Next.
TEST(DriverOperations, SampleRefusedByAServerWithoutTheStage) {
  auto options = OptionsFrom(kData);
  options.SampleStage = false;
  auto server = StartServer(std::move(options));
  auto s = DialWithInfo(DialTo({server->Address()}));
  ASSERT_TRUE(s.ok());
  auto iter = s->DB("test").C("people").Pipe({Value(D{{"$sample", Value(D{{"size", Value(int32_t{1000})}})}})}).Iter();
  ASSERT_FALSE(iter.Err().ok());
  EXPECT_EQ(iter.Err().error().Message(), "Unrecognized pipeline stage name: '$sample'");
  D doc;
  EXPECT_FALSE(iter.Next(&doc));
}

// The listing must read the three names from replies that carry a checksum.
TEST(DriverOperations, ChecksummedRepliesAreAccepted) {
  auto options = OptionsFrom(kData);
  options.ChecksumReplies = true;
  auto server = StartServer(std::move(options));
  auto s = DialWithInfo(DialTo({server->Address()}));
  ASSERT_TRUE(s.ok()) << s.error().Message();
  auto names = s->DB("test").CollectionNames();
  ASSERT_TRUE(names.ok()) << names.error().Message();
  EXPECT_EQ(names->size(), 3u);
}

// With a ratio of 1.0, taking the first result of a two-result batch already sends the getMore.
// The other four results are the one left in that batch plus batches of two and one.
TEST(DriverOperations, PrefetchAsksForTheNextBatchAsSoonAsOneIsTaken) {
  auto options = OptionsFrom(kData);
  options.BatchSize = 2;
  auto server = StartServer(std::move(options));
  auto s = DialWithInfo(DialTo({server->Address()}));
  ASSERT_TRUE(s.ok());
  s->SetPrefetch(1.0);
  auto iter = s->DB("test").C("people").Repair();
  D doc;
  ASSERT_TRUE(iter.Next(&doc));
  EXPECT_EQ(CountCommands(*server, "getMore"), 1u);
  int rest = 0;
  while (iter.Next(&doc)) ++rest;
  EXPECT_EQ(rest, 4);
  EXPECT_TRUE(iter.Err().ok());
}

// A document may nest 100 levels from its own top however deep a reply holds
// it: a cursor reads such documents from its first batch and from a later
// one, decoded and in place, under both framings; a document one level
// deeper ends the results with the decoder's error.
TEST(DriverOperations, DocumentsNestAsDeepAsTheLimitFromTheirOwnTop) {
  // Wraps {n: levels} in levels-1 layers of {d: ...}, so the result nests exactly `levels` deep.
  // For example, nested(3) is {d: {d: {n: 3}}}.
  auto nested = [](int levels) {
    D doc{{"n", Value(int32_t{levels})}};
    for (int i = 1; i < levels; ++i) doc = D{{"d", Value(std::move(doc))}};
    return doc;
  };
  // The limit and one level below it must both be read. In a reply, the cursor's fields add levels
  // above each document.
  const std::vector<D> fit = {nested(bson::kMaxNestingDepth - 1), nested(bson::kMaxNestingDepth)};
  for (const int32_t wireVersion : {4, 6}) {
    SCOPED_TRACE(wireVersion);
    quarnd::Options options;
    options.InitialTopology.MaxWireVersion = wireVersion;
    options.BatchSize = 1;  // the second document comes in a batch of its own
    for (const D& doc : fit) options.Data.AddDocument("test", "deep", doc);
    // The first document of "deeper" fits the limit; the second goes one level past it.
    options.Data.AddDocument("test", "deeper", nested(bson::kMaxNestingDepth));
    options.Data.AddDocument("test", "deeper", nested(bson::kMaxNestingDepth + 1));
    auto server = StartServer(std::move(options));
    auto s = DialWithInfo(DialTo({server->Address()}));
    ASSERT_TRUE(s.ok()) << s.error().Message();

    std::vector<D> decoded;
    auto byDecoding = s->DB("test").C("deep").Repair();
    for (D doc; byDecoding.Next(&doc);) decoded.push_back(doc);
    EXPECT_TRUE(byDecoding.Err().ok()) << byDecoding.Err().error().Message();
    EXPECT_EQ(decoded, fit);
    std::vector<D> inPlace;
    auto byView = s->DB("test").C("deep").Repair();
    for (bson::DocView doc; byView.NextView(&doc);) inPlace.push_back(doc.Decode());
    EXPECT_TRUE(byView.Err().ok()) << byView.Err().error().Message();
    EXPECT_EQ(inPlace, fit);

    // The first Next succeeds. The second hits the too-deep document, and its error names the
    // server and the framing's opcode.
    auto deeper = s->DB("test").C("deeper").Repair();
    D doc;
    EXPECT_TRUE(deeper.Next(&doc));
    EXPECT_FALSE(deeper.Next(&doc));
    ASSERT_FALSE(deeper.Err().ok());
    EXPECT_THAT(deeper.Err().error().Message(),
                ::testing::AllOf(::testing::StartsWith("reply from " + server->Address() + ": wire: OP_"),
                                 ::testing::EndsWith(" nests deeper than 100 levels")));
  }
}

// A listing that never ends fails once it goes past its bound, of entries or
// of reply bytes, naming the listing and the bound, after its cursor has
// been killed. The index listing fails at the 100,001st entry: in the 101st
// batch of 1000, the one the 100th getMore brings.
TEST(DriverListings, AListingThatNeverEndsFailsAtItsBound) {
  using Listing = std::function<qtools::Status(const Session&)>;
  // These adapters turn each listing's Result into a Status, so the cases share one check.
  const Listing indexes = [](const Session& s) -> qtools::Status {
    auto listed = s.DB("test").C("people").Indexes();
    return listed.ok() ? qtools::Status{} : qtools::Status(listed.error());
  };
  const Listing collections = [](const Session& s) -> qtools::Status {
    auto listed = s.DB("test").CollectionNames();
    return listed.ok() ? qtools::Status{} : qtools::Status(listed.error());
  };
  // With NameLength 1000, each entry takes over 1000 bytes. About 67,000 entries then reach
  // 67108864 bytes, long before the million-name bound.
  struct Case {
    quarnd::Fault fault;
    Listing list;
    std::string error;
    size_t getMores;  // 0: not checked
  } cases[] = {
      {{.Kind = quarnd::FaultKind::EndlessListing, .Command = "listIndexes"},
       indexes,
       "listIndexes of test.people returned more than 100000 indexes",
       100},
      {{.Kind = quarnd::FaultKind::EndlessListing, .Command = "listCollections", .NameLength = 1000},
       collections,
       "listCollections returned more than 67108864 bytes",
       0},
  };
  // A fresh server for each case, sending batches of 1000 and faulting on the listing command.
  for (const auto& c : cases) {
    auto options = OptionsFrom(kData);
    options.BatchSize = 1000;
    options.InitialFault = c.fault;
    auto server = StartServer(std::move(options));
    auto s = DialWithInfo(DialTo({server->Address()}));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    // The listing fails at its bound instead of running on. getMores are counted only where the
    // bound falls in a known batch.
    const auto st = c.list(*s);
    ASSERT_FALSE(st.ok()) << c.error;
    EXPECT_EQ(st.error().Message(), c.error);
    if (c.getMores != 0) {
      EXPECT_EQ(CountCommands(*server, "getMore"), c.getMores);
    }
    // The kill is sent once, as the last command, so no server cursor is left open when the error
    // returns.
    EXPECT_EQ(CountCommands(*server, "killCursors"), 1u) << c.error;
    EXPECT_THAT(CommandNames(*server).back(), "killCursors") << c.error;
  }
}

// ---- sessions ----

TEST(DriverSessions, CopiesShareConnectionsAndKeepTheirOwnSettings) {
  // A freshly dialed session reads from the primary, and its socket time-out is the dial time-out.
  auto server = StartServer(OptionsFrom(kData));
  auto master = DialWithInfo(DialTo({server->Address()}));
  ASSERT_TRUE(master.ok());
  EXPECT_EQ(master->GetMode(), Mode::Primary);
  EXPECT_EQ(master->GetSocketTimeout(), kPatientTimeout);  // the dial time-out

  // Settings changed on one copy reach neither its source nor the other copy. A copy of a copy
  // takes the changed settings.
  Session first = master->Copy();
  Session second = master->Copy();
  first.SetSocketTimeout(std::chrono::nanoseconds(0));
  first.SetMode(Mode::Nearest, true);
  EXPECT_EQ(master->GetSocketTimeout(), kPatientTimeout);
  EXPECT_EQ(master->GetMode(), Mode::Primary);
  EXPECT_EQ(second.GetSocketTimeout(), kPatientTimeout);
  EXPECT_EQ(first.Copy().GetMode(), Mode::Nearest);

  ASSERT_TRUE(first.DatabaseNames().ok());
  // Close ends this copy only. Operations made through its handles also fail, and One fails before
  // writing to its result.
  first.Close();
  EXPECT_EQ(first.DatabaseNames().error().Message(), "session already closed");
  EXPECT_EQ(first.DB("test").C("people").Find(D{}).One(nullptr).error().Message(), "session already closed");
  ASSERT_TRUE(second.DatabaseNames().ok());
  ASSERT_TRUE(master->DatabaseNames().ok());
  // One dial, one connection: copies reuse it.
  EXPECT_EQ(CountCommands(*server, "isMaster"), 1u);
}

// Copies used from several threads at once share the deployment's
// connections: every operation succeeds and every cursor is read whole.
TEST(DriverSessions, CopiesWorkFromSeveralThreadsAtOnce) {
  // Four threads, each owning its own copy, moved into a mutable lambda so non-const calls are
  // allowed. Failures are counted atomically across threads.
  auto options = OptionsFrom(kData);
  options.BatchSize = 2;
  auto server = StartServer(std::move(options));
  auto master = DialWithInfo(DialTo({server->Address()}));
  ASSERT_TRUE(master.ok()) << master.error().Message();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([copy = master->Copy(), &failures]() mutable {
      for (int i = 0; i < 10; ++i) {
        if (!copy.DatabaseNames().ok()) ++failures;
        auto iter = copy.DB("test").C("people").Repair();
        int read = 0;
        for (D doc; iter.Next(&doc);) ++read;
        // Counts a round as failed on a short read or on a held error, so a cursor cut off midway
        // is caught.
        if (read != 5 || !iter.Err().ok()) ++failures;
      }
      copy.Close();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(server->OpenCursors(), 0u);
}

// Another thread's Interrupt ends a request that a stalled server never
// answers, a command's as a cursor's getMore; the session then refuses every
// operation, while a session copied from the same one goes on working.
TEST(DriverSessions, InterruptEndsARequestAStalledServerNeverAnswers) {
  // Stalling the aggregate leaves nothing read. Stalling the getMore leaves the first batch of two
  // read.
  const bson::Array sample{Value(D{{"$sample", Value(D{{"size", Value(int32_t{5})}})}})};
  for (const std::string stalled : {"aggregate", "getMore"}) {
    SCOPED_TRACE(stalled);
    auto options = OptionsFrom(kData);
    options.BatchSize = 2;
    options.InitialFault = {.Kind = quarnd::FaultKind::Stall, .Command = stalled};
    auto server = StartServer(std::move(options));
    auto master = DialWithInfo(DialTo({server->Address()}));
    ASSERT_TRUE(master.ok()) << master.error().Message();
    Session worker = master->Copy();
    // With no time-out, only Interrupt can end the wait.
    worker.SetSocketTimeout(std::chrono::nanoseconds(0));  // only the interrupt ends the wait

    qtools::Status outcome;
    size_t read = 0;
    std::thread reader([&] {
      auto iter = worker.DB("test").C("people").Pipe(sample).Iter();
      for (D doc; iter.Next(&doc);) ++read;
      outcome = iter.Err();
    });
    while (CountCommands(*server, stalled) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    worker.Interrupt();
    reader.join();
    EXPECT_FALSE(outcome.ok());
    EXPECT_EQ(read, stalled == "getMore" ? 2u : 0u);
    EXPECT_EQ(worker.DatabaseNames().error().Message(), "the session was interrupted");

    // With the fault cleared, the source session and a fresh copy must work, since Interrupt ends
    // only the interrupted copy.
    server->SetFault({});
    EXPECT_TRUE(master->DatabaseNames().ok());
    EXPECT_TRUE(master->Copy().DB("test").C("people").Indexes().ok());
  }
}

// Runs an empty pipeline from a plain session and then from a bypassing copy, closing each cursor
// at once.
TEST(DriverSessions, BypassValidationGoesWithAggregations) {
  auto server = StartServer(OptionsFrom(kData));
  auto s = DialWithInfo(DialTo({server->Address()}));
  ASSERT_TRUE(s.ok());
  Session bypassing = s->Copy();
  bypassing.SetBypassValidation(true);
  for (Session* session : {&*s, &bypassing}) {
    auto iter = session->DB("test").C("people").Pipe({}).Iter();
    EXPECT_TRUE(iter.Close().ok());
  }
  std::vector<bool> flags;
  // Records each aggregate in the order received: the plain session's first, then the copy's.
  for (const auto& c : server->ReceivedCommands()) {
    if (c.Command.front().Name == "aggregate") flags.push_back(bson::Lookup(c.Command, "bypassDocumentValidation") != nullptr);
  }
  EXPECT_THAT(flags, ElementsAre(false, true));
}

// An empty name becomes "test", and the collection's full name follows it.
TEST(DriverSessions, EmptyDatabaseNameMeansTest) {
  auto server = StartServer(OptionsFrom(kData));
  auto s = DialWithInfo(DialTo({server->Address()}));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->DB("").Name(), "test");
  EXPECT_EQ(s->DB("").C("people").FullName(), "test.people");
}

}  // namespace
}  // namespace quarnlink
