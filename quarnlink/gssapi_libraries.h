// The SASL and GSS-API (Kerberos) libraries that a GSSAPI login uses, loaded
// when the first such login starts rather than with the program: loading
// them and the Kerberos libraries beneath takes a few milliseconds of every
// run, and most runs never log in with Kerberos.
#pragma once

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <sasl/sasl.h>

#include "common/errors/errors.h"

namespace quarnlink::detail {

//! The library calls the GSSAPI client makes, each under its library's name.
struct GssapiLibraries {
  decltype(&::sasl_client_init) sasl_client_init;
  decltype(&::sasl_client_new) sasl_client_new;
  decltype(&::sasl_client_start) sasl_client_start;
  decltype(&::sasl_client_step) sasl_client_step;
  decltype(&::sasl_setprop) sasl_setprop;
  decltype(&::sasl_errstring) sasl_errstring;
  decltype(&::sasl_errdetail) sasl_errdetail;
  decltype(&::sasl_dispose) sasl_dispose;

  decltype(&::gss_acquire_cred) gss_acquire_cred;
  decltype(&::gss_acquire_cred_with_password) gss_acquire_cred_with_password;
  decltype(&::gss_release_cred) gss_release_cred;
  decltype(&::gss_import_name) gss_import_name;
  decltype(&::gss_release_name) gss_release_name;
  decltype(&::gss_display_status) gss_display_status;
  decltype(&::gss_release_buffer) gss_release_buffer;
  decltype(&::gss_init_sec_context) gss_init_sec_context;
  decltype(&::gss_delete_sec_context) gss_delete_sec_context;
  gss_OID gss_mech_krb5;        // the Kerberos mechanism
  gss_OID gss_nt_user_name;     // the name type of a user's principal
  gss_OID gss_nt_service_name;  // the name type of a service on a host, "service@host"
};

/// The libraries, loaded on the first call (by their shared-object names,
/// from the system's library path) and kept for the rest of the process;
/// an error names the library or call that could not be loaded.
qtools::Result<const GssapiLibraries*> LoadGssapiLibraries();

}  // namespace quarnlink::detail
