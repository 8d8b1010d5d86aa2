// A throwaway MIT Kerberos realm for the GSSAPI tests: a realm database in a
// temporary folder, the KDC on a free loopback port, principals for a user
// (with a password) and for services, a keytab holding the services' keys,
// and a credential cache with the user's ticket obtained with kinit.
// Everything lives in the folder, described by the realm's own krb5.conf, so
// nothing under /etc is read or written; the processes that need the realm
// get it through their environment. The KDC is stopped and the folder
// removed when the object goes.
//
//   auto kdc = Kdc::Start({"quarnbase/localhost"});
//   RunProgram(client, args, "", {}, (*kdc)->Env());
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/errors/errors.h"
#include "testing/process/process.h"
#include "testing/tmpdir/tmpdir.h"

namespace qtools::testing {

class Kdc {
 public:
  //! The realm's name.
  static constexpr const char* Realm = "QUARN.TEST";
  //! The user's name in the realm.
  static constexpr const char* User = "alice";

  /// Creates the realm with the user and the service principals `services`
  /// ("name/host"), starts the KDC and waits until it hands out the user's
  /// ticket; or the reason it could not.
  static Result<std::unique_ptr<Kdc>> Start(const std::vector<std::string>& services);
  /// Stops the KDC and removes the folder.
  ~Kdc();
  Kdc(const Kdc&) = delete;
  Kdc& operator=(const Kdc&) = delete;

  /// Stops the KDC and removes the folder; later calls do nothing.
  Status Stop();

  /// The user's principal, "alice@QUARN.TEST".
  static std::string UserPrincipal();
  /// The user's password, made up for this realm.
  const std::string& UserPassword() const { return userPassword_; }
  /// What a client or server of the realm needs: the realm's krb5.conf
  /// (KRB5_CONFIG), the cache with the user's ticket (KRB5CCNAME), the
  /// services' keytab (KRB5_KTNAME), a folder for the server's replay
  /// cache (KRB5RCACHEDIR), and a client keytab that does not exist
  /// (KRB5_CLIENT_KTNAME), so a client finds no ticket but the cache's.
  Environment Env() const;
  /// Env with a credential cache that holds no ticket.
  Environment EnvWithoutTicket() const;
  /// Env with a credential cache whose ticket has expired: the user's ticket
  /// got for one second, returned once that second has passed.
  Result<Environment> EnvWithExpiredTicket() const;
  /// Sets Env in this process, for a client that runs in the test itself;
  /// call it before any thread starts.
  void ExportEnv() const { Export(Env()); }
  /// Sets `env` in this process, while no other thread runs.
  static void Export(const Environment& env);
  /// The realm's folder.
  const std::string& Dir() const { return dir_.Path(); }

 private:
  Kdc() = default;
  Status createRealm(const std::vector<std::string>& services);
  Status launch();
  Status writeConfig(int port) const;
  Status kadmin(const std::string& query, const std::string& success) const;
  Environment kdcEnv() const;
  Environment envWithCache(const std::string& file) const;

  TempDir dir_;
  std::string userPassword_;
  std::unique_ptr<BackgroundProcess> kdc_;
};

}  // namespace qtools::testing
