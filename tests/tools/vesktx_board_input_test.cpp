// What the board takes from outside, piece by piece: datagrams (the bad-input table),
// error messages, values read from Redis, the SCAN pattern of a code, the command line,
// the metrics name filter and label escaping, the login file, the failure budget of
// sign-ins and the Host headers answered.
#include <gtest/gtest.h>

#include "board_options.h"
#include "board_text.h"
#include "datagram.h"
#include "host_check.h"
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

// Numbers beyond 64 bits keep the very text the station wrote, never a rounded double.
TEST(BoardDatagram, NumbersKeepTheirText) {
  const board::Datagram d =
      board::ParseDatagram(R"({"fzdm":"1","now":"t","huge":123456789012345678901234567890,)"
                           R"("low":-9223372036854775809,"u":18446744073709551615,"e":1.50e3})",
                           4096);
  ASSERT_EQ(d.refusal, Refusal::kNone);
  EXPECT_EQ(d.values.at("huge").text, "123456789012345678901234567890");
  EXPECT_EQ(d.values.at("low").text, "-9223372036854775809");
  EXPECT_EQ(d.values.at("u").text, "18446744073709551615");
  EXPECT_EQ(d.values.at("e").text, "1.50e3");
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

// The beginning of a long value (GETRANGE of one byte more than kept) may end inside a
// character: the cut falls before it, never into it.
TEST(BoardRedisText, ReadBeginningIsCutBeforeAnUnfinishedCharacter) {
  std::string chinese;
  for (int i = 0; i < 2000; ++i) chinese += "温";
  for (const size_t read : {size_t{4097}, size_t{4098}, size_t{5000}}) {
    const board::BoardValue v = board::ValueFromRedisText(chinese.substr(0, read), 4096);
    EXPECT_EQ(v.text.size(), 4095u) << read;
    EXPECT_TRUE(board::ValidUtf8(v.text)) << read;
    EXPECT_TRUE(v.truncated) << read;
  }
}

TEST(BoardScan, GlobCharactersOfTheCodeAreEscaped) {
  EXPECT_EQ(board::EscapeGlob("10*1?[a]\\b"), "10\\*1\\?\\[a\\]\\\\b");
  EXPECT_EQ(board::EscapeGlob("站点1"), "站点1");
}

TEST(BoardOptions, AcceptedForms) {
  const auto p =
      board::ParseBoardArgs({"vesktx-board", "--listen", "0.0.0.0:9000", "--udp", "9001",
                             "--redis-url-file=/etc/u", "--max-pages", "5", "--metrics-values",
                             "t*,p?", "--open-without-login", "--login-failures", "3,7"});
  ASSERT_FALSE(p.error) << *p.error;
  EXPECT_EQ(p.opt.listenHost, "0.0.0.0");
  EXPECT_EQ(p.opt.listenPort, 9000);
  EXPECT_TRUE(p.opt.udp);
  EXPECT_EQ(p.opt.udpHost, "127.0.0.1");
  EXPECT_EQ(p.opt.udpPort, 9001);
  EXPECT_EQ(p.opt.redisUrlFile, "/etc/u");
  EXPECT_EQ(p.opt.maxPages, 5);
  EXPECT_TRUE(p.opt.openWithoutLogin);
  EXPECT_EQ(p.opt.loginFailuresPerClient, 3);
  EXPECT_EQ(p.opt.loginFailuresTotal, 7);
  // An open address with a login, and loopback addresses without one.
  for (const char* listen : {"127.0.0.2:1", "[::1]:1", "localhost:1"}) {
    EXPECT_FALSE(board::ParseBoardArgs({"vesktx-board", "--listen", listen}).error) << listen;
  }
  EXPECT_FALSE(
      board::ParseBoardArgs({"vesktx-board", "--listen", "10.0.0.5:1", "--login", "f"}).error);
  const auto d = board::ParseBoardArgs({"vesktx-board"});
  EXPECT_EQ(d.opt.listenHost, "127.0.0.1");  // safe by default
  EXPECT_EQ(d.opt.listenPort, 8480);
  EXPECT_FALSE(d.opt.udp);
  const auto v6 = board::ParseBoardArgs({"vesktx-board", "--udp", "[::1]:9001"});
  EXPECT_EQ(v6.opt.udpHost, "::1");
}

TEST(BoardOptions, RefusedForms) {
  const std::vector<std::vector<std::string>> cases = {
      {"--nope"},
      {"--listen"},
      {"--listen", "8480"},
      {"--listen", "h:99999"},
      {"--udp", "x"},
      {"--max-pages", "0"},
      {"--max-pages", "1e3"},
      {"--tls-cert", "c.pem"},
      {"--help=1"},
      {"redis://:secret@h"},
      {"--redis-url-file", ""},
      // An address other computers reach, without a login and without saying so.
      {"--listen", "0.0.0.0:8480"},
      {"--listen", "[::]:8480"},
      {"--listen", "10.0.0.5:8480"},
      {"--listen", "127.attacker.example:8480"},
      {"--login-failures", "5"},
      {"--login-failures", "0,5"},
      {"--login-failures", "5,x"},
      {"--open-without-login=1"},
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
  auto token = board::Login::FromLine("0123456789abcdef0123456789abcdef\n", &err);
  ASSERT_NE(token, nullptr);
  EXPECT_TRUE(token->CheckSecret("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(token->CheckSecret("0123456789abcdef0123456789abcde"));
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

// A token is what a generator makes; anything else is refused (a password belongs in a
// hash line, which is derived slowly).
TEST(BoardLogin, TokensMustLookRandom) {
  struct Case {
    std::string line;
    bool taken;
  } cases[] = {
      {"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", true},  // rand -hex 32
      {"q5Qy0bXk1nJ3v+Hc8r/7Zs2Lw9TfUa6Dm4Ge1Io0PxY=", true},  // openssl rand -base64 32
      {"0123456789abcdef", false},                             // 16 characters
      {std::string(40, 'a'), false},                           // one character repeated
      {"abababababababababababababababababab", false},         // two
      {"correct horse battery staple correct horse", false},   // spaces: a phrase
      {"пароль-пароль-пароль-пароль-пароль-пароль", false},    // not token characters
  };
  for (const Case& c : cases) {
    std::string err;
    EXPECT_EQ(board::Login::FromLine(c.line, &err) != nullptr, c.taken) << c.line;
    if (!c.taken) {
      EXPECT_EQ(err.find(c.line), std::string::npos);
    }
  }
}

// Each budget lets its limit of attempts through per period, then tells how long to
// wait; a right attempt gives its place back; the total binds every client.
TEST(BoardLogin, FailureBudgetPerClientAndInTotal) {
  board::FailureBudget budget(3, 5, 60000);
  const board::Ms t = 1000;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(budget.Take("a", t), 0) << i;
  const board::Ms wait = budget.Take("a", t);
  EXPECT_GT(wait, 0);
  EXPECT_LE(wait, 60000);
  EXPECT_EQ(budget.Take("b", t), 0);
  EXPECT_EQ(budget.Take("b", t), 0);  // the fifth in total
  EXPECT_GT(budget.Take("c", t), 0);  // the total is spent for everyone
  budget.GiveBack("b");               // b was right after all
  EXPECT_EQ(budget.Take("c", t), 0);
  EXPECT_EQ(budget.Take("a", t + wait), 0);    // a's place came back after that wait
  EXPECT_EQ(budget.Take("d", t + 120000), 0);  // a quiet period fills every budget again
  for (int i = 0; i < 3; ++i) EXPECT_EQ(budget.Take("a", t + 180000), 0) << i;
}

// Which Host headers a board answers: on loopback, loopback literals and localhost only
// (a name that merely begins with "127." is a name); without a login, addresses only.
TEST(BoardHost, HeadersAnswered) {
  using board::HostRule;
  struct Case {
    const char* host;
    HostRule rule;
    bool answered;
  } cases[] = {
      {"127.0.0.1", HostRule::kLoopback, true},
      {"127.0.0.1:8480", HostRule::kLoopback, true},
      {"127.9.8.7:1", HostRule::kLoopback, true},
      {"localhost", HostRule::kLoopback, true},
      {"LocalHost:8480", HostRule::kLoopback, true},
      {"[::1]", HostRule::kLoopback, true},
      {"[::1]:8480", HostRule::kLoopback, true},
      {"127.attacker.example:8480", HostRule::kLoopback, false},
      {"127.attacker.example", HostRule::kLoopback, false},
      {"127.0.0.1.attacker.example", HostRule::kLoopback, false},
      {"localhost.attacker.example", HostRule::kLoopback, false},
      {"127.1", HostRule::kLoopback, false},
      {"0x7f.0.0.1", HostRule::kLoopback, false},
      {"127.000.0.1", HostRule::kLoopback, false},
      {"127.0.0.256", HostRule::kLoopback, false},
      {"10.0.0.5", HostRule::kLoopback, false},
      {"[::2]:8480", HostRule::kLoopback, false},
      {"[::1]x", HostRule::kLoopback, false},
      {"127.0.0.1:", HostRule::kLoopback, false},
      {"127.0.0.1:80:80", HostRule::kLoopback, false},
      {"", HostRule::kLoopback, false},
      {"10.0.0.5:8480", HostRule::kAddress, true},
      {"[2001:db8::1]:8480", HostRule::kAddress, true},
      {"localhost:8480", HostRule::kAddress, true},
      {"board.example.net:8480", HostRule::kAddress, false},
      {"10.0.0", HostRule::kAddress, false},
      {"board.example.net:8480", HostRule::kAny, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(board::HostAllowed(c.host, c.rule), c.answered)
        << c.host << " rule " << static_cast<int>(c.rule);
  }
}

TEST(BoardLogin, SessionsAreRandomAndExpire) {
  std::string err;
  auto l = board::Login::FromLine("0123456789abcdef0123456789abcdef", &err);
  const std::string a = l->NewSession(1000), b = l->NewSession(1000);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 64u);
  EXPECT_TRUE(l->ValidSession(a, 2000));
  EXPECT_FALSE(l->ValidSession(a, 1000 + board::kSessionLifetime));
  EXPECT_FALSE(l->ValidSession(std::string(64, '0'), 2000));
}

}  // namespace
