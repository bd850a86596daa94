// The link end to end against the controller simulator (build/ctrlsim) on a pty pair.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <thread>

#include "conf_ini.h"
#include "func_crc16.h"
#include "func_hult.h"
#include "support/ctrlsim_process.h"
#include "support/log_capture.h"
#include "support/pty_peer.h"
#include "tx485.h"

namespace {

using namespace std::chrono_literals;

Cfg SimCfg(int units, const std::string& port) {
  Cfg c = DefaultCfg();
  c.Com = port;
  c.Timeout = 250;  // ms
  c.Jzs = units;
  c.Jzkg.assign(static_cast<size_t>(units) + 1, 1);
  c.Jzpl.assign(static_cast<size_t>(units) + 1, 5000);
  c.Jzkg[0] = 0;
  c.Res70 = GenerateMeta_Res70_A(units, false);
  return c;
}

int32_t Int(const Record& r, const std::string& k) {
  auto it = r.find(k);
  if (it == r.end() || !std::holds_alternative<int32_t>(it->second)) {
    ADD_FAILURE() << "no number under " << k;
    return -1;
  }
  return std::get<int32_t>(it->second);
}

TEST(SimFixedRead, ThreeUnitsWithTheDefaultLayout) {
  CtrlSimProcess sim({"--units", "3", "--quiet"});
  ASSERT_TRUE(sim.ok());
  Cfg conf = SimCfg(3, sim.path());
  conf.Jzkg = {0, 1, 0, 1};  // unit 2 off
  conf.xzgs = {{"gw10", "/10"}};
  Tx485 tx(conf);
  ASSERT_TRUE(tx.Do_Open());
  LogCapture log;
  Tx485::Tx70Result f = tx.Tx_70();
  ASSERT_FALSE(f.err) << f.err->text;
  EXPECT_EQ(f.req, HexBytes("700000138800001388"));
  EXPECT_EQ(f.res.size(), 14u * 3 + 15);
  EXPECT_EQ(Int(f.values, "jzs"), 3);
  EXPECT_EQ(Int(f.values, "dl21"), 300);  // 30.0 A at 50 Hz
  EXPECT_EQ(Int(f.values, "dl22"), 0);    // switched off
  EXPECT_EQ(Int(f.values, "ll23"), 500);
  EXPECT_EQ(Int(f.values, "dx21"), 1);
  EXPECT_EQ(Int(f.values, "dx22"), 0);
  EXPECT_EQ(Int(f.values, "dx23"), 1);
  EXPECT_EQ(Int(f.values, "gy10"), 45);
  EXPECT_GE(Int(f.values, "gw10"), 65);  // 65.2 °C and a little wobble, corrected by /10
  EXPECT_LE(Int(f.values, "gw10"), 65);
  // One log line per layout item, none short of data.
  size_t items = 0;
  for (const auto& m : log.Messages()) {
    if (m.find(":") != std::string::npos && m.find(' ') != std::string::npos &&
        std::isdigit(static_cast<unsigned char>(m[0])))
      ++items;
    EXPECT_EQ(m.find("数据不足"), std::string::npos) << m;
  }
  EXPECT_EQ(items, 30u);
}

TEST(SimFixedRead, SimulatorMisbehaviours) {
  struct Case {
    std::vector<std::string> args;
    std::string err;  // empty: success
  } cases[] = {
      {{"--stray-before", "0055"}, ""},  // re-synchronised
      {{"--stray-after", "ffff"}, ""},
      {{"--report-units", "2"}, "固定读返回机组数错误:2"},
      {{"--silent"}, "固定读响应数据缺失:0/29"},
      {{"--delay", "600"}, "固定读响应数据缺失:0/29"},  // later than the read time-out
  };
  for (auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("--quiet");
    CtrlSimProcess sim(args);
    ASSERT_TRUE(sim.ok());
    Cfg conf = SimCfg(1, sim.path());
    Tx485 tx(conf);
    ASSERT_TRUE(tx.Do_Open());
    LogCapture log;
    Tx485::Tx70Result f = tx.Tx_70();
    EXPECT_EQ(f.err ? f.err->text : "", c.err) << c.args[0];
    if (c.err.empty()) {
      EXPECT_EQ(Int(f.values, "jzs"), 1);
    }
  }
}

TEST(SimFixedRead, NoiseIsDrainedBeforeTheRequest) {
  // Noise sparser than the read time-out: a line that kept sending would keep the drain
  // going for as long as it sends.
  CtrlSimProcess sim({"--noise", "400", "--quiet"});
  ASSERT_TRUE(sim.ok());
  Cfg conf = SimCfg(1, sim.path());
  Tx485 tx(conf);
  ASSERT_TRUE(tx.Do_Open());
  std::this_thread::sleep_for(500ms);
  LogCapture log;
  tx.Tx_70();
  EXPECT_FALSE(log.MessagesStartingWith("RW:干扰数据:").empty());
}

TEST(SimModbus, ReadsRegistersOfConfiguredSlaves) {
  CtrlSimProcess sim({"--reg", "1:0=250", "--reg", "1:1=-200", "--float", "7:16=12.5", "--quiet"});
  ASSERT_TRUE(sim.ok());
  Cfg conf = SimCfg(1, sim.path());
  conf.xzgs = {{"t1", "/10"}};
  Tx485 tx(conf);
  ASSERT_TRUE(tx.Do_Open());
  LogCapture log;
  Tx485::ModbusReadResult r =
      tx.Tx_modbus_rtu_read(HexBytes("010300000002c40b"), "3-:h,2U:t1,2I:t2");
  ASSERT_FALSE(r.err) << r.err->text;
  EXPECT_EQ(r.res0, HexBytes("01030400faff389a20"));
  EXPECT_EQ(r.values, (ModbusValues{{"t1", 25}, {"t2", -200}}));
  EXPECT_EQ(log.MessagesStartingWith("["),
            (std::vector<std::string>{"[2U:t1 t1 2 U 250 /10 25]", "[2I:t2 t2 2 I -200]"}));

  // Slave 7, function 4, registers 16 and 17 hold a float.
  Bytes req = HexBytes("070400100002");
  Crc16 c = Crc16_A001(req);
  req.push_back(c.lo);
  req.push_back(c.hi);
  r = tx.Tx_modbus_rtu_read(req, "3-:h,4F:f");
  ASSERT_FALSE(r.err) << r.err->text;
  EXPECT_EQ(r.values, (ModbusValues{{"f", 12}}));

  // A slave nobody plays: no answer.
  r = tx.Tx_modbus_rtu_read(HexBytes("020300000002c438"), "3-:h,2U:x");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->text, "响应报文不完整:020300000002c438=");
}

TEST(SimModbus, CorruptedCrcIsReported) {
  CtrlSimProcess sim({"--reg", "1:0=250", "--corrupt-crc", "--quiet"});
  ASSERT_TRUE(sim.ok());
  Cfg conf = SimCfg(1, sim.path());
  Tx485 tx(conf);
  ASSERT_TRUE(tx.Do_Open());
  LogCapture log;
  Tx485::ModbusReadResult r = tx.Tx_modbus_rtu_read(HexBytes("010300000002c40b"), "3-:h,2U:t1");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->text.rfind("crc校验码不匹配:010300000002c40b=", 0), 0u) << r.err->text;
  EXPECT_EQ(log.MessagesStartingWith("crc").size(), 1u);
  EXPECT_TRUE(r.values.empty());
}

// An adapter unplugged and plugged back in: the port name is a symlink to the device,
// the device vanishes mid-run and comes back as another pty behind the same name.
TEST(SimDeviceLoss, PortIsClosedAndReopenedBehindTheSameName) {
  std::string link =
      std::filesystem::temp_directory_path() / ("vesktx-ttyUSB-" + std::to_string(::getpid()));
  auto first =
      std::make_unique<CtrlSimProcess>(std::vector<std::string>{"--link", link, "--quiet"});
  ASSERT_TRUE(first->ok());
  Cfg conf = SimCfg(1, link);
  Tx485 tx(conf);
  ASSERT_TRUE(tx.Do_Open());
  EXPECT_FALSE(tx.Tx_70().err);

  LogCapture log;
  first->Kill();  // gone without a word; its link stays behind, dangling
  Tx485::Tx70Result lost = tx.Tx_70();
  ASSERT_TRUE(lost.err);
  EXPECT_EQ(lost.err->text.rfind("固定读错误:", 0), 0u) << lost.err->text;
  EXPECT_FALSE(tx.HasPort());
  auto closed = log.MessagesStartingWith("Close:");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].rfind("Close:" + link + ",device gone", 0), 0u) << closed[0];
  EXPECT_FALSE(tx.Do_Open());  // nothing behind the name yet

  CtrlSimProcess second({"--link", link, "--quiet"});
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(tx.Do_Open());
  Tx485::Tx70Result back = tx.Tx_70();
  EXPECT_FALSE(back.err) << back.err->text;
  EXPECT_EQ(Int(back.values, "jzs"), 1);
  second.Stop();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

}  // namespace
