// The stand-in's GSSAPI acceptor through Cyrus SASL (see gssapi.h).
#include "testing/quarnd/gssapi.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_krb5.h>

#include <array>
#include <cstring>
#include <optional>

#include "quarnlink/gssapi.h"

namespace qtools::testing {
namespace {

using quarnlink::detail::SaslCallback;

// The server offers GSSAPI alone through SASL; the stand-in speaks the other
// mechanisms itself.
int answerOption(void*, const char*, const char* option, const char** result, unsigned* length) {
  if (std::strcmp(option, "mech_list") != 0) return SASL_FAIL;
  *result = "GSSAPI";
  if (length != nullptr) *length = static_cast<unsigned>(std::strlen(*result));
  return SASL_OK;
}

// SASL would write its own log lines to syslog; the stand-in answers a
// failed login the way a server does, without the reason.
int discardLog(void*, int, const char*) { return SASL_OK; }

// SASL's own check compares the requested identity with the principal
// stripped of its realm; the acceptor checks it against the whole principal
// once the exchange is over (checkIdentity).
int allowForNow(sasl_conn_t*, void*, const char*, unsigned, const char*, unsigned, const char*, unsigned,
                struct propctx*) {
  return SASL_OK;
}

int initialiseSasl() {
  static std::array<sasl_callback_t, 3> callbacks = {SaslCallback(SASL_CB_GETOPT, &answerOption, nullptr),
                                                     SaslCallback(SASL_CB_LOG, &discardLog, nullptr),
                                                     sasl_callback_t{SASL_CB_LIST_END, nullptr, nullptr}};
  static const int result = sasl_server_init(callbacks.data(), "quarnd-standin");
  return result;
}

std::array<sasl_callback_t, 2>& connectionCallbacks() {
  static std::array<sasl_callback_t, 2> callbacks = {SaslCallback(SASL_CB_PROXY_POLICY, &allowForNow, nullptr),
                                                     sasl_callback_t{SASL_CB_LIST_END, nullptr, nullptr}};
  return callbacks;
}

// A Kerberos name with its realm: a name without one is in the default
// realm, which is how SASL hands out a principal of that realm.
Result<std::string> withRealm(const std::string& name) {
  if (name.find('@') != std::string::npos) return name;
  OM_uint32 minor = 0;
  gss_buffer_desc text{name.size(), const_cast<char*>(name.data())};
  gss_name_t imported = GSS_C_NO_NAME;
  gss_name_t canonical = GSS_C_NO_NAME;
  gss_buffer_desc shown{};
  std::optional<std::string> out;
  if (gss_import_name(&minor, &text, GSS_C_NT_USER_NAME, &imported) == GSS_S_COMPLETE &&
      gss_canonicalize_name(&minor, imported, gss_mech_krb5, &canonical) == GSS_S_COMPLETE &&
      gss_display_name(&minor, canonical, &shown, nullptr) == GSS_S_COMPLETE) {
    out = std::string(static_cast<const char*>(shown.value), shown.length);
  }
  gss_release_buffer(&minor, &shown);
  gss_release_name(&minor, &canonical);
  gss_release_name(&minor, &imported);
  if (!out) return Errorf("cannot find the realm of %s", name);
  return *out;
}

Result<std::string> stringProperty(sasl_conn_t* conn, int property) {
  const void* value = nullptr;
  if (sasl_getprop(conn, property, &value) != SASL_OK || value == nullptr) return Errorf("%s", sasl_errdetail(conn));
  return std::string(static_cast<const char*>(value));
}

}  // namespace

GssapiAcceptor::~GssapiAcceptor() {
  if (conn_ != nullptr) sasl_dispose(&conn_);
}

Result<std::unique_ptr<GssapiAcceptor>> GssapiAcceptor::New(const std::string& service, const std::string& host) {
  if (const int code = initialiseSasl(); code != SASL_OK) {
    return Errorf("cannot start the SASL server: %s", sasl_errstring(code, nullptr, nullptr));
  }
  std::unique_ptr<GssapiAcceptor> acceptor(new GssapiAcceptor());
  const int code = sasl_server_new(service.c_str(), host.c_str(), nullptr, nullptr, nullptr,
                                   connectionCallbacks().data(), 0, &acceptor->conn_);
  if (code != SASL_OK) return Errorf("cannot start a SASL exchange: %s", sasl_errstring(code, nullptr, nullptr));
  // No security layer: the wire protocol does not wrap its messages.
  sasl_security_properties_t props{};
  props.min_ssf = 0;
  props.max_ssf = 0;
  props.maxbufsize = 0;
  if (sasl_setprop(acceptor->conn_, SASL_SEC_PROPS, &props) != SASL_OK) {
    return Errorf("cannot set up the SASL exchange: %s", sasl_errdetail(acceptor->conn_));
  }
  return acceptor;
}

Result<std::string> GssapiAcceptor::Step(std::string_view clientToken) {
  if (Complete()) return Errorf("the GSSAPI exchange is over");
  const char* out = nullptr;
  unsigned outLength = 0;
  const auto length = static_cast<unsigned>(clientToken.size());
  const int code = started_ ? sasl_server_step(conn_, clientToken.data(), length, &out, &outLength)
                            : sasl_server_start(conn_, "GSSAPI", clientToken.data(), length, &out, &outLength);
  started_ = true;
  if (code != SASL_OK && code != SASL_CONTINUE) return Errorf("%s", sasl_errdetail(conn_));
  if (code == SASL_OK) {
    if (auto st = checkIdentity(); !st) return st.error();
  }
  return out == nullptr ? std::string() : std::string(out, outLength);
}

// The client may ask to act as its own principal only, written with or
// without the default realm.
Status GssapiAcceptor::checkIdentity() {
  auto requested = stringProperty(conn_, SASL_USERNAME);
  if (!requested.ok()) return requested.error();
  auto authenticated = stringProperty(conn_, SASL_AUTHUSER);
  if (!authenticated.ok()) return authenticated.error();
  auto principal = withRealm(*authenticated);
  if (!principal.ok()) return principal.error();
  auto asked = withRealm(*requested);
  if (!asked.ok()) return asked.error();
  if (*asked != *principal) return Errorf("the ticket of %s does not name %s", *principal, *requested);
  principal_ = std::move(*principal);
  return {};
}

}  // namespace qtools::testing
