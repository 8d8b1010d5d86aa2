// The throwaway Kerberos realm (see kdc.h): the KDC's own programs, run with
// the realm's configuration files in its folder.
#include "testing/kdc/kdc.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace qtools::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kStartAttempts = 5;
constexpr auto kStartTimeout = std::chrono::seconds(30);
constexpr auto kPollPause = std::chrono::milliseconds(20);

// A password of the realm (the database's master password, the user's):
// random, and gone with the folder.
std::string randomPassword() {
  std::random_device random;
  std::string out;
  static const char* digits = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) out += digits[random() % 16];
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Status writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.close();
  if (!out) return Errorf("cannot write %s", path);
  return {};
}

// What a failed program run said, for error messages.
std::string failure(const ProcessRun& run) { return format::Sprintf("status %d: %s%s", run.status, run.out, run.err); }

}  // namespace

Result<std::unique_ptr<Kdc>> Kdc::Start(const std::vector<std::string>& services) {
  std::unique_ptr<Kdc> kdc(new Kdc());
  auto dir = TempDir::Make("quarn-kdc");
  if (!dir.ok()) return dir.error();
  kdc->dir_ = std::move(*dir);
  if (auto s = kdc->createRealm(services); !s) return s.error();
  if (auto s = kdc->launch(); !s) return s.error();
  return kdc;
}

Kdc::~Kdc() { (void)Stop(); }

std::string Kdc::UserPrincipal() { return format::Sprintf("%s@%s", User, Realm); }

Environment Kdc::Env() const {
  return {"KRB5_CONFIG=" + dir_.Path("krb5.conf"), "KRB5CCNAME=FILE:" + dir_.Path("ccache"),
          "KRB5_KTNAME=FILE:" + dir_.Path("service.keytab"), "KRB5RCACHEDIR=" + dir_.Path(),
          "KRB5_CLIENT_KTNAME=FILE:" + dir_.Path("no-client-keytab")};
}

// Env with the credential cache in `file` of the realm's folder.
Environment Kdc::envWithCache(const std::string& file) const {
  Environment env = Env();
  for (auto& entry : env) {
    if (entry.starts_with("KRB5CCNAME=")) entry = "KRB5CCNAME=FILE:" + dir_.Path(file);
  }
  return env;
}

Environment Kdc::EnvWithoutTicket() const { return envWithCache("no-ticket"); }

Result<Environment> Kdc::EnvWithExpiredTicket() const {
  const Environment env = envWithCache("expired-ticket");
  const auto kinit =
      RunProgram(QT_KINIT, {"-l", "1s", "-k", "-t", dir_.Path("user.keytab"), UserPrincipal()}, "", {}, env);
  if (kinit.status != 0) return Errorf("kinit of a one-second ticket failed: %s", failure(kinit));
  // klist -s fails once the ticket's last second has begun, through which
  // Kerberos still takes it as valid; the next second ends it for both.
  const auto deadline = Clock::now() + kStartTimeout;
  while (RunProgram(QT_KLIST, {"-s"}, "", {}, env).status == 0) {
    if (Clock::now() >= deadline) {
      return Errorf("the one-second ticket was still valid after %d seconds", static_cast<int>(kStartTimeout.count()));
    }
    std::this_thread::sleep_for(kPollPause);
  }
  const std::time_t lastSecond = std::time(nullptr);
  while (std::time(nullptr) <= lastSecond) std::this_thread::sleep_for(kPollPause);
  return env;
}

void Kdc::Export(const Environment& env) {
  for (const auto& entry : env) {
    const size_t eq = entry.find('=');
    setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
  }
}

// The KDC's programs read the realm's KDC configuration too.
Environment Kdc::kdcEnv() const {
  Environment env = Env();
  env.push_back("KRB5_KDC_PROFILE=" + dir_.Path("kdc.conf"));
  return env;
}

// The client side names the KDC by its port; the KDC listens there on TCP
// only, and the clients use TCP first.
Status Kdc::writeConfig(int port) const {
  const std::string krb5 = format::Sprintf(
      "[libdefaults]\n"
      "  default_realm = %s\n"
      "  dns_lookup_kdc = false\n"
      "  dns_lookup_realm = false\n"
      "  dns_canonicalize_hostname = false\n"
      "  rdns = false\n"
      "  udp_preference_limit = 1\n"
      "[realms]\n"
      "  %s = {\n"
      "    kdc = 127.0.0.1:%d\n"
      "  }\n",
      Realm, Realm, port);
  const std::string kdcConf = format::Sprintf(
      "[kdcdefaults]\n"
      "  kdc_listen = \"\"\n"
      "  kdc_tcp_listen = 127.0.0.1:%d\n"
      "[realms]\n"
      "  %s = {\n"
      "    database_name = %s\n"
      "    key_stash_file = %s\n"
      "    acl_file = %s\n"
      "  }\n"
      "[logging]\n"
      "  kdc = FILE:%s\n"
      "  admin_server = FILE:%s\n"
      "  default = FILE:%s\n",
      port, Realm, dir_.Path("principal"), dir_.Path("stash"), dir_.Path("kadm5.acl"), dir_.Path("kdc.log"),
      dir_.Path("kadmin.log"), dir_.Path("krb5.log"));
  if (auto s = writeFile(dir_.Path("krb5.conf"), krb5); !s) return s;
  return writeFile(dir_.Path("kdc.conf"), kdcConf);
}

// Runs one kadmin.local query, which succeeded when its output holds
// `success`: the program exits 0 whether the query failed or not.
Status Kdc::kadmin(const std::string& query, const std::string& success) const {
  const auto run = RunProgram(QT_KADMIN_LOCAL, {"-r", Realm, "-q", query}, "", {}, kdcEnv());
  if (run.status != 0 || run.out.find(success) == std::string::npos) {
    return Errorf("kadmin.local %q failed: %s", query, failure(run));
  }
  return {};
}

Status Kdc::createRealm(const std::vector<std::string>& services) {
  // The port is chosen when the KDC starts; the database does not depend on it.
  if (auto s = writeConfig(0); !s) return s;
  const auto database =
      RunProgram(QT_KDB5_UTIL, {"create", "-s", "-r", Realm, "-P", randomPassword()}, "", {}, kdcEnv());
  if (database.status != 0) return Errorf("kdb5_util create failed: %s", failure(database));
  const std::string created = "created.";
  const std::string added = "added to keytab";
  for (const auto& s : services) {
    if (auto st = kadmin("addprinc -randkey " + s, created); !st) return st;
    if (auto st = kadmin(format::Sprintf("ktadd -k %s %s", dir_.Path("service.keytab"), s), added); !st) return st;
  }
  // The user has a password; kinit reads the keys it derives from a keytab
  // that keeps them (-norandkey).
  userPassword_ = randomPassword();
  if (auto s = kadmin(format::Sprintf("addprinc -pw %s %s", userPassword_, User), created); !s) return s;
  return kadmin(format::Sprintf("ktadd -norandkey -k %s %s", dir_.Path("user.keytab"), User), added);
}

Status Kdc::launch() {
  const std::string logPath = dir_.Path("kdc.log");
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    auto port = FreeLoopbackPort();
    if (!port.ok()) return port.error();
    if (auto s = writeConfig(*port); !s) return s;
    kdc_ = std::make_unique<BackgroundProcess>(QT_KRB5KDC, std::vector<std::string>{"-n"}, kdcEnv());
    // The KDC answers once kinit gets the user's ticket from it, which also
    // fills the credential cache.
    const auto deadline = Clock::now() + kStartTimeout;
    std::string lastRefusal;
    while (Clock::now() < deadline && !kdc_->Exited()) {
      const auto kinit =
          RunProgram(QT_KINIT, {"-k", "-t", dir_.Path("user.keytab"), UserPrincipal()}, "", {}, Env());
      if (kinit.status == 0) return {};
      lastRefusal = kinit.err;
      std::this_thread::sleep_for(kPollPause);
    }
    if (!kdc_->Exited()) {
      kdc_.reset();
      return Errorf("the KDC did not hand out a ticket within %d seconds: %s%s",
                    static_cast<int>(kStartTimeout.count()), lastRefusal, readFile(logPath));
    }
    kdc_.reset();
    // Another process may have taken the port between our probe and the
    // KDC's bind; try another one.
    if (readFile(logPath).find("Address already in use") == std::string::npos) {
      return Errorf("the KDC stopped while starting: %s", readFile(logPath));
    }
  }
  return Errorf("the KDC found no free port: %s", readFile(logPath));
}

Status Kdc::Stop() {
  kdc_.reset();
  return dir_.Remove();
}

}  // namespace qtools::testing
