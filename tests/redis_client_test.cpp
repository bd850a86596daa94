// The pooled client and the subscription against a real redis-server.
#include "redis_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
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

// A server that stops answering (a hung process: its kernel still accepts connections and
// takes commands in) costs the first command its read time-out; the others fail at once,
// also with AUTH on every new connection; a re-dial whose PING goes unanswered changes
// nothing; once the server answers again, commands go through.
TEST(RedisClient, MuteServerFailsFastUntilPingIsAnswered) {
  for (const std::string password : {"", "s3cret"}) {
    SCOPED_TRACE("password '" + password + "'");
    RedisServer server({.password = password});
    ClientOptions o = Local(server.port());
    o.conn.password = password;
    o.conn.readTimeout = 1s;
    Client cli(o);
    ASSERT_FALSE(cli.Do({"set", "k", "before"}).err);
    server.Pause();
    const auto t0 = Steady::now();
    auto first = cli.Do({"set", "k", "frozen"});
    ASSERT_TRUE(first.err);
    EXPECT_EQ(first.err->text, "read: i/o timeout");
    EXPECT_GE(Steady::now() - t0, 1s);
    const auto t1 = Steady::now();
    for (int i = 0; i < 30; ++i) EXPECT_TRUE(cli.Do({"set", "k", "frozen"}).err);
    EXPECT_LT(Steady::now() - t1, 1s);  // not one more time-out: none was waited for
    EXPECT_TRUE(cli.Stats().failingFast);
    std::this_thread::sleep_for(3500ms);  // background checks dialled and were not answered
    EXPECT_TRUE(cli.Stats().failingFast);
    EXPECT_TRUE(cli.Do({"set", "k", "frozen"}).err);
    server.Resume();
    EXPECT_TRUE(Eventually([&] { return !cli.Do({"set", "k", "after"}).err; }, 10s));
    EXPECT_FALSE(cli.Stats().failingFast);
    // What the frozen server had taken in before its freeze ran when it resumed; nothing
    // was sent again by the client afterwards.
    EXPECT_EQ(server.Cli({"get", "k"}), "after");
  }
}

TEST(RedisClient, ListenerThatNeverAnswersFailsFast) {
  testsupport::SilentServer silent(/*accept=*/true);
  ClientOptions o = Local(silent.port());
  o.conn.readTimeout = 1s;
  Client cli(o);
  const auto t0 = Steady::now();
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(cli.Do({"set", "k", "v"}).err);
  EXPECT_LT(Steady::now() - t0, 5s);                                     // one time-out, not thirty
  EXPECT_TRUE(Eventually([&] { return silent.accepted() >= 3; }, 10s));  // checks dialled
  EXPECT_TRUE(cli.Stats().failingFast);
}

// A server that closes every connection at once is not mute: each command dials anew.
TEST(RedisClient, ServerClosingAtOnceGetsOneDialPerCommand) {
  testsupport::SilentServer closing(/*accept=*/true, /*closeAtOnce=*/true);
  Client cli(Local(closing.port()));
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(cli.Do({"set", "k", "v"}).err);
    EXPECT_FALSE(cli.Stats().failingFast);
  }
  EXPECT_TRUE(Eventually([&] { return closing.accepted() == 10; }, 5s)) << closing.accepted();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(closing.accepted(), 10);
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

// Two patterns on one connection: the messages of both come in the order they were
// published, and a subscription that asked for it hears when it is in place or lost.
TEST(RedisSubscription, SeveralPatternsKeepOneOrder) {
  RedisServer server;
  Client cli(Local(server.port()));
  auto sub = cli.PSubscribe({"vesk:rtd:*", "vesk:err:*"}, /*reportLink=*/true);
  EXPECT_EQ(MustReceive(*sub).kind, redis::Message::Kind::kLinkUp);
  std::vector<std::pair<std::string, std::string>> sent;
  for (int i = 0; i < 200; ++i) {
    const std::string code = std::to_string(i % 7);
    sent.push_back({"vesk:rtd:" + code, code});
    if (i % 3 == 0) sent.push_back({"vesk:err:" + code, Payload(i)});
    sent.push_back({"vesk:cmd:" + code, "not subscribed"});
  }
  for (const auto& [channel, payload] : sent) {
    ASSERT_FALSE(cli.Do({"publish", channel, payload}).err);
  }
  for (const auto& [channel, payload] : sent) {
    if (channel.starts_with("vesk:cmd:")) continue;
    const redis::Message m = MustReceive(*sub);
    EXPECT_EQ(m.kind, redis::Message::Kind::kMessage);
    EXPECT_EQ(m.channel, channel);
    EXPECT_EQ(m.payload, payload);
    EXPECT_EQ(m.pattern, channel.starts_with("vesk:rtd:") ? "vesk:rtd:*" : "vesk:err:*");
  }
  server.Stop();
  EXPECT_EQ(MustReceive(*sub).kind, redis::Message::Kind::kLinkDown);
  server.Start();
  EXPECT_EQ(MustReceive(*sub).kind, redis::Message::Kind::kLinkUp);
}

// The messages of a gathering subscription one by one, taken from it a batch at a time.
class BatchReader {
 public:
  explicit BatchReader(redis::Subscription& sub) : sub_(sub) {}
  redis::Message Next() {
    while (pending_.empty()) {
      std::vector<redis::Message> batch;
      if (!sub_.ReceiveAll(&batch)) {
        ADD_FAILURE() << "subscription closed";
        return {};
      }
      ++batches_;
      pending_.insert(pending_.end(), batch.begin(), batch.end());
    }
    redis::Message m = pending_.front();
    pending_.pop_front();
    return m;
  }
  size_t batches() const { return batches_; }

 private:
  redis::Subscription& sub_;
  std::deque<redis::Message> pending_;
  size_t batches_ = 0;
};

// Gathering: what arrives during a pause comes in one batch, in order, none dropped, also
// beyond the queue's 100 messages; the link messages as without gathering.
TEST(RedisSubscription, GatheringHandsOverBatchesInOrder) {
  RedisServer server;
  Client cli(Local(server.port()));
  auto sub = cli.PSubscribe({"p*"}, /*reportLink=*/true, 200ms);
  BatchReader reader(*sub);
  ASSERT_EQ(reader.Next().kind, redis::Message::Kind::kLinkUp);
  constexpr int kMessages = 1500;
  std::vector<std::vector<std::string>> publish;
  for (int i = 0; i < kMessages; ++i) publish.push_back({"publish", "p1", Payload(i)});
  for (const redis::Result& r : cli.Pipeline(publish)) ASSERT_FALSE(r.err);
  const size_t batchesBefore = reader.batches();
  for (int i = 0; i < kMessages; ++i) {
    const redis::Message m = reader.Next();
    EXPECT_EQ(m.kind, redis::Message::Kind::kMessage);
    EXPECT_EQ(m.payload, Payload(i));
  }
  // Many messages per hand-over (all 1,500 were sent in one write).
  EXPECT_LT(reader.batches() - batchesBefore, static_cast<size_t>(kMessages) / 2);
  server.Stop();
  EXPECT_EQ(reader.Next().kind, redis::Message::Kind::kLinkDown);
  server.Start();
  EXPECT_EQ(reader.Next().kind, redis::Message::Kind::kLinkUp);
  PublishOnceSubscribed(server, "p2", "after");
  EXPECT_EQ(reader.Next().payload, "after");
}

// A subscription closed during its pause ends (a test that would hang otherwise).
TEST(RedisSubscription, GatheringCloseEndsThePause) {
  RedisServer server;
  Client cli(Local(server.port()));
  auto sub = cli.PSubscribe({"p*"}, /*reportLink=*/true, std::chrono::milliseconds(3600000));
  BatchReader reader(*sub);
  ASSERT_EQ(reader.Next().kind, redis::Message::Kind::kLinkUp);
  sub->Close();
  std::vector<redis::Message> batch;
  EXPECT_FALSE(sub->ReceiveAll(&batch));
  sub.reset();  // joins the receiver, which was pausing
}

// A plain server is its own only master; its refusal of CLUSTER SLOTS is asked once.
TEST(RedisClient, EachMasterOfAPlainServerIsTheServer) {
  RedisServer server;
  Client cli(Local(server.port()));
  server.Cli({"set", "a", "1"});
  const std::string scan[] = {"scan", "0", "match", "*", "count", "100"};
  for (int round = 0; round < 2; ++round) {
    const auto results = cli.DoOnEachMaster(scan);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].node, "127.0.0.1:" + std::to_string(server.port()));
    ASSERT_FALSE(results[0].result.err);
    EXPECT_EQ(results[0].result.reply.elements[1].elements.size(), 1u);
  }
  EXPECT_FALSE(cli.Stats().cluster);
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
