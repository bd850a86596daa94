// What the board takes from outside, piece by piece: datagrams (the bad-input table),
// error messages, values read from Redis, the SCAN pattern of a code, the command line,
// the metrics name filter and label escaping, and the login file.
#include <gtest/gtest.h>

#include "board_options.h"
#include "board_text.h"
#include "datagram.h"
#include "login.h"
#include "metrics.h"
#include "redis_feed.h"

namespace {

using board::Refusal;

TEST(BoardDatagram, StationRecordIsTaken) {
  const board::Datagram d = board::ParseDatagram(
      R"({"TX70":"0102=0304","fzdm":"1001","jzs":3,"neg":-5,"now":"2026-12-15 19:40:00","x":"\u003c"})",
      4096);
  ASSERT_EQ(d.refusal, Refusal::kNone);
  EXPECT_EQ(d.code, "1001");
  EXPECT_EQ(d.now, "2026-12-15 19:40:00");
  EXPECT_EQ(d.values.at("jzs"), (board::BoardValue{true, 3, "", false}));
  EXPECT_EQ(d.values.at("neg").number, -5);
  EXPECT_EQ(d.values.at("x").text, "<");
  EXPECT_EQ(d.values.size(), 6u);
}

TEST(BoardDatagram, BadInputTable) {
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  const std::string oversized =
      R"({"fzdm":"1","now":"t","v":")" + std::string(board::kMaxDatagramBytes, 'x') + "\"}";
  struct Case {
    std::string bytes;
    Refusal want;
  } cases[] = {
      {"", Refusal::kInvalidJson},
      {"not json", Refusal::kInvalidJson},
      {R"({"fzdm":"1","now":"t")", Refusal::kInvalidJson},
      {R"({"fzdm":"1","now":"t"} trailing)", Refusal::kInvalidJson},
      {"{\"fzdm\":\"1\",\"now\":\"t\",\"v\":\"\xff\xfe\"}", Refusal::kInvalidUtf8},
      {"{\"fzdm\":\"1\",\"now\":\"t\",\"v\":\"\xc0\xaf\"}", Refusal::kInvalidUtf8},  // overlong
      {R"({"fzdm":"1","now":"t","v":"\uD800"})", Refusal::kInvalidJson},   // lone surrogate
      {R"({"fzdm":"1","now":"t","v":"\uDC00x"})", Refusal::kInvalidJson},  // lone low half
      {R"({"fzdm":"1","now":"t","v":"\u12"})", Refusal::kInvalidJson},
      {R"({"fzdm":"1","now":"t","v":"\x41"})", Refusal::kInvalidJson},
      {"[1,2]", Refusal::kNotObject},
      {"\"text\"", Refusal::kNotObject},
      {"42", Refusal::kNotObject},
      {R"({"fzdm":"1","now":"t","v":{"a":1}})", Refusal::kNested},
      {R"({"fzdm":"1","now":"t","v":[1]})", Refusal::kNested},
      {deep, Refusal::kNested},
      {R"({"fzdm":"1","now":"t","v":1,"v":2})", Refusal::kDuplicateKey},
      {R"({"fzdm":"1","now":"t","fzdm":"2"})", Refusal::kDuplicateKey},
      {R"({"now":"t"})", Refusal::kNoCode},
      {R"({"fzdm":1001,"now":"t"})", Refusal::kNoCode},
      {R"({"fzdm":"","now":"t"})", Refusal::kNoCode},
      {R"({"fzdm":"1"})", Refusal::kNoTime},
      {R"({"fzdm":"1","now":5})", Refusal::kNoTime},
      {oversized, Refusal::kOversized},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(board::RefusalName(board::ParseDatagram(c.bytes, 4096).refusal),
                 board::RefusalName(c.want))
        << c.bytes.substr(0, 80);
  }
}

// Brackets and braces inside texts are no nesting.
TEST(BoardDatagram, BracketsInTextsAreText) {
  const board::Datagram d =
      board::ParseDatagram(R"({"fzdm":"[{1}]","now":"\"[","v":"]}\\"})", 4096);
  ASSERT_EQ(d.refusal, Refusal::kNone);
  EXPECT_EQ(d.code, "[{1}]");
}

// Numbers beyond 32 bits, fractions, true, false and null are kept as their JSON text.
TEST(BoardDatagram, OtherScalarsAreText) {
  const board::Datagram d = board::ParseDatagram(
      R"({"fzdm":"1","now":"t","big":4294967296,"f":1.5,"b":true,"z":null,"m":-2147483648})", 4096);
  ASSERT_EQ(d.refusal, Refusal::kNone);
  EXPECT_EQ(d.values.at("big").text, "4294967296");
  EXPECT_EQ(d.values.at("f").text, "1.5");
  EXPECT_EQ(d.values.at("b").text, "true");
  EXPECT_EQ(d.values.at("z").text, "null");
  EXPECT_TRUE(d.values.at("m").isNumber);
}

TEST(BoardErrorMessage, FlatObjectOfTextsOnly) {
  EXPECT_EQ(*board::ParseErrorMessage(R"({"tx70":"超时","tx_open":"串口连接失败"})", 1024),
            (board::ErrorMap{{"tx70", "超时"}, {"tx_open", "串口连接失败"}}));
  EXPECT_EQ(*board::ParseErrorMessage("{}", 1024), board::ErrorMap{});
  for (const char* bad : {"", "x", "[]", R"({"a":1})", R"({"a":{}})", "\"s\""}) {
    EXPECT_FALSE(board::ParseErrorMessage(bad, 1024).has_value()) << bad;
  }
  EXPECT_FALSE(board::ParseErrorMessage(R"({"a":"b"})", 5).has_value());  // too long
}

TEST(BoardRedisText, PlainDecimalsOfThe32BitRangeAreNumbers) {
  struct Case {
    const char* text;
    bool number;
  } cases[] = {{"0", true},           {"123", true},         {"-7", true},    {"2147483647", true},
               {"-2147483648", true}, {"2147483648", false}, {"0102", false}, {"-0", false},
               {"+1", false},         {"1.5", false},        {"", false},     {"X", false},
               {" 1", false},         {"12ab", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(board::ValueFromRedisText(c.text, 4096).isNumber, c.number) << c.text;
  }
}

TEST(BoardRedisText, LongTextsAreCutAtACharacter) {
  const board::BoardValue v = board::ValueFromRedisText("温度温度", 7);
  EXPECT_EQ(v.text, "温度");
  EXPECT_TRUE(v.truncated);
}

TEST(BoardScan, GlobCharactersOfTheCodeAreEscaped) {
  EXPECT_EQ(board::EscapeGlob("10*1?[a]\\b"), "10\\*1\\?\\[a\\]\\\\b");
  EXPECT_EQ(board::EscapeGlob("站点1"), "站点1");
}

TEST(BoardOptions, AcceptedForms) {
  const auto p = board::ParseBoardArgs({"vesktx-board", "--listen", "0.0.0.0:9000", "--udp", "9001",
                                        "--redis-url-file=/etc/u", "--max-pages", "5",
                                        "--metrics-values", "t*,p?"});
  ASSERT_FALSE(p.error) << *p.error;
  EXPECT_EQ(p.opt.listenHost, "0.0.0.0");
  EXPECT_EQ(p.opt.listenPort, 9000);
  EXPECT_TRUE(p.opt.udp);
  EXPECT_EQ(p.opt.udpHost, "127.0.0.1");
  EXPECT_EQ(p.opt.udpPort, 9001);
  EXPECT_EQ(p.opt.redisUrlFile, "/etc/u");
  EXPECT_EQ(p.opt.maxPages, 5);
  const auto d = board::ParseBoardArgs({"vesktx-board"});
  EXPECT_EQ(d.opt.listenHost, "127.0.0.1");  // safe by default
  EXPECT_EQ(d.opt.listenPort, 8480);
  EXPECT_FALSE(d.opt.udp);
  const auto v6 = board::ParseBoardArgs({"vesktx-board", "--udp", "[::1]:9001"});
  EXPECT_EQ(v6.opt.udpHost, "::1");
}

TEST(BoardOptions, RefusedForms) {
  const std::vector<std::vector<std::string>> cases = {
      {"--nope"},     {"--listen"},          {"--listen", "8480"},     {"--listen", "h:99999"},
      {"--udp", "x"}, {"--max-pages", "0"},  {"--max-pages", "1e3"},   {"--tls-cert", "c.pem"},
      {"--help=1"},   {"redis://:secret@h"}, {"--redis-url-file", ""},
  };
  for (auto args : cases) {
    args.insert(args.begin(), "vesktx-board");
    const auto p = board::ParseBoardArgs(args);
    EXPECT_TRUE(p.error.has_value()) << args[1];
    if (p.error) {
      EXPECT_EQ(p.error->find("secret"), std::string::npos);
    }
  }
}

TEST(BoardMetrics, NameFilterGlobs) {
  const board::MetricsFilter f("t*,p?1,exact");
  EXPECT_TRUE(f.Pass("t1"));
  EXPECT_TRUE(f.Pass("temperature"));
  EXPECT_TRUE(f.Pass("pl1"));
  EXPECT_FALSE(f.Pass("pl11"));
  EXPECT_TRUE(f.Pass("exact"));
  EXPECT_FALSE(f.Pass("exactly"));
  EXPECT_FALSE(board::MetricsFilter("").enabled());
  EXPECT_TRUE(board::GlobMatch("*a*b*c", "xxaxxbxxc"));
  EXPECT_FALSE(board::GlobMatch("*a*b*c", std::string(10000, 'a')));
}

TEST(BoardMetrics, LabelEscapes) {
  EXPECT_EQ(board::EscapeLabel("a\\b\"c\nd温度"), "a\\\\b\\\"c\\nd温度");
}

TEST(BoardLogin, TokenAndHashLines) {
  std::string err;
  EXPECT_EQ(board::Login::FromLine("short", &err), nullptr);
  EXPECT_EQ(err.find("short"), std::string::npos);  // the file's content is never shown
  auto token = board::Login::FromLine("0123456789abcdef0123\n", &err);
  ASSERT_NE(token, nullptr);
  EXPECT_TRUE(token->CheckSecret("0123456789abcdef0123"));
  EXPECT_FALSE(token->CheckSecret("0123456789abcdef012"));
  const std::string line = board::HashPasswordLine("pass word 密码", 1000);
  EXPECT_TRUE(line.starts_with("pbkdf2_sha256$1000$"));
  auto hashed = board::Login::FromLine(line, &err);
  ASSERT_NE(hashed, nullptr) << err;
  EXPECT_TRUE(hashed->CheckSecret("pass word 密码"));
  EXPECT_FALSE(hashed->CheckSecret("pass word"));
  EXPECT_NE(board::HashPasswordLine("x", 1000), board::HashPasswordLine("x", 1000));  // salted
  for (const char* bad : {"pbkdf2_sha256$", "pbkdf2_sha256$10$salt$aGFzaA==",
                          "pbkdf2_sha256$1000$salt$notbase64!!!"}) {
    EXPECT_EQ(board::Login::FromLine(bad, &err), nullptr) << bad;
  }
}

TEST(BoardLogin, SessionsAreRandomAndExpire) {
  std::string err;
  auto l = board::Login::FromLine("0123456789abcdef0123", &err);
  const std::string a = l->NewSession(1000), b = l->NewSession(1000);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 64u);
  EXPECT_TRUE(l->ValidSession(a, 2000));
  EXPECT_FALSE(l->ValidSession(a, 1000 + board::kSessionLifetime));
  EXPECT_FALSE(l->ValidSession(std::string(64, '0'), 2000));
}

}  // namespace
