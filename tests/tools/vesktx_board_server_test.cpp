// The real vesktx-board program against real redis-servers (plain and a three-master
// cluster) and real datagrams, seen from outside: the API against its documentation, the
// event stream, value reads, promtool's check of /metrics, hostile and oversized input,
// the Redis link going down and up, the command line, the login and HTTPS.
#include <gtest/gtest.h>

#include <glob.h>
#include <httplib.h>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "board_process.h"
#include "login.h"
#include "redis_cluster.h"
#include "support/background_process.h"
#include "support/eventually.h"
#include "support/redis_cluster.h"
#include "support/redis_server.h"
#include "support/run_process.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::BackgroundProcess;
using testsupport::Eventually;
using testsupport::RedisServer;
using testsupport::TempDir;

const std::string kBoard = testsupport::BoardProgram();

// Resident memory tells about the program only in a build without sanitizers: their shadow
// memory and quarantine add hundreds of MiB.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryTellsAboutTheProgram = false;
#else
constexpr bool kMemoryTellsAboutTheProgram = true;
#endif

#if defined(__SANITIZE_THREAD__)
// The boards these tests start get the suppressions for Debian's HTTP library, which is not
// built with ThreadSanitizer (tests/tools/vesktx_board_tsan.supp says why).
const bool kTsanSuppressionsSet = [] {
  const char* given = std::getenv("TSAN_OPTIONS");
  std::string options = given ? given : "";
  options += " suppressions=" VESKTX_SOURCE_DIR "/tests/tools/vesktx_board_tsan.supp";
  return setenv("TSAN_OPTIONS", options.c_str(), 1) == 0;
}();

// The same for this program itself, whose HTTP clients (several threads at once in the
// page-limit case) run inside that library too.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libcpp-httplib.so\n";
}
#endif

using Board = testsupport::BoardProcess;

// The value of one series in a scrape ("name{labels}"), or -1 when it is not there.
double Series(const std::string& scrape, const std::string& series) {
  const size_t at = scrape.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(scrape.substr(at + series.size() + 2));
}

// One HTTP request from a chosen loopback address (the board budgets sign-ins per client
// address), on a connection of its own; the answer's status and its Retry-After.
struct RawAnswer {
  int status = 0;
  std::string retryAfter;
};
RawAnswer RawRequest(int port, const std::string& from, const std::string& head,
                     const std::string& body = "") {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  asio::error_code ec;
  s.open(asio::ip::tcp::v4(), ec);
  if (!ec) s.bind({asio::ip::make_address(from), 0}, ec);
  if (!ec) s.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)}, ec);
  std::string request = head + "Host: 127.0.0.1\r\nConnection: close\r\n";
  if (!body.empty()) {
    request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  if (!ec) asio::write(s, asio::buffer(request), ec);
  std::string answer;
  if (!ec) asio::read(s, asio::dynamic_buffer(answer), ec);  // until the board closes
  RawAnswer a;
  if (answer.size() > 12 && answer.starts_with("HTTP/1.1 "))
    a.status = std::stoi(answer.substr(9, 3));
  const size_t ra = answer.find("Retry-After: ");
  if (ra != std::string::npos)
    a.retryAfter = answer.substr(ra + 13, answer.find('\r', ra) - ra - 13);
  return a;
}

json Station(const json& list, const std::string& code) {
  for (const json& s : list["stations"]) {
    if (s["code"] == code) return s;
  }
  return json();
}

// The documented examples of docs/board-api.md, by name ("<!-- example: NAME -->"
// before a ```json block).
std::map<std::string, json> DocumentedExamples() {
  const std::string doc =
      testsupport::ReadTextFile(std::string(VESKTX_SOURCE_DIR) + "/docs/board-api.md");
  std::map<std::string, json> out;
  const std::regex block(R"(<!-- example: (\w+) -->\s*```json\n([\s\S]*?)```)");
  for (std::sregex_iterator it(doc.begin(), doc.end(), block), end; it != end; ++it) {
    out[(*it)[1]] = json::parse((*it)[2].str());
  }
  return out;
}

// The live answer has the documented shape: the same member names in fixed objects, the
// same JSON types (null standing for "null or the documented type"), and map members
// (errors, values, trend) whose entries have the documented entries' type.
void ExpectShape(const json& doc, const json& live, const std::string& where) {
  static const std::set<std::string> kMaps = {"errors", "values", "trend", "counts"};
  if (doc.is_null() || live.is_null()) return;
  if (doc.is_number()) {
    EXPECT_TRUE(live.is_number()) << where << ": " << live.dump();
    return;
  }
  ASSERT_EQ(doc.type_name(), std::string(live.type_name())) << where << ": " << live.dump();
  if (doc.is_array()) {
    if (!doc.empty()) {
      for (const json& e : live) ExpectShape(doc[0], e, where + "[]");
    }
    return;
  }
  if (!doc.is_object()) return;
  const std::string name = where.substr(where.rfind('.') + 1);
  if (kMaps.count(name) && name != "counts") {
    if (doc.empty()) return;
    for (const auto& [k, v] : live.items()) {
      bool matched = false;
      for (const auto& [dk, dv] : doc.items()) {
        if (std::string(dv.type_name()) == v.type_name() || (dv.is_number() && v.is_number())) {
          matched = true;
        }
      }
      EXPECT_TRUE(matched) << where << "." << k << ": " << v.dump();
      if (v.is_array() && doc.begin()->is_array()) ExpectShape(*doc.begin(), v, where + "." + k);
    }
    return;
  }
  std::set<std::string> docKeys, liveKeys;
  for (const auto& [k, v] : doc.items()) docKeys.insert(k);
  for (const auto& [k, v] : live.items()) liveKeys.insert(k);
  EXPECT_EQ(docKeys, liveKeys) << where;
  for (const auto& [k, v] : doc.items()) {
    if (live.contains(k)) ExpectShape(v, live[k], where + "." + k);
  }
}

// The first data object of an event stream.
json FirstEvent(const Board& b, const std::string& path) {
  std::string got;
  httplib::Client c = b.Http();
  c.Get(path.c_str(), [&](const char* data, size_t n) {
    got.append(data, n);
    return got.find("\n\n") == std::string::npos;  // stop after the first event
  });
  if (!got.starts_with("data: ")) {
    ADD_FAILURE() << path << ": " << got;
    return json();
  }
  return json::parse(got.substr(6, got.find("\n\n") - 6));
}

class BoardWithRedis : public ::testing::Test {
 protected:
  RedisServer redis;
};

TEST_F(BoardWithRedis, ApiMatchesItsDocumentation) {
  Board b(Board::With(redis.Url()));
  const auto docs = DocumentedExamples();
  ASSERT_EQ(docs.size(), 3u);
  ASSERT_TRUE(Eventually([&] { return b.Get("/api/stations")["redis"] == "up"; }, 20s));
  redis.Cli({"set", "1001:now", "2026-12-15 19:40:00", "ex", "60"});
  redis.Cli({"set", "1001:t1", "123", "ex", "60"});
  redis.Cli({"set", "1001:TX70", "0102=0304", "ex", "60"});
  redis.Cli({"publish", "vesk:rtd:1001", "1001"});
  redis.Cli({"publish", "vesk:err:1001", R"({"tx70":"超时"})"});
  ASSERT_TRUE(Eventually([&] { return !Station(b.Get("/api/stations"), "1001").is_null(); }, 10s));
  b.Send(R"({"fzdm":"2002","now":"2026-12-15 19:40:00","t1":5})");
  b.Get("/api/stations/1001");  // watch it: its values are read after the next notification
  redis.Cli({"publish", "vesk:rtd:1001", "1001"});
  ASSERT_TRUE(Eventually([&] { return !b.Get("/api/stations/1001")["record"].is_null(); }, 15s));
  ASSERT_TRUE(Eventually([&] { return b.Get("/api/stations")["stations"].size() == 2; }, 10s));

  const json list = b.Get("/api/stations");
  ExpectShape(docs.at("stations"), list, "stations");
  EXPECT_EQ(list["stations"].size(), 2u);
  EXPECT_EQ(Station(list, "1001")["source"], "redis");
  EXPECT_EQ(Station(list, "2002")["source"], "udp");
  EXPECT_EQ(Station(list, "1001")["errors"], json::object());  // the second cycle had none

  const json detail = b.Get("/api/stations/1001");
  ExpectShape(docs.at("detail"), detail, "detail");
  EXPECT_EQ(detail["record"]["values"],
            json({{"now", "2026-12-15 19:40:00"}, {"t1", 123}, {"TX70", "0102=0304"}}));
  EXPECT_EQ(detail["trend"]["t1"][0][1], 123);

  const json event = FirstEvent(b, "/api/events?station=1001");
  EXPECT_TRUE(event["full"]);
  EXPECT_EQ(event["station"]["code"], "1001");
  json withoutDetail = event;
  withoutDetail.erase("station");
  ExpectShape(docs.at("event"), withoutDetail, "event");

  auto missing = b.Http().Get("/api/stations/%E7%AB%99");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(json::parse(missing->body), json({{"error", "no such station"}}));
}

TEST_F(BoardWithRedis, PageHeadersAndEmbeddedFiles) {
  Board b(Board::With(redis.Url()));
  auto page = b.Http().Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("script-src 'self'"),
            std::string::npos);
  EXPECT_EQ(page->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(page->get_header_value("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(page->get_header_value_count("Cache-Control"), 1u);
  // Every file of the page's folder is served under its name.
  for (const auto& e : std::filesystem::directory_iterator(std::string(VESKTX_SOURCE_DIR) +
                                                           "/tools/vesktx-board/web")) {
    const std::string name = e.path().filename();
    auto r = b.Http().Get(("/" + name).c_str());
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->status, 200) << name;
    EXPECT_TRUE(r->body == testsupport::ReadTextFile(e.path())) << name << " differs";
  }
  auto none = b.Http().Get("/nothing.js");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404);
  // Listening on loopback, it answers for loopback names only (no DNS rebinding).
  for (const char* host : {"localhost:1", "127.0.0.1", "[::1]:8480"}) {
    EXPECT_EQ(b.Http().Get("/api/stations", {{"Host", host}})->status, 200) << host;
  }
  // Names are names, whatever they begin with.
  for (const std::string& host : std::vector<std::string>{
           "evil.example:8480", "127.attacker.example:" + std::to_string(b.port()),
           "localhost.attacker.example", "127.0.0.1.nip.example"}) {
    EXPECT_EQ(b.Http().Get("/api/stations", {{"Host", host}})->status, 421) << host;
  }
}

// Asked for by name, a board without a login opens to other computers, and answers
// requests for its addresses only (a name could be an attacker's, pointed at it).
TEST(BoardOpen, WithoutLoginAnswersAddressesOnly) {
  Board b(Board::With("", {"--listen", "0.0.0.0:0", "--open-without-login"}));
  EXPECT_NE(b.Log().find("without a login"), std::string::npos) << b.Log();
  // --listen 0.0.0.0:0 took a free port of its own: the log line tells it, after the
  // warning (which says "serving" too).
  std::string log;
  ASSERT_TRUE(Eventually(
      [&] {
        log = b.Log();
        return log.find("http://0.0.0.0:") != std::string::npos;
      },
      30s))
      << log;
  const size_t at = log.find("http://0.0.0.0:");
  const int port = std::stoi(log.substr(at + 15));
  httplib::Client c("127.0.0.1", port);
  EXPECT_EQ(c.Get("/api/stations", {{"Host", "10.0.0.5:" + std::to_string(port)}})->status, 200);
  EXPECT_EQ(c.Get("/api/stations", {{"Host", "board.example.net"}})->status, 421);
}

// The event stream carries only what changed, at most one event a second.
TEST_F(BoardWithRedis, EventStreamSendsChangesOnly) {
  Board b(Board::With(redis.Url()));
  ASSERT_TRUE(Eventually([&] { return b.Get("/api/stations")["redis"] == "up"; }, 20s));
  redis.Cli({"publish", "vesk:rtd:A", "A"});
  redis.Cli({"publish", "vesk:rtd:B", "B"});
  ASSERT_TRUE(Eventually([&] { return b.Get("/api/stations")["stations"].size() == 2; }, 10s));
  std::string got;
  std::vector<json> events;
  std::thread publisher([&] {
    std::this_thread::sleep_for(1500ms);
    redis.Cli({"publish", "vesk:rtd:B", "B"});
  });
  httplib::Client c = b.Http();
  const auto t0 = std::chrono::steady_clock::now();
  c.Get("/api/events", [&](const char* data, size_t n) {
    got.append(data, n);
    for (size_t end; (end = got.find("\n\n")) != std::string::npos; got.erase(0, end + 2)) {
      if (got.starts_with("data: ")) events.push_back(json::parse(got.substr(6, end - 6)));
    }
    return events.size() < 2;
  });
  publisher.join();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1000ms);
  EXPECT_TRUE(events[0]["full"]);
  EXPECT_EQ(events[0]["stations"].size(), 2u);
  EXPECT_FALSE(events[1]["full"]);
  ASSERT_EQ(events[1]["stations"].size(), 1u);
  EXPECT_EQ(events[1]["stations"][0]["code"], "B");
}

TEST_F(BoardWithRedis, OnePageBeyondTheLimitIsRefusedOthersStillServed) {
  Board b(Board::With(redis.Url(), {"--max-pages", "1"}));
  // The one live page: open until the board stops (its keep-alive comes every 15 s).
  std::thread first([&] {
    httplib::Client c = b.Http();
    c.set_read_timeout(60, 0);
    c.Get("/api/events", [&](const char*, size_t) { return true; });
  });
  const bool open = Eventually(
      [&] {
        return b.Http().Get("/metrics")->body.find("vesktx_board_open_pages 1") !=
               std::string::npos;
      },
      20s);
  EXPECT_TRUE(open);
  if (open) {
    httplib::Client c = b.Http();
    c.set_read_timeout(5, 0);  // should it be a stream after all, it ends
    auto second = c.Get("/api/events");
    EXPECT_TRUE(second);
    if (second) {
      EXPECT_EQ(second->status, 503);
      EXPECT_EQ(json::parse(second->body), json({{"error", "too many open pages"}, {"limit", 1}}));
    }
    EXPECT_EQ(b.Http().Get("/api/stations")->status, 200);
  }
  EXPECT_EQ(b.proc().Stop(), 0);  // ends the live page's stream too
  first.join();
}

// promtool's own check of a scrape, with station codes and value names that need escapes.
TEST_F(BoardWithRedis, MetricsPassPromtool) {
  Board b(Board::With(redis.Url(), {"--metrics-values", "*"}));
  ASSERT_TRUE(Eventually([&] { return b.Get("/api/stations")["redis"] == "up"; }, 20s));
  const std::string odd = "站\"1\\";
  redis.Cli({"publish", "vesk:rtd:" + odd, odd});
  redis.Cli({"publish", "vesk:err:" + odd, R"({"tx70":"x"})"});
  b.Send(R"({"fzdm":"u1","now":"t0","温度\n\"x\"":21,"text":"a"})");
  ASSERT_TRUE(Eventually([&] { return b.Get("/api/stations")["stations"].size() == 2; }, 10s));
  b.Get("/api/stations/u1");
  b.Send(R"({"fzdm":"u1","now":"t1","温度\n\"x\"":22,"text":"a"})");
  b.Send("not json");
  std::string text;
  ASSERT_TRUE(Eventually(
      [&] {
        text = b.Http().Get("/metrics")->body;
        return text.find("vesktx_station_value") != std::string::npos &&
               text.find("name=\"温度\\n\\\"x\\\"\"} 22") != std::string::npos &&
               // the datagram sent last may be read after the one before it is shown
               text.find("vesktx_board_refused_datagrams_total{reason=\"invalid_json\"} 1") !=
                   std::string::npos;
      },
      10s))
      << text;
  EXPECT_NE(text.find("vesktx_station_state{station=\"站\\\"1\\\\\",state=\"fresh\"} 1"),
            std::string::npos);
  TempDir dir;
  testsupport::WriteTextFile(dir / "scrape", text);
  const auto r =
      testsupport::RunProcess("/bin/sh", {"-c", "promtool check metrics < " + (dir / "scrape")});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out + r.err, "") << "promtool's lint findings";
}

// A 1 MiB value and a flood of 100,000 station codes: the board keeps serving, within
// its bounds.
TEST_F(BoardWithRedis, OversizedValueAndAFloodOfCodes) {
  Board b(Board::With(redis.Url()));
  ASSERT_TRUE(Eventually([&] { return b.Get("/api/stations")["redis"] == "up"; }, 20s));
  TempDir dir;
  testsupport::WriteTextFile(dir / "big", std::string(1 << 20, 'x'));
  testsupport::RunProcess("/bin/sh", {"-c", "redis-cli -p " + std::to_string(redis.port()) +
                                                " -x set BIG:v < " + (dir / "big")});
  redis.Cli({"set", "BIG:now", "t", "ex", "600"});
  redis.Cli({"publish", "vesk:rtd:BIG", "BIG"});
  ASSERT_TRUE(Eventually([&] { return !Station(b.Get("/api/stations"), "BIG").is_null(); }, 10s));
  b.Get("/api/stations/BIG");
  redis.Cli({"publish", "vesk:rtd:BIG", "BIG"});
  json detail;
  ASSERT_TRUE(Eventually(
      [&] {
        detail = b.Get("/api/stations/BIG");
        return !detail["record"].is_null() && detail["record"]["values"].contains("v");
      },
      15s));
  EXPECT_EQ(detail["record"]["values"]["v"].get<std::string>().size(), 4096u);
  // It was not taken whole: its MGET failed unread and GETRANGE took its beginning.
  EXPECT_NE(redis.Cli({"info", "commandstats"}).find("cmdstat_getrange"), std::string::npos);

  // 100,000 notifications of new codes in one go (a script inside Redis publishes them).
  redis.Cli({"eval", "for i=1,100000 do redis.call('publish','vesk:rtd:flood'..i,'x') end return 1",
             "0"});
  ASSERT_TRUE(Eventually(
      [&] {
        const std::string m = b.Http().Get("/metrics")->body;
        return m.find("vesktx_board_messages_total{source=\"redis_rtd\"} 100002") !=
               std::string::npos;
      },
      120s));
  const json list = b.Get("/api/stations");
  EXPECT_EQ(list["stations"].size(), 20000u);
  std::string m = b.Http().Get("/metrics")->body;
  // Refused while the cap was full of live codes; forgotten (the one silent longest) once
  // the first of them had been silent 10 s.
  EXPECT_EQ(Series(m, "vesktx_board_refused_total{what=\"station_cap\"}") +
                Series(m, "vesktx_board_refused_total{what=\"station_forgotten\"}"),
            80001)
      << m;
  EXPECT_GT(b.proc().ResidentKiB(), 0);
  if (kMemoryTellsAboutTheProgram) {
    EXPECT_LT(b.proc().ResidentKiB(), 200 * 1024) << "the stated worst case is about 80 MiB";
  }
  // Nobody sends those codes again: once silent, they make room for a real station.
  bool listed = false;
  for (int i = 0; i < 60 && !listed; ++i) {
    redis.Cli({"publish", "vesk:rtd:REAL", "REAL"});
    listed = b.Http().Get("/api/stations/REAL")->status == 200;
    if (!listed) std::this_thread::sleep_for(1s);
  }
  EXPECT_TRUE(listed);
  m = b.Http().Get("/metrics")->body;
  EXPECT_GE(Series(m, "vesktx_board_refused_total{what=\"station_forgotten\"}"), 1) << m;
  EXPECT_EQ(b.Get("/api/stations")["stations"].size(), 20000u);
}

TEST_F(BoardWithRedis, RedisDownIsShownAndRetriedNeverFatal) {
  Board b(Board::With(redis.Url()));
  ASSERT_TRUE(Eventually([&] { return b.Get("/api/stations")["redis"] == "up"; }, 20s));
  redis.Cli({"publish", "vesk:rtd:1001", "1001"});
  ASSERT_TRUE(Eventually([&] { return !Station(b.Get("/api/stations"), "1001").is_null(); }, 10s));
  redis.Stop();
  ASSERT_TRUE(Eventually([&] { return b.Get("/api/stations")["redis"] == "down"; }, 20s));
  EXPECT_EQ(Station(b.Get("/api/stations"), "1001")["state"], "unknown");
  std::this_thread::sleep_for(11s);  // longer than a station takes to go silent
  EXPECT_EQ(Station(b.Get("/api/stations"), "1001")["state"], "unknown");
  EXPECT_TRUE(b.proc().Running());
  redis.Start();
  ASSERT_TRUE(Eventually([&] { return b.Get("/api/stations")["redis"] == "up"; }, 20s));
  EXPECT_NE(b.Http().Get("/metrics")->body.find("vesktx_board_redis_reconnects_total 1"),
            std::string::npos);
}

// Values of a station whose keys spread over the three masters of a cluster.
TEST(BoardWithCluster, ReadsEveryKeyOfAWatchedStation) {
  testsupport::RedisCluster cluster;
  Board b(Board::With(cluster.Url(1)));
  json want = json::object();
  for (int i = 0; i < 40; ++i) {
    std::string name = "v";  // appended: GCC 12 warns falsely on "v" + std::to_string(i)
    name += std::to_string(i);
    const std::string key = "C*1:" + name;
    cluster.Command(cluster.Owner(key), {"set", key, std::to_string(i), "ex", "600"});
    want[name] = i;
  }
  // A station whose code the first one's SCAN pattern would match unescaped.
  cluster.Command(cluster.Owner("Cx1:other"), {"set", "Cx1:other", "1", "ex", "600"});
  // A station's notifications, every 5 s through node 0 (a node that holds none of its
  // keys, for all it matters).
  struct Publisher {
    const testsupport::RedisCluster& c;
    std::atomic<bool> stop{false};
    std::thread t{[this] {
      while (!stop) {
        c.Command(0, {"publish", "vesk:rtd:C*1", "C*1"});
        for (int i = 0; i < 50 && !stop; ++i) std::this_thread::sleep_for(100ms);
      }
    }};
    ~Publisher() {
      stop = true;
      t.join();
    }
  } station{cluster};
  ASSERT_TRUE(Eventually([&] { return !Station(b.Get("/api/stations"), "C*1").is_null(); }, 20s));
  b.Get("/api/stations/C*1");
  json values;
  EXPECT_TRUE(Eventually(
      [&] {
        values = b.Get("/api/stations/C*1")["record"]["values"];
        return values == want;
      },
      30s))
      << values.dump();
}

// Stations of the expected-codes file are listed from the start: unknown at first, silent
// once 10 s have passed without a cycle (never sooner). Comment lines are no stations.
TEST(BoardExpected, ListedUnknownThenSilent) {
  TempDir dir;
  testsupport::WriteTextFile(dir / "codes", "# the fleet\n9001\n  9002 \n\n  # 9004 gone\n站点3\n");
  const auto t0 = std::chrono::steady_clock::now();
  Board b(Board::With("", {"--expected", dir / "codes"}));
  json list = b.Get("/api/stations");
  ASSERT_EQ(list["stations"].size(), 3u);
  EXPECT_EQ(Station(list, "9002")["source"], "expected");
  EXPECT_EQ(Station(list, "9002")["last"], nullptr);
  EXPECT_EQ(list["redis"], "off");
  ASSERT_TRUE(Eventually(
      [&] { return Station(b.Get("/api/stations"), "站点3")["state"] == "silent"; }, 30s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 10s);
}

// A Redis with a password: the board logs in (AUTH) and its log never shows the password.
TEST(BoardRedisPassword, UsedNeverShown) {
  const std::string password = "pw-Zq8!x";
  RedisServer redis({.password = password});
  Board b(Board::With(redis.Url(":pw-Zq8%21x")));
  ASSERT_TRUE(Eventually([&] { return b.Get("/api/stations")["redis"] == "up"; }, 20s));
  EXPECT_NE(b.Log().find("xxxxx"), std::string::npos) << b.Log();
  EXPECT_EQ(b.Log().find(password), std::string::npos);
  EXPECT_EQ(b.Log().find("pw-Zq8"), std::string::npos);
}

TEST(BoardCommandLine, HelpVersionAndRefusals) {
  auto help = testsupport::RunProcess(kBoard, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--redis-url-file"), std::string::npos);
  auto version = testsupport::RunProcess(kBoard, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(version.out.starts_with("vesktx-board "));
  TempDir dir;
  const std::string secret = "s3cr3t-pa55";
  struct Case {
    std::vector<std::string> args;
    std::string url;  // written to the URL file when not empty
    std::string says;
  } cases[] = {
      {{"--bogus"}, "", "unknown option --bogus"},
      {{"--listen", "nonsense"}, "", "--listen"},
      {{"--redis-url-file", dir / "none"}, "", "cannot read"},
      {{"--redis-url-file", dir / "url"}, "redis://:" + secret + "@h/x", "invalid Redis URL"},
      {{"--redis-url-file", dir / "url"}, "http://:" + secret + "@h", "invalid Redis URL"},
      {{"--redis-url-file", dir / "url"}, "redis://:" + secret + "@h?x=1", "invalid Redis URL"},
      {{"--login", dir / "none"}, "", "cannot read"},
      {{"redis://:" + secret + "@h"}, "", "not taken on the command line"},
  };
  for (const Case& c : cases) {
    if (!c.url.empty()) testsupport::WriteTextFile(dir / "url", c.url + "\n");
    const auto r = testsupport::RunProcess(kBoard, c.args);
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
  }
}

// Login with a token: pages lead to the login form, the API wants a session or the
// token as bearer; a wrong secret leads back to the form.
TEST(BoardLogin, TokenSessionsAndBearer) {
  TempDir dir;
  const std::string token = "0123456789abcdef0123456789abcdef";
  testsupport::WriteTextFile(dir / "login", token + "\n");
  std::filesystem::permissions(dir / "login", std::filesystem::perms(0644));
  Board b(Board::With("", {"--login", dir / "login"}));
  EXPECT_NE(b.Log().find("is readable by every user"), std::string::npos) << b.Log();
  httplib::Client c = b.Http();
  auto page = c.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 303);
  EXPECT_EQ(page->get_header_value("Location"), "/login");
  EXPECT_EQ(c.Get("/login")->status, 200);
  EXPECT_EQ(c.Get("/api/stations")->status, 401);
  EXPECT_EQ(c.Get("/metrics")->status, 401);
  EXPECT_EQ(c.Get("/api/stations", {{"Authorization", "Bearer " + token}})->status, 200);
  EXPECT_EQ(c.Get("/api/stations", {{"Authorization", "Bearer x" + token}})->status, 401);
  auto wrong = c.Post("/login", "secret=nope", "application/x-www-form-urlencoded");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 303);
  EXPECT_EQ(wrong->get_header_value("Location"), "/login?failed=1");
  EXPECT_FALSE(wrong->has_header("Set-Cookie"));
  auto right = c.Post("/login", "secret=" + token, "application/x-www-form-urlencoded");
  ASSERT_TRUE(right);
  EXPECT_EQ(right->status, 303);
  EXPECT_EQ(right->get_header_value("Location"), "/");
  const std::string cookie = right->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);  // plain HTTP
  const std::string session = cookie.substr(0, cookie.find(';'));
  EXPECT_EQ(c.Get("/", {{"Cookie", session}})->status, 200);
  EXPECT_EQ(c.Get("/api/stations", {{"Cookie", session}})->status, 200);
  EXPECT_EQ(b.Log().find(token), std::string::npos);
}

// A password hash made by the program itself, over HTTPS: the session cookie is Secure.
TEST(BoardLogin, PasswordHashOverTls) {
  TempDir dir;
  const auto made = testsupport::RunProcess(
      "/bin/sh",
      {"-c", "printf '%s' 'pass 密码' | " + kBoard + " --hash-password > " + (dir / "login")});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_TRUE(testsupport::ReadTextFile(dir / "login").starts_with("pbkdf2_sha256$600000$"));
  std::filesystem::permissions(dir / "login", std::filesystem::perms(0600));
  const auto& tls = testsupport::TestTls();
  Board b(Board::With("", {"--login", dir / "login", "--tls-cert", tls.cert, "--tls-key", tls.key},
                      true));
  httplib::Client c = b.Http();
  EXPECT_EQ(c.Get("/api/stations")->status, 401);
  auto right =
      c.Post("/login", "secret=pass+%E5%AF%86%E7%A0%81", "application/x-www-form-urlencoded");
  ASSERT_TRUE(right) << httplib::to_string(right.error());
  EXPECT_EQ(right->status, 303);
  EXPECT_EQ(right->get_header_value("Location"), "/");
  const std::string cookie = right->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("; Secure"), std::string::npos);
  const std::string session = cookie.substr(0, cookie.find(';'));
  auto list = c.Get("/api/stations", {{"Cookie", session}});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  EXPECT_EQ(json::parse(list->body)["redis"], "off");
  EXPECT_EQ(b.Log().find("--login " + (dir / "login") + " is readable"), std::string::npos)
      << b.Log();
}

// A key belongs to the longest known station code before it: station "1001" does not show
// the keys of station "1001:a". And one value name that is not UTF-8 stays out of the
// scrape (counted) instead of voiding all of it.
TEST_F(BoardWithRedis, KeysOfTheLongestCodeAndNamesPromtoolTakes) {
  Board b(Board::With(redis.Url(), {"--metrics-values", "*"}));
  ASSERT_TRUE(Eventually([&] { return b.Get("/api/stations")["redis"] == "up"; }, 20s));
  for (const auto& [key, value] :
       std::vector<std::pair<std::string, std::string>>{{"1001:now", "t"},
                                                        {"1001:t1", "5"},
                                                        {"1001:\xff", "9"},
                                                        {"1001:a:now", "t"},
                                                        {"1001:a:t1", "7"}}) {
    redis.Cli({"set", key, value, "ex", "600"});
  }
  redis.Cli({"publish", "vesk:rtd:1001:a", "1001:a"});
  redis.Cli({"publish", "vesk:rtd:1001", "1001"});
  ASSERT_TRUE(Eventually([&] { return b.Get("/api/stations")["stations"].size() == 2; }, 10s));
  b.Get("/api/stations/1001");
  json values;
  ASSERT_TRUE(Eventually(
      [&] {
        redis.Cli({"publish", "vesk:rtd:1001", "1001"});
        values = b.Get("/api/stations/1001")["record"]["values"];
        return values.is_object() && values.contains("t1");
      },
      20s));
  EXPECT_EQ(values.size(), 3u) << values.dump();  // now, t1 and the odd name
  EXPECT_FALSE(values.contains("a:now")) << values.dump();
  EXPECT_FALSE(values.contains("a:t1")) << values.dump();
  const std::string text = b.Http().Get("/metrics")->body;
  EXPECT_EQ(text.find("name=\"a:t1\""), std::string::npos);
  EXPECT_NE(text.find("vesktx_station_value{station=\"1001\",name=\"t1\"} 5"), std::string::npos)
      << text;
  EXPECT_GE(Series(text, "vesktx_board_refused_total{what=\"metrics_name\"}"), 1);
  TempDir dir;
  testsupport::WriteTextFile(dir / "scrape", text);
  const auto r =
      testsupport::RunProcess("/bin/sh", {"-c", "promtool check metrics < " + (dir / "scrape")});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// A message beyond the reply bound on the subscription is dropped unread and counted; the
// subscription stays, so no station turns unknown.
TEST_F(BoardWithRedis, OversizedMessageIsDroppedTheLinkStays) {
  Board b(Board::With(redis.Url()));
  ASSERT_TRUE(Eventually([&] { return b.Get("/api/stations")["redis"] == "up"; }, 20s));
  redis.Cli({"publish", "vesk:rtd:1001", "1001"});
  ASSERT_TRUE(Eventually([&] { return !Station(b.Get("/api/stations"), "1001").is_null(); }, 10s));
  redis.Cli({"eval", "return redis.call('publish', 'vesk:err:zzz', string.rep('x', 300000))", "0"});
  redis.Cli({"publish", "vesk:rtd:1001", "1001"});
  std::string m;
  ASSERT_TRUE(Eventually(
      [&] {
        m = b.Http().Get("/metrics")->body;
        return Series(m, "vesktx_board_messages_total{source=\"redis_rtd\"}") == 2;
      },
      10s))
      << m;
  EXPECT_EQ(Series(m, "vesktx_board_refused_total{what=\"oversized_message\"}"), 1) << m;
  EXPECT_EQ(Series(m, "vesktx_board_redis_reconnects_total"), 0) << m;
  EXPECT_EQ(Series(m, "vesktx_board_redis_up"), 1) << m;
  EXPECT_EQ(Station(b.Get("/api/stations"), "1001")["state"], "fresh");
}

// The walk for a watched station's key names through a keyspace of 1.1 million keys
// (some 2,100 SCAN calls) goes on where each slice stopped until it is through; meanwhile
// the station's record says it is partial.
TEST(BoardKeyWalk, GoesOnUntilThrough) {
  RedisServer::Options withDebug;
  withDebug.debugCommand = true;
  RedisServer redis(withDebug);
  redis.Cli({"debug", "populate", "1100000", "other", "1"});
  json want = json::object();
  for (int i = 0; i < 60; ++i) {
    std::string name = "v";
    name += std::to_string(i);
    redis.Cli({"set", "W:" + name, std::to_string(i), "ex", "600"});
    want[name] = i;
  }
  Board b(Board::With(redis.Url()));
  ASSERT_TRUE(Eventually([&] { return b.Get("/api/stations")["redis"] == "up"; }, 20s));
  std::atomic<bool> stop{false};
  std::thread station([&] {
    while (!stop) {
      redis.Cli({"publish", "vesk:rtd:W", "W"});
      for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  ASSERT_TRUE(Eventually([&] { return !Station(b.Get("/api/stations"), "W").is_null(); }, 10s));
  bool sawPartial = false;
  json record;
  const bool through = Eventually(
      [&] {
        record = b.Get("/api/stations/W")["record"];  // also keeps it watched
        if (record.is_null()) return false;
        sawPartial = sawPartial || record["partial"] == true;
        return record["partial"] == false && record["values"] == want;
      },
      120s);
  stop = true;
  station.join();
  EXPECT_TRUE(sawPartial) << "the first reads came before the walk was through";
  EXPECT_TRUE(through) << record.dump();
}

// Failed sign-ins beyond the budget of their client address, or of everyone, are refused
// (429 with Retry-After) before any derivation; a session goes on unhindered.
TEST(BoardLogin, FailedSignInsAreBudgeted) {
  TempDir dir;
  testsupport::WriteTextFile(dir / "login", board::HashPasswordLine("right 密码", 1000) + "\n");
  Board b(Board::With("", {"--login", dir / "login", "--login-failures", "3,6"}));
  auto right = b.Http().Post("/login", "secret=right+%E5%AF%86%E7%A0%81",
                             "application/x-www-form-urlencoded");
  ASSERT_TRUE(right);
  const std::string session = right->get_header_value("Set-Cookie")
                                  .substr(0, right->get_header_value("Set-Cookie").find(';'));
  ASSERT_FALSE(session.empty());
  const std::string wrong = "GET /api/stations HTTP/1.1\r\nAuthorization: Bearer wrong\r\n";
  // One address: three failures, then refused unchecked, the form too.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(RawRequest(b.port(), "127.0.0.2", wrong).status, 401);
  const RawAnswer refused = RawRequest(b.port(), "127.0.0.2", wrong);
  EXPECT_EQ(refused.status, 429);
  EXPECT_GE(std::atoi(refused.retryAfter.c_str()), 1) << refused.retryAfter;
  EXPECT_EQ(RawRequest(b.port(), "127.0.0.2", "POST /login HTTP/1.1\r\n",
                       "secret=right+%E5%AF%86%E7%A0%81")
                .status,
            429);
  // Many addresses at once: the total binds them all.
  std::vector<int> statuses(24);
  std::vector<std::thread> flood;
  for (size_t i = 0; i < statuses.size(); ++i) {
    flood.emplace_back([&, i] {
      statuses[i] = RawRequest(b.port(), "127.0.1." + std::to_string(10 + i % 8), wrong).status;
    });
  }
  for (std::thread& t : flood) t.join();
  const auto count = [&](int status) {
    return std::count(statuses.begin(), statuses.end(), status);
  };
  EXPECT_EQ(count(401) + count(429), 24);
  EXPECT_GE(count(429), 16) << "at most the 3 places left in total (and a few more as time goes)";
  // Every refusal came before a derivation: only the 401s were checked and counted failed.
  const std::string m = b.Http().Get("/metrics", {{"Cookie", session}})->body;
  EXPECT_EQ(Series(m, "vesktx_board_login_failures_total"), 3 + count(401)) << m;
  EXPECT_EQ(Series(m, "vesktx_board_login_refused_total"), 2 + count(429)) << m;
  EXPECT_EQ(b.Http().Get("/api/stations", {{"Cookie", session}})->status, 200);
}

// The client address a sign-in budget counts is the connection's: a client's own
// X-Vesktx-Peer header is dropped, so it neither spreads its failures over made-up
// addresses nor spends another client's budget.
TEST(BoardLogin, ClientSentPeerHeaderIsIgnored) {
  TempDir dir;
  testsupport::WriteTextFile(dir / "login", board::HashPasswordLine("right", 1000) + "\n");
  Board b(Board::With("", {"--login", dir / "login", "--login-failures", "3,100"}));
  const auto wrongAs = [](const std::string& name, const std::string& claimed) {
    return "GET /api/stations HTTP/1.1\r\nAuthorization: Bearer wrong\r\n" + name + ": " + claimed +
           "\r\n";
  };
  for (int i = 0; i < 3; ++i) {
    const std::string name = i == 1 ? "x-vesktx-peer" : "X-Vesktx-Peer";
    EXPECT_EQ(
        RawRequest(b.port(), "127.0.0.6", wrongAs(name, "10.0.0." + std::to_string(i))).status,
        401);
  }
  EXPECT_EQ(RawRequest(b.port(), "127.0.0.6", wrongAs("X-Vesktx-Peer", "10.0.0.9")).status, 429);
  EXPECT_EQ(RawRequest(b.port(), "127.0.0.7", wrongAs("X-Vesktx-Peer", "127.0.0.6")).status, 401);
}

// Ages, states and reads follow the monotonic clock: the board's wall clock stepped back an
// hour (libfaketime, as for the station) moves the times shown, nothing else.
TEST(BoardClock, WallClockStepMovesOnlyTheLabels) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "libfaketime is preloaded into the build without sanitizers only (the "
                  "model's own test covers the step in every build)";
#endif
  glob_t g{};
  const bool found = glob("/usr/lib/*/faketime/libfaketimeMT.so.1", 0, nullptr, &g) == 0;
  const std::string lib = found ? g.gl_pathv[0] : "";
  globfree(&g);
  ASSERT_FALSE(lib.empty()) << "libfaketime missing (Debian's faketime, scripts/setup)";
  TempDir dir;
  testsupport::WriteTextFile(dir / "clock", "+0\n");
  Board::Options o = Board::With("");
  o.wrapper = {"/usr/bin/env", "LD_PRELOAD=" + lib, "FAKETIME_DONT_FAKE_MONOTONIC=1",
               "FAKETIME_NO_CACHE=1", "FAKETIME_TIMESTAMP_FILE=" + (dir / "clock")};
  Board b(o);
  b.Send(R"({"fzdm":"dead","now":"t0"})");
  b.Send(R"({"fzdm":"live","now":"t0"})");
  ASSERT_TRUE(Eventually([&] { return b.Get("/api/stations")["stations"].size() == 2; }, 10s));
  testsupport::WriteTextFile(dir / "clock.new", "-1h\n");
  std::filesystem::rename(dir / "clock.new", dir / "clock");  // never half a file
  std::atomic<bool> stop{false};
  std::thread live([&] {
    for (int n = 1; !stop; ++n) {
      b.Send(R"({"fzdm":"live","now":"t)" + std::to_string(n) + "\"}");
      for (int i = 0; i < 5 && !stop; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  std::set<std::string> liveStates;
  json list;
  const bool deadSilent = Eventually(
      [&] {
        list = b.Get("/api/stations");
        liveStates.insert(Station(list, "live")["state"].get<std::string>());
        return Station(list, "dead")["state"] == "silent";
      },
      30s);
  stop = true;
  live.join();
  EXPECT_TRUE(deadSilent) << list.dump();
  EXPECT_EQ(liveStates, std::set<std::string>{"fresh"});
  // The labels moved with the clock: the board's time is an hour behind this computer's,
  // and the live station's last cycle is just before it.
  const auto wallNow = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  EXPECT_LT(list["time"].get<int64_t>(), wallNow - 3000 * 1000);
  const int64_t age = list["time"].get<int64_t>() - Station(list, "live")["last"].get<int64_t>();
  EXPECT_GE(age, 0);
  EXPECT_LT(age, 60000);
}

}  // namespace
