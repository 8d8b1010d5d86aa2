// The client side of a GSSAPI (Kerberos) exchange, through Cyrus SASL: it
// runs the Kerberos side with the process's credentials (the cache that
// KRB5CCNAME names, or the default one), or with a ticket got with the
// user's password when one is given, and turns the server's tokens into the
// client's. The login conversation (auth.cpp) carries the tokens in
// saslStart and saslContinue payloads.
#pragma once

#include <gssapi/gssapi.h>
#include <sasl/sasl.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/errors/errors.h"
#include "quarnlink/gssapi_libraries.h"

namespace quarnlink::detail {

/// A SASL callback entry for `fn`: SASL keeps every callback under one
/// function type and calls it with the arguments that its id implies.
template <typename Fn>
sasl_callback_t SaslCallback(unsigned long id, Fn* fn, void* context) {
  // Through void(*)(), the type that converts to and from any function type.
  return {id, reinterpret_cast<int (*)()>(reinterpret_cast<void (*)()>(fn)), context};
}

//! The service name asked for when the dial names none.
inline constexpr const char* kDefaultGssapiService = "quarnbase";

//! One GSSAPI exchange; SASL's errors carry its own reason (no ticket, an
//! unknown service principal, clock skew, ...), and a failed start what the
//! user can do about the first two.
class GssapiClient {
 public:
  /// An exchange with the service `service` on `host`, asking to act as
  /// `user` (the ticket's principal when empty). With a `password`, the
  /// user's ticket is got from the KDC with it (in memory, the process's
  /// cache untouched); an error gives Kerberos's reason, never the password.
  static qtools::Result<std::unique_ptr<GssapiClient>> New(const std::string& service, const std::string& host,
                                                           const std::string& user, const std::string& password);
  ~GssapiClient();
  GssapiClient(const GssapiClient&) = delete;
  GssapiClient& operator=(const GssapiClient&) = delete;

  /// The client's first token. A failure without a usable ticket of the
  /// user's own says to get one or to give the password; one for a service
  /// host that is an address and that the KDC does not know says how to
  /// name the host.
  qtools::Result<std::string> Start();
  /// The client's answer to the server's token.
  qtools::Result<std::string> Step(std::string_view serverToken);
  /// Whether the client's side of the exchange is complete.
  bool Complete() const { return complete_; }

 private:
  struct Callbacks;
  explicit GssapiClient(const GssapiLibraries& lib);
  qtools::Result<std::string> outcome(int code, const char* out, unsigned outLength);
  qtools::Status handOverCredentials(const std::string& password);
  qtools::Status acquireWithPassword(const std::string& password);
  std::string startAdvice() const;
  bool serviceUnknown() const;

  const GssapiLibraries& lib_;
  std::string service_;
  std::string host_;
  std::string user_;                     // the authorization identity SASL asks for
  bool ticketUnusable_ = false;          // the process's own ticket is missing or expired
  std::unique_ptr<Callbacks> callbacks_;  // SASL keeps a pointer to them for the exchange
  gss_cred_id_t credentials_ = GSS_C_NO_CREDENTIAL;
  sasl_conn_t* conn_ = nullptr;
  bool complete_ = false;
};

}  // namespace quarnlink::detail
