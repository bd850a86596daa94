// The serial transaction over a real pseudo-terminal pair: the test plays the device.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "conf_ini.h"
#include "support/log_capture.h"
#include "support/pty_peer.h"
#include "tx485.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pty = MakePty();
    ASSERT_TRUE(pty);
    conf = DefaultCfg();
    conf.Com = pty->SlavePath();
    conf.Timeout = 250;  // ms; roomy enough for the test's device thread on a busy machine
    conf.Jzkg = {0, 1};
    conf.Jzpl = {0, 5000};
    conf.Res70 = "1u:jzs,28-:rest";
    tx = std::make_unique<Tx485>(conf);
    ASSERT_TRUE(tx->Do_Open());
  }

  // The device answers the next request of reqLen bytes with `answer`.
  std::thread AnswerNext(size_t reqLen, Bytes answer) {
    return std::thread([this, reqLen, answer] {
      wire = ReadCount(*pty, reqLen);
      if (!answer.empty()) pty->Write(answer);
    });
  }

  LogCapture log;
  std::unique_ptr<platform::PtyMaster> pty;
  Cfg conf;
  std::unique_ptr<Tx485> tx;
  Bytes wire;  // what the device received
};

Bytes Answer29(uint8_t first = 0x01) {
  Bytes a(29, 0x11);
  a[0] = first;
  return a;
}

TEST_F(LinkTest, OpenLineShowsNameBaudAndTimeout) {
  auto open = log.MessagesStartingWith("Open:");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0], "Open:" + pty->SlavePath() + ",9600,250ms");
  EXPECT_TRUE(tx->HasPort());
  EXPECT_EQ(tx->PortName(), pty->SlavePath());
}

TEST_F(LinkTest, RequestOnTheWireAndAnswerOfExpectedLength) {
  const Bytes req = HexBytes("7000001388");
  std::thread dev = AnswerNext(req.size(), Answer29());
  auto t0 = Clock::now();
  Tx485::SendRecvResult r = tx->SendRecv(req, 29);
  auto took = Clock::now() - t0;
  dev.join();
  EXPECT_EQ(wire, req);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.res, Answer29());
  // The answer does not fill the buffer of 2 x 29: the read runs to its time-out,
  // after the drain's own time-out.
  EXPECT_GE(took, 500ms);
  EXPECT_EQ(log.MessagesStartingWith("RO:"),
            std::vector<std::string>{"RO:7000001388=29/29," + ToHex(Answer29())});
}

TEST_F(LinkTest, StaleInputIsDrainedAndLogged) {
  pty->Write(HexBytes("aabbcc"));
  std::this_thread::sleep_for(20ms);
  const Bytes req = HexBytes("7000001388");
  std::thread dev = AnswerNext(req.size(), Answer29());
  Tx485::SendRecvResult r = tx->SendRecv(req, 29);
  dev.join();
  EXPECT_EQ(log.MessagesStartingWith("RW:"), std::vector<std::string>{"RW:干扰数据:aabbcc"});
  EXPECT_EQ(r.res, Answer29());  // stale bytes never reach the answer
}

// A line that never falls quiet (a byte every 5 ms): the drain gives up after ten read
// time-outs (2.5 s here, more than the 1 s floor), logging every read, and the
// transaction goes on: the request reaches the wire and the answer read happens.
TEST_F(LinkTest, ContinuousNoiseEndsTheDrainAfterItsBound) {
  std::atomic<bool> stop{false};
  Bytes wire;
  std::thread noise([&] {
    uint8_t b = 0;
    while (!stop) {
      pty->Write(Bytes{b++});
      Bytes got = ReadCount(*pty, 64, 5ms);
      wire.insert(wire.end(), got.begin(), got.end());
    }
  });
  const Bytes req = HexBytes("7000001388");
  const auto t0 = Clock::now();
  Tx485::SendRecvResult r = tx->SendRecv(req, 29);
  const auto took = Clock::now() - t0;
  std::this_thread::sleep_for(50ms);
  stop = true;
  noise.join();

  EXPECT_GE(took, 2500ms);
  EXPECT_EQ(wire, req);
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(r.res.empty());  // the noise after the request is the "answer"
  std::vector<std::string> msgs = log.Messages();
  ASSERT_FALSE(msgs.empty());
  EXPECT_TRUE(msgs.back().starts_with("RO:7000001388=")) << msgs.back();
  // Several drain reads, each with its own line (about ten on an idle machine).
  EXPECT_GE(log.MessagesStartingWith("RW:干扰数据:").size(), 5u);
  EXPECT_EQ(msgs.size(), log.MessagesStartingWith("RW:").size() + 2);  // + Open, RO
}

TEST_F(LinkTest, NoAnswerEndsAtTheTimeoutWithoutError) {
  auto t0 = Clock::now();
  Tx485::SendRecvResult r = tx->SendRecv(HexBytes("7000001388"), 29);
  EXPECT_GE(Clock::now() - t0, 500ms);
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.res.empty());
  EXPECT_EQ(log.MessagesStartingWith("RO:"), std::vector<std::string>{"RO:7000001388=0/29,"});
  EXPECT_TRUE(tx->HasPort());  // a silent line never closes the port

  Tx485::Tx70Result f = tx->Tx_70();
  ASSERT_TRUE(f.err);
  EXPECT_EQ(f.err->text, "固定读响应数据缺失:0/29");
  EXPECT_TRUE(tx->HasPort());
}

TEST_F(LinkTest, AnswerOfTwiceTheLengthStopsTheReadAndLeavesTheRest) {
  Bytes big(70);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
  std::thread dev = AnswerNext(5, big);
  Tx485::SendRecvResult r = tx->SendRecv(HexBytes("7000001388"), 29);
  dev.join();
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.res, Bytes(big.begin(), big.begin() + 58));
  // The rest waits in the input for the next transaction's drain.
  tx->SendRecv(HexBytes("7000001388"), 29);
  EXPECT_EQ(log.MessagesStartingWith("RW:"),
            std::vector<std::string>{"RW:干扰数据:" + ToHex(ByteView(big).subspan(58))});
}

TEST_F(LinkTest, WritesAreSpacedByAFull100ms) {
  tx->SendRecv(HexBytes("01"), 0);  // no answer expected: no drain, no read
  auto t0 = Clock::now();
  Tx485::SendRecvResult r = tx->SendRecv(HexBytes("02"), 0);
  EXPECT_GE(Clock::now() - t0, 100ms);
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.res.empty());
  EXPECT_EQ(ReadUntilQuiet(*pty), HexBytes("0102"));
  EXPECT_EQ(log.MessagesStartingWith("SO:"),
            (std::vector<std::string>{"SO:" + pty->SlavePath() + ":01",
                                      "SO:" + pty->SlavePath() + ":02"}));
  EXPECT_TRUE(log.MessagesStartingWith("RO:").empty());
}

TEST_F(LinkTest, FixedReadRequestAndResync) {
  conf.Jzpl = {7, 70000};  // entry 0 is switched off; 70000 goes out as its low 16 bits
  conf.Jzkg = {0, 2};      // any switch value but 0 sends the frequency
  Bytes answer = HexBytes("55");
  Bytes body = Answer29();
  answer.insert(answer.end(), body.begin(), body.end());
  std::thread dev = AnswerNext(5, answer);
  Tx485::Tx70Result f = tx->Tx_70();
  dev.join();
  EXPECT_EQ(f.req, HexBytes("7000001170"));
  EXPECT_EQ(wire, f.req);
  ASSERT_FALSE(f.err) << f.err->text;
  EXPECT_EQ(f.res, body);  // the stray 55 in front is dropped
  EXPECT_EQ(std::get<int32_t>(f.values.at("jzs")), 1);
}

TEST_F(LinkTest, FixedReadErrorTexts) {
  struct Case {
    Bytes answer;
    std::string err;
  } cases[] = {
      {Bytes(28, 0x01), "固定读响应数据缺失:28/29"},
      {Answer29(0x02), "固定读返回机组数错误:2"},
      {Bytes(35, 0x55), "固定读返回机组数错误:85"},
      {[] {
         Bytes b(40, 0x00);
         b[20] = 0x01;
         return b;
       }(),
       "固定读响应数据缺失:20/29"},
  };
  for (const auto& c : cases) {
    std::thread dev = AnswerNext(5, c.answer);
    Tx485::Tx70Result f = tx->Tx_70();
    dev.join();
    ASSERT_TRUE(f.err);
    EXPECT_EQ(f.err->text, c.err);
    EXPECT_TRUE(f.values.empty());
    ReadUntilQuiet(*pty, 20ms);
  }
}

TEST_F(LinkTest, ControllerGoingAwayIsAnErrorAndClosesThePort) {
  pty->Close();
  Tx485::Tx70Result f = tx->Tx_70();
  ASSERT_TRUE(f.err);
  EXPECT_EQ(f.err->text.rfind("固定读错误:", 0), 0u) << f.err->text;
  EXPECT_TRUE(f.res.empty());
  // The write fails too (logged, not returned); the read's error is the result.
  auto se = log.MessagesStartingWith("SE:");
  ASSERT_EQ(se.size(), 1u);
  EXPECT_EQ(se[0].rfind("SE:发送错误:0,7000001388,", 0), 0u) << se[0];
  auto re = log.MessagesStartingWith("RE:");
  ASSERT_EQ(re.size(), 1u);
  EXPECT_EQ(re[0], "RE:7000001388=0/29," + f.err->text.substr(std::string("固定读错误:").size()));
  EXPECT_EQ(log.MessagesStartingWith("Close:").size(), 1u);
  EXPECT_FALSE(tx->HasPort());

  // Without a port a transaction fails cleanly.
  Tx485::SendRecvResult r = tx->SendRecv(HexBytes("70"), 29);
  EXPECT_TRUE(r.err);
  EXPECT_FALSE(tx->Do_Open());  // the device is gone for good
}

TEST_F(LinkTest, OpenPortTwiceClosesTheFirst) {
  EXPECT_FALSE(tx->OpenPort());  // the held port is closed first, so it re-opens
  tx->com.Name = "/nonexistent/tty";
  MaybeError e = tx->OpenPort();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text, "Open[/nonexistent/tty]Err:open /nonexistent/tty: No such file or directory");
  EXPECT_FALSE(tx->HasPort());
}

}  // namespace
