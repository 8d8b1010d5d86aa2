// The stand-in's side of a GSSAPI login, through Cyrus SASL's server: it
// accepts the client's tokens with the service's key from the keytab that
// KRB5_KTNAME names, and tells which Kerberos principal logged in.
#pragma once

#include <sasl/sasl.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/errors/errors.h"

namespace qtools::testing {

//! The service principal "Service/Host" that GSSAPI logins are accepted for.
struct GssapiService {
  std::string Service = "quarnbase";
  std::string Host = "localhost";
};

//! One GSSAPI exchange for the service principal "service/host".
class GssapiAcceptor {
 public:
  /// An exchange for `service` on `host`.
  static Result<std::unique_ptr<GssapiAcceptor>> New(const std::string& service, const std::string& host);
  ~GssapiAcceptor();
  GssapiAcceptor(const GssapiAcceptor&) = delete;
  GssapiAcceptor& operator=(const GssapiAcceptor&) = delete;

  /// The answer to the client's token; the first token starts the exchange.
  /// SASL's reason when it refuses, or when the client asks to act as
  /// someone its ticket does not name.
  Result<std::string> Step(std::string_view clientToken);
  /// Whether the exchange is complete and the client is who it asked to be.
  bool Complete() const { return !principal_.empty(); }
  /// The client's principal with its realm, "user@REALM", once complete.
  const std::string& Principal() const { return principal_; }

 private:
  GssapiAcceptor() = default;
  Status checkIdentity();

  sasl_conn_t* conn_ = nullptr;
  bool started_ = false;
  std::string principal_;
};

}  // namespace qtools::testing
