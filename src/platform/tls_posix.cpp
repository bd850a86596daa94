// OpenSSL over a pair of memory BIOs: `in` holds ciphertext received and not yet used,
// `out` what OpenSSL wants sent.
#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <array>

#include "platform/tls.h"

namespace platform {

namespace {

// Deleters so that unique_ptr frees the context and session with OpenSSL's own functions.
struct SslCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};

bool IsIpLiteral(const std::string& name) {
  // inet_pton needs room for the bigger form, 16 bytes for IPv6; the parsed address itself is not
  // used.
  std::array<unsigned char, 16> buf{};
  return inet_pton(AF_INET, name.c_str(), buf.data()) == 1 ||
         inet_pton(AF_INET6, name.c_str(), buf.data()) == 1;
}

// The reason of the oldest error on this thread's OpenSSL queue, which is then emptied.
std::string TakeSslError(const char* otherwise) {
  // Only the first code is reported; clearing the rest keeps stale errors out of the next call on
  // this thread.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return otherwise;
  const char* reason = ERR_reason_error_string(code);
  // A code that OpenSSL has no text for comes back as "error <number>".
  return reason ? reason : "error " + std::to_string(code);
}

}  // namespace

struct TlsSession::Impl {
  std::string serverName;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx;
  // Declared after ctx, so it is destroyed first; freeing ssl also frees both BIOs.
  std::unique_ptr<SSL, SslFree> ssl;
  BIO* in = nullptr;   // owned by ssl
  BIO* out = nullptr;  // owned by ssl

  void Drain(std::string* toSend) {
    std::array<char, 16 * 1024> buf;
    int n;
    // Reads in 16 KiB pieces until the memory BIO is empty, so every pending byte reaches *toSend.
    while ((n = BIO_read(out, buf.data(), static_cast<int>(buf.size()))) > 0) {
      toSend->append(buf.data(), static_cast<size_t>(n));
    }
  }

  bool Feed(std::string_view received) {
    // Nothing received is not an error; otherwise only a write that took every byte succeeds.
    return received.empty() || BIO_write(in, received.data(), static_cast<int>(received.size())) ==
                                   static_cast<int>(received.size());
  }

  // TLS 1.2 or later, the system's trust store (OpenSSL's usual places, SSL_CERT_FILE and
  // SSL_CERT_DIR included), the peer must present a certificate that verifies.
  bool Setup(std::string* err) {
    ctx.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
      *err = TakeSslError("cannot set up OpenSSL");
      return false;
    }
    // SSL_VERIFY_PEER with no callback makes the handshake fail when the server's certificate does
    // not verify.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    ssl.reset(SSL_new(ctx.get()));
    in = BIO_new(BIO_s_mem());
    out = BIO_new(BIO_s_mem());
    if (!ssl || !in || !out) {
      // The BIOs are not yet attached to ssl here, so they must be freed by hand; BIO_free does
      // nothing with null.
      BIO_free(in);
      BIO_free(out);
      *err = TakeSslError("cannot set up OpenSSL");
      return false;
    }
    // A drained `in` means "no more yet", not the end of the stream.
    BIO_set_mem_eof_return(in, -1);
    // From here ssl owns both BIOs, and in and out are only borrowed pointers.
    SSL_set_bio(ssl.get(), in, out);
    SSL_set_connect_state(ssl.get());
    if (!SetPeerName()) {
      *err = "cannot set the server name";
      return false;
    }
    return true;
  }

  // Host-name (or IP address) check of the certificate and SNI for names.
  bool SetPeerName() {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    // An IP literal is matched against the certificate's addresses and not sent as SNI.
    if (IsIpLiteral(serverName))
      return X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str()) == 1;
    // A wildcard must fill a whole label: "*.example.org" can match, "w*.example.org" cannot.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return X509_VERIFY_PARAM_set1_host(param, serverName.c_str(), serverName.size()) == 1 &&
           SSL_set_tlsext_host_name(ssl.get(), serverName.c_str()) == 1;
  }
};

TlsSession::TlsSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsSession::~TlsSession() = default;

std::unique_ptr<TlsSession> TlsSession::Create(const std::string& serverName, std::string* err) {
  // Errors left on the queue by earlier calls would otherwise appear as this setup's reason.
  ERR_clear_error();
  auto impl = std::make_unique<Impl>();
  impl->serverName = serverName;
  if (!impl->Setup(err)) return nullptr;
  return std::unique_ptr<TlsSession>(new TlsSession(std::move(impl)));
}

TlsSession::Status TlsSession::Handshake(std::string_view received, std::string* toSend,
                                         std::string* err) {
  Impl& s = *impl_;
  ERR_clear_error();
  if (!s.Feed(received)) {
    *err = "handshake: out of memory";
    return Status::kFailed;
  }
  const int r = SSL_do_handshake(s.ssl.get());
  // Drained on every outcome, so records and alerts written by this step are handed out even when
  // it fails.
  s.Drain(toSend);
  if (r == 1) return Status::kOk;
  const int why = SSL_get_error(s.ssl.get(), r);
  // WANT_READ means OpenSSL has used every received byte and waits for the peer.
  if (why == SSL_ERROR_WANT_READ) return Status::kNeedMore;
  const long verify = SSL_get_verify_result(s.ssl.get());
  // A certificate or name refused during verification takes priority over the generic queue text.
  if (verify != X509_V_OK) {
    ERR_clear_error();
    *err = "certificate of " + s.serverName +
           " not accepted: " + X509_verify_cert_error_string(verify);
  } else {
    *err = "handshake: " + TakeSslError("failed");
  }
  return Status::kFailed;
}

bool TlsSession::Encrypt(std::string_view plain, std::string* toSend, std::string* err) {
  Impl& s = *impl_;
  ERR_clear_error();
  while (!plain.empty()) {
    // SSL_write takes an int length, so at most 1 MiB per call; the memory BIO grows, so each call
    // takes its whole chunk.
    const int chunk = static_cast<int>(std::min<size_t>(plain.size(), 1 << 20));
    const int n = SSL_write(s.ssl.get(), plain.data(), chunk);
    s.Drain(toSend);
    if (n <= 0) {
      *err = TakeSslError("cannot encrypt");
      return false;
    }
    plain.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

TlsSession::Status TlsSession::Decrypt(std::string_view received, std::string* plain,
                                       std::string* toSend, std::string* err) {
  Impl& s = *impl_;
  ERR_clear_error();
  if (!s.Feed(received)) {
    *err = "out of memory";
    return Status::kFailed;
  }
  std::array<char, 16 * 1024> buf;
  for (;;) {
    // Reads until no complete record is left; a partial record stays in `in` for the next call.
    const int n = SSL_read(s.ssl.get(), buf.data(), static_cast<int>(buf.size()));
    if (n > 0) {
      plain->append(buf.data(), static_cast<size_t>(n));
      continue;
    }
    // Records the protocol must answer, written while reading, are handed out before returning.
    s.Drain(toSend);
    switch (SSL_get_error(s.ssl.get(), n)) {
      // WANT_READ here only means the received bytes are used up, so the call ends normally.
      case SSL_ERROR_WANT_READ:
        return Status::kOk;
      // ZERO_RETURN is the peer's close_notify; whatever came before it is already in *plain.
      case SSL_ERROR_ZERO_RETURN:
        return Status::kClosed;
      default:
        *err = TakeSslError("cannot decrypt");
        return Status::kFailed;
    }
  }
}

}  // namespace platform
