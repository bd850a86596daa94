// The history end to end with a real redis-server: the history's threads in this process
// (entries, an outage, an error reply, the stream's cap), then the built station on the
// controller simulator (a day's backlog drained while the live cycles go on, kill -9 with
// a backlog, a full disk on a small tmpfs, and a station without the history).
#include "his_send.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "globals.h"
#include "support/background_process.h"
#include "support/ctrlsim_process.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/redis_server.h"
#include "support/run_process.h"
#include "support/udp_receiver.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Eventually;
using testsupport::RedisServer;
using testsupport::TempDir;

struct StreamEntry {
  std::string id;
  std::vector<std::string> fields;  // names and values in their order
  std::string Field(const std::string& name) const {
    for (size_t i = 0; i + 1 < fields.size(); i += 2) {
      if (fields[i] == name) return fields[i + 1];
    }
    return "<absent>";
  }
  uint64_t Seq() const { return std::stoull(Field("seq")); }
};

std::unique_ptr<redis::Client> ClientFor(const RedisServer& server) {
  redis::ClientOptions o;
  o.conn.host = "127.0.0.1";
  o.conn.port = std::to_string(server.port());
  o.conn.readTimeout = 20s;  // pages of a long stream on a loaded machine
  return std::make_unique<redis::Client>(o);
}

// The whole stream, oldest first (read in pages).
std::vector<StreamEntry> ReadStream(redis::Client& cli, const std::string& key) {
  std::vector<StreamEntry> out;
  std::string from = "-";
  for (;;) {
    redis::Result r = cli.Do({"xrange", key, from, "+", "count", "2000"});
    if (r.err) ADD_FAILURE() << "XRANGE: " << r.err->text;
    if (r.err || r.reply.elements.empty()) return out;
    for (const resp::Reply& e : r.reply.elements) {
      StreamEntry se;
      se.id = e.elements.at(0).str;
      for (const resp::Reply& f : e.elements.at(1).elements) se.fields.push_back(f.str);
      out.push_back(std::move(se));
    }
    from = "(" + out.back().id;
  }
}

std::vector<uint64_t> Seqs(const std::vector<StreamEntry>& entries) {
  std::vector<uint64_t> out;
  for (const auto& e : entries) out.push_back(e.Seq());
  return out;
}

std::vector<uint64_t> Range(uint64_t first, uint64_t last) {
  std::vector<uint64_t> out;
  for (uint64_t s = first; s <= last; ++s) out.push_back(s);
  return out;
}

int64_t XLen(redis::Client& cli, const std::string& key) {
  redis::Result r = cli.Do({"xlen", key});
  return r.err ? -1 : r.reply.integer;
}

size_t Count(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

// ---- The history's threads in this process ----

// Hands over n cycles as the poll cycle would, though faster: in groups the spool writer's
// queue takes, each after the writer has spooled the one before.
template <class MakeRec>
void AddSpooled(History& his, int n, int64_t firstMs, MakeRec rec) {
  for (int i = 0; i < n; i += 40) {
    const uint64_t target = his.LastSeq() + static_cast<uint64_t>(std::min(40, n - i));
    for (int k = i; k < std::min(n, i + 40); ++k) his.Add(firstMs + k, rec(k), "{}");
    ASSERT_TRUE(Eventually([&] { return his.LastSeq() == target; }, 30s));
  }
}

struct InProcess {
  TempDir dir;
  std::unique_ptr<History> his;

  InProcess(const RedisServer& server, int64_t maxLen = 1000000) {
    HisOptions o;
    o.spool.dir = dir / "spool";
    o.stream = "vesk:his:T1";
    o.maxLen = maxLen;
    o.firstPause = 50ms;  // quick retries: the test's outages are short
    o.maxPause = 400ms;
    redis::ClientOptions co;
    co.conn.host = "127.0.0.1";
    co.conn.port = std::to_string(server.port());
    co.redialInterval = 200ms;
    his = std::make_unique<History>(o, std::make_unique<redis::Client>(co));
    his->Start();
  }
};

TEST(History, EntriesCarryTheirFieldsAndAnOutageIsCaughtUpInOrder) {
  RedisServer server;
  auto cli = ClientFor(server);
  LogCapture log;
  InProcess h(server);
  h.his->Add(1767225600123, R"({"fzdm":"T1","gw21":512})", "{}");
  h.his->Add(1767225605123, R"({"fzdm":"T1"})", R"({"tx70":"读超时"})");
  ASSERT_TRUE(Eventually([&] { return XLen(*cli, "vesk:his:T1") == 2; }, 10s));
  std::vector<StreamEntry> s = ReadStream(*cli, "vesk:his:T1");
  ASSERT_EQ(s.size(), 2u);
  // The run id: the one in the spool folder's run file, 16 lowercase hex digits.
  std::string run = testsupport::ReadTextFile(h.dir / "spool/run");
  ASSERT_EQ(run.size(), 17u);
  run.pop_back();
  EXPECT_EQ(run.find_first_not_of("0123456789abcdef"), std::string::npos) << run;
  EXPECT_EQ(s[0].fields, (std::vector<std::string>{"seq", "1", "ms", "1767225600123", "rec",
                                                   R"({"fzdm":"T1","gw21":512})", "err", "{}",
                                                   "run", run, "dropped", "0"}));
  EXPECT_EQ(s[1].fields,
            (std::vector<std::string>{"seq", "2", "ms", "1767225605123", "rec", R"({"fzdm":"T1"})",
                                      "err", R"({"tx70":"读超时"})", "run", run, "dropped", "0"}));

  // Redis gone: everything stays in the spool, one log line for the whole outage.
  server.Stop();
  AddSpooled(*h.his, 600, 1767226000000,
             [](int i) { return R"({"n":)" + std::to_string(i) + "}"; });
  ASSERT_EQ(h.his->LastSeq(), 602u);
  std::this_thread::sleep_for(1500ms);  // several failed tries
  EXPECT_EQ(h.his->Pending(), 600u);
  EXPECT_EQ(Count(log.Messages(), "His: Redis does not take the history:"), 1u);

  // Back (empty, it kept nothing): the backlog oldest first, nothing lost, nothing twice.
  server.Start();
  ASSERT_TRUE(Eventually([&] { return h.his->Pending() == 0; }, 30s));
  s = ReadStream(*cli, "vesk:his:T1");
  EXPECT_EQ(Seqs(s), Range(3, 602));
  EXPECT_EQ(s.back().Field("rec"), R"({"n":599})");
  EXPECT_EQ(s.back().Field("ms"), "1767226000599");
  const auto lines = log.Messages();
  EXPECT_EQ(Count(lines, "His: Redis takes the history again; 600 cycles to send"), 1u);
  EXPECT_EQ(Count(lines, "His: backlog sent: 600 cycles in "), 1u);
}

// An error reply (here: the key holds a string) keeps the entries until it goes away.
TEST(History, AnErrorReplyKeepsTheEntries) {
  RedisServer server;
  auto cli = ClientFor(server);
  server.Cli({"set", "vesk:his:T1", "not a stream"});
  LogCapture log;
  InProcess h(server);
  h.his->Add(1, "{}", "{}");
  h.his->Add(2, "{}", "{}");
  ASSERT_TRUE(Eventually(
      [&] { return Count(log.Messages(), "His: Redis does not take the history: WRONGTYPE") == 1; },
      10s));
  EXPECT_EQ(h.his->Pending(), 2u);
  server.Cli({"del", "vesk:his:T1"});
  ASSERT_TRUE(Eventually([&] { return XLen(*cli, "vesk:his:T1") == 2; }, 10s));
  EXPECT_EQ(Seqs(ReadStream(*cli, "vesk:his:T1")), Range(1, 2));
}

// A cycle over the spool's 4 MiB bound: refused, logged with a count, and it takes no seq
// (the stream shows no gap for it: the station's log is where it shows).
TEST(History, ACycleOverTheSizeBoundIsRefusedLoggedAndCounted) {
  RedisServer server;
  auto cli = ClientFor(server);
  LogCapture log;
  InProcess h(server);
  h.his->Add(1, std::string(kHisMaxBodyBytes, 'x'), "{}");
  h.his->Add(2, std::string(kHisMaxBodyBytes, 'y'), "{}");
  h.his->Add(3, "{}", "{}");
  ASSERT_TRUE(Eventually([&] { return XLen(*cli, "vesk:his:T1") == 1; }, 10s));
  const std::vector<StreamEntry> s = ReadStream(*cli, "vesk:his:T1");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].Field("seq"), "1");
  EXPECT_EQ(s[0].Field("ms"), "3");
  EXPECT_EQ(s[0].Field("dropped"), "0");
  const auto lines = log.Messages();
  EXPECT_EQ(Count(lines,
                  "His: cycle not kept: entry of 4194326 bytes is larger than 4194304; "
                  "1 such cycles since the start"),
            1u);
  EXPECT_EQ(Count(lines,
                  "His: cycle not kept: entry of 4194326 bytes is larger than 4194304; "
                  "2 such cycles since the start"),
            1u);
}

// The stream never holds more than its cap: with nobody reading, the sender waits and
// keeps the rest in its spool (MAXLEN trims nothing); a reader that deletes what it took
// (as the recorder does) gets every entry once, in order, the length within the cap.
TEST(History, TheSenderWaitsForRoomInTheStream) {
  RedisServer server;
  auto cli = ClientFor(server);
  LogCapture log;
  InProcess h(server, 50);
  AddSpooled(*h.his, 400, 0, [](int i) { return R"({"n":)" + std::to_string(i) + "}"; });
  ASSERT_TRUE(Eventually([&] { return XLen(*cli, "vesk:his:T1") == 50; }, 30s));
  std::this_thread::sleep_for(1500ms);  // more than one look at the full stream
  EXPECT_EQ(XLen(*cli, "vesk:his:T1"), 50);
  EXPECT_EQ(h.his->Pending(), 350u);
  EXPECT_EQ(Count(log.Messages(),
                  "His: stream vesk:his:T1 holds 50 entries (cap 50): the "
                  "history waits for the recorder; "),
            1u);
  std::vector<uint64_t> got;
  int64_t longest = 0;
  const auto deadline = Clock::now() + 60s;
  while (got.size() < 400 && Clock::now() < deadline) {
    longest = std::max(longest, XLen(*cli, "vesk:his:T1"));
    redis::Result r = cli->Do({"xrange", "vesk:his:T1", "-", "+", "count", "20"});
    ASSERT_FALSE(r.err) << r.err->text;
    for (const resp::Reply& e : r.reply.elements) {
      StreamEntry se;
      for (const resp::Reply& f : e.elements.at(1).elements) se.fields.push_back(f.str);
      got.push_back(se.Seq());
      ASSERT_FALSE(cli->Do({"xdel", "vesk:his:T1", e.elements.at(0).str}).err);
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(got, Range(1, 400));
  EXPECT_LE(longest, 50);
  EXPECT_EQ(h.his->Pending(), 0u);
  const auto lines = log.Messages();
  EXPECT_GE(Count(lines, "His: stream vesk:his:T1 takes entries again; "), 1u);
  // One line when it starts waiting and one when it moves again, no more.
  EXPECT_LE(Count(lines, "His: stream vesk:his:T1 holds "),
            Count(lines, "His: stream vesk:his:T1 takes entries again; ") + 1);
}

// ---- The built station ----

const std::string kCode = "H7";
const std::string kStream = "vesk:his:" + kCode;

// The built vesktx as dir/vesktx-H7 with its .ini, in the background; its log in a file.
class Station {
 public:
  Station(const std::string& port, const RedisServer& server, const std::string& extra)
      : exe_(testsupport::CopyProgram("vesktx", dir_.path(), "vesktx-" + kCode)) {
    testsupport::WriteTextFile(exe_ + ".ini", "com=" + port +
                                                  "\ntimeout=200\njzs=2\njzkg=0,1,1\njzpl=0,5000,"
                                                  "4500\nredis=" +
                                                  server.Url() + "\n" + extra);
  }
  void Start() {
    proc_ = std::make_unique<testsupport::BackgroundProcess>(
        std::vector<std::string>{exe_}, dir_ / ("log" + std::to_string(++runs_)));
  }
  void Kill9() {
    ::kill(proc_->pid(), SIGKILL);
    ASSERT_TRUE(Eventually([&] { return !proc_->Running(); }, 10s));
  }
  std::string Log() const { return proc_ ? proc_->Log() : ""; }
  // The history's lines of the log, for failure messages.
  std::string HisLog() const {
    std::string out, line;
    std::istringstream in(Log());
    while (std::getline(in, line)) {
      if (line.find("His") != std::string::npos) out += line + "\n";
    }
    return out;
  }
  bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }
  std::string SpoolDir() const { return exe_ + ".his"; }
  std::string operator/(const std::string& name) const { return dir_ / name; }

 private:
  TempDir dir_;
  std::string exe_;
  std::unique_ptr<testsupport::BackgroundProcess> proc_;
  int runs_ = 0;
};

// Counts the real-time notifications of the station, with the time of each.
class RtdWatch {
 public:
  explicit RtdWatch(redis::Client& cli) : sub_(cli.PSubscribe("vesk:rtd:*")) {
    reader_ = std::thread([this] {
      redis::Message m;
      while (sub_->Receive(&m)) {
        std::lock_guard lk(mu_);
        times_.push_back(Clock::now());
      }
    });
  }
  ~RtdWatch() {
    sub_->Close();
    reader_.join();
  }
  std::vector<Clock::time_point> Times() {
    std::lock_guard lk(mu_);
    return times_;
  }

 private:
  std::unique_ptr<redis::Subscription> sub_;
  std::mutex mu_;
  std::vector<Clock::time_point> times_;
  std::thread reader_;
};

// A day of cycles (17,280) written into the spool folder as the station leaves it after
// a day without Redis.
void WriteBacklog(const std::string& dir, uint64_t entries) {
  fs::create_directories(dir);
  std::ofstream out;
  for (uint64_t seq = 1; seq <= entries; ++seq) {
    if ((seq - 1) % 720 == 0) {
      char name[32];
      std::snprintf(name, sizeof name, "%020llu.seg", static_cast<unsigned long long>(seq));
      out = std::ofstream(fs::path(dir) / name, std::ios::binary);
    }
    out << EncodeHisEntry(seq, 1767225600000 + static_cast<int64_t>(seq) * 5000,
                          R"({"fzdm":"H7","seq":)" + std::to_string(seq) + R"(,"filler":")" +
                              std::string(600, 'x') + R"("})",
                          "{}");
  }
}

TEST(HistoryStation, ADaysBacklogDrainsWhileTheLiveCyclesGoOn) {
  RedisServer server;
  auto cli = ClientFor(server);
  TempDir dir;
  CtrlSimProcess sim({"--units", "2", "--link", dir / "tty", "--quiet"});
  ASSERT_TRUE(sim.ok());
  testsupport::UdpReceiver receiver;
  Station st(
      dir / "tty", server,
      "his=1\nhis-maxlen=100000\nudp-port=" + std::to_string(testsupport::FreeLoopbackPort()) +
          "\nudp-addrs=" + receiver.Addr() + "\n");
  constexpr uint64_t kDay = 17280;
  WriteBacklog(st.SpoolDir(), kDay);
  RtdWatch rtd(*cli);
  const auto start = Clock::now();
  st.Start();
  ASSERT_TRUE(Eventually([&] { return st.LogHas("His: backlog sent: 17280 cycles in "); }, 180s))
      << st.HisLog();
  // Live entries after it, and a datagram to compare one with.
  std::optional<std::string> datagram;
  ASSERT_TRUE(Eventually(
      [&] {
        if (!datagram) datagram = receiver.Receive(100ms);
        return datagram && XLen(*cli, kStream) >= static_cast<int64_t>(kDay + 3);
      },
      30s));
  const auto end = Clock::now();
  const std::vector<StreamEntry> s = ReadStream(*cli, kStream);
  ASSERT_GE(s.size(), kDay + 3);
  EXPECT_EQ(Seqs(s), Range(1, s.size()));  // oldest first, then the live ones, none twice
  bool datagramFound = false;
  for (size_t i = kDay; i < s.size(); ++i) {
    const StreamEntry& e = s[i];
    // The error map as an object: {} on a quiet machine; a simulator starved by a loaded one
    // may answer one read late, which is an error entry, not a fault of the history.
    const std::string err = e.Field("err");
    EXPECT_TRUE(err.size() >= 2 && err.front() == '{' && err.back() == '}') << err;
    const std::string rec = e.Field("rec");
    EXPECT_NE(rec.find(R"("fzdm":"H7")"), std::string::npos) << rec;
    // now, in the record, is the cycle's time that ms gives.
    const auto ms = std::chrono::milliseconds(std::stoll(e.Field("ms")));
    const std::string now = DateTimeText(std::chrono::system_clock::time_point(ms));
    EXPECT_NE(rec.find(R"("now":")" + now + "\""), std::string::npos) << rec;
    datagramFound = datagramFound || rec == *datagram;
  }
  EXPECT_TRUE(datagramFound) << *datagram;  // rec is the datagram's very text

  // The real-time notifications kept their period while the day went out.
  const auto times = rtd.Times();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(end - start).count();
  EXPECT_GE(static_cast<int64_t>(times.size()), seconds / 5 - 2) << seconds << " s";
  for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 3s);
  std::smatch m;
  const std::string log = st.Log();
  if (std::regex_search(log, m, std::regex("His: backlog sent: 17280 cycles in [0-9.]+ s"))) {
    std::cout << "catch-up on loopback: " << m[0] << "\n";
  }
}

TEST(HistoryStation, KillNineWithABacklogLosesNothingAndReusesNoSeq) {
  RedisServer::Options persistent;
  persistent.persistent = true;
  RedisServer server(persistent);
  auto cli = ClientFor(server);
  TempDir dir;
  CtrlSimProcess sim({"--units", "2", "--link", dir / "tty", "--quiet"});
  ASSERT_TRUE(sim.ok());
  Station st(dir / "tty", server, "his=1\n");
  st.Start();
  ASSERT_TRUE(Eventually([&] { return XLen(*cli, kStream) >= 2; }, 20s));
  server.Stop();
  ASSERT_TRUE(Eventually([&] { return st.LogHas("His: Redis does not take the history:"); }, 20s));
  std::this_thread::sleep_for(11s);  // two or three cycles more in the spool only
  st.Kill9();
  server.Start();
  st.Start();
  std::smatch m;
  std::string startLog;  // m points into it
  ASSERT_TRUE(Eventually(
      [&] {
        startLog = st.Log();
        return std::regex_search(
            startLog, m, std::regex("His: spool .*: (\\d+) cycles to send, next seq (\\d+)"));
      },
      20s));
  const uint64_t backlog = std::stoull(m[1]), next = std::stoull(m[2]);
  EXPECT_GE(backlog, 2u) << st.HisLog();
  ASSERT_TRUE(Eventually(
      [&] {
        const auto s = ReadStream(*cli, kStream);
        return !s.empty() && s.back().Seq() >= next + 1;
      },
      30s));
  const std::vector<StreamEntry> s = ReadStream(*cli, kStream);
  std::map<uint64_t, std::string> bySeq;  // seq -> ms and rec of its first delivery
  for (const StreamEntry& e : s) {
    const std::string what = e.Field("ms") + " " + e.Field("rec");
    const auto [it, fresh] = bySeq.emplace(e.Seq(), what);
    EXPECT_EQ(it->second, what) << "seq " << e.Seq() << " reused";  // a second copy is the same
  }
  // Every seq from 1 on, none missing, the restarted station's above all before.
  const uint64_t last = bySeq.rbegin()->first;
  EXPECT_EQ(bySeq.size(), last);
  EXPECT_EQ(bySeq.begin()->first, 1u);
  EXPECT_GE(last, next + 1);
}

// A small tmpfs as the spool folder, filled up: one line, polling and publishing go on, and
// when space returns the lost cycles are counted.
class Tmpfs {
 public:
  Tmpfs(const std::string& path, const std::string& size) : path_(path) {
    fs::create_directories(path);
    mounted_ = ::mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~Tmpfs() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

TEST(HistoryStation, AFullDiskIsOneLineAndPollingGoesOn) {
  TempDir dir;
  Tmpfs disk(dir / "disk", "256k");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  RedisServer server;
  auto cli = ClientFor(server);
  CtrlSimProcess sim({"--units", "2", "--link", dir / "tty", "--quiet"});
  ASSERT_TRUE(sim.ok());
  // Records of more than a page (300 aliases), so that the first cycle after the disk is
  // full finds no room left in the segment's last page.
  std::string aliases;
  for (int i = 0; i < 300; ++i) aliases.append(fmt::format("{}alias_{}", i ? "," : "", i));
  Station st(dir / "tty", server,
             "his=1\nhis-dir=" + dir / "disk" + "\n[sjbm]\ngw21 = " + aliases + "\n");
  st.Start();
  ASSERT_TRUE(Eventually([&] { return XLen(*cli, kStream) >= 1; }, 20s)) << st.HisLog();
  {
    std::ofstream filler(dir / "disk/filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size()) && filler.flush()) {
    }
  }
  ASSERT_TRUE(Eventually(
      [&] { return st.LogHas("His: spool write failed: No space left on device ("); }, 20s))
      << st.HisLog();
  const std::string nowAtFailure = server.Cli({"get", kCode + ":now"});
  // Polling and the real-time keys go on.
  ASSERT_TRUE(Eventually(
      [&] {
        const std::string now = server.Cli({"get", kCode + ":now"});
        return !now.empty() && now != nowAtFailure;
      },
      15s));
  std::this_thread::sleep_for(5s);  // one more cycle not kept: still one line
  const std::string log = st.Log();
  size_t lines = 0;
  for (size_t p = log.find("His: spool write failed:"); p != std::string::npos;
       p = log.find("His: spool write failed:", p + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << log;
  fs::remove(dir / "disk/filler");
  std::smatch m;
  std::string againLog;  // m points into it
  ASSERT_TRUE(Eventually(
      [&] {
        againLog = st.Log();
        return std::regex_search(
            againLog, m, std::regex("His: spool writes again; (\\d+) cycles were not kept"));
      },
      15s))
      << st.HisLog();
  EXPECT_GE(std::stoi(m[1]), 1);  // the cycles of the full disk: two on a quiet machine
  const uint64_t before = ReadStream(*cli, kStream).back().Seq();
  ASSERT_TRUE(Eventually([&] { return ReadStream(*cli, kStream).back().Seq() > before; }, 15s));
  const std::vector<uint64_t> seqs = Seqs(ReadStream(*cli, kStream));
  EXPECT_TRUE(std::adjacent_find(seqs.begin(), seqs.end(), std::greater_equal<>()) == seqs.end())
      << "seq must rise";
}

// Without `his` nothing of the history shows: no folder, no stream, no log line.
TEST(HistoryStation, OffUnlessConfigured) {
  RedisServer server;
  TempDir dir;
  CtrlSimProcess sim({"--units", "2", "--link", dir / "tty", "--quiet"});
  ASSERT_TRUE(sim.ok());
  Station st(dir / "tty", server, "");
  st.Start();
  ASSERT_TRUE(Eventually([&] { return server.Cli({"exists", kCode + ":now"}) == "1"; }, 20s));
  EXPECT_EQ(st.Log().find("His"), std::string::npos);
  EXPECT_FALSE(fs::exists(st.SpoolDir()));
  EXPECT_EQ(server.Cli({"exists", kStream}), "0");
}

}  // namespace
