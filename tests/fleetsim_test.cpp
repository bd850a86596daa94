// The fleet simulator (build/fleetsim) briefly against a real redis-server: every simulated
// station's record lands under its own code with the service's lifetimes, the figures
// it prints add up, and the options take away what they name.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "redis_client.h"
#include "support/eventually.h"

#include "support/redis_cluster.h"
#include "support/redis_server.h"
#include "support/run_process.h"

namespace {

using testsupport::RedisServer;
using testsupport::RunProcess;

const std::string kFleetsim = std::string(VESKTX_BIN_DIR) + "/fleetsim";

// The name=value figures of fleetsim's one output line.
std::map<std::string, std::string> Figures(const std::string& out) {
  std::map<std::string, std::string> f;
  std::istringstream in(out);
  std::string item;
  while (in >> item) {
    const auto eq = item.find('=');
    if (eq != std::string::npos) f[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return f;
}

std::map<std::string, std::string> RunFleet(const std::string& url,
                                            std::vector<std::string> extra) {
  std::vector<std::string> args = {"--url",         url,    "--stations",  "5",
                                   "--period-ms",   "200",  "--warmup-ms", "200",
                                   "--duration-ms", "1000", "--prefix",    "smoke"};
  args.insert(args.end(), extra.begin(), extra.end());
  const auto r = RunProcess(kFleetsim, args, {.timeout = std::chrono::seconds(30)});
  EXPECT_EQ(r.status, 0) << r.err;
  return Figures(r.out);
}

int Ttl(const RedisServer& redis, const std::string& key) {
  return std::stoi(redis.Cli({"ttl", key}));
}

TEST(Fleetsim, EveryStationWritesItsRecordAndEverySubscriberGetsTheBurst) {
  RedisServer redis;
  auto f = RunFleet(redis.Url(), {"--burst", "3"});
  EXPECT_EQ(f["failed_cmds"], "0") << f["first_error"];
  EXPECT_GE(std::stoi(f["measured_cycles"]), 5);
  // Two notifications, 55 record keys, and DEL, HMSET and EXPIRE of the error hash.
  EXPECT_EQ(f["cmds_per_cycle"], "60.0");
  EXPECT_EQ(f["conns_per_station"], "2.00");  // one pooled, one subscription
  EXPECT_EQ(f["burst_delivered"], "15");      // 3 messages x 5 subscribers

  for (const std::string s : {"smoke0001", "smoke0003", "smoke0005"}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(redis.Cli({"eval", "return #redis.call('keys', ARGV[1])", "0", s + ":*"}), "56");
    EXPECT_EQ(redis.Cli({"get", s + ":fzdm"}), s);
    EXPECT_EQ(redis.Cli({"get", s + ":jzs"}), "3");
    const int ttl = Ttl(redis, s + ":now");
    EXPECT_GT(ttl, 0);
    EXPECT_LE(ttl, 10);
    EXPECT_NE(redis.Cli({"hget", s + ":errors", "tx70"}), "");
    const int errTtl = Ttl(redis, s + ":errors");
    EXPECT_GT(errTtl, 0);
    EXPECT_LE(errTtl, 7);
  }
  EXPECT_EQ(redis.Cli({"exists", "smoke0006:now"}), "0");
}

TEST(Fleetsim, KeyedOnlyRunSendsNoNotificationsAndHoldsOneConnection) {
  RedisServer redis;
  auto f = RunFleet(redis.Url(), {"--no-publish", "--no-subscribe", "--no-errors", "--burst", "3"});
  EXPECT_EQ(f["failed_cmds"], "0") << f["first_error"];
  EXPECT_EQ(f["cmds_per_cycle"], "56.0");  // 55 SETs and the DEL of the error hash
  EXPECT_EQ(f["conns_per_station"], "1.00");
  EXPECT_EQ(f["burst_delivered"], "0");
  EXPECT_EQ(redis.Cli({"exists", "smoke0002:errors"}), "0");
  EXPECT_EQ(redis.Cli({"get", "smoke0002:fzdm"}), "smoke0002");
}

// Pointed at one node of a three-master cluster, every station's keys land on the nodes
// that own their slots, with no command lost to a redirect.
TEST(Fleetsim, AgainstAClusterEveryKeyLandsOnItsOwner) {
  testsupport::RedisCluster cluster;
  auto f = RunFleet(cluster.Url(0), {"--stations", "2"});
  EXPECT_EQ(f["failed_cmds"], "0") << f["first_error"];
  std::set<int> owners;
  for (const std::string name : {"now", "fzdm", "jzs", "pl21", "kg23", "TX70", "TXR0", "errors"}) {
    const std::string key = "smoke0002:" + name;
    SCOPED_TRACE(key);
    const int64_t ttl = cluster.Ttl(key);
    EXPECT_GT(ttl, 0);
    EXPECT_LE(ttl, 10);
    owners.insert(cluster.Owner(key));
  }
  EXPECT_GT(owners.size(), 1u);  // a station's keys spread over the masters
}

// Every channel that a pattern subscription sees, with the payloads of the error channel.
class ChannelLog {
 public:
  ChannelLog(const RedisServer& redis, const std::string& pattern) {
    redis::ConnOptions o;
    o.host = "127.0.0.1";
    o.port = std::to_string(redis.port());
    sub_ = std::make_unique<redis::Subscription>(o, pattern);
    reader_ = std::thread([this] {
      redis::Message m;
      while (sub_->Receive(&m)) {
        std::lock_guard lk(mu_);
        channels_.insert(m.channel);
        payloads_[m.channel] = m.payload;
      }
    });
  }
  ~ChannelLog() {
    sub_->Close();
    reader_.join();
  }
  std::set<std::string> Channels() {
    std::lock_guard lk(mu_);
    return channels_;
  }
  std::string Payload(const std::string& channel) {
    std::lock_guard lk(mu_);
    return payloads_[channel];
  }

 private:
  std::unique_ptr<redis::Subscription> sub_;
  std::thread reader_;
  std::mutex mu_;
  std::set<std::string> channels_;
  std::map<std::string, std::string> payloads_;
};

// Notifications only: every station's record notification, the error notification of
// every second station, no key but those of the one station that runs whole cycles.
TEST(Fleetsim, NotifyOnlyRunPublishesAndOnlyTheFullStationsWriteKeys) {
  using namespace std::chrono_literals;
  RedisServer redis;
  ChannelLog log(redis, "vesk:*");
  ASSERT_TRUE(testsupport::Eventually([&] { return redis.Cli({"pubsub", "numpat"}) == "1"; }, 10s));
  auto f = RunFleet(redis.Url(), {"--notify-only", "--error-every", "2", "--full", "1"});
  EXPECT_EQ(f["failed_cmds"], "0") << f["first_error"];
  EXPECT_EQ(f["notify_only"], "1");
  EXPECT_EQ(f["full"], "1");
  EXPECT_EQ(f["subscribe"], "0");

  const std::set<std::string> want = {
      "vesk:rtd:smoke0001", "vesk:rtd:smoke0002", "vesk:rtd:smoke0003", "vesk:rtd:smoke0004",
      "vesk:rtd:smoke0005", "vesk:err:smoke0001", "vesk:err:smoke0003", "vesk:err:smoke0005"};
  ASSERT_TRUE(testsupport::Eventually([&] { return log.Channels() == want; }, 10s));
  EXPECT_NE(log.Payload("vesk:err:smoke0003").find("\"tx70\""), std::string::npos);

  // The full station's 55 record keys and its error hash, nothing of the others.
  EXPECT_EQ(redis.Cli({"eval", "return #redis.call('keys', ARGV[1])", "0", "smoke0001:*"}), "56");
  EXPECT_EQ(redis.Cli({"dbsize"}), "56");
}

TEST(Fleetsim, WrongCommandLineEndsWithStatus2) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--stations", "0"},
                                               {"--period-ms", "x"},
                                               {"--bogus"},
                                               {"--error-every", "0"},
                                               {"--full", "-1"}}) {
    const auto r = RunProcess(kFleetsim, args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_NE(r.err.find("Usage: fleetsim"), std::string::npos);
  }
}

}  // namespace
