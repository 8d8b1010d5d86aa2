// Loading the GSSAPI client's libraries on first use (see gssapi_libraries.h).
#include "quarnlink/gssapi_libraries.h"

#include <dlfcn.h>

namespace quarnlink::detail {

using qtools::Errorf;
using qtools::Result;

namespace {

constexpr const char* kSaslLibrary = "libsasl2.so.2";
constexpr const char* kGssapiLibrary = "libgssapi_krb5.so.2";

// Looks `name` up in the library `handle` as a pointer of the type of `out`.
template <typename T>
qtools::Status bind(void* handle, const char* library, const char* name, T& out) {
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) return Errorf("%s has no %s", library, name);
  out = reinterpret_cast<T>(symbol);
  return {};
}

Result<void*> open(const char* library) {
  // Never closed: the SASL client's plug-ins and their state live as long
  // as the process.
  void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return Errorf("cannot load %s: %s", library, why != nullptr ? why : "unknown reason");
  }
  return handle;
}

Result<GssapiLibraries> load() {
  auto sasl = open(kSaslLibrary);
  if (!sasl.ok()) return sasl.error();
  auto gss = open(kGssapiLibrary);
  if (!gss.ok()) return gss.error();
  GssapiLibraries lib{};
  gss_OID* mechKrb5 = nullptr;
  gss_OID* ntUserName = nullptr;
  gss_OID* ntServiceName = nullptr;
  for (const qtools::Status& st : {
           bind(*sasl, kSaslLibrary, "sasl_client_init", lib.sasl_client_init),
           bind(*sasl, kSaslLibrary, "sasl_client_new", lib.sasl_client_new),
           bind(*sasl, kSaslLibrary, "sasl_client_start", lib.sasl_client_start),
           bind(*sasl, kSaslLibrary, "sasl_client_step", lib.sasl_client_step),
           bind(*sasl, kSaslLibrary, "sasl_setprop", lib.sasl_setprop),
           bind(*sasl, kSaslLibrary, "sasl_errstring", lib.sasl_errstring),
           bind(*sasl, kSaslLibrary, "sasl_errdetail", lib.sasl_errdetail),
           bind(*sasl, kSaslLibrary, "sasl_dispose", lib.sasl_dispose),
           bind(*gss, kGssapiLibrary, "gss_acquire_cred", lib.gss_acquire_cred),
           bind(*gss, kGssapiLibrary, "gss_acquire_cred_with_password", lib.gss_acquire_cred_with_password),
           bind(*gss, kGssapiLibrary, "gss_release_cred", lib.gss_release_cred),
           bind(*gss, kGssapiLibrary, "gss_import_name", lib.gss_import_name),
           bind(*gss, kGssapiLibrary, "gss_release_name", lib.gss_release_name),
           bind(*gss, kGssapiLibrary, "gss_display_status", lib.gss_display_status),
           bind(*gss, kGssapiLibrary, "gss_release_buffer", lib.gss_release_buffer),
           bind(*gss, kGssapiLibrary, "gss_init_sec_context", lib.gss_init_sec_context),
           bind(*gss, kGssapiLibrary, "gss_delete_sec_context", lib.gss_delete_sec_context),
           bind(*gss, kGssapiLibrary, "gss_mech_krb5", mechKrb5),
           bind(*gss, kGssapiLibrary, "GSS_C_NT_USER_NAME", ntUserName),
           bind(*gss, kGssapiLibrary, "GSS_C_NT_HOSTBASED_SERVICE", ntServiceName),
       }) {
    if (!st.ok()) return st.error();
  }
  // The three names are the library's variables, each holding an OID.
  lib.gss_mech_krb5 = *mechKrb5;
  lib.gss_nt_user_name = *ntUserName;
  lib.gss_nt_service_name = *ntServiceName;
  return lib;
}

}  // namespace

Result<const GssapiLibraries*> LoadGssapiLibraries() {
  // Loaded once, by the first login that needs them; a failure is kept too,
  // so every later login reports the same reason.
  static const Result<GssapiLibraries> loaded = load();
  if (!loaded.ok()) return loaded.error();
  return &loaded.value();
}

}  // namespace quarnlink::detail
