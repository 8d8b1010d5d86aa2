// Topology, server selection and broken servers: the driver against
// stand-in servers in every role and with every fault.
#include "quarnlink/cluster.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "quarnlink/test_server.h"

namespace quarnlink {
namespace {

using bson::D;
using bson::Value;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using namespace testsupport;
using std::chrono::milliseconds;

// Five documents in one collection; DriverFaults sets a batch size of 2, so iterating them needs
// getMore calls and the first batch holds exactly 2.
constexpr const char* kData = R"(
databases:
  test:
    people:
      documents: [{_id: 1}, {_id: 2}, {_id: 3}, {_id: 4}, {_id: 5}]
)";

// Every member of set "rs" gets the same host list, so probing any one of them names all the
// others during discovery; tags default to none.
quarnd::Topology member(quarnd::ServerRole role, std::vector<std::string> hosts, D tags = {}) {
  quarnd::Topology t;
  t.Role = role;
  t.SetName = "rs";
  t.Hosts = std::move(hosts);
  t.Tags = std::move(tags);
  return t;
}

// Reduces a dial's outcome to one string so a test compares a failure or success with one
// EXPECT_EQ; "dialed" marks success, and the session is discarded.
std::string dialError(const DialInfo& info) {
  auto s = DialWithInfo(info);
  return s.ok() ? "dialed" : s.error().Message();
}

//! A replica set of one primary and two tagged secondaries.
class DriverReplicaSet : public ::testing::Test {
 protected:
  // Three servers share the data and the full host list, so a probe of any one finds all three;
  // only the two secondaries carry a "dc" tag, east and west.
  void SetUp() override {
    for (auto* s : {&primary_, &east_, &west_}) *s = StartServer(OptionsFrom(kData));
    const std::vector<std::string> hosts{primary_->Address(), east_->Address(), west_->Address()};
    primary_->SetTopology(member(quarnd::ServerRole::Primary, hosts));
    east_->SetTopology(member(quarnd::ServerRole::Secondary, hosts, D{{"dc", Value("east")}}));
    west_->SetTopology(member(quarnd::ServerRole::Secondary, hosts, D{{"dc", Value("west")}}));
  }

  std::unique_ptr<quarnd::QuarndServer> primary_, east_, west_;
};

// Only the east secondary is seeded, so the read reaching the primary shows discovery learned the
// primary from the secondary's host list, and the seed itself gets no listDatabases.
TEST_F(DriverReplicaSet, DiscoveryFindsThePrimaryThroughASecondary) {
  auto info = DialTo({east_->Address()});
  info.ReplicaSetName = "rs";
  auto s = DialWithInfo(info);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  ASSERT_TRUE(s->DatabaseNames().ok());
  EXPECT_EQ(CountCommands(*primary_, "listDatabases"), 1u);
  EXPECT_EQ(CountCommands(*east_, "listDatabases"), 0u);
}

// In direct mode only the seed is used: a secondary seed fails a primary-mode dial without the
// primary ever getting isMaster, while seeding the primary succeeds once the short time-out is
// lifted.
TEST_F(DriverReplicaSet, DirectModeTalksToTheSeedOnly) {
  auto info = DialTo({east_->Address()}, milliseconds(300));
  info.Direct = true;
  EXPECT_EQ(dialError(info), "no reachable servers");
  EXPECT_EQ(CountCommands(*primary_, "isMaster"), 0u);
  info.Addrs = {primary_->Address()};
  info.Timeout = kPatientTimeout;
  EXPECT_EQ(dialError(info), "dialed");
}

// A set name other than the servers' "rs", or a standalone that reports no set, leaves nothing
// usable; the 300 ms time-out bounds each failing dial.
TEST_F(DriverReplicaSet, ReplicaSetNameMustMatch) {
  auto info = DialTo({primary_->Address()}, milliseconds(300));
  info.ReplicaSetName = "other";
  EXPECT_EQ(dialError(info), "no reachable servers");
  auto standalone = StartServer(OptionsFrom(kData));
  info.Addrs = {standalone->Address()};
  info.ReplicaSetName = "rs";
  EXPECT_EQ(dialError(info), "no reachable servers");
}

// Secondary mode with tag set {dc: west} sends all three reads to west and none to east; an
// unmatched tag (north) fails. The copy's mode and tags leave the original session on the primary.
TEST_F(DriverReplicaSet, ReadModeAndTagsChooseTheMember) {
  auto s = DialWithInfo(DialTo({primary_->Address()}));
  ASSERT_TRUE(s.ok()) << s.error().Message();
  Session reader = s->Copy();
  reader.SetMode(Mode::Secondary, true);
  reader.SelectServers({D{{"dc", Value("west")}}});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(reader.DatabaseNames().ok());
  EXPECT_EQ(CountCommands(*west_, "listDatabases"), 3u);
  EXPECT_EQ(CountCommands(*east_, "listDatabases"), 0u);

  reader.SelectServers({D{{"dc", Value("north")}}});
  auto none = reader.DatabaseNames();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "no reachable servers");

  // The master session keeps reading from the primary.
  ASSERT_TRUE(s->DatabaseNames().ok());
  // Exactly one, because every read of the copied session went to a secondary.
  EXPECT_EQ(CountCommands(*primary_, "listDatabases"), 1u);
}

// A secondary reporting max wire version 5 receives the secondary-mode read with a different
// opcode from the one the primary gets afterwards, and with flag value 4 set, which the test's
// name calls the secondary-ok flag.
TEST(DriverTopology, SecondaryReadsBelowWireVersionSixSetTheSecondaryOkFlag) {
  auto primary = StartServer(OptionsFrom(kData));
  auto secondary = StartServer(OptionsFrom(kData));
  const std::vector<std::string> hosts{primary->Address(), secondary->Address()};
  primary->SetTopology(member(quarnd::ServerRole::Primary, hosts));
  auto old = member(quarnd::ServerRole::Secondary, hosts);
  old.MaxWireVersion = 5;
  secondary->SetTopology(old);
  auto s = DialWithInfo(DialTo({primary->Address()}));
  ASSERT_TRUE(s.ok()) << s.error().Message();
  s->SetMode(Mode::Secondary, true);
  ASSERT_TRUE(s->DatabaseNames().ok());
  const auto received = secondary->ReceivedCommands().back();
  EXPECT_EQ(received.Command.front().Name, "listDatabases");
  EXPECT_EQ(received.OpCode, 2004);
  EXPECT_EQ(received.Flags & 4, 4);
  s->SetMode(Mode::Primary, true);
  ASSERT_TRUE(s->DatabaseNames().ok());
  EXPECT_EQ(primary->ReceivedCommands().back().OpCode, 2013);
}

// The only member reachable is a secondary, since the primary's port is closed, so a primary-mode
// dial has no server to use.
TEST(DriverTopology, OnlyASecondaryReachable) {
  auto secondary = StartServer(OptionsFrom(kData));
  ClosedPort primary;
  secondary->SetTopology(member(quarnd::ServerRole::Secondary, {secondary->Address(), primary.Address()}));
  EXPECT_EQ(dialError(DialTo({secondary->Address()}, milliseconds(300))), "no reachable servers");
}

// A router with no set name serves a primary-mode session as a primary would.
TEST(DriverTopology, RoutersAndStandalonesAreUsable) {
  auto router = StartServer(OptionsFrom(kData));
  quarnd::Topology t;
  t.Role = quarnd::ServerRole::Router;
  router->SetTopology(t);
  auto s = DialWithInfo(DialTo({router->Address()}));
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_TRUE(s->DatabaseNames().ok());
  // A dead seed beside a live one does not stop the dial.
  auto standalone = StartServer(OptionsFrom(kData));
  // With the default time-out the live standalone answers, so the refused seed beside it does not
  // fail the dial.
  ClosedPort dead;
  EXPECT_EQ(dialError(DialTo({dead.Address(), standalone->Address()})), "dialed");
}

// A server below wire version 4 fails the dial with its own message naming address and version,
// not the generic "no reachable servers".
TEST(DriverTopology, ServersBelowWireVersionFourAreRefused) {
  auto old = StartServer(OptionsFrom(kData));
  quarnd::Topology t;
  t.MaxWireVersion = 3;
  old->SetTopology(t);
  EXPECT_EQ(dialError(DialTo({old->Address()})),
            "server " + old->Address() + " reports wire version 3; servers below wire version 4 are not supported");
}

TEST(DriverTopology, UnreachableSeedsFailAfterTheTimeout) {
  ClosedPort dead;
  // The refused seed is retried until the 300 ms time-out instead of failing at once; an
  // unresolvable name under .invalid fails the same way.
  const auto start = Clock::now();
  EXPECT_EQ(dialError(DialTo({dead.Address()}, milliseconds(300))), "no reachable servers");
  EXPECT_GE(Clock::now() - start, milliseconds(250));  // it kept trying until the time-out
  EXPECT_EQ(dialError(DialTo({"no-such-host.invalid:27017"}, milliseconds(200))), "no reachable servers");
}

// When no server is reached, the dial says why for each one before it
// fails: a refusal, a failed handshake, and a dial function that ends only
// after the dial's own time-out, as a TLS handshake with a silent server does.
TEST(DriverTopology, UnreachableServersAreToldWithTheirReasons) {
  // Four seeds fail four ways: refused by the dial function, closed by the server at isMaster, a
  // dial function taking 600 ms (twice the 300 ms time-out), and port 99999 that SplitHostPort
  // rejects; the reasons come in seed order.
  auto closing = StartServer(OptionsFrom(kData));
  closing->SetFault({quarnd::FaultKind::Close, "isMaster"});
  auto info = DialTo({"refusing:1", closing->Address(), "slow:1", "127.0.0.1:99999"}, milliseconds(300));
  // Only the two made-up names are handled here; every other address goes through DialTCP with its
  // own 5 s deadline.
  info.DialServer = [](const ServerAddr& addr) -> qtools::Result<std::unique_ptr<Conn>> {
    if (addr.String() == "refusing:1") return qtools::Errorf("dial tcp refusing:1: connection refused");
    if (addr.String() == "slow:1") {
      std::this_thread::sleep_for(milliseconds(600));
      return qtools::Errorf("no answer to the greeting");
    }
    return DialTCP(addr, DeadlineAfter(std::chrono::seconds(5)));
  };
  // Captured by reference, so the vector must outlive the dial that calls OnUnreachable.
  std::vector<std::string> told;
  info.OnUnreachable = [&told](const ServerAddr& addr, const qtools::Error& reason) {
    told.push_back(addr.String() + ": " + reason.Message());
  };
  EXPECT_EQ(dialError(info), "no reachable servers");
  EXPECT_THAT(told, ElementsAre("refusing:1: dial tcp refusing:1: connection refused",
                                closing->Address() + ": connection to " + closing->Address() +
                                    " was closed by the server",
                                "slow:1: no answer to the greeting",
                                "127.0.0.1:99999: dial tcp address 127.0.0.1:99999: invalid port"));

  // Once a server is reached, nothing is told.
  told.clear();
  // With the fault gone the closing server answers, so the dial succeeds despite the refusing seed
  // and OnUnreachable is never called.
  closing->SetFault({});
  info.Addrs = {"refusing:1", closing->Address()};
  EXPECT_EQ(dialError(info), "dialed");
  EXPECT_THAT(told, IsEmpty());
}

// After one command, every connection found to the server's port must carry the driver's keepalive
// settings.
TEST(DriverTopology, ConnectionsKeepTheirPeerAlive) {
  auto server = StartServer(OptionsFrom(kData));
  auto s = DialWithInfo(DialTo({server->Address()}));
  ASSERT_TRUE(s.ok()) << s.error().Message();
  ASSERT_TRUE(s->DatabaseNames().ok());
  const auto connections = KeepAliveOfConnectionsTo(server->Port());
  ASSERT_FALSE(connections.empty());
  for (const auto& k : connections) EXPECT_EQ(k, DriverKeepAlive());
}

// The counter shows the custom function opens every connection: one for the dial, and one more
// after a closed connection must be replaced; a function that always refuses fails the dial at its
// 200 ms time-out.
TEST(DriverTopology, CustomDialFunctionOpensEveryConnection) {
  auto server = StartServer(OptionsFrom(kData));
  std::atomic<int> dials{0};
  auto info = DialTo({server->Address()});
  info.DialServer = [&dials](const ServerAddr& addr) {
    ++dials;
    return DialTCP(addr, DeadlineAfter(kPatientTimeout));
  };
  auto s = DialWithInfo(info);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(dials.load(), 1);
  // A dropped connection is replaced through the same function.
  server->SetFault({quarnd::FaultKind::Close, "listDatabases"});
  EXPECT_FALSE(s->DatabaseNames().ok());
  server->SetFault({});
  EXPECT_TRUE(s->DatabaseNames().ok());
  // Two in all: the dial's own connection, and its replacement after the close fault broke the
  // first.
  EXPECT_EQ(dials.load(), 2);

  info.DialServer = [](const ServerAddr& addr) -> qtools::Result<std::unique_ptr<Conn>> {
    return qtools::Errorf("refusing %s", addr.String());
  };
  info.Timeout = milliseconds(200);
  EXPECT_EQ(dialError(info), "no reachable servers");
}

// A probe that a dial stopped waiting for (here the one retrying a dead seed)
// ends before the deployment does: once the last session is gone, no probe
// holds the dial function or what it refers to.
TEST(DriverTopology, LeftoverProbesEndWithTheDeployment) {
  // The dead seed's probe is still retrying when the live server answers; the lambda holds the
  // only reference to the int, and the weak_ptr shows when the last copy goes.
  auto server = StartServer(OptionsFrom(kData));
  ClosedPort dead;
  auto info = DialTo({dead.Address(), server->Address()});
  auto referred = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = referred;
  info.DialServer = [referred](const ServerAddr& addr) { return DialTCP(addr, DeadlineAfter(kPatientTimeout)); };
  referred.reset();
  {
    auto s = DialWithInfo(info);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    // Clearing info's copy leaves the deployment and its lingering probes holding the only copies
    // of the lambda.
    info.DialServer = nullptr;  // the deployment and its probes hold the only copies now
    EXPECT_TRUE(s->DatabaseNames().ok());
  }
  // Leaving the scope destroyed the session and with it the Cluster, whose destructor waits for
  // lingering probes, so no lambda copy keeps the int alive.
  EXPECT_TRUE(watch.expired());
}

// ---- broken and hostile servers ----

class DriverFaults : public ::testing::Test {
 protected:
  // Batch size 2 splits the five documents into batches, so the cursor tests reach getMore; a
  // failed dial ends SetUp before session_ is set.
  void SetUp() override {
    auto options = OptionsFrom(kData);
    options.BatchSize = 2;
    server_ = StartServer(std::move(options));
    auto s = DialWithInfo(DialTo({server_->Address()}));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    session_ = std::make_unique<Session>(std::move(*s));
  }

  // The session works again once the fault is gone.
  void expectRecovery() {
    // The fault is cleared first; the next command then has to get a working socket despite the
    // one the fault broke.
    server_->SetFault({});
    auto names = session_->DatabaseNames();
    EXPECT_TRUE(names.ok()) << names.error().Message();
  }

  std::unique_ptr<quarnd::QuarndServer> server_;
  std::unique_ptr<Session> session_;
};

// Each malformed listDatabases reply must fail with the reply-prefixed message and leave the
// session usable; StartsWith tolerates tails that vary, such as offsets and request numbers.
TEST_F(DriverFaults, MalformedRepliesAreRefused) {
  const std::string from = "reply from " + server_->Address() + ": ";
  struct Case {
    quarnd::Malformation kind;
    std::string error;
  } cases[] = {
      {quarnd::Malformation::ShortMessageLength, from + "wire: message length 8 is outside the allowed 16 to 48000000 bytes"},
      {quarnd::Malformation::OversizeMessageLength,
       from + "wire: message length 2147483632 is outside the allowed 16 to 48000000 bytes"},
      {quarnd::Malformation::DocumentLengthOverrun, from + "wire: OP_MSG body: bson: document at offset 21: length "},
      {quarnd::Malformation::UnknownElementType, from + "wire: OP_MSG body: bson: unknown element type 0x13"},
      {quarnd::Malformation::WrongResponseTo, "reply from " + server_->Address() + " answers request "},
      {quarnd::Malformation::MoreToCome,
       "reply from " + server_->Address() + " announces more to come, which the driver never asks for"},
  };
  // expectRecovery clears the fault at the end of each case, so every case starts from a working
  // server.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    quarnd::Fault fault{quarnd::FaultKind::Malformed, "listDatabases"};
    fault.Malform = c.kind;
    server_->SetFault(fault);
    auto names = session_->DatabaseNames();
    ASSERT_FALSE(names.ok());
    EXPECT_THAT(names.error().Message(), StartsWith(c.error));
    expectRecovery();
  }
}

TEST_F(DriverFaults, ClosedConnection) {
  server_->SetFault({quarnd::FaultKind::Close, "listDatabases"});
  auto names = session_->DatabaseNames();
  ASSERT_FALSE(names.ok());
  EXPECT_EQ(names.error().Message(), "connection to " + server_->Address() + " was closed by the server");
  expectRecovery();
}

// A stalled reply ends at the 200 ms socket time-out with TcpConn::Read's i/o timeout message; the
// long time-out is restored so recovery is not cut short.
TEST_F(DriverFaults, StallEndsAtTheSocketTimeout) {
  server_->SetFault({quarnd::FaultKind::Stall, "listDatabases"});
  session_->SetSocketTimeout(milliseconds(200));
  auto names = session_->DatabaseNames();
  ASSERT_FALSE(names.ok());
  EXPECT_EQ(names.error().Message(), "read tcp " + server_->Address() + ": i/o timeout");
  session_->SetSocketTimeout(kPatientTimeout);  // what follows is to succeed
  expectRecovery();
}

// The driver's cursors are not tailable: an empty batch that keeps the
// cursor open would have a reader ask for ever.
TEST_F(DriverFaults, AnEmptyBatchFromAnOpenCursorEndsTheIteration) {
  // getMore answers empty while keeping the cursor open: after the first batch of 2 the iterator
  // stops with an error instead of asking again, so one getMore is sent, and Close reports an
  // error yet leaves no cursor open on the server.
  server_->SetFault({quarnd::FaultKind::EmptyBatches, "getMore"});
  auto iter = session_->DB("test").C("people").Repair();
  int seen = 0;
  for (D doc; iter.Next(&doc);) ++seen;
  EXPECT_EQ(seen, 2);  // the first batch
  ASSERT_FALSE(iter.Err().ok());
  EXPECT_THAT(iter.Err().error().Message(),
              AllOf(StartsWith("cursor "), HasSubstr(" on " + server_->Address() + " returned an empty batch but stayed open")));
  EXPECT_EQ(CountCommands(*server_, "getMore"), 1u);
  EXPECT_FALSE(iter.Close().ok());
  EXPECT_EQ(server_->OpenCursors(), 0u);
}

// A failing getMore leaves the server's cursor open (one counted); Close still kills it and
// returns the same error message.
TEST_F(DriverFaults, FailedGetMoreEndsTheIteration) {
  quarnd::Fault fault{quarnd::FaultKind::CommandError, "getMore"};
  fault.ErrorMessage = "cursor lost";
  server_->SetFault(fault);
  auto iter = session_->DB("test").C("people").Repair();
  int seen = 0;
  for (D doc; iter.Next(&doc);) ++seen;
  EXPECT_EQ(seen, 2);  // the first batch
  ASSERT_FALSE(iter.Err().ok());
  EXPECT_EQ(iter.Err().error().Message(), "cursor lost");
  EXPECT_EQ(server_->OpenCursors(), 1u);
  // Closing still kills the cursor that the failed fetch left open.
  EXPECT_EQ(iter.Close().error().Message(), "cursor lost");
  EXPECT_EQ(server_->OpenCursors(), 0u);
}

TEST_F(DriverFaults, BrokenHandshakeFailsTheDial) {
  // A stall or a closed connection is an unreachable server until the time-out.
  for (auto kind : {quarnd::FaultKind::Stall, quarnd::FaultKind::Close}) {
    // A stalled or closed handshake looks like an unreachable server, so after 300 ms the dial
    // reports only the generic failure.
    server_->SetFault({kind, "isMaster"});
    EXPECT_EQ(dialError(DialTo({server_->Address()}, milliseconds(300))), "no reachable servers");
  }
  // A reply that breaks the protocol is reported as it is.
  quarnd::Fault fault{quarnd::FaultKind::Malformed, "isMaster"};
  fault.Malform = quarnd::Malformation::UnknownElementType;
  // A malformed isMaster reply surfaces its protocol error, which names an OP_REPLY document
  // rather than the OP_MSG body seen for commands.
  server_->SetFault(fault);
  EXPECT_THAT(dialError(DialTo({server_->Address()})),
              StartsWith("reply from " + server_->Address() + ": wire: OP_REPLY document: bson: unknown element type 0x13"));
}

}  // namespace
}  // namespace quarnlink
