// A real redis-server for tests: started on a free loopback port in a temporary
// directory, plain, with a password, or with TLS (a CA and a server certificate for
// "localhost" made at test time with the openssl command line).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/run_process.h"

namespace testsupport {

// A loopback TCP port that was free a moment ago.
uint16_t FreeLoopbackPort();

// Starts a program with its standard error (and, when outFd < 0, its standard output)
// sent to /dev/null; its process id.
int SpawnQuietly(const std::vector<std::string>& argv, int outFd = -1);

// CA and server certificate (for the name "localhost" and the address 127.0.0.2, on which a
// TLS server listens too), made once per test program; the CA is made trusted for this
// process through SSL_CERT_FILE. Beside them, for the refusals: a certificate of the same
// CA that expired yesterday, and a "localhost" certificate of a second CA that nothing trusts.
struct TlsFiles {
  std::string ca, cert, key;
  std::string expiredCert;                 // with key
  std::string untrustedCa, untrustedCert;  // with key
};
const TlsFiles& TestTls();

class RedisServer {
 public:
  enum class Cert { kTrusted, kExpired, kUntrusted };
  struct Options {
    std::string password;  // requirepass when not empty
    bool tls = false;
    Cert cert = Cert::kTrusted;  // the certificate a TLS server shows
    std::string tlsProtocols{};  // e.g. "TLSv1.1"; empty: redis-server's default
    uint16_t port = 0;           // 0: a free one
    bool debugCommand = false;   // DEBUG allowed from loopback (DEBUG POPULATE fills fast)
    // Every write logged and flushed (appendonly, fsync always): what the server has
    // taken survives Stop() and comes back with Start().
    bool persistent = false;
  };
  explicit RedisServer(Options opt);
  RedisServer() : RedisServer(Options{}) {}
  ~RedisServer();

  // Stops the server at once (SIGKILL, as on a crash or power loss) / starts it again on
  // the same port and waits until it answers.
  void Stop();
  void Start();
  // Freezes the server process (SIGSTOP): its kernel still accepts connections and takes
  // commands in, nothing is answered / lets it run on (SIGCONT).
  void Pause();
  void Resume();

  uint16_t port() const { return port_; }
  std::string Url(const std::string& userinfo = "", const std::string& path = "") const;

  // redis-cli against this server (with its password and TLS); standard output less the
  // last line break. A TLS server that a client must refuse (a certificate other than the
  // trusted one, or restricted protocols) also listens in the clear on a second loopback
  // port, which only this look inside uses.
  std::string Cli(const std::vector<std::string>& args) const;

 private:
  Options opt_;
  TempDir dir_;
  bool Refusing() const;

  uint16_t port_;
  uint16_t plainPort_ = 0;  // the second, plain port of a refusing TLS server; 0: none
  int pid_ = -1;
};

}  // namespace testsupport
