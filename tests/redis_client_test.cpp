// The pooled client and the subscription against a real redis-server.
#include "redis_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/eventually.h"
#include "support/redis_server.h"
#include "support/silent_listener.h"

namespace {

using namespace std::chrono_literals;
using redis::Client;
using redis::ClientOptions;
using testsupport::RedisServer;
using Steady = std::chrono::steady_clock;

ClientOptions Local(uint16_t port) {
  ClientOptions o;
  o.conn.host = "127.0.0.1";
  o.conn.port = std::to_string(port);
  return o;
}

using testsupport::Eventually;

TEST(RedisClient, ConnectsLazilyAndReusesConnections) {
  RedisServer server;
  Client cli(Local(server.port()));
  EXPECT_EQ(cli.Stats().open, 0);
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(cli.Do({"set", "k", std::to_string(i)}).err);
  EXPECT_EQ(cli.Stats().open, 1);
  EXPECT_EQ(server.Cli({"get", "k"}), "19");
}

TEST(RedisClient, ErrorReplyKeepsConnectionKilledOneIsReplaced) {
  RedisServer server;
  Client cli(Local(server.port()));
  EXPECT_TRUE(cli.Do({"nosuchcommand"}).err);
  EXPECT_EQ(cli.Stats().idle, 1);
  server.Cli({"client", "kill", "type", "normal"});
  // The killed connection is noticed before use and replaced: the command goes through.
  EXPECT_FALSE(cli.Do({"ping"}).err);
  EXPECT_EQ(cli.Stats().open, 1);
}

TEST(RedisClient, IdleConnectionsAreClosed) {
  RedisServer server;
  ClientOptions o = Local(server.port());
  o.idleTimeout = 300ms;
  o.idleCheck = 100ms;
  Client cli(o);
  ASSERT_FALSE(cli.Do({"ping"}).err);
  EXPECT_EQ(cli.Stats().idle, 1);
  EXPECT_TRUE(Eventually([&] { return cli.Stats().open == 0; }, 5s));
  EXPECT_FALSE(cli.Do({"ping"}).err);
}

TEST(RedisClient, PoolWaitsForAFreeConnectionThenTimesOut) {
  testsupport::SilentServer silent(/*accept=*/false);
  ClientOptions o = Local(silent.port());
  o.poolSize = 1;
  o.poolTimeout = 500ms;
  Client cli(o);
  std::thread holder([&] { cli.Do({"ping"}); });  // holds the only connection ~3 s
  std::this_thread::sleep_for(300ms);
  const auto t0 = Steady::now();
  auto r = cli.Do({"ping"});
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->text, "redis: connection pool timeout");
  EXPECT_GE(Steady::now() - t0, 450ms);
  holder.join();
}

// 60 writes in a row against an unreachable address cost about one dial time-out.
void ExpectFailFast(uint16_t port) {
  Client cli(Local(port));
  const auto t0 = Steady::now();
  int failed = 0;
  for (int i = 0; i < 60; ++i) failed += cli.Do({"set", "k", "v"}).err ? 1 : 0;
  EXPECT_EQ(failed, 60);
  EXPECT_LT(Steady::now() - t0, 20s);
  EXPECT_TRUE(cli.Stats().failingFast);
}

TEST(RedisClient, NothingListeningFailsFast) {
  ExpectFailFast(testsupport::FreeLoopbackPort());
}

TEST(RedisClient, FullBacklogFailsFast) {
  testsupport::FullBacklogListener listener;
  ExpectFailFast(listener.port());
}

TEST(RedisClient, RecoversAfterServerRestart) {
  RedisServer server;
  Client cli(Local(server.port()));
  ASSERT_FALSE(cli.Do({"set", "a", "1"}).err);
  server.Stop();
  EXPECT_TRUE(cli.Do({"set", "a", "2"}).err);
  EXPECT_TRUE(cli.Do({"set", "a", "3"}).err);
  EXPECT_TRUE(cli.Stats().failingFast);
  server.Start();
  EXPECT_TRUE(Eventually([&] { return !cli.Do({"set", "a", "4"}).err; }, 10s));
  EXPECT_EQ(server.Cli({"get", "a"}), "4");
  EXPECT_FALSE(cli.Stats().failingFast);
}

// A pooled connection that the server closed while it sat idle is dropped before use, so
// the first write after a quick server restart is not lost.
TEST(RedisClient, IdleConnectionClosedByTheServerIsNotReused) {
  RedisServer server;
  Client cli(Local(server.port()));
  ASSERT_FALSE(cli.Do({"set", "a", "1"}).err);
  server.Stop();
  server.Start();
  EXPECT_FALSE(cli.Do({"set", "a", "2"}).err);
  EXPECT_EQ(server.Cli({"get", "a"}), "2");
}

TEST(RedisClient, TwoThreadsLoseAndMixNothing) {
  RedisServer server;
  Client cli(Local(server.port()));
  auto writer = [&](std::string prefix, int* mismatches) {
    for (int i = 0; i < 500; ++i) {
      const std::string k = prefix + std::to_string(i);
      const std::string v = k + "-value-" + std::string(static_cast<size_t>(i % 50), 'x');
      if (cli.Do({"set", k, v}).err || cli.Do({"get", k}).reply.str != v) ++*mismatches;
    }
  };
  int badA = 0, badB = 0;
  std::thread a(writer, "a", &badA);
  std::thread b(writer, "b", &badB);
  a.join();
  b.join();
  EXPECT_EQ(badA, 0);
  EXPECT_EQ(badB, 0);
  EXPECT_EQ(server.Cli({"dbsize"}), "1000");
  EXPECT_LE(cli.Stats().open, 2);
}

redis::Message MustReceive(redis::Subscription& sub) {
  redis::Message m;
  EXPECT_TRUE(sub.Receive(&m));
  return m;
}

// Publishes until somebody is subscribed (the subscription is set up in the background).
void PublishOnceSubscribed(const RedisServer& server, const std::string& ch,
                           const std::string& msg) {
  ASSERT_TRUE(Eventually([&] { return server.Cli({"publish", ch, msg}) == "1"; }, 15s));
}

// "m" and the number, appended: GCC 12 at -O3 takes "m" + std::to_string(i) for an
// overlapping copy (a false -Wrestrict warning).
std::string Payload(int i) {
  std::string s = "m";
  s += std::to_string(i);
  return s;
}

TEST(RedisSubscription, MessagesInOrderNoneDroppedWhenReaderLags) {
  RedisServer server;
  Client cli(Local(server.port()));
  auto sub = cli.PSubscribe("vesk:cmd*");
  PublishOnceSubscribed(server, "vesk:cmd:A", "m0");
  // 300 messages while nobody reads: the receiver stops at 100 and waits.
  for (int i = 1; i <= 300; ++i) {
    ASSERT_FALSE(cli.Do({"publish", "vesk:cmd:B", Payload(i)}).err);
  }
  for (int i = 0; i <= 300; ++i) {
    redis::Message m = MustReceive(*sub);
    EXPECT_EQ(m.payload, Payload(i));
    EXPECT_EQ(m.pattern, "vesk:cmd*");
    EXPECT_EQ(m.channel, i == 0 ? "vesk:cmd:A" : "vesk:cmd:B");
  }
}

TEST(RedisSubscription, PingAfterIdleIsNoMessage) {
  RedisServer server;
  Client cli(Local(server.port()));
  auto sub = cli.PSubscribe("p*");
  PublishOnceSubscribed(server, "p1", "first");
  EXPECT_EQ(MustReceive(*sub).payload, "first");
  std::this_thread::sleep_for(redis::Subscription::kPingAfter + 1500ms);  // a PING went out
  server.Cli({"publish", "p1", "second"});
  EXPECT_EQ(MustReceive(*sub).payload, "second");  // the PONG was not passed on
}

TEST(RedisSubscription, ResubscribesAfterServerRestart) {
  RedisServer server;
  Client cli(Local(server.port()));
  auto sub = cli.PSubscribe("p*");
  PublishOnceSubscribed(server, "p1", "before");
  EXPECT_EQ(MustReceive(*sub).payload, "before");
  server.Stop();
  std::this_thread::sleep_for(1s);
  server.Start();
  PublishOnceSubscribed(server, "p1", "after");
  EXPECT_EQ(MustReceive(*sub).payload, "after");
}

TEST(RedisSubscription, SilentServerIsDroppedAndRedialled) {
  testsupport::SilentServer silent(/*accept=*/true);
  Client cli(Local(silent.port()));
  const auto t0 = Steady::now();
  auto sub = cli.PSubscribe("p*");
  ASSERT_TRUE(Eventually([&] { return silent.accepted() >= 1; }, 5s));
  // PING after 5 s of silence, drop after 5 s more, then a new connection.
  ASSERT_TRUE(Eventually([&] { return silent.accepted() >= 2; }, 20s));
  EXPECT_GE(Steady::now() - t0, 9500ms);
}

TEST(RedisSubscription, CloseEndsReceive) {
  Client cli(Local(testsupport::FreeLoopbackPort()));  // nothing there: it keeps retrying
  auto sub = cli.PSubscribe("p*");
  std::thread closer([&] {
    std::this_thread::sleep_for(300ms);
    sub->Close();
  });
  redis::Message m;
  EXPECT_FALSE(sub->Receive(&m));
  closer.join();
}

}  // namespace
