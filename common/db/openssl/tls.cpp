// The OpenSSL binding (see tls.h). The TLS client keeps its records in two
// memory buffers and moves them over the driver's connection itself, so the
// connection's deadlines bound the handshake, every read and every write.
#include "common/db/openssl/tls.h"

#include <openssl/err.h>

#include <climits>
#include <mutex>
#include <utility>

namespace qtools::db::openssl {

using quarnlink::Deadline;

void Init() {
  static std::once_flag once;
  // OpenSSL 3 sets up its own locking; the flags name what it loads. No
  // clean-up at exit: the driver's abandoned dial threads may still be in a
  // handshake while the process ends.
  std::call_once(once, [] {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG | OPENSSL_INIT_ENGINE_ALL_BUILTIN | OPENSSL_INIT_LOAD_SSL_STRINGS |
                         OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                         OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_ATEXIT,
                     nullptr);
  });
}

// Drains the thread's error queue from the oldest entry to the newest. Each entry is written into
// a 256-byte line, so a longer text is cut short. When the queue is empty, a fixed text stands in,
// so the error is never blank.
Error SSLErrors() {
  std::string text;
  char line[256];
  for (unsigned long code; (code = ERR_get_error()) != 0;) {
    ERR_error_string_n(code, line, sizeof line);
    if (!text.empty()) text += '\n';
    text += line;
  }
  if (text.empty()) text = "no error reported by the TLS library";
  return Errorf("SSL errors: %s", text);
}

// The text is copied out of the memory BIO before the BIO is freed, because `data` points into the
// BIO's own buffer. The result is empty when the BIO can't be made, and a non-positive size also
// gives an empty string.
std::string SubjectOf(X509* cert) {
  BIO* out = BIO_new(BIO_s_mem());
  if (out == nullptr) return "";
  X509_NAME_print_ex(out, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  std::string subject(data, static_cast<size_t>(size > 0 ? size : 0));
  BIO_free(out);
  return subject;
}

// The error queue is cleared first, so that SSLErrors reports only this call's failures. On every
// failure the inner connection is closed, because the caller has handed it over and no TLSConn
// exists to close it later.
Result<std::unique_ptr<TLSConn>> TLSConn::New(SSL_CTX* ctx, std::unique_ptr<quarnlink::Conn> inner) {
  ERR_clear_error();
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) {
    inner->Close();
    return SSLErrors();
  }
  BIO* fromNetwork = BIO_new(BIO_s_mem());
  BIO* toNetwork = BIO_new(BIO_s_mem());
  if (fromNetwork == nullptr || toNetwork == nullptr) {
    BIO_free(fromNetwork);
    BIO_free(toNetwork);
    SSL_free(ssl);
    inner->Close();
    return SSLErrors();
  }
  // After this call, ssl owns both BIOs, so SSL_free in the destructor frees them. Connect state
  // makes the first step a client handshake.
  SSL_set_bio(ssl, fromNetwork, toNetwork);
  SSL_set_connect_state(ssl);
  return std::unique_ptr<TLSConn>(new TLSConn(ssl, std::move(inner)));
}

// The BIO pointers are read back from ssl rather than passed in, so they are always the ones that
// New attached.
TLSConn::TLSConn(SSL* ssl, std::unique_ptr<quarnlink::Conn> inner)
    : ssl_(ssl), toNetwork_(SSL_get_wbio(ssl)), fromNetwork_(SSL_get_rbio(ssl)), inner_(std::move(inner)) {}

// Frees the SSL object and its two BIOs. The destructor does not call Close on the inner
// connection itself.
TLSConn::~TLSConn() { SSL_free(ssl_); }

// The whole pending output goes out in one Write. The buffer is then emptied so the same records
// are never sent twice. An empty buffer returns success without touching the connection.
Status TLSConn::flush(Deadline deadline) {
  char* data = nullptr;
  const long pending = BIO_get_mem_data(toNetwork_, &data);
  if (pending <= 0) return {};
  const std::string_view bytes(data, static_cast<size_t>(pending));
  auto st = inner_->Write(bytes, deadline);
  (void)BIO_reset(toNetwork_);
  return st;
}

// Reads at most 16 KiB per call and appends all of it to the incoming BIO. A read of zero bytes
// means the peer closed.
Result<bool> TLSConn::fill(Deadline deadline) {
  char buf[16 * 1024];
  auto got = inner_->Read(buf, sizeof buf, deadline);
  if (!got.ok()) return got.error();
  if (*got == 0) return false;
  BIO_write(fromNetwork_, buf, static_cast<int>(*got));
  return true;
}

// A handshake, for example, first writes its ClientHello and returns -1 with WANT_READ. The flush
// sends that message, fill reads the server's reply, and the loop calls the step again until it
// returns a positive value or stops.
template <typename Step>
Result<int> TLSConn::drive(Step step, Deadline deadline) {
  for (;;) {
    ERR_clear_error();
    const int rc = step();
    const int err = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
    // Whatever the step produced (handshake messages, records, alerts)
    // goes out before anything else, the refusal of a failed step included.
    if (auto st = flush(deadline); !st) return st.error();
    switch (err) {
      case SSL_ERROR_NONE:
        return rc;
      case SSL_ERROR_ZERO_RETURN:
        return 0;
      case SSL_ERROR_WANT_READ: {
        // Once the peer has closed, no more bytes can come, so a wait for input is reported as 0,
        // the same as a clean close.
        if (peerClosed_) return 0;
        auto more = fill(deadline);
        if (!more.ok()) return more.error();
        peerClosed_ = !*more;
        continue;
      }
      case SSL_ERROR_WANT_WRITE:
        continue;
      default:
        return SSLErrors();
    }
  }
}

Status TLSConn::Handshake(Deadline deadline) {
  // A result of 0 means the peer closed before the handshake ended. On both kinds of failure the
  // inner connection is closed.
  auto rc = drive([this] { return SSL_do_handshake(ssl_); }, deadline);
  if (rc.ok() && *rc > 0) return {};
  Close();
  if (!rc.ok()) return rc.error();
  return Errorf("the server closed the connection during the TLS handshake");
}

long TLSConn::CertificateRefusal() const {
  // With verification off, the stored verify result is not looked at, so no refusal is ever
  // reported.
  if (SSL_get_verify_mode(ssl_) == SSL_VERIFY_NONE) return X509_V_OK;
  return SSL_get_verify_result(ssl_);
}

void TLSConn::OnAlertBeforeData(std::function<void(const Error&)> report) { alertBeforeData_ = std::move(report); }

void TLSConn::reportAlertBeforeData(const Error& err) {
  // A fatal alert, like the peer's close notice, marks the shutdown as received.
  const bool alert = (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0;
  // Runs for each failed read as long as no byte of application data has arrived and a received
  // shutdown is marked.
  if (alert && !dataArrived_ && alertBeforeData_) alertBeforeData_(err);
}

Result<size_t> TLSConn::Read(char* buf, size_t n, Deadline deadline) {
  // SSL_read takes an int, so requests above INT_MAX are capped. A result of 0 is the end of the
  // stream, and the flag stays set once any data has been read.
  const int want = static_cast<int>(n < INT_MAX ? n : INT_MAX);
  auto rc = drive([&] { return SSL_read(ssl_, buf, want); }, deadline);
  if (!rc.ok()) {
    reportAlertBeforeData(rc.error());
    return rc.error();
  }
  dataArrived_ = dataArrived_ || *rc > 0;
  return static_cast<size_t>(*rc);
}

Status TLSConn::Write(std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    // SSL_write takes an int, so each call sends at most INT_MAX bytes. The loop goes on until
    // every byte has been accepted.
    const int chunk = static_cast<int>(data.size() < INT_MAX ? data.size() : INT_MAX);
    auto rc = drive([&] { return SSL_write(ssl_, data.data(), chunk); }, deadline);
    if (!rc.ok()) return rc.error();
    if (*rc <= 0) return Errorf("write tls: the server closed the connection");
    data.remove_prefix(static_cast<size_t>(*rc));
  }
  return {};
}

void TLSConn::Close() { inner_->Close(); }

void TLSConn::Shutdown() { inner_->Shutdown(); }

// The get1 call adds a reference, which X509Ptr releases when it goes away.
X509Ptr TLSConn::PeerCertificate() const { return X509Ptr(SSL_get1_peer_certificate(ssl_)); }

}  // namespace qtools::db::openssl
