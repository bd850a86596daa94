// The poll cycle and the publisher against a real Redis Cluster on loopback (found by
// itself from the address of one node), and against a plain redis-server, whose command
// stream must not change.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "conf_ini.h"
#include "func_crc16.h"
#include "func_hult.h"
#include "globals.h"
#include "rdsc.h"
#include "redis_cluster.h"
#include "support/ctrlsim_process.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/pty_peer.h"
#include "support/redis_cluster.h"
#include "support/redis_server.h"
#include "tx485.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::RedisCluster;

const std::string kStation = "CL1";

// The fixed read answers; Modbus read of slave 2, which the simulator does not play,
// fails: so every cycle writes the error hash too.
Cfg ClusterCfg(const std::string& port) {
  Cfg c = DefaultCfg();
  c.Com = port;
  c.Timeout = 200;  // ms
  c.Jzs = 1;
  c.Jzkg = {0, 1};
  c.Jzpl = {0, 5000};
  c.Res70 = GenerateMeta_Res70_A(1, false);
  const Bytes req = HexBytes("020300000002");
  const Crc16 crc = Crc16_A001(req);
  Bytes full = req;
  full.push_back(crc.lo);
  full.push_back(crc.hi);
  c.modbusRtuRcmds = {{full, "3-:h,2U:x"}};
  return c;
}

class ClusterCycle : public testing::Test {
 protected:
  void SetUp() override {
    fzdm = kStation;
    StoreRtd(std::make_shared<const Record>());
    ASSERT_TRUE(sim_.ok());
  }
  void TearDown() override {
    if (listener_.joinable()) {
      rdsc_->StopListening();
      listener_.join();
    }
    StoreRtd(std::make_shared<const Record>());
  }

  void Connect(const std::string& url) {
    NewRdscResult r = TryNewRdsc(url);
    ASSERT_FALSE(r.err);
    rdsc_ = std::move(r.rdsc);
    conf_ = ClusterCfg(sim_.path());
    link_ = std::make_unique<Tx485>(conf_);
    link_->publisher = rdsc_.get();
  }
  void Listen() {
    listener_ = std::thread([this] { rdsc_->Start(); });
  }

  // Keys the last cycle wrote: every key of the snapshot and the error hash.
  std::vector<std::string> CycleKeys() {
    std::vector<std::string> keys;
    for (const auto& [k, v] : *LoadRtd()) keys.push_back(kStation + ":" + k);
    return keys;
  }
  void FlushAll(const RedisCluster& c) {
    for (int m : c.Masters()) c.Cli(m, {"flushall"});
  }
  // Every key of the last cycle on the node that owns its slot, with its lifetime; the
  // error hash with its 7 s. Returns the number of keys found wanting.
  int MissingOnOwners(const RedisCluster& c) {
    int missing = 0;
    auto expect = [&](const std::string& k, int64_t life) {
      const int64_t ttl = c.Ttl(k);
      if (ttl < 1 || ttl > life) {
        std::string replies;
        for (int i = 0; i < c.size(); ++i) {
          const redis::Result r = c.Command(i, {"exists", k});
          replies += " [" + std::to_string(i) + ": " + (r.err ? r.err->text : "ok") + "]";
        }
        ADD_FAILURE() << k << " on node " << c.Owner(k) << " ttl " << ttl << replies;
        ++missing;
      }
    };
    for (const std::string& k : CycleKeys()) expect(k, 10);
    expect(kStation + ":errors", 7);
    return missing;
  }
  // Publishes a command on the node until the listener has logged it.
  bool CommandLogged(const RedisCluster& c, int node, const std::string& msg) {
    return Eventually(
        [&] {
          c.Cli(node, {"publish", "vesk:cmd:x", msg});
          return log_.Has("From: vesk:cmd:x Msg: " + msg);
        },
        20s);
  }

  CtrlSimProcess sim_{{"--quiet"}};
  testsupport::LogCapture log_;
  std::unique_ptr<Rdsc> rdsc_;
  Cfg conf_;  // the link reads it every cycle
  std::unique_ptr<Tx485> link_;
  std::thread listener_;
};

// A URL with database 2 that names one node of a three-master cluster.
TEST_F(ClusterCycle, EveryKeyOnItsOwnerNotificationAndCommandsAcrossNodes) {
  RedisCluster cluster;
  Connect(cluster.Url(0, "/2"));
  Listen();
  // A subscriber on another node than the one the station was given.
  redis::ConnOptions other;
  other.host = "127.0.0.1";
  other.port = std::to_string(cluster.port(2));
  redis::Subscription notes(other, "vesk:rtd:*");
  ASSERT_TRUE(Eventually([&] { return cluster.Cli(2, {"pubsub", "numpat"}) == "1"; }, 10s));

  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE(cycle);
    FlushAll(cluster);
    link_->Do_WorkOnce();
    EXPECT_EQ(MissingOnOwners(cluster), 0);
    redis::Message m;
    ASSERT_TRUE(notes.Receive(&m));
    EXPECT_EQ(m.channel, "vesk:rtd:" + kStation);
  }
  std::set<int> owners;
  for (const std::string& k : CycleKeys()) owners.insert(cluster.Owner(k));
  EXPECT_GE(owners.size(), 2u);  // the keys are really spread
  EXPECT_TRUE(rdsc_->cli->Stats().cluster);
  EXPECT_TRUE(CommandLogged(cluster, 1, "on node 1"));
  // The database of the URL cannot exist on a cluster: said once, not per connection.
  int lines = 0;
  for (const std::string& l : log_.Messages()) lines += l.find("database 0 only") != l.npos;
  EXPECT_EQ(lines, 1);
  notes.Close();
}

// A slot of the station's keys moves to another master while the station runs: first
// ASK (the key is being imported), then MOVED (the slot has moved): no cycle loses keys.
TEST_F(ClusterCycle, SlotMigratedWhileRunning) {
  RedisCluster cluster;
  Connect(cluster.Url(0));
  link_->Do_WorkOnce();
  ASSERT_TRUE(Eventually([&] { return rdsc_->cli->Stats().cluster; }, 5s));
  const std::string key = kStation + ":now";
  const int from = cluster.Owner(key);
  const int to = (from + 1) % cluster.size();
  const std::string slot = std::to_string(redis::KeySlot(key));
  const std::string fromId = cluster.Cli(from, {"cluster", "myid"});
  const std::string toId = cluster.Cli(to, {"cluster", "myid"});
  ASSERT_EQ(cluster.Cli(to, {"cluster", "setslot", slot, "importing", fromId}), "OK");
  ASSERT_EQ(cluster.Cli(from, {"cluster", "setslot", slot, "migrating", toId}), "OK");

  // Migrating: the keys of the slot are no longer on the old owner, so it answers ASK.
  FlushAll(cluster);
  link_->Do_WorkOnce();
  EXPECT_EQ(cluster.Cli(from, {"cluster", "countkeysinslot", slot}), "0");
  EXPECT_NE(cluster.Cli(to, {"cluster", "countkeysinslot", slot}), "0");
  for (const std::string& k : CycleKeys()) {
    if (redis::KeySlot(k) == redis::KeySlot(key)) continue;
    EXPECT_GE(cluster.Owner(k), 0) << k;
  }

  // The move completes: the old owner now answers MOVED, the map follows.
  for (int i = 0; i < cluster.size(); ++i) {
    cluster.Cli(i, {"cluster", "setslot", slot, "node", toId});
  }
  ASSERT_TRUE(Eventually([&] { return cluster.Owner(key) == to; }, 10s));
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle);
    FlushAll(cluster);
    link_->Do_WorkOnce();
    EXPECT_EQ(MissingOnOwners(cluster), 0);
    std::this_thread::sleep_for(1200ms);  // the map may be read anew in between
  }
}

// The master the station was given hands over to its replica (CLUSTER FAILOVER): every
// cycle goes on writing every key. Then that node dies: the subscription, which lived
// there, moves to another node and keeps logging commands, and the cycles still write
// every key.
TEST_F(ClusterCycle, FailoverAndTheSubscriptionMoves) {
  RedisCluster cluster({.masters = 3, .replicasPerMaster = 1, .password = ""});
  const int victim = cluster.Masters().front();
  int replica = -1;
  for (int i = 0; i < cluster.size(); ++i) {
    const std::string role = cluster.Cli(i, {"role"});
    if (role.starts_with("slave") &&
        role.find("\n" + std::to_string(cluster.port(victim)) + "\n") != std::string::npos) {
      replica = i;
    }
  }
  ASSERT_GE(replica, 0);
  Connect(cluster.Url(victim));
  Listen();
  ASSERT_TRUE(CommandLogged(cluster, replica, "before"));
  ASSERT_EQ(cluster.Cli(victim, {"pubsub", "numpat"}), "1");  // the subscription is there
  link_->Do_WorkOnce();
  FlushAll(cluster);
  link_->Do_WorkOnce();
  EXPECT_EQ(MissingOnOwners(cluster), 0);

  ASSERT_EQ(cluster.Cli(replica, {"cluster", "failover"}), "OK");
  ASSERT_TRUE(Eventually(
      [&] {
        return cluster.Cli(replica, {"role"}).starts_with("master") &&
               cluster.Cli(victim, {"role"}).starts_with("slave") && cluster.Healthy();
      },
      30s));
  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE(cycle);
    FlushAll(cluster);
    link_->Do_WorkOnce();
    EXPECT_EQ(MissingOnOwners(cluster), 0);
  }

  cluster.Kill(victim);
  EXPECT_TRUE(CommandLogged(cluster, replica, "after the failover"));
  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE(cycle);
    FlushAll(cluster);
    link_->Do_WorkOnce();
    EXPECT_EQ(MissingOnOwners(cluster), 0);
  }
}

// A plain redis-server sees exactly the commands of a cycle, in order: no CLUSTER, no
// ASKING, nothing else.
TEST_F(ClusterCycle, PlainServerSeesOnlyTheCycleCommands) {
  testsupport::RedisServer server;
  Connect(server.Url());
  testsupport::TempDir dir;
  const std::string out = dir / "monitor.txt";
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int monitor = testsupport::SpawnQuietly(
      {"redis-cli", "-h", "127.0.0.1", "-p", std::to_string(server.port()), "monitor"}, fd);
  ::close(fd);
  ASSERT_GT(monitor, 0);
  ASSERT_TRUE(Eventually([&] { return testsupport::ReadTextFile(out).starts_with("OK"); }, 10s));
  link_->Do_WorkOnce();
  link_->Do_WorkOnce();
  std::this_thread::sleep_for(300ms);
  kill(monitor, SIGKILL);
  waitpid(monitor, nullptr, 0);

  std::vector<std::string> want;
  for (int cycle = 0; cycle < 2; ++cycle) {
    want.insert(want.end(), {"publish", "publish"});  // the notification, the errors
    want.insert(want.end(), LoadRtd()->size(), "set");
    want.insert(want.end(), {"del", "hmset", "expire"});
  }
  std::vector<std::string> got;
  std::istringstream lines(testsupport::ReadTextFile(out));
  std::string line;
  while (std::getline(lines, line)) {
    const size_t q = line.find("] \"");
    if (q == std::string::npos) continue;
    got.push_back(line.substr(q + 3, line.find('"', q + 3) - q - 3));
  }
  EXPECT_EQ(got, want);
  EXPECT_FALSE(rdsc_->cli->Stats().cluster);
}

}  // namespace
