// Cluster routing: the slot of a key, redirect replies and the slot map (checked against
// a real cluster node's own answers), then the client against a real three-master
// cluster on loopback.
#include "redis_cluster.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "redis_client.h"
#include "support/eventually.h"
#include "support/redis_cluster.h"
#include "support/redis_server.h"

namespace {

using namespace std::chrono_literals;
using redis::Client;
using redis::ClientOptions;
using testsupport::Eventually;
using testsupport::RedisCluster;

ClientOptions At(const RedisCluster& c, int node) {
  ClientOptions o;
  o.conn.host = "127.0.0.1";
  o.conn.port = std::to_string(c.port(node));
  return o;
}

RedisCluster& SharedCluster() {
  static RedisCluster cluster;
  return cluster;
}

TEST(RedisClusterSlot, Crc16XmodemCheckValue) {
  EXPECT_EQ(redis::Crc16Xmodem("123456789"), 0x31C3);
  EXPECT_EQ(redis::Crc16Xmodem(""), 0);
}

// Every form of hash tag, and the station's own keys, as the cluster itself computes them.
TEST(RedisClusterSlot, SameSlotAsTheServer) {
  const RedisCluster& c = SharedCluster();
  const std::vector<std::string> keys = {"foo",
                                         "123456789",
                                         "S9:now",
                                         "S9:errors",
                                         "{user1000}.following",
                                         "foo{}{bar}",
                                         "foo{{bar}}zap",
                                         "foo{bar}{zap}",
                                         "{}",
                                         "{",
                                         "}{x}",
                                         "a{b",
                                         "站点:温度",
                                         std::string("k\0z", 3),
                                         "",
                                         "x{y}"};
  for (const std::string& k : keys) {
    EXPECT_EQ(redis::KeySlot(k), c.Command(0, {"cluster", "keyslot", k}).reply.integer) << k;
  }
}

TEST(RedisClusterSlot, Redirects) {
  struct Case {
    const char* text;
    std::optional<redis::Redirect> want;
  } cases[] = {
      {"MOVED 3999 127.0.0.1:6381", redis::Redirect{false, 3999, "127.0.0.1", "6381"}},
      {"ASK 0 10.0.0.2:7000", redis::Redirect{true, 0, "10.0.0.2", "7000"}},
      {"MOVED 16383 :6380", redis::Redirect{false, 16383, "", "6380"}},
      {"MOVED 1 ::1:6380", redis::Redirect{false, 1, "::1", "6380"}},
      {"MOVED 1 redis-a.example:6380", redis::Redirect{false, 1, "redis-a.example", "6380"}},
      {"MOVED 16384 127.0.0.1:6381", std::nullopt},
      {"MOVED -1 127.0.0.1:6381", std::nullopt},
      {"MOVED 1 127.0.0.1", std::nullopt},
      {"MOVED 1 127.0.0.1:70000", std::nullopt},
      {"MOVED x 127.0.0.1:1", std::nullopt},
      {"ERR unknown command", std::nullopt},
      {"ASKING", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = redis::ParseRedirect(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->ask, c.want->ask) << c.text;
    EXPECT_EQ(got->slot, c.want->slot) << c.text;
    EXPECT_EQ(got->host, c.want->host) << c.text;
    EXPECT_EQ(got->port, c.want->port) << c.text;
  }
}

TEST(RedisClusterSlot, SlotMapOfARealClusterCoversEverySlot) {
  const RedisCluster& c = SharedCluster();
  Client cli(At(c, 0));
  const redis::Result r = cli.Do({"cluster", "slots"});
  ASSERT_FALSE(r.err);
  const auto ranges = redis::ParseClusterSlots(r.reply);
  ASSERT_TRUE(ranges.has_value());
  std::vector<int> owners(redis::kSlotCount, 0);
  std::set<std::string> ports;
  for (const auto& range : *ranges) {
    for (int s = range.first; s <= range.last; ++s) ++owners[static_cast<size_t>(s)];
    ports.insert(range.port);
  }
  EXPECT_EQ(std::count(owners.begin(), owners.end(), 1), redis::kSlotCount);
  EXPECT_EQ(ports.size(), 3u);
  // Not of its form: refused whole.
  resp::Reply bad{resp::Type::kArray, "", 0, {resp::Reply{resp::Type::kInteger, "", 5, {}}}};
  EXPECT_FALSE(redis::ParseClusterSlots(bad).has_value());
  EXPECT_FALSE(redis::ParseClusterSlots(resp::Reply{resp::Type::kError, "ERR", 0, {}}));
}

TEST(RedisClusterSlot, SelectRefusal) {
  EXPECT_TRUE(redis::IsSelectRefusedByCluster("ERR SELECT is not allowed in cluster mode"));
  EXPECT_TRUE(
      redis::IsSelectRefusedByCluster("redis: SELECT: ERR SELECT is not allowed in cluster mode"));
  EXPECT_FALSE(redis::IsSelectRefusedByCluster("ERR DB index is out of range"));
}

// Keys of a station spread over the masters: each written on the node that owns its
// slot, with its lifetime; PUBLISH through any node reaches a subscriber on another.
TEST(RedisClusterClient, FindsTheClusterAndRoutesEveryKey) {
  const RedisCluster& c = SharedCluster();
  Client cli(At(c, 1));
  redis::ConnOptions third = At(c, 2).conn;
  redis::Subscription sub(third, "vesk:rtd:*");
  ASSERT_TRUE(Eventually([&] { return c.Cli(2, {"pubsub", "numpat"}) == "1"; }, 10s));
  std::vector<std::string> keys;
  for (int i = 0; i < 60; ++i) keys.push_back("ST7:value" + std::to_string(i));
  for (const auto& k : keys) EXPECT_FALSE(cli.Do({"set", k, "v", "ex", "10"}).err) << k;
  EXPECT_TRUE(cli.Stats().cluster);
  std::set<int> owners;
  for (const auto& k : keys) {
    const int owner = c.Owner(k);
    owners.insert(owner);
    const int64_t ttl = c.Ttl(k);
    EXPECT_GE(ttl, 1) << k;
    EXPECT_LE(ttl, 10) << k;
  }
  EXPECT_EQ(owners.size(), 3u);
  EXPECT_FALSE(cli.Do({"del", "ST7:errors"}).err);
  EXPECT_FALSE(cli.Do({"hmset", "ST7:errors", "tx70", "x"}).err);
  EXPECT_FALSE(cli.Do({"expire", "ST7:errors", "7"}).err);
  EXPECT_EQ(c.Cli(c.Owner("ST7:errors"), {"hget", "ST7:errors", "tx70"}), "x");
  EXPECT_FALSE(cli.Do({"publish", "vesk:rtd:ST7", "ST7"}).err);
  redis::Message m;
  ASSERT_TRUE(sub.Receive(&m));
  EXPECT_EQ(m.payload, "ST7");
  sub.Close();
}

// SCAN on every master finds a station's keys wherever their slots are, on a client
// that has not yet met a redirect (the cluster is found by asking for its slot map).
TEST(RedisClusterClient, ScanOnEveryMasterFindsKeysOfAllSlots) {
  const RedisCluster& c = SharedCluster();
  std::set<std::string> written;
  for (int i = 0; i < 30; ++i) {
    const std::string k = "SCAN9:v" + std::to_string(i);
    c.Command(c.Owner(k), {"set", k, "1", "ex", "60"});
    written.insert(k);
  }
  Client cli(At(c, 0));
  const std::vector<std::string> masters = cli.Masters();
  EXPECT_EQ(masters.size(), 3u);
  EXPECT_TRUE(cli.Stats().cluster);
  std::set<std::string> found;
  for (const std::string& node : masters) {
    std::string cursor = "0";
    do {
      const std::string args[] = {"scan", cursor, "match", "SCAN9:*", "count", "100"};
      const redis::Result r = cli.DoOnNode(node, args);
      ASSERT_FALSE(r.err) << node;
      cursor = r.reply.elements[0].str;
      for (const auto& k : r.reply.elements[1].elements) found.insert(k.str);
    } while (cursor != "0");
  }
  EXPECT_EQ(found, written);
  const std::string dbsize[] = {"dbsize"};
  EXPECT_EQ(cli.DoOnEachMaster(dbsize).size(), 3u);
}

// A mute master costs one time-out; its commands then fail at once while the other
// masters' keys go on being written; once it answers again, so are its keys.
TEST(RedisClusterClient, MuteNodeFailsFastOthersUnaffected) {
  RedisCluster c;
  ClientOptions o = At(c, 0);
  o.conn.readTimeout = 1s;
  Client cli(o);
  std::vector<std::string> keys;
  for (int i = 0; i < 30; ++i) keys.push_back("ST8:value" + std::to_string(i));
  for (const auto& k : keys) ASSERT_FALSE(cli.Do({"set", k, "1"}).err) << k;
  const int mute = c.Owner(keys[0]);
  c.Pause(mute);
  const auto t0 = std::chrono::steady_clock::now();
  int failed = 0, mutesKeys = 0;
  for (const auto& k : keys) {
    failed += cli.Do({"set", k, "2"}).err ? 1 : 0;
  }
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 2500ms);  // one time-out, not one per key of the mute node
  EXPECT_TRUE(cli.Stats().failingFast);
  c.Resume(mute);
  for (const auto& k : keys) {
    if (c.Owner(k) == mute) ++mutesKeys;
  }
  EXPECT_EQ(failed, mutesKeys);  // every key of the others was written
  EXPECT_TRUE(Eventually([&] { return !cli.Stats().failingFast; }, 10s));
  for (const auto& k : keys) EXPECT_FALSE(cli.Do({"set", k, "3"}).err) << k;
  for (const auto& k : keys) EXPECT_EQ(c.Cli(c.Owner(k), {"get", k}), "3") << k;
}

// A pipeline of commands on one key, sent first to a node that does not own it: the
// redirect is followed for the whole rest of the pipeline, every reply in order.
TEST(RedisClusterClient, PipelineFollowsTheRedirectToTheKeysNode) {
  const RedisCluster& c = SharedCluster();
  const std::string key = "vesk:his:P9";
  const int owner = c.Owner(key);
  Client cli(At(c, (owner + 1) % c.size()));  // a node that redirects
  std::vector<std::vector<std::string>> cmds;
  for (int i = 1; i <= 50; ++i) {
    cmds.push_back({"xadd", key, "maxlen", "~", "1000", "*", "seq", std::to_string(i)});
  }
  const std::vector<redis::Result> replies = cli.DoPipeline(cmds);
  ASSERT_EQ(replies.size(), cmds.size());
  for (const auto& r : replies) {
    EXPECT_FALSE(r.err) << r.err->text;
    EXPECT_EQ(r.reply.type, resp::Type::kBulk);
  }
  EXPECT_EQ(c.Cli(owner, {"xlen", key}), "50");
  EXPECT_GE(cli.Stats().redirects, 1);
  // Now known: the next pipeline goes straight to the owner.
  const int64_t before = cli.Stats().redirects;
  EXPECT_FALSE(cli.DoPipeline(cmds).back().err);
  EXPECT_EQ(cli.Stats().redirects, before);
  EXPECT_EQ(c.Cli(owner, {"xlen", key}), "100");
}

}  // namespace
