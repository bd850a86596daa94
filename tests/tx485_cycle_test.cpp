// The poll cycle in process: a Tx485 over the controller simulator on a pty, a real
// redis-server behind the publisher; the record, the snapshot, the keys and their
// lifetimes, the error hash and the notifications after each Do_WorkOnce.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <asio/ip/udp.hpp>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "conf_ini.h"
#include "func_crc16.h"
#include "func_hult.h"
#include "globals.h"
#include "json.h"
#include "rdsc.h"
#include "redis_client.h"
#include "support/ctrlsim_process.h"
#include "support/log_capture.h"
#include "support/pty_peer.h"
#include "support/redis_server.h"
#include "support/udp_receiver.h"
#include "tx485.h"
#include "udp.h"

namespace {

using namespace std::chrono_literals;
using testsupport::RedisServer;
using testsupport::UdpReceiver;
using Clock = std::chrono::steady_clock;

const std::string kStation = "ST5";
const char* kNoPort = "串口连接失败";
// Two registers of slave 1, which the simulator plays with --reg 1:0=250 --reg 1:1=-200.
const char* kGoodReq = "010300000002c40b";
const char* kGoodLayout = "3-:h,2U:t1,2I:t2";
const char* kGoodAnswer = "01030400faff389a20";
const std::vector<std::string> kSimRegs = {"--reg", "1:0=250", "--reg", "1:1=-200", "--quiet"};

// Request hex with its CRC appended (low byte first).
std::string WithCrc(const std::string& hex) {
  Crc16 c = Crc16_A001(HexBytes(hex));
  return hex + ToHex(Bytes{c.lo, c.hi});
}

// Two registers of a slave the simulator does not play: never answered.
ModbusRTUCmd SilentSlaveRead(int slave) {
  return {HexBytes(WithCrc(fmt::format("{:02x}0300000002", slave))), "3-:h,2U:x"};
}
ModbusRTUCmd GoodRead() {
  return {HexBytes(kGoodReq), kGoodLayout};
}
std::string NoAnswerText(const ModbusRTUCmd& r) {
  return "响应报文不完整:" + ToHex(r.req) + "=";
}

// One unit switched on at 50.00 Hz, entry 0 off; short read time-out.
Cfg CycleCfg(const std::string& port) {
  Cfg c = DefaultCfg();
  c.Com = port;
  c.Timeout = 200;  // ms
  c.Jzs = 1;
  c.Jzkg = {0, 1};
  c.Jzpl = {0, 5000};
  c.Res70 = GenerateMeta_Res70_A(1, false);
  return c;
}

std::string NoSuchPort() {
  return "/dev/vesktx-no-such-port-" + std::to_string(::getpid());
}

bool Has(const Record& r, const std::string& key) {
  return r.contains(key);
}

std::string Text(const Record& r, const std::string& key) {
  auto it = r.find(key);
  return it == r.end() ? "<absent>" : ValueText(it->second);
}

std::vector<std::string> Keys(const Record& r) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r) out.push_back(k);
  return out;
}

template <class F>
bool Eventually(F ok, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (ok()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return ok();
}

// Messages on every "vesk:*" channel, collected from a pattern subscription that is
// confirmed active before the constructor returns.
class Notifications {
 public:
  struct Msg {
    std::string channel, payload;
    bool operator==(const Msg&) const = default;
  };

  Notifications(const Rdsc& r, const RedisServer& server) : sub_(r.cli->options().conn, "vesk:*") {
    reader_ = std::thread([this] {
      redis::Message m;
      while (sub_.Receive(&m)) {
        std::lock_guard lock(mu_);
        msgs_.push_back({m.channel, m.payload});
        cv_.notify_all();
      }
    });
    active_ = Eventually([&] { return server.Cli({"pubsub", "numpat"}) == "1"; }, 10s);
  }
  ~Notifications() {
    sub_.Close();
    reader_.join();
  }
  bool active() const { return active_; }

  // The messages once at least n have come (or after a few seconds, what has come).
  std::vector<Msg> Wait(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return msgs_.size() >= n; });
    return msgs_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    msgs_.clear();
  }

 private:
  redis::Subscription sub_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Msg> msgs_;
  bool active_ = false;
};

class CycleTest : public testing::Test {
 protected:
  void SetUp() override {
    fzdm = kStation;
    StoreRtd(std::make_shared<const Record>());
  }
  void TearDown() override { StoreRtd(std::make_shared<const Record>()); }

  std::unique_ptr<Rdsc> Publisher(const std::string& url) {
    NewRdscResult r = TryNewRdsc(url);
    EXPECT_FALSE(r.err);
    return std::move(r.rdsc);
  }
  // The link over the configuration, writing to the test's redis-server.
  std::unique_ptr<Tx485> Link(const Cfg& conf) {
    auto t = std::make_unique<Tx485>(conf);
    t->publisher = rdsc_.get();
    return t;
  }
  std::string Cli(std::vector<std::string> args) { return server_.Cli(args); }
  std::string Key(const std::string& name) { return kStation + ":" + name; }
  std::string Get(const std::string& name) { return Cli({"get", Key(name)}); }
  bool Exists(const std::string& name) { return Cli({"exists", Key(name)}) == "1"; }
  int Ttl(const std::string& name) { return std::stoi(Cli({"ttl", Key(name)})); }
  std::string Errors() { return Cli({"hgetall", Key("errors")}); }

  RedisServer server_;
  std::unique_ptr<Rdsc> rdsc_ = Publisher(server_.Url());
};

// --- the record head and the aliases, no port involved ---

TEST(CycleHead, UnitKeysFromTheConfiguration) {
  fzdm = kStation;
  struct Case {
    const char* what;
    int32_t jzs;
    std::vector<int32_t> kg, pl;
    Record units;  // the unit keys expected
  } cases[] = {
      {"no units", 0, {1}, {4000}, {{"pl10", 4000}, {"kg10", 1}}},
      {"two units",
       2,
       {0, 1, 1},
       {100, 5000, 4500},
       {{"pl10", 0}, {"kg10", 0}, {"pl21", 5000}, {"kg21", 1}, {"pl22", 4500}, {"kg22", 1}}},
      // Only a switch value of exactly 1 shows the frequency.
      {"switch value 2",
       1,
       {1, 2},
       {3000, 5000},
       {{"pl10", 3000}, {"kg10", 1}, {"pl21", 0}, {"kg21", 2}}},
      {"switch value -1",
       1,
       {-1, 0},
       {3000, 5000},
       {{"pl10", 0}, {"kg10", -1}, {"pl21", 0}, {"kg21", 0}}},
      // Passes the start-up check (jzs + 1 = 0 entries each): no unit keys at all.
      {"jzs -1, empty lists", -1, {}, {}, {}},
  };
  const auto now = std::chrono::system_clock::now();
  for (const auto& c : cases) {
    Cfg conf = DefaultCfg();
    conf.Jzs = c.jzs;
    conf.Jzkg = c.kg;
    conf.Jzpl = c.pl;
    Record want = c.units;
    want["fzdm"] = kStation;
    want["jzs"] = c.jzs;
    want["qdtm"] = DateTimeText(start_time);
    want["now"] = DateTimeText(now);
    EXPECT_EQ(BuildRecordHead(conf, now), want) << c.what;
  }
}

TEST(CycleHead, AliasesCopyTheSourceValue) {
  const Record base{{"t1", 25}, {"jzs", 2}, {"com", std::string("COM3")}};
  struct Case {
    const char* what;
    std::map<std::string, std::vector<std::string>> sjbm;
    Record want;
  } cases[] = {
      {"two aliases",
       {{"t1", {"temp_a", "temp_b"}}},
       {{"t1", 25}, {"temp_a", 25}, {"temp_b", 25}, {"jzs", 2}, {"com", std::string("COM3")}}},
      {"over an existing key",
       {{"t1", {"jzs"}}},
       {{"t1", 25}, {"jzs", 25}, {"com", std::string("COM3")}}},
      {"a text value",
       {{"com", {"port"}}},
       {{"t1", 25}, {"jzs", 2}, {"com", std::string("COM3")}, {"port", std::string("COM3")}}},
      {"missing source", {{"gw10", {"supply"}}}, base},
      {"alias of itself", {{"t1", {"t1"}}}, base},
  };
  for (const auto& c : cases) {
    Cfg conf = DefaultCfg();
    conf.sjbm = c.sjbm;
    Record dat = base;
    ApplyAliases(conf, dat);
    EXPECT_EQ(dat, c.want) << c.what;
  }
}

// --- whole cycles ---

TEST_F(CycleTest, FirstCycleWritesRecordSnapshotKeysAndNotification) {
  CtrlSimProcess sim(kSimRegs);
  ASSERT_TRUE(sim.ok());
  Cfg conf = CycleCfg(sim.path());
  conf.modbusRtuRcmds = {GoodRead()};
  conf.sjbm = {{"t1", {"temp_a"}}, {"gy10", {"p_supply"}}, {"missing", {"nothing"}}};
  auto link = Link(conf);
  Notifications notes(*rdsc_, server_);
  ASSERT_TRUE(notes.active());

  link->Do_WorkOnce();

  std::shared_ptr<const Record> snap = LoadRtd();
  const Record& r = *snap;
  EXPECT_EQ(Text(r, "fzdm"), kStation);
  EXPECT_EQ(Text(r, "jzs"), "1");  // decoded from the answer over the configured count
  EXPECT_EQ(Text(r, "pl10"), "0");
  EXPECT_EQ(Text(r, "kg10"), "0");
  EXPECT_EQ(Text(r, "pl21"), "5000");
  EXPECT_EQ(Text(r, "kg21"), "1");
  EXPECT_EQ(Text(r, "qdtm"), DateTimeText(start_time));
  EXPECT_TRUE(std::regex_match(Text(r, "now"), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  EXPECT_EQ(Text(r, "com"), sim.path());
  EXPECT_TRUE(Text(r, "TX70").starts_with("7000001388=01")) << Text(r, "TX70");
  EXPECT_EQ(Text(r, "TX70").size(), std::string("7000001388=").size() + 2 * 29);
  EXPECT_EQ(Text(r, "TXR0"), std::string(kGoodReq) + "=" + kGoodAnswer);
  EXPECT_EQ(Text(r, "t1"), "250");
  EXPECT_EQ(Text(r, "t2"), "-200");
  EXPECT_EQ(Text(r, "dl21"), "300");  // 30.0 A at 50 Hz
  EXPECT_EQ(Text(r, "gy10"), "45");
  EXPECT_EQ(Text(r, "temp_a"), "250");
  EXPECT_EQ(Text(r, "p_supply"), "45");
  EXPECT_FALSE(Has(r, "nothing"));

  // Every key of the snapshot, and nothing else, under the station code; texts as %v.
  std::vector<std::string> mget = {"mget"};
  std::string want;
  for (const auto& [k, v] : r) {
    mget.push_back(Key(k));
    if (!want.empty()) want += '\n';
    want += ValueText(v);
  }
  EXPECT_EQ(Cli(mget), want);
  EXPECT_EQ(Cli({"dbsize"}), std::to_string(r.size()));  // no error hash
  for (const char* k : {"fzdm", "now", "com", "TX70", "TXR0", "t1", "temp_a"}) {
    const int ttl = Ttl(k);
    EXPECT_GE(ttl, 8) << k;
    EXPECT_LE(ttl, 10) << k;
  }
  // One notification, no error message.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(notes.Wait(1), (std::vector<Notifications::Msg>{{"vesk:rtd:" + kStation, kStation}}));
}

TEST_F(CycleTest, ErrorHashComesAndGoesWithTheErrors) {
  CtrlSimProcess sim(kSimRegs);
  ASSERT_TRUE(sim.ok());
  Cfg conf = CycleCfg(NoSuchPort());  // the configuration is read afresh every cycle
  conf.sjbm = {{"jzs", {"units"}}};
  auto link = Link(conf);
  Notifications notes(*rdsc_, server_);
  ASSERT_TRUE(notes.active());

  // No port: exactly tx_open; the record has the head keys and their aliases only.
  link->Do_WorkOnce();
  EXPECT_EQ(Keys(*LoadRtd()), (std::vector<std::string>{"fzdm", "jzs", "kg10", "kg21", "now",
                                                        "pl10", "pl21", "qdtm", "units"}));
  EXPECT_EQ(Errors(), std::string("tx_open\n") + kNoPort);
  const int ttl = Ttl("errors");
  EXPECT_GE(ttl, 5);
  EXPECT_LE(ttl, 7);
  EXPECT_FALSE(Exists("com"));
  EXPECT_EQ(Get("units"), "1");
  const std::string errJson = std::string(R"({"tx_open":")") + kNoPort + "\"}";
  EXPECT_EQ(errJson, EncodeJson(std::map<std::string, std::string>{{"tx_open", kNoPort}}));
  EXPECT_EQ(notes.Wait(2), (std::vector<Notifications::Msg>{{"vesk:rtd:" + kStation, kStation},
                                                            {"vesk:err:" + kStation, errJson}}));

  // A clean cycle deletes the hash at once and publishes no error message.
  notes.Clear();
  conf.Com = sim.path();
  link->Do_WorkOnce();
  EXPECT_EQ(Cli({"exists", Key("errors")}), "0");
  EXPECT_EQ(Get("com"), sim.path());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(notes.Wait(1).size(), 1u);

  // A failing Modbus read brings it back with the one field tx70; then clean again.
  notes.Clear();
  conf.modbusRtuRcmds = {SilentSlaveRead(2)};
  link->Do_WorkOnce();
  EXPECT_EQ(Errors(), "tx70\n" + NoAnswerText(conf.modbusRtuRcmds[0]));
  EXPECT_EQ(notes.Wait(2).at(1).payload,
            R"({"tx70":")" + NoAnswerText(conf.modbusRtuRcmds[0]) + "\"}");
  conf.modbusRtuRcmds = {GoodRead()};
  link->Do_WorkOnce();
  EXPECT_EQ(Cli({"exists", Key("errors")}), "0");
  EXPECT_EQ(Get("t1"), "250");
}

// Which read's error text ends up in "tx70", and how long the Modbus pauses make a cycle.
TEST_F(CycleTest, LastFailedReadWinsTx70) {
  const ModbusRTUCmd silent2 = SilentSlaveRead(2), silent3 = SilentSlaveRead(3);
  struct Case {
    const char* what;
    std::vector<std::string> simArgs;
    std::vector<ModbusRTUCmd> reads;
    std::string tx70;                     // the error text expected
    std::vector<std::string> present;     // record keys expected
    std::vector<std::string> absent;      // record keys not expected
    std::vector<std::string> modbusErrs;  // the texts of the ll.Err lines, in order
  } cases[] = {
      {"fixed read fails, Modbus reads succeed",
       {"--report-units", "2"},
       {GoodRead(), GoodRead()},
       "固定读返回机组数错误:2",
       {"com", "TXR0", "TXR1", "t1"},
       {"TX70", "gy10"},
       {}},
      {"fixed read succeeds, Modbus read fails",
       {},
       {silent2},
       NoAnswerText(silent2),
       {"com", "TX70", "gy10"},
       {"TXR0", "x"},
       {NoAnswerText(silent2)}},
      {"everything fails: the last Modbus read wins",
       {"--report-units", "2"},
       {silent2, GoodRead(), silent3},
       NoAnswerText(silent3),
       {"com", "TXR1", "t1"},
       {"TX70", "TXR0", "TXR2"},
       {NoAnswerText(silent2), NoAnswerText(silent3)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = kSimRegs;
    args.insert(args.end(), c.simArgs.begin(), c.simArgs.end());
    CtrlSimProcess sim(args);
    ASSERT_TRUE(sim.ok());
    Cfg conf = CycleCfg(sim.path());
    conf.modbusRtuRcmds = c.reads;
    auto link = Link(conf);
    LogCapture log;
    const auto start = Clock::now();
    link->Do_WorkOnce();
    EXPECT_GE(Clock::now() - start, link->modbusPause * c.reads.size());

    EXPECT_EQ(Errors(), "tx70\n" + c.tx70);
    const std::shared_ptr<const Record> r = LoadRtd();
    for (const auto& k : c.present) EXPECT_TRUE(Has(*r, k)) << k;
    for (const auto& k : c.absent) EXPECT_FALSE(Has(*r, k)) << k;
    std::vector<std::string> want;
    for (const auto& e : c.modbusErrs) want.push_back("ll.Err\t" + e);
    EXPECT_EQ(log.MessagesStartingWith("ll.Err"), want);
  }
}

TEST_F(CycleTest, ModbusReadsArePausedHalfASecondEach) {
  CtrlSimProcess sim(kSimRegs);
  ASSERT_TRUE(sim.ok());
  Cfg conf = CycleCfg(sim.path());
  conf.modbusRtuRcmds = {GoodRead(), GoodRead()};
  Tx485 link(conf);
  EXPECT_EQ(link.modbusPause, 500ms);
  ASSERT_TRUE(link.Do_Open());
  const auto start = Clock::now();
  link.Do_WorkOnce();
  EXPECT_GE(Clock::now() - start, 1s);
  EXPECT_TRUE(Has(*LoadRtd(), "TXR1"));
}

TEST_F(CycleTest, WithoutRedisTheSnapshotAndUdpKeepFlowing) {
  CtrlSimProcess sim(kSimRegs);
  ASSERT_TRUE(sim.ok());
  Cfg conf = CycleCfg(sim.path());
  conf.modbusRtuRcmds = {GoodRead()};
  Tx485 link(conf);
  // Nothing listens there: every command fails at once (refused), the cycle goes on.
  auto dead = Publisher("redis://127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort()));
  link.publisher = dead.get();
  UdpReceiver receiver;
  UdpServ u;
  ASSERT_TRUE(u.Init(testsupport::FreeLoopbackPort(), {receiver.Addr()}));
  for (int cycle = 0; cycle < 2; ++cycle) {
    const std::shared_ptr<const Record> before = LoadRtd();
    link.Do_WorkOnce();
    const std::shared_ptr<const Record> after = LoadRtd();
    EXPECT_NE(after, before);
    EXPECT_EQ(Text(*after, "t1"), "250");
    u.Publish_rtd();
    EXPECT_EQ(receiver.Receive(), EncodeJson(*after));
  }
  EXPECT_EQ(Cli({"dbsize"}), "0");  // the live server was never written
}

TEST_F(CycleTest, RedisRestartedCatchesUpOnALaterCycle) {
  Cfg conf = CycleCfg(NoSuchPort());  // no serial exchange: quick cycles
  auto link = Link(conf);
  link->Do_WorkOnce();
  ASSERT_EQ(Get("fzdm"), kStation);

  server_.Stop();
  link->Do_WorkOnce();  // every command fails; the cycle ends all the same
  EXPECT_EQ(Text(*LoadRtd(), "fzdm"), kStation);
  server_.Start();
  EXPECT_TRUE(Eventually(
      [&] {
        link->Do_WorkOnce();
        return Get("fzdm") == kStation && Errors() == std::string("tx_open\n") + kNoPort;
      },
      15s));
}

// An adapter unplugged mid-run and plugged back in behind the same name.
TEST_F(CycleTest, ControllerVanishesAndComesBackBehindTheSameName) {
  const std::string path =
      std::filesystem::temp_directory_path() / ("vesktx-cycle-tty-" + std::to_string(::getpid()));
  std::vector<std::string> args = kSimRegs;
  args.insert(args.end(), {"--link", path});
  auto first = std::make_unique<CtrlSimProcess>(args);
  ASSERT_TRUE(first->ok());
  Cfg conf = CycleCfg(path);
  conf.modbusRtuRcmds = {GoodRead()};
  auto link = Link(conf);
  link->Do_WorkOnce();
  EXPECT_EQ(Cli({"exists", Key("errors")}), "0");

  LogCapture log;
  first->Kill();
  link->Do_WorkOnce();  // the fixed read finds the device gone; the Modbus read no port
  const std::string notOpen = "串口未打开:" + path;
  EXPECT_EQ(Errors(), "tx70\n" + notOpen);
  EXPECT_EQ(log.MessagesStartingWith("ll.Err"), std::vector<std::string>{"ll.Err\t" + notOpen});
  EXPECT_EQ(Text(*LoadRtd(), "com"), path);
  EXPECT_FALSE(Has(*LoadRtd(), "TX70"));

  link->Do_WorkOnce();  // nothing behind the name now
  EXPECT_EQ(Errors(), std::string("tx_open\n") + kNoPort);
  EXPECT_FALSE(Has(*LoadRtd(), "com"));

  CtrlSimProcess second(args);
  ASSERT_TRUE(second.ok());
  link->Do_WorkOnce();
  EXPECT_EQ(Cli({"exists", Key("errors")}), "0");
  EXPECT_EQ(Text(*LoadRtd(), "t1"), "250");
  EXPECT_TRUE(Has(*LoadRtd(), "TX70"));
}

TEST_F(CycleTest, UnitCountMinusOneDoesNotStopTheCycle) {
  CtrlSimProcess sim(kSimRegs);
  ASSERT_TRUE(sim.ok());
  Cfg conf = CycleCfg(sim.path());
  conf.Jzs = -1;
  conf.Jzkg = {};
  conf.Jzpl = {};
  conf.Res70 = GenerateMeta_Res70_A(-1, false);
  conf.modbusRtuRcmds = {GoodRead()};
  auto link = Link(conf);
  link->Do_WorkOnce();
  const std::shared_ptr<const Record> r = LoadRtd();
  EXPECT_FALSE(Has(*r, "pl10"));
  EXPECT_FALSE(Has(*r, "kg10"));
  EXPECT_EQ(Text(*r, "t1"), "250");
  EXPECT_EQ(Get("t1"), "250");
}

// A line that never falls quiet for 20 s: the drain is bounded, so the cycles go on and
// publish (the time key advances, the error hash reports the spoilt reads); once the
// noise stops, the next cycle decodes normally again.
TEST_F(CycleTest, ContinuousLineNoiseDoesNotStopTheCycle) {
  constexpr auto kNoise = 20s;
  std::vector<std::string> args = kSimRegs;
  args.insert(args.end(), {"--noise", "10", "--noise-for", "20000"});
  CtrlSimProcess sim(args);
  ASSERT_TRUE(sim.ok());
  const auto noiseEnd = Clock::now() + kNoise;
  Cfg conf = CycleCfg(sim.path());
  conf.Timeout = 100;  // ms: the drain's bound is its 1 s floor
  conf.modbusRtuRcmds = {GoodRead()};
  auto link = Link(conf);
  link->cyclePeriod = 2s;
  LogCapture log;
  std::thread runner([&] { link->Start(); });

  std::set<std::string> nows;
  bool tx70Seen = false;
  while (Clock::now() < noiseEnd - 500ms) {
    std::this_thread::sleep_for(250ms);
    nows.insert(Get("now"));
    tx70Seen = tx70Seen || Errors().starts_with("tx70\n");
  }
  EXPECT_GE(nows.size(), 4u);  // a fresh time stamp every cycle, about ten in all
  EXPECT_TRUE(tx70Seen);
  EXPECT_FALSE(log.MessagesStartingWith("RW:干扰数据:").empty());

  std::this_thread::sleep_for(noiseEnd + 500ms - Clock::now());
  log.Clear();
  // The first cycle after the noise may still drain its last bytes; then all is clean.
  EXPECT_TRUE(Eventually([&] { return Cli({"exists", Key("errors")}) == "0"; }, 10s));
  link->StopCycle();
  runner.join();
  EXPECT_EQ(Get("t1"), "250");
  EXPECT_TRUE(Exists("TX70"));
}

TEST_F(CycleTest, StartRunsAtOnceThenOnceEveryPeriod) {
  Cfg conf = CycleCfg(NoSuchPort());  // quick cycles
  auto link = Link(conf);
  link->cyclePeriod = 300ms;
  LogCapture log;
  const std::shared_ptr<const Record> initial = LoadRtd();
  const auto start = Clock::now();
  std::thread runner([&] { link->Start(); });
  // When each new snapshot is seen (no earlier than the cycle that made it ended).
  std::vector<Clock::time_point> seen;
  std::shared_ptr<const Record> last = initial;
  while (seen.size() < 3 && Clock::now() - start < 10s) {
    std::shared_ptr<const Record> now = LoadRtd();
    if (now != last) {
      seen.push_back(Clock::now());
      last = now;
    }
    std::this_thread::sleep_for(2ms);
  }
  link->StopCycle();
  runner.join();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(log.Messages().at(0), "Start 485...");
  // The timer starts after the first cycle: cycle k (from 0) ends at least k periods in.
  EXPECT_GE(seen[1] - start, link->cyclePeriod);
  EXPECT_GE(seen[2] - start, 2 * link->cyclePeriod);
}

}  // namespace
