// One connection against a real redis-server: plain, AUTH/SELECT, TLS, time-outs.
#include "redis_conn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/redis_server.h"
#include "support/silent_listener.h"
#include "support/stand_in_resolver.h"

namespace {

using namespace std::chrono_literals;
using redis::Conn;
using redis::ConnOptions;
using testsupport::RedisServer;

ConnOptions Local(uint16_t port) {
  ConnOptions o;
  o.host = "127.0.0.1";
  o.port = std::to_string(port);
  return o;
}

std::unique_ptr<Conn> MustDial(const ConnOptions& o) {
  MaybeError err;
  auto c = Conn::Dial(o, &err);
  EXPECT_TRUE(c) << (err ? err->text : "");
  return c;
}

redis::Result Do(Conn& c, std::vector<std::string> args) {
  return c.Do(args);
}

TEST(RedisConn, CommandsAndErrorReplies) {
  RedisServer server;
  auto c = MustDial(Local(server.port()));
  ASSERT_TRUE(c);
  EXPECT_EQ(Do(*c, {"set", "k", std::string("a\r\n\0b", 5)}).reply.str, "OK");
  EXPECT_EQ(Do(*c, {"get", "k"}).reply.str, std::string("a\r\n\0b", 5));
  EXPECT_EQ(Do(*c, {"get", "missing"}).reply.type, resp::Type::kNil);
  // An error reply is a failed command, but the connection stays good.
  auto bad = Do(*c, {"nosuchcommand"});
  ASSERT_TRUE(bad.err);
  EXPECT_NE(bad.err->text.find("unknown command"), std::string::npos);
  EXPECT_FALSE(c->broken());
  EXPECT_EQ(Do(*c, {"ping"}).reply.str, "PONG");
}

TEST(RedisConn, AuthAndSelectOnConnect) {
  RedisServer server({.password = "pw 1", .tls = false});
  ConnOptions o = Local(server.port());
  auto noAuth = MustDial(o);  // no password: connected, but the server refuses commands
  ASSERT_TRUE(noAuth);
  EXPECT_TRUE(Do(*noAuth, {"ping"}).err);
  MaybeError err;
  o.password = "wrong";
  EXPECT_FALSE(Conn::Dial(o, &err));
  ASSERT_TRUE(err);
  o.password = "pw 1";
  o.db = 3;
  auto c = MustDial(o);
  ASSERT_TRUE(c);
  Do(*c, {"set", "in3", "x"});
  EXPECT_EQ(server.Cli({"-n", "3", "get", "in3"}), "x");
  EXPECT_EQ(server.Cli({"-n", "0", "exists", "in3"}), "0");
}

TEST(RedisConn, ServerClosingTheConnectionBreaksIt) {
  RedisServer server;
  auto c = MustDial(Local(server.port()));
  ASSERT_TRUE(c);
  server.Cli({"client", "kill", "type", "normal"});
  auto r = Do(*c, {"ping"});
  EXPECT_TRUE(r.err);
  EXPECT_TRUE(c->broken());
  EXPECT_TRUE(Do(*c, {"ping"}).err);
}

ConnOptions Tls(const std::string& host, uint16_t port, const std::string& serverName) {
  ConnOptions o;
  o.host = host;
  o.port = std::to_string(port);
  o.tls = true;
  o.serverName = serverName;
  return o;
}

// The certificate carries the name localhost and the address 127.0.0.2 (not 127.0.0.1);
// the server listens on both addresses. A name or address the certificate does not carry
// is refused before any command, never downgraded to plain text.
TEST(RedisConn, TlsVerifiesCertificateNameAndAddress) {
  RedisServer server({.password = "", .tls = true});
  const struct {
    const char* host;
    const char* serverName;
    bool accepted;
  } cases[] = {
      {"localhost", "localhost", true},
      {"127.0.0.1", "localhost", true},  // the name checked is the URL's, not the address
      {"127.0.0.2", "127.0.0.2", true},  // an address against the IP entries
      {"127.0.0.1", "127.0.0.1", false},
      {"127.0.0.1", "other.example", false},
      {"127.0.0.1", "host.localhost", false},
  };
  for (const auto& c : cases) {
    MaybeError err;
    auto conn = Conn::Dial(Tls(c.host, server.port(), c.serverName), &err);
    if (c.accepted) {
      ASSERT_TRUE(conn) << c.serverName << ": " << err->text;
      EXPECT_EQ(Do(*conn, {"set", std::string(c.host) + "/" + c.serverName, "1"}).reply.str, "OK");
    } else {
      EXPECT_FALSE(conn) << c.serverName;
      ASSERT_TRUE(err);
      EXPECT_EQ(err->text.rfind(
                    std::string("tls: certificate of ") + c.serverName + " not accepted: ", 0),
                0u)
          << err->text;
    }
  }
  EXPECT_EQ(server.Cli({"dbsize"}), "3");
}

// The trust comes from the system's store (here SSL_CERT_FILE): without the test CA in it
// the same server is refused.
TEST(RedisConn, TlsUntrustedCaIsRefused) {
  RedisServer server({.password = "", .tls = true});
  const std::string trusted = testsupport::TestTls().ca;
  setenv("SSL_CERT_FILE", "/dev/null", 1);
  MaybeError err;
  auto conn = Conn::Dial(Tls("localhost", server.port(), "localhost"), &err);
  setenv("SSL_CERT_FILE", trusted.c_str(), 1);
  EXPECT_FALSE(conn);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text.rfind("tls: certificate of localhost not accepted: ", 0), 0u) << err->text;
  EXPECT_EQ(server.Cli({"dbsize"}), "0");
}

// Values far larger than one TLS record (16 KiB) cross in many records, which arrive split
// at arbitrary points; a subscription message arrives unasked. The connection stays idle-
// clean afterwards and is seen stale once the server drops it.
TEST(RedisConn, TlsCarriesLargeValuesAndUnaskedMessages) {
  RedisServer server({.password = "", .tls = true});
  auto c = MustDial(Tls("localhost", server.port(), "localhost"));
  ASSERT_TRUE(c);
  std::string big(3 * 1024 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  EXPECT_EQ(Do(*c, {"set", "big", big}).reply.str, "OK");
  EXPECT_EQ(Do(*c, {"get", "big"}).reply.str, big);
  EXPECT_FALSE(c->Stale());

  auto sub = MustDial(Tls("localhost", server.port(), "localhost"));
  ASSERT_TRUE(sub);
  std::vector<std::string> psub = {"psubscribe", "p*"};
  ASSERT_FALSE(sub->Send(psub));
  resp::Reply r;
  bool timedOut = false;
  ASSERT_FALSE(sub->Receive(&r, 3s, true, &timedOut));
  EXPECT_TRUE(sub->Receive(&r, 100ms, true, &timedOut));  // nothing yet: kept
  EXPECT_TRUE(timedOut);
  server.Cli({"publish", "pq", "hello over tls"});
  ASSERT_FALSE(sub->Receive(&r, 3s, true, &timedOut));
  ASSERT_EQ(r.elements.size(), 4u);
  EXPECT_EQ(r.elements[3].str, "hello over tls");

  server.Cli({"client", "kill", "type", "normal"});
  EXPECT_TRUE(testsupport::Eventually([&] { return c->Stale(); }, 5s));
}

TEST(RedisConn, TlsToPlainServerFails) {
  RedisServer server;
  ConnOptions o = Local(server.port());
  o.tls = true;
  o.serverName = "127.0.0.1";
  o.dialTimeout = 1s;  // the plain server waits for a line that never comes
  MaybeError err;
  EXPECT_FALSE(Conn::Dial(o, &err));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text.rfind("tls: handshake: ", 0), 0u) << err->text;
}

TEST(RedisConn, SilentServerCostsOneReadTimeout) {
  testsupport::SilentServer silent(/*accept=*/false);
  ConnOptions o = Local(silent.port());
  auto c = MustDial(o);  // the kernel completes the handshake
  ASSERT_TRUE(c);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = Do(*c, {"ping"});
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(c->broken());
  EXPECT_GE(took, 2900ms);  // the read time-out, not less
  EXPECT_LT(took, 15s);     // and it does not hang
}

TEST(RedisConn, SubscriptionStyleTimeoutKeepsConnection) {
  RedisServer server;
  auto c = MustDial(Local(server.port()));
  ASSERT_TRUE(c);
  std::vector<std::string> sub = {"psubscribe", "p*"};
  ASSERT_FALSE(c->Send(sub));
  resp::Reply r;
  bool timedOut = false;
  ASSERT_FALSE(c->Receive(&r, 3s, true, &timedOut));  // the confirmation
  EXPECT_TRUE(c->Receive(&r, 100ms, true, &timedOut));
  EXPECT_TRUE(timedOut);
  EXPECT_FALSE(c->broken());
  server.Cli({"publish", "pq", "hello"});
  ASSERT_FALSE(c->Receive(&r, 3s, true, &timedOut));
  ASSERT_EQ(r.elements.size(), 4u);
  EXPECT_EQ(r.elements[3].str, "hello");
}

TEST(RedisConn, NothingListeningFailsDial) {
  MaybeError err;
  EXPECT_FALSE(Conn::Dial(Local(testsupport::FreeLoopbackPort()), &err));
  ASSERT_TRUE(err);
  EXPECT_NE(err->text.find("dial tcp 127.0.0.1:"), std::string::npos) << err->text;
}

// A port beyond 16 bits is refused, also behind a host name (the system's resolver would
// cut 70000 to 4464 and connect there).
TEST(RedisConn, PortBeyondSixteenBitsIsRefused) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    ConnOptions o;
    o.host = host;
    o.port = "70000";
    MaybeError err;
    EXPECT_FALSE(Conn::Dial(o, &err)) << host;
    ASSERT_TRUE(err);
    EXPECT_NE(err->text.find("invalid port"), std::string::npos) << err->text;
  }
}

// Host names go through the resolver; the lookup counts against the dial time-out, and
// one that outruns it is abandoned: the dial fails with the time-out while the resolver
// is still busy, and its late answer is thrown away.
TEST(RedisConn, HostLookupIsBoundedByTheDialTimeout) {
  RedisServer server;
  testsupport::StandInResolver resolver;
  resolver.Map("redis.example", "127.0.0.1");
  ConnOptions o = Local(server.port());
  o.host = "redis.example";
  o.dialTimeout = 500ms;
  auto c = MustDial(o);
  ASSERT_TRUE(c);
  EXPECT_EQ(Do(*c, {"ping"}).reply.str, "PONG");

  MaybeError err;
  o.host = "unknown.example";
  EXPECT_FALSE(Conn::Dial(o, &err));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "dial tcp unknown.example:" + o.port + ": no such host (stand-in)");

  resolver.Hold();
  o.host = "redis.example";
  EXPECT_FALSE(Conn::Dial(o, &err));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "dial tcp redis.example:" + o.port + ": i/o timeout");
  EXPECT_EQ(resolver.Calls("redis.example"), 2);  // still held: the dial did not wait
  resolver.Release();
  EXPECT_TRUE(MustDial(o));  // a later dial is not disturbed by the late answer
}

}  // namespace
