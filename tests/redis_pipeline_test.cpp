// Pipelined commands (one write, the replies in order) against a real redis-server, and the
// record's SETs that the poll cycle sends that way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "globals.h"
#include "rdsc.h"
#include "redis_client.h"
#include "support/redis_server.h"

namespace {

using redis::Client;
using redis::ClientOptions;
using testsupport::RedisServer;

// Points the client at loopback on the given port and leaves every other option at its default.
ClientOptions Local(uint16_t port) {
  ClientOptions o;
  o.conn.host = "127.0.0.1";
  o.conn.port = std::to_string(port);
  return o;
}

TEST(RedisPipeline, RepliesComeBackInOrderWithPerCommandErrors) {
  RedisServer server;
  Client cli(Local(server.port()));
  const std::vector<std::vector<std::string>> cmds = {
      {"set", "k1", "v1"},
      {"incr", "k1"},  // not a number: an error reply for this command only
      {"get", "k1"},
      {"set", "k2", "v2", "ex", "10"},
  };
  std::vector<redis::Result> r = cli.DoPipeline(cmds);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_FALSE(r[0].err);
  EXPECT_EQ(r[0].reply.str, "OK");
  // INCR on "v1" fails, yet only this entry carries the error; the commands before and after it
  // still get their own replies in order.
  ASSERT_TRUE(r[1].err);
  EXPECT_NE(r[1].err->text.find("not an integer"), std::string::npos) << r[1].err->text;
  EXPECT_FALSE(r[2].err);
  EXPECT_EQ(r[2].reply.str, "v1");
  EXPECT_FALSE(r[3].err);
  EXPECT_EQ(server.Cli({"get", "k2"}), "v2");
  // The connection stays usable after an error reply.
  EXPECT_EQ(cli.Do({"get", "k2"}).reply.str, "v2");
  // An empty pipeline gives an empty result vector.
  EXPECT_TRUE(cli.DoPipeline({}).empty());
}

TEST(RedisPipeline, WithoutServerEveryCommandCarriesTheError) {
  // Nothing listens on this port, so the dial fails; the result still holds one entry per command,
  // each with an error.
  Client cli(Local(testsupport::FreeLoopbackPort()));
  std::vector<redis::Result> r =
      cli.DoPipeline(std::vector<std::vector<std::string>>{{"set", "a", "1"}, {"set", "b", "2"}});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_TRUE(r[0].err);
  EXPECT_TRUE(r[1].err);
}

TEST(RedisPipeline, SetAllWritesEveryKeyWithItsExpiry) {
  RedisServer server;
  // The fzdm value becomes the key prefix, so "k0" is stored as "pipe01:k0".
  fzdm = "pipe01";
  NewRdscResult made = TryNewRdsc(server.Url());
  ASSERT_FALSE(made.err);
  Record rec;
  for (int i = 0; i < 60; ++i) rec["k" + std::to_string(i)] = i;
  rec["text"] = std::string("X");
  made.rdsc->SetAll(rec);
  EXPECT_EQ(server.Cli({"get", "pipe01:k0"}), "0");
  EXPECT_EQ(server.Cli({"get", "pipe01:k59"}), "59");
  EXPECT_EQ(server.Cli({"get", "pipe01:text"}), "X");
  // SetAll gives each key an expiry; TTL must lie between 1 and 10 seconds.
  const int ttl = std::stoi(server.Cli({"ttl", "pipe01:k30"}));
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 10);
  // 60 numbered keys plus "text" make 61, so no other key was written.
  EXPECT_EQ(server.Cli({"dbsize"}), "61");
}

}  // namespace
