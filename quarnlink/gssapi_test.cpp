// The driver's GSSAPI login against a real Kerberos KDC and the stand-in
// executable, which accepts logins with the service's key from the realm's
// keytab: the process's ticket logs in as the user it names, or as its
// principal alone; the service and host it asks a ticket for, and the
// identity and database it logs in to, must fit; SASL's refusals carry their
// own reason.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "quarnlink/quarnlink.h"
#include "testing/kdc/kdc.h"
#include "testing/quarnd/standin_process.h"
#include "testing/tmpdir/tmpdir.h"

namespace quarnlink {
namespace {

using qtools::testing::Kdc;
using qtools::testing::StandinProcess;
using qtools::testing::TempDir;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

//! The realm, started once for all tests; its client environment is this
//! process's, set before any thread starts.
class Realm : public ::testing::Environment {
 public:
  void SetUp() override {
    auto started = Kdc::Start({"quarnbase/localhost"});
    ASSERT_TRUE(started.ok()) << started.error().Message();
    kdc = std::move(*started);
    kdc->ExportEnv();
  }
  void TearDown() override { kdc.reset(); }

  static inline std::unique_ptr<Kdc> kdc;
};

[[maybe_unused]] const auto* const realm = ::testing::AddGlobalTestEnvironment(new Realm);

// The principal is a GSSAPI user of $external and of the database kerberos.
const char* kData = R"(
users:
  - {db: $external, user: alice@QUARN.TEST, mechanisms: [GSSAPI]}
  - {db: kerberos, user: alice@QUARN.TEST, mechanisms: [GSSAPI]}
databases:
  test:
    people:
      documents: [{name: Ann}]
)";

class GssapiLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<StandinProcess>(QUARND_STANDIN, dir_.Path(), kData, std::vector<std::string>{},
                                               Realm::kdc->Env());
    ASSERT_FALSE(server_->Port().empty()) << server_->StartError();
  }

  // A GSSAPI dial of the server under the host name `host`, with a
  // time-out that a login against the KDC keeps well within.
  DialInfo dialAs(const std::string& user, const std::string& host = "localhost") const {
    DialInfo info;
    info.Addrs = {host + ":" + server_->Port()};
    info.Timeout = std::chrono::seconds(10);
    info.Direct = true;
    info.Username = user;
    info.Mechanism = "GSSAPI";
    return info;
  }

  TempDir dir_{"quarnlink-gssapi"};
  std::unique_ptr<StandinProcess> server_;  // declared after its folder, so it stops first
};

TEST_F(GssapiLogin, TheProcessTicketLogsInAsTheUserItNames) {
  struct Case {
    std::string user, source, service, serviceHost, host;
  } cases[] = {
      {"alice@QUARN.TEST", "", "", "", "localhost"},            // $external, quarnbase/localhost
      {"", "", "", "", "localhost"},                            // the ticket's principal
      {"alice@QUARN.TEST", "kerberos", "", "", "localhost"},    // the database asked for
      {"alice@QUARN.TEST", "", "quarnbase", "", "localhost"},   // the service named
      {"alice@QUARN.TEST", "", "", "localhost", "127.0.0.1"},  // the host named, not the address's
  };
  for (const auto& c : cases) {
    DialInfo info = dialAs(c.user, c.host);
    info.Source = c.source;
    info.Service = c.service;
    info.ServiceHost = c.serviceHost;
    auto session = DialWithInfo(info);
    ASSERT_TRUE(session.ok()) << c.user << " " << c.source << ": " << session.error().Message();
    auto names = session->DB("test").CollectionNames();
    ASSERT_TRUE(names.ok()) << names.error().Message();
    EXPECT_EQ(*names, std::vector<std::string>{"people"});
  }
}

TEST_F(GssapiLogin, APasswordGetsTheUsersTicketFromTheKdc) {
  DialInfo info = dialAs("alice@QUARN.TEST");
  info.Password = Realm::kdc->UserPassword();
  auto session = DialWithInfo(info);
  ASSERT_TRUE(session.ok()) << session.error().Message();
  EXPECT_TRUE(session->DB("test").CollectionNames().ok());
}

TEST_F(GssapiLogin, RefusalsGiveTheirReason) {
  struct Case {
    std::string user, password, source, service, host, reason;
  } cases[] = {
      // The server's refusals: another user than the ticket's, a database without the user.
      {"bob@QUARN.TEST", "", "", "", "localhost", "login failed"},
      {"alice@QUARN.TEST", "", "test", "", "localhost", "login failed"},
      // SASL's, with Kerberos's reason: no such service principal.
      {"alice@QUARN.TEST", "", "", "other", "localhost",
       "GSSAPI login: SASL(-1): generic failure: GSSAPI Error: Unspecified GSS failure.  Minor code may provide "
       "more information (Server other/localhost@QUARN.TEST not found in Kerberos database)"},
      {"alice@QUARN.TEST", "", "", "", "127.0.0.1",
       "(Server quarnbase/127.0.0.1@QUARN.TEST not found in Kerberos database)"},
      // A given password is used, even beside a ticket; Kerberos says why it fails.
      {"alice@QUARN.TEST", "wrong-secret", "", "", "localhost",
       "GSSAPI login: cannot get a ticket for alice@QUARN.TEST with the password: "},
      {"bob@QUARN.TEST", "wrong-secret", "", "", "localhost", "not found in Kerberos database"},
      {"", "wrong-secret", "", "", "localhost",
       "GSSAPI login: a password needs the name of the principal it belongs to"},
  };
  for (const auto& c : cases) {
    DialInfo info = dialAs(c.user, c.host);
    info.Password = c.password;
    info.Source = c.source;
    info.Service = c.service;
    auto session = DialWithInfo(info);
    ASSERT_FALSE(session.ok()) << c.user << " " << c.source << " " << c.service << " " << c.host;
    EXPECT_THAT(session.error().Message(), HasSubstr(c.reason));
    EXPECT_THAT(session.error().Message(), Not(HasSubstr("wrong-secret")));
  }
}

// Without a usable ticket of the process's own (none in its cache, or one
// that has expired) the refusal gives Kerberos's reason, then how to log in.
TEST_F(GssapiLogin, WithoutAUsableTicketTheRefusalSaysHowToLogIn) {
  auto expired = Realm::kdc->EnvWithExpiredTicket();
  ASSERT_TRUE(expired.ok()) << expired.error().Message();
  struct Case {
    qtools::testing::Environment env;
    std::string reason;
  } cases[] = {
      {Realm::kdc->EnvWithoutTicket(), "No Kerberos credentials available"},
      {*expired, "(Ticket expired)"},
  };
  for (const auto& c : cases) {
    Kdc::Export(c.env);
    auto session = DialWithInfo(dialAs("alice@QUARN.TEST"));
    Realm::kdc->ExportEnv();
    ASSERT_FALSE(session.ok()) << c.reason;
    EXPECT_THAT(session.error().Message(), HasSubstr(c.reason));
    EXPECT_THAT(session.error().Message(),
                EndsWith("; get a Kerberos ticket with kinit, or give the password with -p"));
  }
}

// A service host that is an address names a principal that the realm, like
// most, does not have; the refusal says how to name the host. A service
// that the realm does not know on a named host gets no such advice.
TEST_F(GssapiLogin, AnUnknownServiceOnAnAddressNamesTheHostOption) {
  const std::string unknown = "Unspecified GSS failure.  Minor code may provide more information (Server %s not found "
                              "in Kerberos database)";
  const std::string nameTheHost =
      "; 127.0.0.1 is an address: --gssapiHostName gives the host name of the server's principal";
  struct Case {
    std::string host, service, serviceHost, ending;
  } cases[] = {
      {"127.0.0.1", "", "", qtools::format::Sprintf(unknown, "quarnbase/127.0.0.1@QUARN.TEST") + nameTheHost},
      {"localhost", "", "127.0.0.1", qtools::format::Sprintf(unknown, "quarnbase/127.0.0.1@QUARN.TEST") + nameTheHost},
      {"localhost", "other", "", qtools::format::Sprintf(unknown, "other/localhost@QUARN.TEST")},
  };
  for (const auto& c : cases) {
    DialInfo info = dialAs("alice@QUARN.TEST", c.host);
    info.Service = c.service;
    info.ServiceHost = c.serviceHost;
    auto session = DialWithInfo(info);
    ASSERT_FALSE(session.ok()) << c.host << " " << c.service << " " << c.serviceHost;
    EXPECT_THAT(session.error().Message(), EndsWith(c.ending));
  }
}

}  // namespace
}  // namespace quarnlink
