// The running service end to end: the built vesktx under a station name, the controller
// simulator behind a port symlink, a real redis-server and a UDP receiver of the test.
#include <gtest/gtest.h>
#include <signal.h>

#include <asio/ip/udp.hpp>
#include <atomic>
#include <ctime>
#include <iomanip>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "support/ctrlsim_process.h"
#include "support/eventually.h"
#include "support/redis_server.h"
#include "support/run_process.h"
#include "support/silent_listener.h"
#include "support/udp_receiver.h"

namespace {

using namespace std::chrono_literals;
using testsupport::UdpReceiver;
using Clock = std::chrono::steady_clock;
using testsupport::RedisServer;
using testsupport::TempDir;

// Keys and raw values of a flat JSON object whose keys need no escapes, in their order.
std::vector<std::pair<std::string, std::string>> Members(const std::string& json) {
  std::vector<std::pair<std::string, std::string>> out;
  static const std::regex member(R"re([{,]"([^"\\]*)":("(?:[^"\\]|\\.)*"|-?\d+))re");
  for (auto it = std::sregex_iterator(json.begin(), json.end(), member);
       it != std::sregex_iterator(); ++it) {
    out.emplace_back((*it)[1], (*it)[2]);
  }
  return out;
}

std::string Value(const std::vector<std::pair<std::string, std::string>>& members,
                  const std::string& key) {
  for (const auto& [k, v] : members) {
    if (k == key) return v;
  }
  return "<absent>";
}

// The listener's line for the command the tests send; the runner then sends SIGTERM.
const std::string kCommandLine = "From: vesk:cmd:x Msg: hello";

// The built vesktx copied as dir/vesktx-<code> next to its .ini, run on a thread of the
// test until its log shows the command line.
class Service {
 public:
  Service(const std::string& code, const std::string& ini,
          std::chrono::milliseconds timeout = 25s) {
    const std::string exe = testsupport::CopyProgram("vesktx", dir_.path(), "vesktx-" + code);
    testsupport::WriteTextFile(exe + ".ini", ini);
    runner_ = std::thread([this, exe, timeout] {
      result_ = testsupport::RunProcess(
          exe, {}, {.cwd = dir_.path(), .timeout = timeout, .stopWhenStderrHas = kCommandLine});
      ended_ = true;
    });
  }
  ~Service() {
    if (runner_.joinable()) runner_.join();
  }

  // Publishes the command on vesk:cmd:x until the service has ended; its outcome.
  const testsupport::ProcessResult& Stop(const RedisServer& server) {
    const auto deadline = Clock::now() + 20s;
    while (!ended_ && Clock::now() < deadline) {
      server.Cli({"publish", "vesk:cmd:x", "hello"});
      std::this_thread::sleep_for(200ms);
    }
    runner_.join();
    return result_;
  }

 private:
  TempDir dir_;
  std::thread runner_;
  std::atomic<bool> ended_ = false;
  testsupport::ProcessResult result_;
};

TEST(VesktxService, PollsPublishesSendsListensAndEndsOnSigterm) {
  RedisServer server;
  TempDir dir;
  const std::string port = dir / "ttyVESK";
  CtrlSimProcess sim(
      {"--units", "2", "--reg", "1:0=250", "--reg", "1:1=-200", "--link", port, "--quiet"});
  ASSERT_TRUE(sim.ok());
  UdpReceiver receiver;
  const auto start = Clock::now();
  Service service(
      "S9", "com=" + port + "\ntimeout=200\njzs=2\njzkg=0,1,1\njzpl=0,5000,4500\nredis=" +
                server.Url() + "\nudp-port=" + std::to_string(testsupport::FreeLoopbackPort()) +
                "\nudp-addrs=" + receiver.Addr() +
                "\n[modbus_rtu_read]\nr1 = 010300000002C40B=3-:h,2U:t1,2I:t2\n[sjbm]\nt1 = "
                "temp_a\n");

  // The first datagram, 5 s after start: the first cycle's record (it ended long before).
  const std::optional<std::string> datagram = receiver.Receive(12s);
  ASSERT_TRUE(datagram.has_value());
  EXPECT_GE(Clock::now() - start, 4s);
  const auto members = Members(*datagram);
  std::vector<std::string> keys;
  for (const auto& [k, v] : members) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << *datagram;
  EXPECT_EQ(
      datagram->size(), 2 +
                            [&] {
                              size_t n = 0;
                              for (const auto& [k, v] : members) n += k.size() + v.size() + 4;
                              return n - 1;  // no white space, nothing else in the object
                            }())
      << *datagram;
  EXPECT_LT(std::find(keys.begin(), keys.end(), "TX70"),
            std::find(keys.begin(), keys.end(), "com"));
  EXPECT_EQ(Value(members, "fzdm"), "\"S9\"");
  EXPECT_EQ(Value(members, "com"), "\"" + port + "\"");
  EXPECT_EQ(Value(members, "jzs"), "2");
  EXPECT_EQ(Value(members, "pl22"), "4500");
  EXPECT_EQ(Value(members, "TXR0"), "\"010300000002c40b=01030400faff389a20\"");
  EXPECT_EQ(Value(members, "t2"), "-200");
  EXPECT_EQ(Value(members, "temp_a"), "250");

  // The keys of the first cycle in Redis, no errors.
  EXPECT_EQ(server.Cli({"get", "S9:temp_a"}), "250");
  EXPECT_EQ(server.Cli({"get", "S9:com"}), port);
  const int ttl = std::stoi(server.Cli({"ttl", "S9:t1"}));
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 10);
  EXPECT_EQ(server.Cli({"exists", "S9:errors"}), "0");

  const testsupport::ProcessResult& result = service.Stop(server);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.signal, SIGTERM);
  const std::string& log = result.err;
  EXPECT_NE(log.find(kCommandLine), std::string::npos);
  EXPECT_NE(log.find(": Start 485...\n"), std::string::npos);
  EXPECT_NE(log.find(": UdpInited: [::]:"), std::string::npos);
  EXPECT_EQ(log.find("ll.Err"), std::string::npos);
}

// A controller that never answers makes the first cycle outlast the UDP publisher's first
// tick: two read time-outs of 4 s (the drain before the request and the read) against a
// tick 5 s after start, so that tick sends the empty snapshot.
TEST(VesktxService, DatagramBeforeTheFirstCycleEndsIsEmpty) {
  RedisServer server;
  TempDir dir;
  const std::string port = dir / "ttyVESK";
  CtrlSimProcess sim({"--silent", "--link", port, "--quiet"});
  ASSERT_TRUE(sim.ok());
  UdpReceiver receiver;
  Service service("S8", "com=" + port +
                            "\ntimeout=4000\njzs=1\njzkg=1,1\njzpl=0,5000\nredis=" + server.Url() +
                            "\nudp-port=" + std::to_string(testsupport::FreeLoopbackPort()) +
                            "\nudp-addrs=" + receiver.Addr() + "\n");
  // The first cycle lasts at least two 4 s read time-outs, so the tick 5 s after start
  // finds the empty snapshot; a later tick carries the first cycle's record.
  EXPECT_EQ(receiver.Receive(12s), "{}");
  std::optional<std::string> second;
  for (int tick = 0; tick < 4 && (!second || *second == "{}"); ++tick)
    second = receiver.Receive(12s);
  ASSERT_TRUE(second.has_value());
  const auto members = Members(*second);
  EXPECT_EQ(Value(members, "fzdm"), "\"S8\"");
  EXPECT_EQ(Value(members, "com"), "\"" + port + "\"");
  EXPECT_EQ(Value(members, "TX70"), "<absent>");
  // Each cycle outlasts the hash's 7 s life, so it is looked for while it is there.
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        return server.Cli({"hgetall", "S8:errors"}) == "tx70\n固定读响应数据缺失:0/29";
      },
      20s));
  EXPECT_EQ(service.Stop(server).signal, SIGTERM);
}

// Seconds since the record's "now" (local date-time text) was taken.
int64_t AgeSeconds(const std::string& quotedNow) {
  std::tm tm{};
  std::istringstream in(quotedNow.substr(1, quotedNow.size() - 2));
  in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::time(nullptr) - std::mktime(&tm));
}

std::string LocalNowText() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::ostringstream out;
  out << std::put_time(&tm, "%Y-%m-%d %H:%M:%S");
  return out.str();
}

// While Redis is mute the station keeps polling: every datagram carries a record of a
// cycle that ran at most about one period and one client time-out ago (a mute server
// that stalled every command would freeze it for minutes), and within two cycles of the
// server answering again the keys are written again.
enum class Mute { kFrozenServer, kListenerThatNeverAnswers };

void PollsThroughMuteRedis(Mute how, std::chrono::seconds outage) {
  RedisServer server;
  TempDir dir;
  const std::string port = dir / "ttyVESK";
  CtrlSimProcess sim({"--units", "1", "--link", port, "--quiet"});
  ASSERT_TRUE(sim.ok());
  UdpReceiver receiver;
  Service service("M1",
                  "com=" + port +
                      "\ntimeout=200\njzs=1\njzkg=1,1\njzpl=0,5000\nredis=" + server.Url() +
                      "\nudp-port=" + std::to_string(testsupport::FreeLoopbackPort()) +
                      "\nudp-addrs=" + receiver.Addr() + "\n",
                  outage + 90s);
  ASSERT_TRUE(testsupport::Eventually([&] { return !server.Cli({"get", "M1:now"}).empty(); }, 15s));

  std::optional<testsupport::SilentServer> silent;
  if (how == Mute::kFrozenServer) {
    server.Pause();
  } else {
    server.Stop();
    silent.emplace(/*accept=*/true, /*closeAtOnce=*/false, server.port());
  }
  std::set<std::string> nows;
  const auto outageEnd = Clock::now() + outage;
  while (Clock::now() < outageEnd) {
    const std::optional<std::string> datagram = receiver.Receive(12s);
    ASSERT_TRUE(datagram.has_value());
    const auto members = Members(*datagram);
    const std::string now = Value(members, "now");
    EXPECT_LE(AgeSeconds(now), 12) << *datagram;
    EXPECT_NE(Value(members, "TX70"), "<absent>") << *datagram;  // the fixed read ran
    nows.insert(now);
  }
  EXPECT_GE(nows.size(), static_cast<size_t>(outage / 5s) - 2);

  if (how == Mute::kFrozenServer) {
    server.Resume();
  } else {
    silent.reset();
    server.Start();
  }
  const std::string answeringSince = LocalNowText();
  // Written by a cycle that began after the server answered again: within two cycles.
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        return server.Cli({"get", "M1:now"}) >= answeringSince;
      },
      10s + 5s))
      << server.Cli({"get", "M1:now"}) << " < " << answeringSince;
  EXPECT_NE(server.Cli({"get", "M1:TX70"}), "");
  EXPECT_EQ(service.Stop(server).signal, SIGTERM);
}

TEST(VesktxService, KeepsPollingWhileRedisIsFrozen) {
  PollsThroughMuteRedis(Mute::kFrozenServer, 30s);
}

TEST(VesktxService, KeepsPollingWhileRedisListenerNeverAnswers) {
  PollsThroughMuteRedis(Mute::kListenerThatNeverAnswers, 20s);
}

}  // namespace
