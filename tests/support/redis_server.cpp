/*
 * Runs a real redis-server as a child process for tests and inspects it through redis-cli. The
 * constructor picks the ports. For TLS it first makes sure the shared certificates exist; then
 * Start builds the command line, launches the server quietly and polls it through Cli until it
 * answers PONG. TestTls makes every certificate once per process with the openssl command line and
 * points SSL_CERT_FILE at the CA. A TLS server that clients must refuse also gets a plain port, so
 * Cli never depends on the refused handshake.
 */
#include "support/redis_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace testsupport {

// Forks without waiting, so the caller must reap the returned pid. In the child, standard error
// always goes to /dev/null, and standard output goes to outFd when it is 0 or more, else to
// /dev/null. A failed exec ends the child with status 127.
int SpawnQuietly(const std::vector<std::string>& argv, int outFd) {
  std::vector<char*> args;
  // execvp takes an array of char* ended by a null pointer; the trailing nullptr below ends the
  // list.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (outFd >= 0) dup2(outFd, 1);
    const int devnull = open("/dev/null", O_WRONLY);
    if (outFd < 0) dup2(devnull, 1);
    dup2(devnull, 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// Binding port 0 makes the kernel pick an unused port, which getsockname reads back. The socket is
// closed at once so the server can take the port, though another process could take it first.
uint16_t FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

const TlsFiles& TestTls() {
  // Function-local statics are initialised once, even across threads, so the openssl runs happen
  // once per program. The directory lives until the program exits.
  static TempDir dir;
  static const TlsFiles files = [] {
    const std::string d = dir.path();
    TlsFiles f{d + "/ca.crt",      d + "/server.crt",   d + "/server.key",
               d + "/expired.crt", d + "/other-ca.crt", d + "/untrusted.crt"};
    // A throw here leaves the static uninitialised, so the next call to TestTls tries again.
    auto run = [](const std::vector<std::string>& argv) {
      if (RunProcess(argv[0], {argv.begin() + 1, argv.end()}).status != 0)
        throw std::runtime_error("openssl failed: " + argv[1]);
    };
    run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
         "/CN=vesktx test CA", "-keyout", d + "/ca.key", "-out", f.ca});
    run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout",
         f.key, "-out", d + "/server.csr"});
    {
      // The extension gives the certificates the name localhost and the address 127.0.0.2. The
      // same file serves the trusted, expired and untrusted certificates.
      FILE* ext = fopen((d + "/ext.cnf").c_str(), "w");
      fputs("subjectAltName=DNS:localhost,IP:127.0.0.2\n", ext);
      fclose(ext);
    }
    run({"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", f.ca, "-CAkey", d + "/ca.key",
         "-CAcreateserial", "-days", "2", "-extfile", d + "/ext.cnf", "-out", f.cert});
    // Negative days: the validity ends a day before it begins, so the certificate is expired.
    run({"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", f.ca, "-CAkey", d + "/ca.key",
         "-CAcreateserial", "-days", "-1", "-extfile", d + "/ext.cnf", "-out", f.expiredCert});
    run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
         "/CN=vesktx untrusted CA", "-keyout", d + "/other-ca.key", "-out", f.untrustedCa});
    run({"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", f.untrustedCa, "-CAkey",
         d + "/other-ca.key", "-CAcreateserial", "-days", "2", "-extfile", d + "/ext.cnf", "-out",
         f.untrustedCert});
    // Set for the whole process, so redis-cli children, which inherit the environment, also see
    // the test CA.
    setenv("SSL_CERT_FILE", f.ca.c_str(), 1);
    return f;
  }();
  return files;
}

RedisServer::RedisServer(Options opt)
    : opt_(std::move(opt)), port_(opt_.port ? opt_.port : FreeLoopbackPort()) {
  if (opt_.tls) TestTls();
  // Start passes plainPort_ as --port, and Cli polls through it, so it must exist before Start.
  if (Refusing()) plainPort_ = FreeLoopbackPort();
  Start();
}

bool RedisServer::Refusing() const {
  // For example, TLS with Cert::kExpired gives true, while TLS with kTrusted and empty
  // tlsProtocols gives false.
  return opt_.tls && (opt_.cert != Cert::kTrusted || !opt_.tlsProtocols.empty());
}

RedisServer::~RedisServer() {
  Stop();
}

void RedisServer::Start() {
  const std::string port = std::to_string(port_);
  // Positions matter: argv[2] is the bind address and argv[8] the appendonly value, both
  // overwritten below. "--daemonize no" keeps the server itself as the spawned child, so pid_
  // names it.
  std::vector<std::string> argv = {"redis-server", "--bind",      "127.0.0.1", "--dir",
                                   dir_.path(),    "--save",      "",          "--appendonly",
                                   "no",           "--daemonize", "no"};
  if (opt_.tls) {
    const TlsFiles& t = TestTls();
    argv[2] = "127.0.0.1 127.0.0.2";  // the second address is the one the certificate names
    const std::string& cert = opt_.cert == Cert::kExpired     ? t.expiredCert
                              : opt_.cert == Cert::kUntrusted ? t.untrustedCert
                                                              : t.cert;
    // Without a refusal, plainPort_ is 0, so "--port 0" leaves only the TLS listener.
    argv.insert(argv.end(),
                {"--port", std::to_string(plainPort_), "--tls-port", port, "--tls-cert-file", cert,
                 "--tls-key-file", t.key, "--tls-ca-cert-file", t.ca, "--tls-auth-clients", "no"});
    if (!opt_.tlsProtocols.empty()) {
      // OpenSSL 3 allows TLS below 1.2 only at security level 0.
      argv.insert(argv.end(),
                  {"--tls-protocols", opt_.tlsProtocols, "--tls-ciphers", "DEFAULT:@SECLEVEL=0"});
    }
  } else {
    argv.insert(argv.end(), {"--port", port});
  }
  if (!opt_.password.empty()) argv.insert(argv.end(), {"--requirepass", opt_.password});
  if (opt_.debugCommand) argv.insert(argv.end(), {"--enable-debug-command", "local"});
  if (opt_.persistent) {
    // Replaces the "no" that follows --appendonly.
    argv[8] = "yes";
    argv.insert(argv.end(), {"--appendfsync", "always"});
  }
  pid_ = SpawnQuietly(argv, -1);
  // Start also runs again after Stop, reusing port_ and dir_, so a persistent server reloads its
  // data from the same directory.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Until the server accepts connections, Cli gives something other than PONG. The loop retries
  // every 20 ms for up to 20 seconds.
  while (Cli({"ping"}) != "PONG") {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("redis-server start");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void RedisServer::Stop() {
  if (pid_ <= 0) return;
  // waitpid reaps the killed child, and pid_ = -1 makes a second Stop or the destructor do
  // nothing.
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void RedisServer::Pause() {
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void RedisServer::Resume() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

std::string RedisServer::Url(const std::string& userinfo, const std::string& path) const {
  const std::string scheme = opt_.tls ? "rediss://" : "redis://";
  const std::string host = opt_.tls ? "localhost" : "127.0.0.1";
  return scheme + (userinfo.empty() ? "" : userinfo + "@") + host + ":" + std::to_string(port_) +
         path;
}

std::string RedisServer::Cli(const std::vector<std::string>& args) const {
  const bool tls = opt_.tls && plainPort_ == 0;
  std::vector<std::string> argv = {"redis-cli",
                                   "-h",
                                   tls ? "localhost" : "127.0.0.1",
                                   "-p",
                                   std::to_string(plainPort_ ? plainPort_ : port_),
                                   "--raw",
                                   "--no-auth-warning"};
  if (!opt_.password.empty()) argv.insert(argv.end(), {"-a", opt_.password});
  if (tls) argv.insert(argv.end(), {"--tls", "--cacert", TestTls().ca});
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out = RunProcess(argv[0], {argv.begin() + 1, argv.end()}).out;
  // --raw ends a reply with a newline; dropping it turns ping's answer into "PONG".
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace testsupport
