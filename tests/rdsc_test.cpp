// The Redis publisher: URL rules, the key scheme, the writes of the poll cycle, the
// command listener, against a real redis-server.
#include "rdsc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "funcs.h"
#include "globals.h"
#include "log.h"
#include "support/eventually.h"
#include "support/redis_server.h"

namespace {

using namespace std::chrono_literals;
using testsupport::RedisServer;

// One row of the table: an empty err means the URL must be accepted and the later fields are then
// the expected options; rows that give only url, err and addr take the defaults for the rest.
struct UrlCase {
  std::string url;
  std::string err;  // empty: accepted
  std::string addr = "";
  std::string password = "";
  int64_t db = 0;
  bool tls = false;
};

// Error rows compare the whole message text, including the way a password is replaced by xxxxx;
// accepted rows also check that the network is always "tcp".
TEST(ParseRedisUrl, Table) {
  const std::vector<UrlCase> cases = {
      {"redis://", "", "localhost:6379"},
      {"redis://h", "", "h:6379"},
      {"redis://h:", "", "h:6379"},
      {"REDIS://h:7000", "", "h:7000"},
      {"redis://:pw@h:1/2", "", "h:1", "pw", 2},
      {"redis://user:p%40ss%2Fw%3A@h", "", "h:6379", "p@ss/w:"},
      {"redis://user@h", "", "h:6379", ""},  // no colon: a user name, no password
      {"redis://user:@h", "", "h:6379", ""},
      {"redis://h/0", "", "h:6379", "", 0},
      {"redis://h//3//", "", "h:6379", "", 3},
      {"redis://h/-1", "", "h:6379", "", -1},
      {"redis://[::1]:7000/1", "", "[::1]:7000", "", 1},
      {"redis://[::1]", "", "[::1]:6379"},
      {"redis://h?", "", "h:6379"},
      {"redis://h#frag", "", "h:6379"},
      {"rediss://h", "", "h:6379", "", 0, true},
      {"rediss://:pw@h:6380/5", "", "h:6380", "pw", 5, true},
      {"http://h", "invalid redis URL scheme: http"},
      {"h:6379", "invalid redis URL scheme: h"},
      {"", "invalid redis URL scheme: "},
      {"redis://h/a", "invalid redis database number: \"a\""},
      {"redis://h/1x", "invalid redis database number: \"1x\""},
      {"redis://h/%22", "invalid redis database number: \"\\\"\""},
      // a database number is one optional sign, then digits
      {"redis://h/+7", "", "h:6379", "", 7},
      {"redis://h/+-1", "invalid redis database number: \"+-1\""},
      {"redis://h/-+1", "invalid redis database number: \"-+1\""},
      {"redis://h/--1", "invalid redis database number: \"--1\""},
      {"redis://h/+", "invalid redis database number: \"+\""},
      {"redis://h/-", "invalid redis database number: \"-\""},
      {"redis://h/1%20", "invalid redis database number: \"1 \""},
      {"redis://h/99999999999999999999", "invalid redis database number: \"99999999999999999999\""},
      // the part is quoted with escapes for what cannot be seen
      {"redis://h/%FF%01", "invalid redis database number: \"\\xff\\x01\""},
      {"redis://h/%E3%80%80%C2%A0", "invalid redis database number: \"\\u3000\\u00a0\""},
      {"redis://h/%E6%95%B0", "invalid redis database number: \"数\""},
      {"redis://h/1/2", "invalid redis URL path: /1/2"},
      {"redis://h/?db=1", "no options supported"},
      {"redis://h/a?x", "no options supported"},  // options are checked before the path
      {"redis://h:port", "parse \"redis://h:port\": invalid port \":port\" after host"},
      {"redis://:secret@h:x", "parse \"redis://:xxxxx@h:x\": invalid port \":x\" after host"},
      {"redis://:sec ret@h", "parse \"redis://:xxxxx@h\": net/url: invalid userinfo"},
      {"redis://:se%zzcret@h", "parse \"redis://:xxxxx@h\": net/url: invalid userinfo"},
      {"redis://h\n", "parse \"redis://h\\n\": net/url: invalid control character in URL"},
      {"redis://h h", "parse \"redis://h h\": invalid character \" \" in host name"},
      {"redis://[::1", "parse \"redis://[::1\": missing ']' in host"},
      {"://h", "parse \"://h\": missing protocol scheme"},
      // A '/' or '#' in an unescaped password cuts the host short: nothing of it is shown.
      {"redis://:se/cret@h",
       "parse \"redis://xxxxx@h\": the password holds a character that must be "
       "percent-escaped"},
      {"redis://:12/se@h",
       "parse \"redis://xxxxx@h\": the password holds a character that must be "
       "percent-escaped"},
      // Without "//" after the scheme nothing is user info: the path would show the password.
      {"redis:/:secret@h", "parse \"redis:xxxxx@h\": user info needs \"//\" after the scheme"},
      {"redis:/adis://u:ps0@", "parse \"redis:xxxxx@\": user info needs \"//\" after the scheme"},
  };
  for (const auto& c : cases) {
    ParsedRedisUrl p = ParseRedisUrl(c.url);
    // ASSERT rather than EXPECT, so that a URL wrongly accepted ends this case before *p.err is
    // read from an empty result.
    if (!c.err.empty()) {
      ASSERT_TRUE(p.err) << c.url;
      EXPECT_EQ(*p.err, c.err) << c.url;
      continue;
    }
    // The streamed message is built only when the assertion fails, so *p.err is read only when an
    // error is really set.
    ASSERT_FALSE(p.err) << c.url << ": " << *p.err;
    EXPECT_EQ(p.opt.network, "tcp");
    EXPECT_EQ(p.opt.addr, c.addr) << c.url;
    EXPECT_EQ(p.opt.password, c.password) << c.url;
    EXPECT_EQ(p.opt.db, c.db) << c.url;
    EXPECT_EQ(p.opt.tls, c.tls) << c.url;
    if (c.tls) {
      EXPECT_EQ(p.opt.serverName, p.opt.host) << c.url;
    }
  }
}

// Puts a backslash before each regex metacharacter so the reason is matched literally, e.g.
// "a.b(c)" becomes "a\.b\(c\)".
std::string EscapeRegex(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// The failing URLs end the process with status 0 after the reason on standard output.
TEST(NewRdscDeathTest, InvalidUrlPrintsReasonAndExitsZero) {
  // The threadsafe style runs the death statement in a freshly started copy of the test binary
  // instead of a plain fork of this possibly threaded process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::pair<std::string, std::string> cases[] = {
      {"ftp://h", "invalid redis URL scheme: ftp"},
      {"redis://h/a", "invalid redis database number: \"a\""},
      {"redis://h/1/2", "invalid redis URL path: /1/2"},
      {"redis://h?x=1", "no options supported"},
      {"redis://:secret@h:x", "parse \"redis://:xxxxx@h:x\": invalid port \":x\" after host"},
  };
  for (const auto& [url, reason] : cases) {
    // The regex is anchored with ^ and ends in "\n", so standard error must begin with exactly
    // this line; dup2 sends what NewRdsc prints on standard output there.
    EXPECT_EXIT(
        {
          dup2(STDERR_FILENO, STDOUT_FILENO);  // the matcher reads standard error
          NewRdsc(url);
        },
        testing::ExitedWithCode(0), "^" + EscapeRegex("RedisErr.InvalidUrl: " + reason) + "\n")
        << url;
  }
}

// The expected address comes from parsing the build's default URL, so the test holds whatever that
// default is.
TEST(NewRdsc, EmptyUrlTakesTheBuildDefault) {
  NewRdscResult r = TryNewRdsc("");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.rdsc->opt.addr, ParseRedisUrl(VESKTX_DEFAULT_REDIS_URL).opt.addr);
}

// A password scrambled with SimpleEncrypt under kScrambleKey is restored; text that is not hex, or
// hex of odd length like "abc", is kept as given.
TEST(NewRdsc, PasswordUnscrambledOnlyWhenHex) {
  const std::string scrambled = SimpleEncrypt("s3cret!", kScrambleKey);
  EXPECT_EQ(TryNewRdsc("redis://:" + scrambled + "@h").rdsc->opt.password, "s3cret!");
  EXPECT_EQ(TryNewRdsc("redis://:not-hex@h").rdsc->opt.password, "not-hex");
  EXPECT_EQ(TryNewRdsc("redis://:abc@h").rdsc->opt.password, "abc");  // odd length
}

class RdscTest : public testing::Test {
 protected:
  // fzdm is the prefix of every key, so key("now") gives "ST1:now".
  void SetUp() override { fzdm = "ST1"; }
};

// EXPECT, not ASSERT, because ASSERT cannot be used in a function that returns a value; on failure
// the reason is printed and the result may be null.
std::unique_ptr<Rdsc> Make(const std::string& url) {
  NewRdscResult r = TryNewRdsc(url);
  EXPECT_FALSE(r.err) << *r.err;
  return std::move(r.rdsc);
}

TEST_F(RdscTest, SetAndHMSetKeysValuesAndLifetimes) {
  RedisServer server;
  auto r = Make(server.Url());
  EXPECT_EQ(r->key("now"), "ST1:now");
  r->Set("now", "2020-04-09 10:00:00");
  r->Set("empty", "");
  EXPECT_EQ(server.Cli({"get", "ST1:now"}), "2020-04-09 10:00:00");
  EXPECT_EQ(server.Cli({"exists", "ST1:empty"}), "1");
  // Plain keys live 10 s; 8 to 10 allows for rounding and the time between the write and the
  // check.
  const int ttl = std::stoi(server.Cli({"ttl", "ST1:now"}));
  EXPECT_GE(ttl, 8);
  EXPECT_LE(ttl, 10);

  // The error hash lives 7 s, checked below as 5 to 7 for the same reason.
  r->HMSet("errors",
           std::map<std::string, std::string>{{"tx_open", "打开串口失败"}, {"tx70", "x"}});
  EXPECT_EQ(server.Cli({"hget", "ST1:errors", "tx_open"}), "打开串口失败");
  const int httl = std::stoi(server.Cli({"ttl", "ST1:errors"}));
  EXPECT_GE(httl, 5);
  EXPECT_LE(httl, 7);
  // A second HMSet replaces the hash: no stale field.
  r->HMSet("errors", std::map<std::string, std::string>{{"tx_open", "again"}});
  // Cli joins the reply lines with newlines: the one field, then its value.
  EXPECT_EQ(server.Cli({"hgetall", "ST1:errors"}), "tx_open\nagain");
  // An empty map deletes it.
  r->HMSet("errors", std::map<std::string, std::string>{});
  EXPECT_EQ(server.Cli({"exists", "ST1:errors"}), "0");
}

TEST_F(RdscTest, DatabaseFromPath) {
  RedisServer server;
  Make(server.Url("", "/2"))->Set("k", "in2");
  // -n selects the database for redis-cli, so the key must be in 2 and absent from 0.
  EXPECT_EQ(server.Cli({"-n", "2", "get", "ST1:k"}), "in2");
  EXPECT_EQ(server.Cli({"-n", "0", "exists", "ST1:k"}), "0");
}

TEST_F(RdscTest, AuthWithLiteralAndScrambledPassword) {
  RedisServer server({.password = "open sesame", .tls = false});
  // A literal password needs its space percent-escaped; the scrambled one goes after a user name,
  // which is ignored.
  Make(server.Url(":open%20sesame"))->Set("lit", "1");
  Make(server.Url("u:" + SimpleEncrypt("open sesame", kScrambleKey)))->Set("scr", "2");
  EXPECT_EQ(server.Cli({"get", "ST1:lit"}), "1");
  EXPECT_EQ(server.Cli({"get", "ST1:scr"}), "2");
}

TEST_F(RdscTest, WrongPasswordFailsSilently) {
  RedisServer server({.password = "right", .tls = false});
  auto r = Make(server.Url(":wrong"));
  std::vector<std::string> logged;
  // The sink is reset before the check so nothing after the loop lands in the vector.
  vlog::SetSink([&](std::string_view l) { logged.emplace_back(l); });
  for (int i = 0; i < 5; ++i) {
    r->Set("k", "v");
    r->HMSet("errors", std::map<std::string, std::string>{{"a", "b"}});
    r->Publish("vesk:rtd:ST1", "ST1");
  }
  vlog::SetSink(nullptr);
  EXPECT_TRUE(logged.empty());
  // Five rounds of every kind of write: none logged and none stored.
  EXPECT_EQ(server.Cli({"dbsize"}), "0");
}

TEST_F(RdscTest, TlsAcceptedForTheCertifiedNameRefusedOtherwise) {
  RedisServer server({.password = "", .tls = true});
  Make(server.Url())->Set("tls", "yes");  // rediss://localhost:port
  EXPECT_EQ(server.Cli({"get", "ST1:tls"}), "yes");
  auto wrongName = Make("rediss://127.0.0.1:" + std::to_string(server.port()));
  wrongName->Set("tls2", "no");
  EXPECT_EQ(server.Cli({"exists", "ST1:tls2"}), "0");
  EXPECT_TRUE(wrongName->cli->Do({"ping"}).err);
}

// Collects the log lines while alive.
class LogCapture {
 public:
  LogCapture() {
    // The sink can be called from the listener thread while Has reads, hence the mutex.
    vlog::SetSink([this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    });
  }
  // Resetting the sink keeps later log lines from reaching a destroyed object.
  ~LogCapture() { vlog::SetSink(nullptr); }
  bool Has(const std::string& tail) {
    std::lock_guard lk(mu_);
    for (const auto& l : lines_) {
      // A logged line may or may not carry its newline.
      if (l.ends_with(tail) || l.ends_with(tail + "\n")) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

using testsupport::Eventually;

TEST_F(RdscTest, ListenerLogsCommandsOfAllStationsAndRecovers) {
  RedisServer server;
  auto r = Make(server.Url());
  LogCapture log;
  std::thread listener([&] { r->Start(); });
  auto publishSeen = [&](const std::string& ch, const std::string& msg) {
    // The message is published anew on each try, since the subscription is set up in the
    // background and what is published before it is in place is not delivered.
    return Eventually(
        [&] {
          server.Cli({"publish", ch, msg});
          return log.Has("From: " + ch + " Msg: " + msg);
        },
        20s);
  };
  EXPECT_TRUE(publishSeen("vesk:cmd:ST1", "reset 1"));
  // Another station's command channel is logged too: the listener hears every vesk:cmd: channel,
  // not only its own.
  EXPECT_TRUE(publishSeen("vesk:cmd:OTHER", "{\"a\":1}"));
  server.Cli({"publish", "vesk:rtd:ST1", "ST1"});  // not a command channel

  server.Stop();
  // Sets during the outage return without logging; after the restart the write is retried until it
  // lands, as the client may go on failing fast for a while.
  r->Set("down", "1");  // fails, silently
  server.Start();
  EXPECT_TRUE(publishSeen("vesk:cmd:ST1", "after restart"));
  EXPECT_TRUE(Eventually(
      [&] {
        r->Set("up", "1");
        return server.Cli({"exists", "ST1:up"}) == "1";
      },
      10s));
  // The vesk:rtd: message published earlier must not appear among the logged commands.
  EXPECT_FALSE(log.Has("Msg: ST1"));
  // Makes Start return, so the join does not hang.
  r->StopListening();
  listener.join();
}

// A command message's payload and channel name are shown up to their limits, cut at a
// character boundary beyond them with their length; the messages after a huge one are
// logged as well.
TEST_F(RdscTest, ListenerCutsLongCommandMessages) {
  RedisServer server;
  auto r = Make(server.Url());
  LogCapture log;
  std::thread listener([&] { r->Start(); });
  // Waits until the listener is in place, so none of the cases below is published too early.
  ASSERT_TRUE(Eventually(
      [&] {
        server.Cli({"publish", "vesk:cmd:x", "ready"});
        return log.Has("From: vesk:cmd:x Msg: ready");
      },
      20s));
  const std::string han = "\xE4\xB8\xAD";  // 中
  // The expected "4097 bytes in all" below is kShownPayload plus one, so these lines hold only
  // with kShownPayload at 4096.
  const std::string atLimit(Rdsc::kShownPayload, 'p');
  // The "vesk:cmd:" prefix makes the channel 9 bytes longer than kShownChannel, so it is cut.
  const std::string longChannel = "vesk:cmd:" + std::string(Rdsc::kShownChannel, 'c');
  struct Case {
    std::string channel, payload, line;
  } cases[] = {
      {"vesk:cmd:x", atLimit, "From: vesk:cmd:x Msg: " + atLimit},
      {"vesk:cmd:x", atLimit + "q",
       "From: vesk:cmd:x Msg: " + atLimit + "... [cut: 4097 bytes in all]"},
      {"vesk:cmd:x", std::string(Rdsc::kShownPayload - 1, 'p') + han,
       "From: vesk:cmd:x Msg: " + std::string(Rdsc::kShownPayload - 1, 'p') +
           "... [cut: 4098 bytes in all]"},
      {"vesk:cmd:x", std::string(3'000'000, 'm'),
       "From: vesk:cmd:x Msg: " + std::string(Rdsc::kShownPayload, 'm') +
           "... [cut: 3000000 bytes in all]"},
      {longChannel, "hi",
       "From: " + longChannel.substr(0, Rdsc::kShownChannel) +
           "... [cut: " + std::to_string(longChannel.size()) + " bytes in all] Msg: hi"},
  };
  for (const auto& c : cases) r->Publish(c.channel, c.payload);
  // Messages on one connection arrive in order, so once this one is logged every case before it
  // has been handled and the checks below need no waiting.
  r->Publish("vesk:cmd:x", "small after");
  EXPECT_TRUE(Eventually([&] { return log.Has("From: vesk:cmd:x Msg: small after"); }, 20s));
  // The failure text is cut to 80 bytes, as some expected lines are over 4 KB long.
  for (const auto& c : cases) EXPECT_TRUE(log.Has(c.line)) << c.line.substr(0, 80);
  r->StopListening();
  listener.join();
}

}  // namespace
