// The GSSAPI client through Cyrus SASL (see gssapi.h).
#include "quarnlink/gssapi.h"

#include <array>
#include <cstring>

namespace quarnlink::detail {

using qtools::Errorf;
using qtools::Result;

namespace {

// SASL would write its own log lines to syslog; its errors reach the caller
// through sasl_errdetail instead.
int discardLog(void*, int, const char*) { return SASL_OK; }

// The library's process-wide set-up, done once; every exchange shares it.
int initialiseSasl() {
  static std::array<sasl_callback_t, 2> callbacks = {SaslCallback(SASL_CB_LOG, &discardLog, nullptr),
                                                     sasl_callback_t{SASL_CB_LIST_END, nullptr, nullptr}};
  static const int result = sasl_client_init(callbacks.data());
  return result;
}

// SASL's question for the authorization identity: the user asked for, or
// none, which leaves it to the ticket's principal.
int answerUser(void* context, int, const char** result, unsigned* length) {
  const auto* user = static_cast<const std::string*>(context);
  *result = user->c_str();
  if (length != nullptr) *length = static_cast<unsigned>(user->size());
  return SASL_OK;
}

}  // namespace

struct GssapiClient::Callbacks {
  std::array<sasl_callback_t, 2> list;
};

GssapiClient::GssapiClient() = default;

GssapiClient::~GssapiClient() {
  if (conn_ != nullptr) sasl_dispose(&conn_);
  OM_uint32 minor = 0;
  if (credentials_ != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &credentials_);
}

// SASL's GSSAPI plug-in never releases the credentials it acquires itself,
// so the client acquires the process's own and hands them over. When there
// are none, SASL is left to look and to say why it found none.
void GssapiClient::handOverCredentials() {
  OM_uint32 minor = 0;
  if (gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, GSS_C_NO_OID_SET, GSS_C_INITIATE, &credentials_,
                       nullptr, nullptr) != GSS_S_COMPLETE) {
    credentials_ = GSS_C_NO_CREDENTIAL;
    return;
  }
  sasl_setprop(conn_, SASL_GSS_CREDS, credentials_);
}

Result<std::unique_ptr<GssapiClient>> GssapiClient::New(const std::string& service, const std::string& host,
                                                        const std::string& user) {
  if (const int code = initialiseSasl(); code != SASL_OK) {
    return Errorf("cannot start the SASL client: %s", sasl_errstring(code, nullptr, nullptr));
  }
  std::unique_ptr<GssapiClient> client(new GssapiClient());
  client->user_ = user;
  client->callbacks_ = std::make_unique<Callbacks>(
      Callbacks{{SaslCallback(SASL_CB_USER, &answerUser, &client->user_), {SASL_CB_LIST_END, nullptr, nullptr}}});
  const int code = sasl_client_new(service.c_str(), host.c_str(), nullptr, nullptr, client->callbacks_->list.data(),
                                   0, &client->conn_);
  if (code != SASL_OK) return Errorf("cannot start a SASL exchange: %s", sasl_errstring(code, nullptr, nullptr));
  // No security layer: the wire protocol does not wrap its messages, and
  // TLS, when asked for, protects the connection beneath.
  sasl_security_properties_t props{};
  props.min_ssf = 0;
  props.max_ssf = 0;
  props.maxbufsize = 0;
  if (sasl_setprop(client->conn_, SASL_SEC_PROPS, &props) != SASL_OK) {
    return Errorf("cannot set up the SASL exchange: %s", sasl_errdetail(client->conn_));
  }
  client->handOverCredentials();
  return client;
}

Result<std::string> GssapiClient::Start() {
  const char* out = nullptr;
  unsigned outLength = 0;
  const char* mechanism = nullptr;
  const int code = sasl_client_start(conn_, "GSSAPI", nullptr, &out, &outLength, &mechanism);
  return outcome(code, out, outLength);
}

Result<std::string> GssapiClient::Step(std::string_view serverToken) {
  if (complete_) return Errorf("the server went on with the GSSAPI exchange after the client had finished");
  const char* out = nullptr;
  unsigned outLength = 0;
  const int code = sasl_client_step(conn_, serverToken.data(), static_cast<unsigned>(serverToken.size()), nullptr,
                                    &out, &outLength);
  return outcome(code, out, outLength);
}

Result<std::string> GssapiClient::outcome(int code, const char* out, unsigned outLength) {
  if (code != SASL_OK && code != SASL_CONTINUE) return Errorf("%s", sasl_errdetail(conn_));
  complete_ = code == SASL_OK;
  return out == nullptr ? std::string() : std::string(out, outLength);
}

}  // namespace quarnlink::detail
