// A TLS client session that does no I/O of its own: the caller moves the bytes between it
// and the socket (received ciphertext in, ciphertext to send out). One implementation per
// platform: OpenSSL on POSIX, Schannel on Windows; both trust the system's certificate
// store and accept TLS 1.2 or later only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace platform {

class TlsSession {
 public:
  enum class Status {
    kOk,        // Handshake: done and the peer verified. Decrypt: all it could do is done.
    kNeedMore,  // Handshake only: waits for more bytes from the peer.
    kClosed,    // Decrypt only: the peer ended the session (close_notify).
    kFailed,    // *err tells why; the session is unusable, the connection must be closed.
  };

  // A client session for `serverName`, a host name (sent as SNI; the certificate must carry
  // it) or an IP literal (IPv6 without brackets; the certificate must carry that address).
  // Returns nullptr and the reason in *err when the system cannot set one up.
  static std::unique_ptr<TlsSession> Create(const std::string& serverName, std::string* err);

  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // One step of the handshake. First call with nothing received; after each call send
  // *toSend (appended to), and while kNeedMore read from the socket and call again with
  // what arrived. On kFailed *err is "certificate of <serverName> not accepted: <why>" when
  // the peer's certificate or name was refused, else "handshake: <why>". Bytes that
  // arrived after the handshake stay in the session for the first Decrypt.
  Status Handshake(std::string_view received, std::string* toSend, std::string* err);

  // Encrypts the whole of `plain` into records appended to *toSend. False and *err on
  // failure.
  bool Encrypt(std::string_view plain, std::string* toSend, std::string* err);

  // Takes received ciphertext (may be empty) and appends every byte of application data
  // that the complete records so far give to *plain; an incomplete record waits in the
  // session for the next call. *toSend gets what the protocol must answer (key updates,
  // renegotiation); send it. kOk, kClosed (anything before the close is in *plain), or
  // kFailed with *err.
  Status Decrypt(std::string_view received, std::string* plain, std::string* toSend,
                 std::string* err);

 private:
  struct Impl;
  explicit TlsSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
