// The GSSAPI client through Cyrus SASL (see gssapi.h).
#include "quarnlink/gssapi.h"

#include <krb5/krb5.h>

#include <array>
#include <cstring>

#include "quarnlink/conn.h"

namespace quarnlink::detail {

using qtools::Errorf;
using qtools::Result;

namespace {

constexpr const char* kGetATicket = "; get a Kerberos ticket with kinit, or give the password with -p";
constexpr const char* kNameTheHost =
    "; %s is an address: --gssapiHostName gives the host name of the server's principal";

// SASL would write its own log lines to syslog; its errors reach the caller
// through sasl_errdetail instead.
int discardLog(void*, int, const char*) { return SASL_OK; }

// The library's process-wide set-up, done once; every exchange shares it.
int initialiseSasl(const GssapiLibraries& lib) {
  static std::array<sasl_callback_t, 2> callbacks = {SaslCallback(SASL_CB_LOG, &discardLog, nullptr),
                                                     sasl_callback_t{SASL_CB_LIST_END, nullptr, nullptr}};
  static const int result = lib.sasl_client_init(callbacks.data());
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

// GSS-API's own text for a status: the general reason, then the Kerberos
// one (a wrong password, an unknown principal, an unreachable KDC, ...).
std::string gssReason(const GssapiLibraries& lib, OM_uint32 major, OM_uint32 minor) {
  std::string out;
  auto append = [&out, &lib](OM_uint32 code, int type, gss_OID mech) {
    OM_uint32 context = 0;
    do {
      OM_uint32 ignored = 0;
      gss_buffer_desc text{};
      if (lib.gss_display_status(&ignored, code, type, mech, &context, &text) != GSS_S_COMPLETE) return;
      if (!out.empty()) out += ": ";
      out.append(static_cast<const char*>(text.value), text.length);
      lib.gss_release_buffer(&ignored, &text);
    } while (context != 0);
  };
  append(major, GSS_C_GSS_CODE, GSS_C_NO_OID);
  if (minor != 0) append(minor, GSS_C_MECH_CODE, lib.gss_mech_krb5);
  return out;
}

}  // namespace

struct GssapiClient::Callbacks {
  std::array<sasl_callback_t, 2> list;
};

GssapiClient::GssapiClient(const GssapiLibraries& lib) : lib_(lib) {}

GssapiClient::~GssapiClient() {
  if (conn_ != nullptr) lib_.sasl_dispose(&conn_);
  OM_uint32 minor = 0;
  if (credentials_ != GSS_C_NO_CREDENTIAL) lib_.gss_release_cred(&minor, &credentials_);
}

// SASL's GSSAPI plug-in never releases the credentials it acquires itself,
// so the client acquires them and hands them over: with a password, a fresh
// ticket for the user, kept in memory only; else the process's own. When
// the process has none, SASL is left to look and to say why it found none.
qtools::Status GssapiClient::handOverCredentials(const std::string& password) {
  if (!password.empty()) {
    if (auto st = acquireWithPassword(password); !st) return st;
  } else {
    OM_uint32 minor = 0;
    OM_uint32 lifetime = 0;
    const bool acquired = lib_.gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, GSS_C_NO_OID_SET,
                                                GSS_C_INITIATE, &credentials_, nullptr, &lifetime) == GSS_S_COMPLETE;
    // An expired ticket is still handed out, with no time left; SASL then
    // says that it has expired.
    ticketUnusable_ = !acquired || lifetime == 0;
    if (!acquired) {
      credentials_ = GSS_C_NO_CREDENTIAL;
      return {};
    }
  }
  lib_.sasl_setprop(conn_, SASL_GSS_CREDS, credentials_);
  return {};
}

// Asks the KDC for the user's ticket with the password.
qtools::Status GssapiClient::acquireWithPassword(const std::string& password) {
  if (user_.empty()) return Errorf("a password needs the name of the principal it belongs to");
  OM_uint32 minor = 0;
  gss_buffer_desc nameText{user_.size(), user_.data()};
  gss_name_t name = GSS_C_NO_NAME;
  OM_uint32 major = lib_.gss_import_name(&minor, &nameText, lib_.gss_nt_user_name, &name);
  if (major != GSS_S_COMPLETE) {
    return Errorf("cannot read the principal %s: %s", user_, gssReason(lib_, major, minor));
  }
  // GSS-API takes the text through a non-const pointer; it only reads it.
  gss_buffer_desc passwordText{password.size(), const_cast<char*>(password.data())};
  major = lib_.gss_acquire_cred_with_password(&minor, name, &passwordText, GSS_C_INDEFINITE, GSS_C_NO_OID_SET,
                                         GSS_C_INITIATE, &credentials_, nullptr, nullptr);
  OM_uint32 ignored = 0;
  lib_.gss_release_name(&ignored, &name);
  if (major != GSS_S_COMPLETE) {
    credentials_ = GSS_C_NO_CREDENTIAL;
    return Errorf("cannot get a ticket for %s with the password: %s", user_, gssReason(lib_, major, minor));
  }
  return {};
}

Result<std::unique_ptr<GssapiClient>> GssapiClient::New(const std::string& service, const std::string& host,
                                                        const std::string& user, const std::string& password) {
  auto loaded = LoadGssapiLibraries();
  if (!loaded.ok()) return Errorf("cannot start the SASL client: %v", loaded.error());
  const GssapiLibraries& lib = **loaded;
  if (const int code = initialiseSasl(lib); code != SASL_OK) {
    return Errorf("cannot start the SASL client: %s", lib.sasl_errstring(code, nullptr, nullptr));
  }
  std::unique_ptr<GssapiClient> client(new GssapiClient(lib));
  client->service_ = service;
  client->host_ = host;
  client->user_ = user;
  client->callbacks_ = std::make_unique<Callbacks>(
      Callbacks{{SaslCallback(SASL_CB_USER, &answerUser, &client->user_), {SASL_CB_LIST_END, nullptr, nullptr}}});
  const int code = lib.sasl_client_new(service.c_str(), host.c_str(), nullptr, nullptr, client->callbacks_->list.data(),
                                   0, &client->conn_);
  if (code != SASL_OK) return Errorf("cannot start a SASL exchange: %s", lib.sasl_errstring(code, nullptr, nullptr));
  // No security layer: the wire protocol does not wrap its messages, and
  // TLS, when asked for, protects the connection beneath.
  sasl_security_properties_t props{};
  props.min_ssf = 0;
  props.max_ssf = 0;
  props.maxbufsize = 0;
  if (lib.sasl_setprop(client->conn_, SASL_SEC_PROPS, &props) != SASL_OK) {
    return Errorf("cannot set up the SASL exchange: %s", lib.sasl_errdetail(client->conn_));
  }
  if (auto st = client->handOverCredentials(password); !st) return st.error();
  return client;
}

Result<std::string> GssapiClient::Start() {
  const char* out = nullptr;
  unsigned outLength = 0;
  const char* mechanism = nullptr;
  const int code = lib_.sasl_client_start(conn_, "GSSAPI", nullptr, &out, &outLength, &mechanism);
  auto token = outcome(code, out, outLength);
  if (!token.ok()) return Errorf("%v%s", token.error(), startAdvice());
  return token;
}

// The first token needs the user's ticket, then the service's, which the KDC
// knows by the host's name: an address names no principal unless one was
// made for it.
std::string GssapiClient::startAdvice() const {
  if (ticketUnusable_) return kGetATicket;
  if (IsIPLiteral(host_) && serviceUnknown()) return qtools::format::Sprintf(kNameTheHost, host_);
  return "";
}

// Whether the KDC knows no principal for the service on the host. SASL tells
// its reason as text alone, so the service's ticket is asked for once more.
bool GssapiClient::serviceUnknown() const {
  std::string name = service_ + "@" + host_;
  gss_buffer_desc nameText{name.size(), name.data()};
  OM_uint32 minor = 0;
  OM_uint32 ignored = 0;
  gss_name_t target = GSS_C_NO_NAME;
  if (lib_.gss_import_name(&minor, &nameText, lib_.gss_nt_service_name, &target) != GSS_S_COMPLETE) return false;
  gss_ctx_id_t context = GSS_C_NO_CONTEXT;
  gss_buffer_desc token{};
  const OM_uint32 major =
      lib_.gss_init_sec_context(&minor, credentials_, &context, target, lib_.gss_mech_krb5, 0, 0,
                                GSS_C_NO_CHANNEL_BINDINGS, GSS_C_NO_BUFFER, nullptr, &token, nullptr, nullptr);
  lib_.gss_release_buffer(&ignored, &token);
  if (context != GSS_C_NO_CONTEXT) lib_.gss_delete_sec_context(&ignored, &context, GSS_C_NO_BUFFER);
  lib_.gss_release_name(&ignored, &target);
  return GSS_ERROR(major) && minor == static_cast<OM_uint32>(KRB5KDC_ERR_S_PRINCIPAL_UNKNOWN);
}

Result<std::string> GssapiClient::Step(std::string_view serverToken) {
  if (complete_) return Errorf("the server went on with the GSSAPI exchange after the client had finished");
  const char* out = nullptr;
  unsigned outLength = 0;
  const int code = lib_.sasl_client_step(conn_, serverToken.data(), static_cast<unsigned>(serverToken.size()), nullptr,
                                    &out, &outLength);
  return outcome(code, out, outLength);
}

Result<std::string> GssapiClient::outcome(int code, const char* out, unsigned outLength) {
  if (code != SASL_OK && code != SASL_CONTINUE) return Errorf("%s", lib_.sasl_errdetail(conn_));
  complete_ = code == SASL_OK;
  return out == nullptr ? std::string() : std::string(out, outLength);
}

}  // namespace quarnlink::detail
