// The running service end to end: the built vesktx under a station name, the controller
// simulator behind a port symlink, a real redis-server and a UDP receiver of the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/ip/udp.hpp>
#include <atomic>
#include <ctime>
#include <iomanip>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "rdsc.h"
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

// A command message of several MB: its line shows the payload cut, with its length, and
// the log goes on: the cycle lines after it and a later small message (the runner's
// "hello") are logged.
TEST(VesktxService, HugeCommandMessageIsLoggedCutAndTheLogGoesOn) {
  RedisServer server;
  TempDir dir;
  const std::string port = dir / "ttyVESK";
  CtrlSimProcess sim({"--reg", "1:0=250", "--link", port, "--quiet"});
  ASSERT_TRUE(sim.ok());
  Service service("S6",
                  "com=" + port +
                      "\ntimeout=200\njzs=1\njzkg=0,1\njzpl=0,5000\nredis=" + server.Url() +
                      "\nudp-port=" + std::to_string(testsupport::FreeLoopbackPort()) +
                      "\n[modbus_rtu_read]\nr1 = 010300000002C40B=3-:h,2U:t1\n",
                  60s);
  ASSERT_TRUE(testsupport::Eventually([&] { return server.Cli({"get", "S6:t1"}) == "250"; }, 20s));

  const std::string huge(5'000'000, 'm');
  const std::unique_ptr<Rdsc> publisher = TryNewRdsc(server.Url()).rdsc;
  // Sent once the listener is subscribed: PUBLISH answers how many received it.
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        return publisher->cli->Do({"publish", "vesk:cmd:x", huge}).reply.integer == 1;
      },
      20s));
  // A cycle after the huge message: its keys written anew.
  server.Cli({"del", "S6:t1"});
  ASSERT_TRUE(testsupport::Eventually([&] { return server.Cli({"get", "S6:t1"}) == "250"; }, 20s));

  const testsupport::ProcessResult& result = service.Stop(server);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.signal, SIGTERM);
  const std::string& log = result.err;
  const std::string cutLine = ": From: vesk:cmd:x Msg: " + huge.substr(0, Rdsc::kShownPayload) +
                              "... [cut: 5000000 bytes in all]\n";
  const size_t cutAt = log.find(cutLine);
  ASSERT_NE(cutAt, std::string::npos) << log.substr(0, 2000);
  EXPECT_EQ(log.find(cutLine, cutAt + 1), std::string::npos);  // once
  const size_t helloAt = log.find(kCommandLine + "\n", cutAt);
  EXPECT_NE(helloAt, std::string::npos);
  // A cycle's answer line after the huge message, before the small one.
  const size_t cycleAt = log.find(": RO:", cutAt);
  EXPECT_NE(cycleAt, std::string::npos) << log.substr(0, 2000);
  EXPECT_LT(cycleAt, helloAt);
  EXPECT_LT(log.size(), 200'000u);  // no line near the payload's size
}

// A configuration typed with a Chinese input method: full-width (U+3000) and no-break
// (U+00A0) spaces after values, around keys, list items, layout items, bit names and
// aliases. The service starts (jzs=2 is read, so the unit counts match) and decodes.
TEST(VesktxService, FullWidthSpacesInTheConfigurationAreWhiteSpace) {
  const std::string W = "\xE3\x80\x80";
  const std::string N = "\xC2\xA0";
  RedisServer server;
  TempDir dir;
  const std::string port = dir / "ttyVESK";
  CtrlSimProcess sim({"--units", "2", "--link", port, "--quiet"});
  ASSERT_TRUE(sim.ok());
  UdpReceiver receiver;
  const std::string res70 = W + "1u:jzs," + W + "2d:sw" + N +
                            ",2d:hw12,2d:gy10,2d:gw10,2d:hy10,2d:hw11," + W +
                            "2d:gy21,2d:gw21,2d:hy21,2d:hw21,2d:gy22,2d:gw22,2d:hy22,2d:hw22" +
                            ",2u:dl10,2i:ll10," + N + "2u:dl21,2i:ll21,2u:dl22,2i:ll22" + W +
                            ",1b:" + W + "dx22" + N + "|" + W + "dx21" + W + ",1b:bj22|bj21";
  Service service(
      "S7", "com=" + port + W + "\ntimeout=200\njzs=2" + W + "\n" + W + "jzkg" + N + "=0," + W +
                "1,1" + N + "\njzpl=0,5000" + W + ",0\nredis=" + server.Url() + N +
                "\nudp-port=" + std::to_string(testsupport::FreeLoopbackPort()) +
                "\nudp-addrs=" + W + receiver.Addr() + N + "\nres70=" + W + res70 + W +
                "\n[xzgs]\n" + N + "gy10" + W + "=" + W + "/5" + W + "\n[dxsz]\n*2 =" + W + "hy10" +
                N + "\n[sjbm]\n" + W + "gy21" + N + "=" + W + "pa" + N + "," + N + "pb" + W + "\n");

  const std::optional<std::string> datagram = receiver.Receive(12s);
  ASSERT_TRUE(datagram.has_value());
  const auto members = Members(*datagram);
  EXPECT_EQ(Value(members, "com"), "\"" + port + "\"");
  EXPECT_EQ(Value(members, "jzs"), "2");
  EXPECT_EQ(Value(members, "sw"), "120");
  EXPECT_EQ(Value(members, "gy10"), "9");   // 45 / 5
  EXPECT_EQ(Value(members, "hy10"), "60");  // 30 * 2
  EXPECT_EQ(Value(members, "ll10"), "1234");
  EXPECT_EQ(Value(members, "gy21"), "39");
  EXPECT_EQ(Value(members, "pa"), "39");
  EXPECT_EQ(Value(members, "pb"), "39");
  EXPECT_EQ(Value(members, "gy22"), "40");
  EXPECT_EQ(Value(members, "dl21"), "300");  // unit 1 runs at 50 Hz: 30 A
  EXPECT_EQ(Value(members, "ll22"), "0");
  EXPECT_EQ(Value(members, "dx21"), "1");
  EXPECT_EQ(Value(members, "dx22"), "0");
  EXPECT_EQ(server.Cli({"get", "S7:pb"}), "39");
  EXPECT_EQ(server.Cli({"exists", "S7:errors"}), "0");

  const testsupport::ProcessResult& result = service.Stop(server);
  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_EQ(result.err.find("配置错误"), std::string::npos) << result.err;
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

// The service with standard error on a pipe that nobody reads: the pipe fills, then the
// log's own buffer; the poll cycle, the listener and UDP go on regardless.
class UnreadStderrService {
 public:
  UnreadStderrService(const std::string& dir, const std::string& code, const std::string& ini) {
    const std::string exe = testsupport::CopyProgram("vesktx", dir, "vesktx-" + code);
    testsupport::WriteTextFile(exe + ".ini", ini);
    int fds[2];
    if (::pipe(fds) != 0) return;
    ::fcntl(fds[0], F_SETPIPE_SZ, 4096);  // the smallest pipe: it fills at once
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDERR_FILENO);
      const int devNull = ::open("/dev/null", O_WRONLY);
      ::dup2(devNull, STDOUT_FILENO);
      ::close(fds[0]);
      ::chdir(dir.c_str());
      ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    err_ = fds[0];
  }
  ~UnreadStderrService() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (err_ >= 0) ::close(err_);
  }
  bool ok() const { return pid_ > 0 && err_ >= 0; }

  // Reads standard error until it holds `text` or `limit` has passed; all read so far.
  const std::string& ReadUntil(const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    char buf[65536];
    while (read_.find(text) == std::string::npos && Clock::now() < deadline) {
      pollfd p{err_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(err_, buf, sizeof buf);
      if (n <= 0) break;
      read_.append(buf, static_cast<size_t>(n));
    }
    return read_;
  }

 private:
  int pid_ = -1;
  int err_ = -1;
  std::string read_;
};

TEST(VesktxService, UnreadStandardErrorNeitherStopsNorGarblesTheService) {
  RedisServer server;
  TempDir dir;
  const std::string port = dir / "ttyVESK";
  CtrlSimProcess sim({"--reg", "1:0=250", "--link", port, "--quiet"});
  ASSERT_TRUE(sim.ok());
  UnreadStderrService service(
      dir.path(), "S7",
      "com=" + port + "\ntimeout=100\njzs=1\njzkg=0,1\njzpl=0,5000\nredis=" + server.Url() +
          "\n[modbus_rtu_read]\nr1 = 010300000002C40B=3-:h,2U:t1\n");
  ASSERT_TRUE(service.ok());

  // 30 s without a reader. 400 commands, each as long as a command line shows whole, make
  // the listener log 1.6 MiB, more than the log holds; meanwhile every cycle must refresh
  // the keys.
  const std::string big(Rdsc::kShownPayload, 'x');
  const std::unique_ptr<Rdsc> publisher = TryNewRdsc(server.Url()).rdsc;
  std::set<std::string> nows;
  const auto start = Clock::now();
  for (int i = 0; Clock::now() - start < 30s; ++i) {
    for (int k = 0; k < 10 && i < 40; ++k) publisher->Publish("vesk:cmd:x", big);
    nows.insert(server.Cli({"get", "S7:now"}));
    std::this_thread::sleep_for(500ms);
  }
  nows.erase("");
  EXPECT_GE(nows.size(), 5u);                      // a cycle every 5 s: six or seven in 30 s
  EXPECT_EQ(server.Cli({"get", "S7:t1"}), "250");  // still fresh (the keys live 10 s)

  // Read again: the drop note comes, once, and every line keeps its form and is whole.
  service.ReadUntil("lines dropped", 20s);
  const std::string log = service.ReadUntil("\nnever\n", 6s);  // and a few more lines
  const size_t notePos = log.find("lines dropped");
  ASSERT_NE(notePos, std::string::npos);
  EXPECT_EQ(log.find("lines dropped", notePos + 1), std::string::npos);
  const size_t noteStart = log.rfind('\n', notePos) + 1;
  const std::string noteLine = log.substr(noteStart, log.find('\n', notePos) - noteStart);
  EXPECT_TRUE(std::regex_match(
      noteLine, std::regex(R"(\d\d:\d\d:\d\d\.\d{6} log\.cpp:\d+: Log:[1-9]\d* lines dropped, )"
                           R"(standard error was blocked)")))
      << noteLine;
  // Long lines are checked by their head only (std::regex recurses per character).
  const std::regex prefix(R"(\d\d:\d\d:\d\d\.\d{6} [a-z0-9_]+\.cpp:\d+: )");
  std::istringstream lines(log.substr(0, log.rfind('\n')));
  size_t commands = 0;
  for (std::string l; std::getline(lines, l);) {
    ASSERT_TRUE(std::regex_search(l.substr(0, 60), prefix, std::regex_constants::match_continuous))
        << l.substr(0, 200);
    if (l.find(": From: vesk:cmd:x Msg: ") != std::string::npos) {
      ++commands;
      EXPECT_TRUE(l.ends_with(" Msg: " + big));
    }
  }
  EXPECT_GT(commands, 0u);
  EXPECT_LT(commands, 400u);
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
