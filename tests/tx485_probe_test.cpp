// Port selection and the 0xF0 probe over real pseudo-terminals.
#include <gtest/gtest.h>

#include <thread>

#include "conf_ini.h"
#include "platform/serial_port.h"
#include "support/ctrlsim_process.h"
#include "support/log_capture.h"
#include "support/pty_peer.h"
#include "tx485.h"

namespace {

using namespace std::chrono_literals;

Cfg ProbeCfg(int jzs) {
  Cfg c = DefaultCfg();
  c.Jzs = jzs;
  c.Timeout = 250;  // ms; roomy for the answering side on a busy machine
  return c;
}

TEST(Handshake, AnswerTable) {
  struct Case {
    int jzs;
    const char* answer;  // hex; empty: no answer
    bool accepted;
  } cases[] = {
      {1, "f1", true},  {1, "f0", false}, {1, "f2", false}, {1, "f1f1", false}, {2, "f2", true},
      {17, "f1", true}, {0, "f0", true},  {1, "", false},   {1, "01", false},
  };
  for (const auto& c : cases) {
    LogCapture log;
    auto pty = MakePty();
    Cfg conf = ProbeCfg(c.jzs);
    Tx485 tx(conf);
    tx.com.Name = pty->SlavePath();
    // OpenPort returns an error value, so false here means the pty opened; Do_Handshake needs an
    // open port.
    ASSERT_FALSE(tx.OpenPort());
    Bytes answer = HexBytes(c.answer);
    Bytes probe;
    // The thread plays the device. It reads exactly the one probe byte and then answers, or stays
    // silent when the answer is empty. It must be started before Do_Handshake, which blocks until
    // the answer arrives or the 250 ms time-out passes.
    std::thread dev([&] {
      probe = ReadCount(*pty, 1);
      if (!answer.empty()) pty->Write(answer);
    });
    // The cases show that the answer accepted is the single byte 0xF0 plus the unit count modulo
    // 16: 17 gives f1 and 0 gives f0. Extra bytes, as in f1f1, or any other byte are refused.
    EXPECT_EQ(tx.Do_Handshake(), c.accepted) << c.jzs << " " << c.answer;
    // Join before reading `probe`, which the device thread writes.
    dev.join();
    EXPECT_EQ(probe, HexBytes("f0"));
    // Each probe logs exactly one H: line with the port and the raw hex answer, empty when the
    // device stayed silent.
    EXPECT_EQ(log.MessagesStartingWith("H:"),
              std::vector<std::string>{"H:" + pty->SlavePath() + ",f0=" + c.answer});
  }
}

TEST(Handshake, FailedReadLogsNothing) {
  LogCapture log;
  auto pty = MakePty();
  Cfg conf = ProbeCfg(1);
  Tx485 tx(conf);
  tx.com.Name = pty->SlavePath();
  ASSERT_FALSE(tx.OpenPort());
  // Closing the peer end makes the read fail instead of time out, and a failed read logs no H:
  // line.
  pty->Close();
  EXPECT_FALSE(tx.Do_Handshake());
  EXPECT_TRUE(log.MessagesStartingWith("H:").empty());
}

class AutoOpenTest : public ::testing::Test {
 protected:
  // The mapper is process-wide, so reset it to keep the mapping from leaking into later tests.
  void TearDown() override { platform::SetSerialDeviceMapper(nullptr); }

  // COM1..COM(n) -> the given paths; paths stay; other names -> devices that do not exist.
  void MapPorts(std::vector<std::string> paths) {
    // With four paths, COM4 maps to the simulator and COM5 to /nonexistent/COM5, which fails to
    // open without any log line.
    platform::SetSerialDeviceMapper([paths](const std::string& name) {
      for (size_t i = 0; i < paths.size(); ++i)
        if (name == "COM" + std::to_string(i + 1)) return paths[i];
      return name[0] == '/' ? name : "/nonexistent/" + name;
    });
  }
};

TEST_F(AutoOpenTest, ControllerOnTheFourthPort) {
  auto silent1 = MakePty(), silent2 = MakePty(), silent3 = MakePty();
  CtrlSimProcess sim({"--units", "2", "--quiet"});
  ASSERT_TRUE(sim.ok());
  // The scan tries COM1, COM2 and so on in order. It opens each port, probes it and stops at COM4,
  // whose f2 matches jzs 2.
  MapPorts({silent1->SlavePath(), silent2->SlavePath(), silent3->SlavePath(), sim.path()});

  LogCapture log;
  Cfg conf = ProbeCfg(2);
  Tx485 tx(conf);
  ASSERT_TRUE(tx.Do_Open());
  EXPECT_TRUE(tx.HasPort());
  EXPECT_EQ(tx.PortName(), "COM4");
  EXPECT_EQ(log.MessagesStartingWith("Open:"),
            (std::vector<std::string>{"Open:COM1,9600,250ms", "Open:COM2,9600,250ms",
                                      "Open:COM3,9600,250ms", "Open:COM4,9600,250ms"}));
  EXPECT_EQ(log.MessagesStartingWith("H:"),
            (std::vector<std::string>{"H:COM1,f0=", "H:COM2,f0=", "H:COM3,f0=", "H:COM4,f0=f2"}));
  // Each silent port got the probe and was released again.
  for (auto* p : {silent1.get(), silent2.get(), silent3.get()}) {
    // The probe byte still waits unread on each silent pty. Reopening the port succeeds, which
    // shows the scan released it.
    EXPECT_EQ(ReadUntilQuiet(*p, 20ms), HexBytes("f0"));
    platform::OpenResult again = platform::OpenSerialPort({p->SlavePath(), 9600, 1000000});
    EXPECT_FALSE(again.err);
  }
}

TEST_F(AutoOpenTest, NoControllerAnywhere) {
  auto silent = MakePty();
  MapPorts({silent->SlavePath()});
  LogCapture log;
  Cfg conf = ProbeCfg(1);
  Tx485 tx(conf);
  EXPECT_FALSE(tx.Do_Open());
  EXPECT_FALSE(tx.HasPort());
  // After a failed scan, PortName is the last name the scan reached.
  EXPECT_EQ(tx.PortName(), "COM20");
  EXPECT_EQ(log.MessagesStartingWith("Open:").size(), 1u);  // missing ports say nothing
  EXPECT_EQ(log.MessagesStartingWith("H:"), std::vector<std::string>{"H:COM1,f0="});
}

// A configured Com is opened directly with no probe, and a missing one fails without falling back
// to a scan.
TEST_F(AutoOpenTest, ConfiguredPortIsTakenWithoutProbe) {
  auto silent = MakePty();
  LogCapture log;
  Cfg conf = ProbeCfg(1);
  conf.Com = silent->SlavePath();
  Tx485 tx(conf);
  EXPECT_TRUE(tx.Do_Open());
  EXPECT_TRUE(log.MessagesStartingWith("H:").empty());
  EXPECT_EQ(ReadUntilQuiet(*silent, 20ms), Bytes{});  // nothing was sent

  conf.Com = "/nonexistent/tty";
  Tx485 missing(conf);
  EXPECT_FALSE(missing.Do_Open());
  EXPECT_FALSE(missing.HasPort());
  EXPECT_EQ(missing.PortName(), "/nonexistent/tty");
}

}  // namespace
