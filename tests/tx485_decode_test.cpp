// Decoding without a port: the fixed-read layout dialect, the Modbus layout dialect and
// frame scan, and the duration text of the "Open:" line.
#include <gtest/gtest.h>

#include "conf_ini.h"
#include "func_crc16.h"
#include "func_hult.h"
#include "support/log_capture.h"
#include "tx485.h"

namespace {

Bytes H(std::string_view hex) {
  Bytes b;
  EXPECT_TRUE(HexDecodeStrict(hex, &b)) << hex;
  return b;
}

Cfg WithFormulas(std::map<std::string, std::string> xzgs) {
  Cfg c = DefaultCfg();
  c.xzgs = std::move(xzgs);
  return c;
}

std::string Show(const Record& r) {
  std::string s;
  for (const auto& [k, v] : r) s += k + "=" + ValueText(v) + " ";
  return s;
}

TEST(DecodeRes70, WorkedExampleValuesAndLogLines) {
  LogCapture log;
  Cfg c = WithFormulas({{"ll10", "/10"}});
  Record r = DecodeRes70(H("01341"
                           "2aabb38ff02"),
                         "1u:jzs,2d:sw,2-:x,2i:ll10,1b:bj21|bjps", c);
  Record want = {{"jzs", 1}, {"sw", 1234}, {"ll10", -20}, {"bj21", 1}, {"bjps", 0}};
  EXPECT_EQ(r, want) << Show(r);
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                "0 1u:jzs 1 u 01 01 U 1 1",
                                "1 2d:sw 2 d 3412 1234 D 1234",
                                "2 2-:x 2 - aabb",
                                "3 2i:ll10 2 i 38ff ff38 I -200 -200 /10 -20",
                                "4 1b:bj21|bjps 1 b 02 00000010 1 bj21 1 0 bjps 0",
                            }));
}

TEST(DecodeRes70, ItemTable) {
  struct Case {
    const char* meta;
    const char* hex;
    Record want;
  } cases[] = {
      {" 2d:gy10 ", "3412", {{"gy10", 1234}}},  // blanks around items are ignored
      {"2D:t", "1234", {{"t", 1234}}},
      {"2d:t", "1234", {{"t", 3412}}},
      {"1I:t", "ff", {{"t", -1}}},
      {"1I:t", "80", {{"t", -128}}},
      {"2I:t", "ff38", {{"t", -200}}},
      {"2U:t", "ff38", {{"t", 65336}}},
      {"2d:t", "effe", {{"t", "X"}}},  // reversed FE EF: no data
      {"2D:t", "effe", {{"t", 0}}},    // both nibbles above 9 count 0
      {"1U:t", "fe", {{"t", "X"}}},
      {"1U:t", "ff", {{"t", 255}}},
      {"2x:t", "feef", {}},                     // reversed EF FE, type 2X invalid
      {"2x:t", "effe", {{"t", "X"}}},           // the marker test precedes the type test
      {"4U:t,1U:n", "0102030405", {{"n", 5}}},  // invalid type consumes its four bytes
      {"1b:b0=a|b7=h|b9=z", "81", {{"a", 1}, {"h", 1}, {"z", 0}}},
      {"1b:x|y|z", "05", {{"x", 1}, {"y", 0}, {"z", 1}}},
      {"1b:bx=n", "ff", {{"n", 1}}},
      {"1b:b+1=n|b-1=m|b07=k", "82", {{"n", 1}, {"m", 0}, {"k", 1}}},
      {"1b:x||y", "05", {{"x", 1}, {"y", 1}}},   // the empty part keeps its place (bit 1)
      {"1b:B3=n", "01", {{"B3=n", 1}}},          // capital B is no position
      {"2b:x|y", "0180", {{"x", 0}, {"y", 1}}},  // only the first byte counts
      {"1B:b1=y", "02", {{"y", 1}}},
      {"xD:t,1U:n", "07", {{"n", 7}}},    // non-digit length takes no bytes
      {"1U:t,1U:t", "0102", {{"t", 2}}},  // the later value wins
      {"1u,,1U:n", "aa07", {{"n", 7}}},   // short items count their length digit
      {"", "00", {}},
      // fields past the received bytes store nothing; a bit item without a byte neither
      {"1U:a,2U:b,1U:c", "0102", {{"a", 1}}},
      {"1U:a,1b:x|y", "01", {{"a", 1}}},
      {"0b:x|y,1U:a", "05", {{"a", 5}}},
      {"9U:t", "", {}},
  };
  LogCapture log;
  for (const auto& c : cases) {
    Record r = DecodeRes70(H(c.hex), c.meta, DefaultCfg());
    EXPECT_EQ(r, c.want) << c.meta << " over " << c.hex << ": " << Show(r);
  }
}

// Items and bit names lose Unicode white space at both ends (a full-width space in front
// would otherwise give the length and type from the middle of that character); what is
// left is read byte by byte. A bit position is a number however large.
TEST(DecodeRes70, UnicodeWhiteSpaceAndLargeBitPositions) {
  const std::string W = "\xE3\x80\x80";  // U+3000
  const std::string N = "\xC2\xA0";      // U+00A0
  struct Case {
    std::string meta;
    const char* hex;
    Record want;
  } cases[] = {
      {W + "2d:gy10" + N + "," + N + W + "1U:n" + W, "341207", {{"gy10", 1234}, {"n", 7}}},
      {"1b:" + W + "x" + N + "|" + N + "y" + W, "02", {{"x", 1}, {"y", 0}}},
      {"1b:" + W + "b1=x" + N, "02", {{"x", 1}}},
      {"1U:n" + W + "x", "07", {{"n" + W + "x", 7}}},  // inner spaces belong to the name
      {"1b:b2147483648=n", "ff", {{"n", 0}}},
      {"1b:b4294967296=n|b4294967297=m", "ff", {{"n", 0}, {"m", 0}}},  // no wrap to 0 or 1
      {"1b:b-2147483649=n|b99999999999999999999999=m", "ff", {{"n", 0}, {"m", 0}}},
      {"1b:b+-1=n|b1-=m|b=k", "ff", {{"n", 1}, {"m", 1}, {"k", 1}}},  // no number: position 0
  };
  LogCapture log;
  for (const auto& c : cases) {
    Record r = DecodeRes70(H(c.hex), c.meta, DefaultCfg());
    EXPECT_EQ(r, c.want) << c.meta << " over " << c.hex << ": " << Show(r);
  }
  log.Clear();
  DecodeRes70(H("ff"), "1b:b002147483648=n|b-0=z|b+07=s", DefaultCfg());
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{"0 1b:b002147483648=n|b-0=z|b+07=s 1 b ff 11111111 "
                                      "2147483648 n 0 0 z 1 7 s 1"}));
}

TEST(DecodeRes70, FormulasApplyToNumbersOnly) {
  Cfg c = WithFormulas({{"n", "*10"}, {"b", "+5"}, {"x", "+1"}});
  LogCapture log;
  Record r = DecodeRes70(H("07"
                           "01"
                           "fe"),
                         "1U:n,1b:b,1U:x", c);
  EXPECT_EQ(r, (Record{{"n", 70}, {"b", 1}, {"x", "X"}}));
}

TEST(DecodeRes70, InvalidAndShortItemLogLines) {
  LogCapture log;
  DecodeRes70(H("0102030405"), "4U:t,1u,xD:q,2U:far,1U:z", DefaultCfg());
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                "0 4U:t 4 U 01020304 无效类型",
                                "1 1u 1 u 05",
                                "2 xD:q x D  无效类型",
                                "3 2U:far 2 U  数据不足",
                                "4 1U:z 1 U  数据不足",
                            }));
}

TEST(DecodeRes70, DefaultLayoutCoversTheAnswerOfEachUnitCount) {
  LogCapture log;
  for (int units = 1; units <= 4; ++units) {
    Bytes answer(static_cast<size_t>(14 * units + 15), 0x11);
    answer[0] = static_cast<uint8_t>(units);
    Record r = DecodeRes70(answer, GenerateMeta_Res70_A(units, false), DefaultCfg());
    EXPECT_EQ(std::get<int32_t>(r.at("jzs")), units);
    EXPECT_EQ(std::get<int32_t>(r.at("bj2" + std::to_string(units))), units == 1 ? 1 : 0);
    EXPECT_EQ(r.count("ll2" + std::to_string(units)), 1u);
    for (const auto& m : log.Messages()) EXPECT_EQ(m.find("数据不足"), std::string::npos) << m;
    log.Clear();
  }
}

TEST(Modbus, AnswerLength) {
  EXPECT_EQ(ModbusAnswerLength(H("010300000002c40b")), 9);
  EXPECT_EQ(ModbusAnswerLength(H("010300000080")), 5);    // 2 x 128 mod 256 = 0
  EXPECT_EQ(ModbusAnswerLength(H("0103000000c8")), 149);  // 2 x 200 mod 256 = 144
}

TEST(Modbus, WorkedExampleValuesAndLogLines) {
  LogCapture log;
  Cfg c = WithFormulas({{"t1", "/10"}});
  ModbusScanResult r = ScanModbusAnswer(H("010300000002c40b"),
                                        H("010304"
                                          "00faff38"
                                          "9a20"),
                                        "3-:h,2U:t1,2I:t2", c);
  EXPECT_FALSE(r.err) << r.err->text;
  EXPECT_EQ(r.values, (ModbusValues{{"t1", 25}, {"t2", -200}}));
  EXPECT_EQ(log.Messages(),
            (std::vector<std::string>{"[2U:t1 t1 2 U 250 /10 25]", "[2I:t2 t2 2 I -200]"}));
}

TEST(Modbus, FrameScanTable) {
  const Bytes req = H("010300000002c40b");
  const std::string meta = "3-:h,2U:t1,2I:t2";
  struct Case {
    const char* answer;
    ModbusValues want;
    std::string err;  // empty: success
  } cases[] = {
      {"01030400faff389a20", {{"t1", 250}, {"t2", -200}}, ""},
      {"0001030400faff389a20", {{"t1", 250}, {"t2", -200}}, ""},  // stray byte in front
      {"01030400faff389a20ff", {}, "响应报文不匹配:010300000002c40b=0400faff389a20ff"},
      {"01030400faff389a", {}, "响应报文不完整:010300000002c40b=01030400faff389a"},
      {"", {}, "响应报文不完整:010300000002c40b="},
      {"01030400faff389a21", {}, "crc校验码不匹配:010300000002c40b=01030400faff389a21,9a20"},
      {"02030400faff389a20", {}, "响应报文不匹配:010300000002c40b=030400faff389a20"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    ModbusScanResult r = ScanModbusAnswer(req, H(c.answer), meta, DefaultCfg());
    EXPECT_EQ(r.err ? r.err->text : "", c.err) << c.answer;
    EXPECT_EQ(r.values, c.want) << c.answer;
  }
}

TEST(Modbus, CrcErrorIsLoggedOnItsOwnLine) {
  LogCapture log;
  ScanModbusAnswer(H("010300000002c40b"), H("01030400faff389a20ff"), "3-:h,2U:t1", DefaultCfg());
  auto lines = log.MessagesStartingWith("crc");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "crc校验码不匹配:010300000002c40b=01030400faff389a20ff,2000");
}

// Builds a one-slave answer frame with its CRC for the data bytes.
Bytes Frame(uint8_t addr, uint8_t fn, const Bytes& data) {
  Bytes f;
  f.reserve(data.size() + 5);
  f.push_back(addr);
  f.push_back(fn);
  f.push_back(static_cast<uint8_t>(data.size()));
  for (uint8_t b : data) f.push_back(b);
  Crc16 c = Crc16_A001(f);
  f.push_back(c.lo);
  f.push_back(c.hi);
  return f;
}

Bytes Request(uint8_t addr, uint8_t fn, uint8_t count) {
  Bytes r = {addr, fn, 0, 0, 0, count};
  Crc16 c = Crc16_A001(r);
  r.push_back(c.lo);
  r.push_back(c.hi);
  return r;
}

TEST(Modbus, LayoutTable) {
  struct Case {
    const char* meta;
    const char* data;  // four registers = eight data bytes
    ModbusValues want;
  } cases[] = {
      {"3-:h,4F:f", "4148000000000000", {{"f", 12}}},
      {"3-:h,4F:f", "c2c8000000000000", {{"f", -100}}},
      {"3-:h,4F:f", "7fc0000000000000", {{"f", 0}}},            // NaN
      {"3-:h,4F:f", "7f80000000000000", {{"f", 2147483647}}},   // +inf saturates
      {"3-:h,4F:f", "cf80000000000000", {{"f", -2147483648}}},  // -4.29e9 saturates
      {"3-:h,4U:u", "ffffffff00000000", {{"u", -1}}},
      {"3-:h,4I:i", "0000010000000000", {{"i", 256}}},
      {"3-:h,1I:a,1U:b", "ff80000000000000", {{"a", -1}, {"b", 128}}},
      {"3-:h,2u:t,2U:n", "0001000200000000", {{"t", 0}, {"n", 2}}},  // lower case: 0, consumed
      {"3-:h,3U:t,1U:n", "0102030400000000", {{"t", 0}, {"n", 4}}},
      {"3-:h, 2U:t", "0000000000000000", {{":t", 0}}},  // blank length: 0 bytes
      // items are not trimmed: a full-width space in front is read byte by byte too
      {"3-:h,\u30002U:t", "0000000000000000", {{"2U:t", 0}}},
      {"3-:h,2U:a,2U:a", "0001000200000000", {{"a", 2}}},
      {"3-:h,8-:x,4U:far", "0000000000000000", {}},  // past the frame: nothing stored
      // an invalid key reads nothing, so it stores 0 also where its length runs past the frame
      {"3-:h,8-:x,3U:t", "0000000000000000", {{"t", 0}}},
      {"3-:h,8-:x,2-:crc,2u:t", "0000000000000000", {{"t", 0}}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    Bytes answer = Frame(1, 3, H(c.data));
    ModbusScanResult r = ScanModbusAnswer(Request(1, 3, 4), answer, c.meta, DefaultCfg());
    EXPECT_FALSE(r.err) << c.meta << ": " << r.err->text;
    EXPECT_EQ(r.values, c.want) << c.meta << " over " << c.data;
  }
}

TEST(Modbus, FloatLogLineShowsTheFloat) {
  LogCapture log;
  ScanModbusAnswer(Request(1, 3, 2), Frame(1, 3, H("41480000")), "3-:h,4F:f", DefaultCfg());
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{"[4F:f f 4 F 12.5 12]"}));
}

TEST(Modbus, LayoutWithoutBytesDecodesOnceAndEnds) {
  for (const char* meta : {"", "0U:a", " 2U:t,x", "aU:z"}) {
    LogCapture log;
    ModbusScanResult r =
        ScanModbusAnswer(Request(1, 3, 2), Frame(1, 3, H("00010002")), meta, DefaultCfg());
    EXPECT_FALSE(r.err) << meta;
    EXPECT_LE(log.Messages().size(), 2u) << meta;
  }
}

TEST(Modbus, ShortRequestIsAnErrorWithoutExchange) {
  ModbusScanResult r = ScanModbusAnswer(H("0103000000"), H("010300"), "", DefaultCfg());
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err->text, "Modbus请求报文过短:0103000000");

  Cfg c = DefaultCfg();
  Tx485 tx(c);  // no port: an exchange would fail with another text
  Tx485::ModbusReadResult rr = tx.Tx_modbus_rtu_read(H("01"), "3-:h");
  ASSERT_TRUE(rr.err);
  EXPECT_EQ(rr.err->text, "Modbus请求报文过短:01");
  EXPECT_TRUE(rr.res0.empty());
}

TEST(DurationText, GoStyle) {
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {40'000'000, "40ms"},
      {1'000'000, "1ms"},
      {1'500'000, "1.5ms"},
      {1'500, "1.5µs"},
      {999, "999ns"},
      {1'000'000'000, "1s"},
      {1'500'000'000, "1.5s"},
      {90'000'000'000, "1m30s"},
      {3'600'000'000'000, "1h0m0s"},
      {3'723'250'000'000, "1h2m3.25s"},
      {-40'000'000, "-40ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.ns), c.want) << c.ns;
}

}  // namespace
