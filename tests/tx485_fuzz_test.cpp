// Hostile input for the decoders and the frame scan: random bytes and random layouts
// (fixed seed). Run under the sanitizer build, any out-of-bounds access is a report.
#include <gtest/gtest.h>

#include <random>

#include "conf_ini.h"
#include "func_crc16.h"
#include "log.h"
#include "tx485.h"

namespace {

class FuzzTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vlog::SetSink([](std::string_view) {});  // thousands of item lines: keep them out
    conf = DefaultCfg();
    conf.xzgs = {{"a", "/0"}, {"b", "*-1,+2147483647"}, {"x", "/-1"}};
  }
  void TearDown() override { vlog::SetSink(nullptr); }

  Bytes RandomBytes(size_t maxLen) {
    Bytes b(std::uniform_int_distribution<size_t>(0, maxLen)(rng));
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  }

  // Layout text mostly made of the characters that mean something in either dialect.
  std::string RandomLayout() {
    static const std::string kAlphabet = "0123456789DdIiUuBbFfXx-:|=, ab\t\xe4\xb8\xad";
    std::string s(std::uniform_int_distribution<size_t>(0, 60)(rng), ' ');
    for (auto& c : s) {
      c = rng() % 8 == 0 ? static_cast<char>(rng()) : kAlphabet[rng() % kAlphabet.size()];
    }
    return s;
  }

  std::mt19937 rng{20260415};
  Cfg conf;
};

TEST_F(FuzzTest, FixedReadDecoderOnRandomAnswersAndLayouts) {
  for (int i = 0; i < 4000; ++i) {
    Bytes answer = RandomBytes(64);
    std::string meta = RandomLayout();
    Record r = DecodeRes70(answer, meta, conf);
    for (const auto& [k, v] : r) {
      if (auto* s = std::get_if<std::string>(&v)) {
        EXPECT_EQ(*s, "X") << meta;
      }
    }
  }
}

TEST_F(FuzzTest, ModbusScanOnRandomAnswersAndLayouts) {
  for (int i = 0; i < 4000; ++i) {
    Bytes req = RandomBytes(10);
    Bytes res = RandomBytes(80);
    if (i % 2 == 0 && req.size() >= 6) {
      // Half the cases hold a well-formed frame somewhere, so the decoder runs too.
      Bytes frame = {req[0], req[1], static_cast<uint8_t>(2 * req[5])};
      for (int k = 0; k < frame[2]; ++k) frame.push_back(static_cast<uint8_t>(rng()));
      Crc16 c = Crc16_A001(frame);
      frame.push_back(c.lo);
      frame.push_back(c.hi);
      Bytes prefix = RandomBytes(4);
      res = prefix;
      res.insert(res.end(), frame.begin(), frame.end());
    }
    ModbusScanResult r = ScanModbusAnswer(req, res, RandomLayout(), conf);
    if (r.err) {
      EXPECT_TRUE(r.values.empty());
    }
  }
}

TEST_F(FuzzTest, ModbusLayoutOnShortFrames) {
  for (int i = 0; i < 4000; ++i) {
    Bytes frame = RandomBytes(12);
    ModbusValues values;
    DecodeModbusLayout(frame, RandomLayout(), conf, &values);
  }
}

TEST_F(FuzzTest, CursorNeverPassesTheEnd) {
  for (int i = 0; i < 2000; ++i) {
    Bytes buf = RandomBytes(20);
    BufCursor cur{0, buf};
    size_t total = 0;
    for (int k = 0; k < 8; ++k) {
      ByteView got = cur.ReadBytes(rng() % 12);
      total += got.size();
      ASSERT_LE(cur.pos, buf.size());
    }
    EXPECT_LE(total, buf.size());
  }
}

}  // namespace
