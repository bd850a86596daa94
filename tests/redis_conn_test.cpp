// One connection against a real redis-server: plain, AUTH/SELECT, TLS, time-outs.
#include "redis_conn.h"

#include <gtest/gtest.h>

#include <chrono>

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

TEST(RedisConn, TlsVerifiesCertificateAndName) {
  RedisServer server({.password = "", .tls = true});
  ConnOptions o;
  o.host = "localhost";
  o.port = std::to_string(server.port());
  o.tls = true;
  o.serverName = "localhost";
  auto c = MustDial(o);
  ASSERT_TRUE(c);
  EXPECT_EQ(Do(*c, {"ping"}).reply.str, "PONG");

  // Same server, a name the certificate does not carry: refused, no silent downgrade.
  for (const char* name : {"127.0.0.1", "other.example"}) {
    o.serverName = name;
    MaybeError err;
    EXPECT_FALSE(Conn::Dial(o, &err)) << name;
    ASSERT_TRUE(err);
    EXPECT_NE(err->text.find("certificate"), std::string::npos) << err->text;
  }
}

TEST(RedisConn, TlsToPlainServerFails) {
  RedisServer server;
  ConnOptions o = Local(server.port());
  o.tls = true;
  o.serverName = "127.0.0.1";
  o.dialTimeout = 1s;  // the plain server waits for a line that never comes
  MaybeError err;
  EXPECT_FALSE(Conn::Dial(o, &err));
  EXPECT_TRUE(err);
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
