// Session provider tests: the password prompt and where the typed password
// goes, the dial description of each connector, the choice of connector, one dial for many
// requests, a retried dial and the settings, against the in-process
// stand-in server.
#include "common/db/db.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/db/kerberos/kerberos.h"
#include "common/db/openssl/openssl.h"
#include "common/util/util.h"
#include "testing/net/net.h"
#include "testing/quarnd/server.h"
#include "testing/tls/certs.h"
#include "testing/tmpdir/tmpdir.h"

namespace qtools::db {
namespace {

// A pipe whose read end stands in for standard input, with the password
// already written into it.
struct PasswordPipe {
  int fds[2] = {-1, -1};
  int errFds[2] = {-1, -1};
  explicit PasswordPipe(const std::string& typed) {
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::pipe(errFds), 0);
    EXPECT_EQ(::write(fds[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    ::close(fds[1]);
  }
  ~PasswordPipe() {
    ::close(fds[0]);
    ::close(errFds[0]);
    ::close(errFds[1]);
  }
  password::Streams streams() const { return {.In = fds[0], .Err = errFds[1]}; }
  // Bytes left unread in the pipe.
  std::string unread() const {
    std::string rest;
    char buf[64];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) rest.append(buf, static_cast<size_t>(n));
    return rest;
  }
};

std::unique_ptr<options::ToolOptions> toolOptions(std::vector<std::string> args) {
  options::Init();
  auto opts = options::New("dbtest", "", {.Auth = true, .Connection = true, .Namespace = true});
  auto rest = opts->Parse(std::move(args));
  EXPECT_TRUE(rest.ok());
  return opts;
}

// A provider that reaches `server` directly.
Result<std::unique_ptr<SessionProvider>> providerFor(const testing::QuarndServer& server) {
  auto opts = toolOptions({"--port", std::to_string(server.Port()), "--host", "127.0.0.1"});
  opts->Direct = true;
  return NewSessionProvider(*opts);
}

// The password that the provider's connector dials with.
std::string dialPassword(const SessionProvider& provider) {
  const auto* plain = dynamic_cast<const VanillaDBConnector*>(&provider.connector());
  EXPECT_NE(plain, nullptr);
  return plain != nullptr && plain->dialInfo() ? plain->dialInfo()->Password : "";
}

TEST(NewSessionProvider, PromptsOnceOnlyWhenAPasswordIsMissing) {
  struct Case {
    std::vector<std::string> args;
    bool prompts;
    std::string dialPassword;
  } cases[] = {
      {{"-u", "ann"}, true, "typed"},
      {{"-u", "ann", "--authenticationMechanism", "gssapi"}, true, "typed"},  // compared exactly
      {{"-u", "ann", "--authenticationMechanism", "GSSAPI"}, false, ""},
      {{"-u", "ann", "--authenticationMechanism", "QUARNBASE-X509"}, false, ""},
      {{"-u", "ann", "-p", "given"}, false, "given"},
      {{}, false, ""},
  };
  for (const auto& c : cases) {
    auto opts = toolOptions(c.args);
    const std::string given = opts->Auth.Password;
    PasswordPipe pipe("typed\nrest");
    auto provider = NewSessionProvider(*opts, pipe.streams());
    ASSERT_TRUE(provider.ok());
    EXPECT_EQ(pipe.unread(), c.prompts ? "rest" : "typed\nrest") << ::testing::PrintToString(c.args);
    EXPECT_EQ(dialPassword(**provider), c.dialPassword) << ::testing::PrintToString(c.args);
    EXPECT_EQ(opts->Auth.Password, given) << ::testing::PrintToString(c.args);  // the options are only read
  }
}

// The typed password is the one the first request logs in with.
TEST(NewSessionProvider, TypedPasswordLogsIn) {
  testing::Options serverOptions;
  serverOptions.Users = {testing::User{.Name = "ann", .Password = "pencil"}};
  testing::QuarndServer server(std::move(serverOptions));
  ASSERT_TRUE(server.Start().ok());
  for (const auto& [typed, logsIn] : {std::pair{"pencil", true}, std::pair{"crayon", false}}) {
    auto opts = toolOptions({"--port", std::to_string(server.Port()), "--host", "127.0.0.1", "-u", "ann"});
    opts->Direct = true;
    PasswordPipe pipe(std::string(typed) + "\n");
    auto provider = NewSessionProvider(*opts, pipe.streams());
    ASSERT_TRUE(provider.ok());
    auto session = (*provider)->GetSession();
    ASSERT_EQ(session.ok(), logsIn) << typed;
    if (!logsIn) {
      EXPECT_TRUE(session.error().Message().starts_with("error connecting to db server: "))
          << session.error().Message();
      continue;
    }
    EXPECT_TRUE(session->DatabaseNames().ok());
  }
}

// The options completed as the program entry completes them: the set name,
// and direct mode without one, from the host option.
std::unique_ptr<options::ToolOptions> completedOptions(std::vector<std::string> args) {
  auto opts = toolOptions(std::move(args));
  opts->ReplicaSetName = util::ParseConnectionString(opts->Connection.Host).SetName;
  opts->Direct = opts->ReplicaSetName.empty();
  return opts;
}

// "addrs=[a:1 b] timeout=3000ms direct=false set=rs0 user=ann password=pw
// source=shop mechanism= service= serviceHost= dial=tcp unreachable=logged"
// on one line; "dial=custom" for a dial function of the connector's own.
std::string describe(const quarnlink::DialInfo& info) {
  std::string addrs;
  for (const auto& addr : info.Addrs) addrs += (addrs.empty() ? "" : " ") + addr;
  const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(info.Timeout);
  return "addrs=[" + addrs + "] timeout=" + std::to_string(timeout.count()) + "ms" +
         " direct=" + (info.Direct ? "true" : "false") + " set=" + info.ReplicaSetName + " user=" + info.Username +
         " password=" + info.Password + " source=" + info.Source + " mechanism=" + info.Mechanism +
         " service=" + info.Service + " serviceHost=" + info.ServiceHost +
         " dial=" + (info.DialServer ? "custom" : "tcp") + " unreachable=" + (info.OnUnreachable ? "logged" : "none");
}

// The dial description that a new connector of type C keeps once configured
// with `opts` and `password`, or the error of its set-up.
template <typename C>
Result<quarnlink::DialInfo> configuredDial(const options::ToolOptions& opts, const std::string& password) {
  C connector;
  if (Status st = connector.Configure(opts, password); !st) return st.error();
  return *connector.dialInfo();
}

// Each connector fills the common fields from the options alike, and adds
// its own: the Kerberos connector its authentication database (no fallback
// to --db), service and mechanism; the TLS connector, and the Kerberos one
// with --ssl, a dial function of their own.
TEST(DialDescription, FollowsTheOptionsInEveryConnector) {
  Init();
  const testing::TempDir dir("db-dial");
  auto certs = testing::MakeTestCertificates(dir.Path());
  ASSERT_TRUE(certs.ok()) << certs.error().Message();

  using Configure = Result<quarnlink::DialInfo> (*)(const options::ToolOptions&, const std::string&);
  const Configure plain = configuredDial<VanillaDBConnector>;
  const Configure tls = configuredDial<openssl::SSLDBConnector>;
  const Configure kerberos = configuredDial<kerberos::KerberosDBConnector>;
  const auto with = [](std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const std::vector<std::string> alice = {"--authenticationMechanism", "GSSAPI", "--host", "rs0/a:1,b", "-u",
                                          "alice@EXAMPLE.NET"};
  const std::vector<std::string> annOverTls = {"--ssl", "-u", "ann", "--host", "db1", "--port", "7"};
  // The driver's default authentication database, admin, whatever the TLS flags.
  const std::string annTlsDial =
      "addrs=[db1:7] timeout=3000ms direct=true set= user=ann password=pw source= mechanism= service= serviceHost= "
      "dial=custom unreachable=logged";
  struct Case {
    Configure configure;
    std::vector<std::string> args;
    std::string password;
    std::string want;
  } cases[] = {
      // No --authenticationDatabase, no mechanism: the --db database.
      {plain, {"--host", "rs0/a:1,b", "--port", "2", "-u", "ann", "-p", "pw", "-d", "shop"}, "pw",
       "addrs=[a:1:2 b:2] timeout=3000ms direct=false set=rs0 user=ann password=pw source=shop mechanism= service= "
       "serviceHost= dial=tcp unreachable=logged"},
      // No fallback to --db: the driver logs in to "$external".
      {kerberos, with(alice, {"-d", "shop"}), "given",
       "addrs=[a:1 b] timeout=3000ms direct=false set=rs0 user=alice@EXAMPLE.NET password=given source= "
       "mechanism=GSSAPI service= serviceHost= dial=tcp unreachable=logged"},
      {kerberos, with(alice, {"-d", "shop", "--authenticationDatabase", "kerb"}), "given",
       "addrs=[a:1 b] timeout=3000ms direct=false set=rs0 user=alice@EXAMPLE.NET password=given source=kerb "
       "mechanism=GSSAPI service= serviceHost= dial=tcp unreachable=logged"},
      {kerberos, with(alice, {"--gssapiServiceName", "svc", "--gssapiHostName", "db.example.net"}), "given",
       "addrs=[a:1 b] timeout=3000ms direct=false set=rs0 user=alice@EXAMPLE.NET password=given source= "
       "mechanism=GSSAPI service=svc serviceHost=db.example.net dial=tcp unreachable=logged"},
      // With --ssl, through the TLS connector's dial function.
      {kerberos, {"--authenticationMechanism", "GSSAPI", "--ssl"}, "",
       "addrs=[localhost:27017] timeout=3000ms direct=true set= user= password= source= mechanism=GSSAPI service= "
       "serviceHost= dial=custom unreachable=logged"},
      {tls, annOverTls, "pw", annTlsDial},
      {tls, with(annOverTls, {"--sslCAFile", certs->CAFile}), "pw", annTlsDial},
      {tls, with(annOverTls, {"--sslCAFile", certs->CAFile, "--sslAllowInvalidHostnames"}), "pw", annTlsDial},
      {tls, with(annOverTls, {"--sslAllowInvalidCertificates"}), "pw", annTlsDial},
  };
  for (const auto& c : cases) {
    auto info = c.configure(*completedOptions(c.args), c.password);
    ASSERT_TRUE(info.ok()) << ::testing::PrintToString(c.args) << ": " << info.error().Message();
    EXPECT_EQ(describe(*info), c.want) << ::testing::PrintToString(c.args);
  }
}

// Start-up registers the factories once, however often it runs; then --ssl
// takes the TLS connector and everything else the plain one.
TEST(GetConnector, SslTakesTheTlsConnector) {
  Init();
  const size_t registered = ConnectorFactories().size();
  Init();
  EXPECT_EQ(ConnectorFactories().size(), registered);
  auto plain = getConnector(*toolOptions({"-u", "ann"}));
  EXPECT_NE(dynamic_cast<VanillaDBConnector*>(plain.get()), nullptr);
  auto tls = getConnector(*toolOptions({"--ssl", "-u", "ann"}));
  EXPECT_NE(dynamic_cast<openssl::SSLDBConnector*>(tls.get()), nullptr);
}

TEST(SessionProvider, DialsOnceAndHandsOutIndependentCopies) {
  testing::QuarndServer server({});
  ASSERT_TRUE(server.Start().ok());
  auto provider = providerFor(server);
  ASSERT_TRUE(provider.ok());
  (*provider)->SetFlags(DisableSocketTimeout);

  auto handshakes = [&server] {
    size_t n = 0;
    for (const auto& c : server.ReceivedCommands()) n += !c.Command.empty() && c.Command[0].Name == "isMaster";
    return n;
  };
  auto first = (*provider)->GetSession();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  const size_t afterDial = handshakes();
  EXPECT_GE(afterDial, 1u);
  auto second = (*provider)->GetSession();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(handshakes(), afterDial);  // the second request does not dial
  EXPECT_EQ(first->GetSocketTimeout(), std::chrono::nanoseconds(0));  // flag 4 set before the first request
  first->Close();
  EXPECT_TRUE(second->DatabaseNames().ok());
}

// Settings changed after the first request reach the master session and so
// the copies handed out later, never the copies handed out before; clearing
// the flag does not give the socket time-out back.
TEST(SessionProvider, LaterSettingsReachOnlyLaterCopies) {
  testing::QuarndServer server({});
  ASSERT_TRUE(server.Start().ok());
  auto provider = providerFor(server);
  ASSERT_TRUE(provider.ok());
  (*provider)->SetFlags(DisableSocketTimeout);
  auto before = (*provider)->GetSession();
  ASSERT_TRUE(before.ok()) << before.error().Message();

  (*provider)->SetFlags(0);
  (*provider)->SetReadPreference(quarnlink::Mode::Nearest);
  auto after = (*provider)->GetSession();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->GetSocketTimeout(), std::chrono::nanoseconds(0));
  EXPECT_EQ(after->GetMode(), quarnlink::Mode::Nearest);
  EXPECT_EQ(before->GetMode(), quarnlink::Mode::Primary);
}

TEST(SessionProvider, FailedDialIsReportedAndRetried) {
  // A port where nothing listens until the server below starts on it.
  testing::ClosedPort closed;
  const auto port = closed.Port();

  auto opts = toolOptions({"--port", std::to_string(port), "--host", "127.0.0.1"});
  opts->Direct = true;
  auto provider = NewSessionProvider(*opts);
  ASSERT_TRUE(provider.ok());
  auto failed = (*provider)->GetSession();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "error connecting to db server: no reachable servers");

  testing::Options again;
  again.Port = port;
  testing::QuarndServer server(std::move(again));
  ASSERT_TRUE(server.Start().ok());
  auto session = (*provider)->GetSession();
  EXPECT_TRUE(session.ok());
}

}  // namespace
}  // namespace qtools::db
