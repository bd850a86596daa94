// Schannel TLS client (placeholder until the Schannel session lands): refuses to connect,
// so a rediss URL never falls back to plain text.
#include "platform/tls.h"

namespace platform {

struct TlsSession::Impl {};

TlsSession::TlsSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsSession::~TlsSession() = default;

std::unique_ptr<TlsSession> TlsSession::Create(const std::string&, std::string* err) {
  *err = "TLS is not available in this build";
  return nullptr;
}

TlsSession::Status TlsSession::Handshake(std::string_view, std::string*, std::string* err) {
  *err = "handshake: not available";
  return Status::kFailed;
}

bool TlsSession::Encrypt(std::string_view, std::string*, std::string* err) {
  *err = "not available";
  return false;
}

TlsSession::Status TlsSession::Decrypt(std::string_view, std::string*, std::string*,
                                       std::string* err) {
  *err = "not available";
  return Status::kFailed;
}

}  // namespace platform
