// TLS refusals seen from the publisher: a server certificate for another name, of an
// unknown CA or expired, a server offering only TLS below 1.2, rediss to a plain server and
// redis to a TLS-only server. Each write fails within the client's time-outs, nothing
// reaches the server, and no error text repeats the password.
#include <gtest/gtest.h>

#include <chrono>

#include "globals.h"
#include "log.h"
#include "rdsc.h"
#include "support/redis_server.h"

namespace {

using namespace std::chrono_literals;
using testsupport::RedisServer;
using Clock = std::chrono::steady_clock;

constexpr char kPassword[] = "tls-secret-42";

struct Case {
  const char* what;
  RedisServer::Options server;
  const char* scheme;
  const char* host;
};

TEST(RedisTlsRefusals, FailWithinTheTimeOutsAndWriteNothing) {
  const RedisServer::Options plain{.password = kPassword};
  auto tls = [](RedisServer::Cert cert, std::string protocols = "") {
    return RedisServer::Options{
        .password = kPassword, .tls = true, .cert = cert, .tlsProtocols = protocols};
  };
  const Case cases[] = {
      {"wrong host name", tls(RedisServer::Cert::kTrusted), "rediss", "127.0.0.1"},
      {"untrusted CA", tls(RedisServer::Cert::kUntrusted), "rediss", "localhost"},
      {"expired certificate", tls(RedisServer::Cert::kExpired), "rediss", "localhost"},
      {"only TLS 1.1", tls(RedisServer::Cert::kTrusted, "TLSv1.1"), "rediss", "localhost"},
      {"rediss to a plain server", plain, "rediss", "127.0.0.1"},
      {"redis to a TLS-only server", tls(RedisServer::Cert::kTrusted), "redis", "127.0.0.1"},
  };
  fzdm = "TLS1";
  std::vector<std::string> logged;
  vlog::SetSink([&](std::string_view l) { logged.emplace_back(l); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RedisServer server(c.server);
    const std::string url = std::string(c.scheme) + "://:" + kPassword + "@" + c.host + ":" +
                            std::to_string(server.port());
    NewRdscResult made = TryNewRdsc(url);
    ASSERT_FALSE(made.err);
    Rdsc& r = *made.rdsc;

    // What one cycle sends: values, the error hash, the notification.
    const auto t0 = Clock::now();
    r.Set("now", "2026-01-01 00:00:00");
    r.HMSet("errors", {{"tx70", "x"}});
    r.Publish("vesk:rtd:TLS1", "TLS1");
    const auto took = Clock::now() - t0;
    // Three commands, each bounded by a dial, a write and a read time-out: it does not hang.
    EXPECT_LT(took, 3 * (5s + 3s + 3s));

    const redis::Result ping = r.cli->Do({"ping"});
    ASSERT_TRUE(ping.err);
    EXPECT_EQ(ping.err->text.find(kPassword), std::string::npos) << ping.err->text;
    EXPECT_EQ(server.Cli({"dbsize"}), "0");
  }
  vlog::SetSink(nullptr);
  for (const std::string& line : logged) {
    EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
  }
}

// The fixture's refusing servers do serve a client that accepts them, so the refusals
// above come from the client's checks and not from a server that never works.
TEST(RedisTlsRefusals, RefusingServersWorkForALenientClient) {
  RedisServer expired({.password = kPassword, .tls = true, .cert = RedisServer::Cert::kExpired});
  EXPECT_EQ(expired.Cli({"ping"}), "PONG");
  // A verifying client that fails the handshake ends without waiting for input.
  const testsupport::ProcessResult check = testsupport::RunProcess(
      "openssl",
      {"s_client", "-connect", "127.0.0.1:" + std::to_string(expired.port()),
       "-verify_return_error", "-CAfile", testsupport::TestTls().ca},
      {.timeout = 20s});
  EXPECT_NE((check.out + check.err).find("certificate has expired"), std::string::npos)
      << check.out << check.err;
}

}  // namespace
