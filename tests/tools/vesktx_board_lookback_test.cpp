// The board's look-back (VictoriaMetrics) and its alerts (Alertmanager): the pieces that
// read their answers, from tables, and the real vesktx-board against a real
// victoria-metrics and prometheus-alertmanager on loopback: the API as documented, gaps and
// spikes kept, silences shown, either server gone, and URLs with passwords kept out of logs.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "alerts_feed.h"
#include "board_process.h"
#include "history_query.h"
#include "http_target.h"
#include "support/background_process.h"
#include "support/eventually.h"
#include "support/redis_server.h"
#include "support/run_process.h"

namespace {

using namespace std::chrono_literals;
using board::Ms;
using nlohmann::json;
using testsupport::BackgroundProcess;
using testsupport::Eventually;
using testsupport::TempDir;

const std::string kBoard = testsupport::BoardProgram();

#if defined(__SANITIZE_THREAD__)
// As in the board's server test: Debian's HTTP library is not built with ThreadSanitizer.
const bool kTsanSuppressionsSet = [] {
  const char* given = std::getenv("TSAN_OPTIONS");
  std::string options = given ? given : "";
  options += " suppressions=" VESKTX_SOURCE_DIR "/tests/tools/vesktx_board_tsan.supp";
  return setenv("TSAN_OPTIONS", options.c_str(), 1) == 0;
}();
extern "C" const char* __tsan_default_suppressions() {
  return "race:libcpp-httplib.so\n";
}
#endif

// ---- reading URLs, steps and answers ------------------------------------------------

TEST(HttpTarget, AcceptsTheUrlFormsAndNeverRepeatsThePassword) {
  struct Case {
    const char* url;
    bool ok;
    bool tls = false;
    const char* host = "";
    int port = 0;
    const char* base = "";
    const char* user = "";
    const char* password = "";
  };
  const Case cases[] = {
      {"http://127.0.0.1:8428", true, false, "127.0.0.1", 8428, "", "", ""},
      {"http://vm.example.net", true, false, "vm.example.net", 80, "", "", ""},
      {"https://vm.example.net/", true, true, "vm.example.net", 443, "", "", ""},
      {"https://u:s%40cr%3At@vm:8481/select/0/prometheus/", true, true, "vm", 8481,
       "/select/0/prometheus", "u", "s@cr:t"},
      {"http://[::1]:9093", true, false, "::1", 9093, "", "", ""},
      {"http://reader@am:9093", true, false, "am", 9093, "", "reader", ""},
      {"ftp://vm:8428", false},
      {"vm:8428", false},
      {"http://vm:0", false},
      {"http://vm:65536", false},
      {"http://vm:", false},
      {"http://:8428", false},
      {"http://[::1", false},
      {"http://vm:8428/?x=1", false},
      {"http://vm:8428/#x", false},
      {"http://u:p w@vm:8428", false},
      {"http://u:bad%zzsecret@vm:8428", false},
      {"http://:secretpw@vm:8428", false},
  };
  for (const Case& c : cases) {
    std::string err;
    const auto t = board::ParseHttpTarget(c.url, &err);
    ASSERT_EQ(t.has_value(), c.ok) << c.url << ": " << err;
    if (!c.ok) {
      EXPECT_FALSE(err.empty()) << c.url;
      for (const char* secret : {"secret", "secretpw", "p w"}) {
        EXPECT_EQ(err.find(secret), std::string::npos) << err;
      }
      continue;
    }
    EXPECT_EQ(t->tls, c.tls) << c.url;
    EXPECT_EQ(t->host, c.host) << c.url;
    EXPECT_EQ(t->port, c.port) << c.url;
    EXPECT_EQ(t->basePath, c.base) << c.url;
    EXPECT_EQ(t->user, c.user) << c.url;
    EXPECT_EQ(t->password, c.password) << c.url;
    if (*c.password) {
      EXPECT_EQ(t->Masked().find(c.password), std::string::npos) << t->Masked();
    }
  }
}

TEST(Lookback, StepsAreWholeCyclesAtLeastTwoAndFitTheWidth) {
  struct Case {
    const char* range;
    int points;
    Ms step;
  };
  const Case cases[] = {
      {"1h", 600, 10000},      // 6 s per point: two cycles at least
      {"1h", 2000, 10000},     //
      {"1h", 50, 75000},       // 72 s rounded up to whole cycles
      {"24h", 600, 145000},    // 144 s
      {"7d", 600, 1010000},    // 1008 s
      {"7d", 1100, 550000},    //
      {"30d", 600, 4320000},   //
      {"30d", 2000, 1300000},  // 1296 s
  };
  for (const Case& c : cases) {
    const Ms span = *board::LookbackSpan(c.range);
    const Ms step = board::LookbackStep(span, c.points);
    EXPECT_EQ(step, c.step) << c.range << " at " << c.points;
    EXPECT_EQ(step % board::kCycleMs, 0);
    EXPECT_LE(span / step, c.points) << c.range;
  }
  EXPECT_FALSE(board::LookbackSpan("2h"));
  EXPECT_FALSE(board::LookbackSpan(""));
}

TEST(Lookback, ReadsQueryAnswersAndRefusesOthers) {
  const std::string ok = R"({"status":"success","data":{"resultType":"matrix","result":[
    {"metric":{"__name__":"x","name":"t1","station":"S"},"values":[[1700000000,"52"],[1700000010.5,"-3.25"],[1700000020,"NaN"]]},
    {"values":[[1700000000,"7"]],"metric":{"name":"t2"}},
    {"metric":{"station":"S"},"values":[[1700000000,"1"]]}]}})";
  board::SeriesMap out;
  std::string err;
  ASSERT_TRUE(board::ParseMatrix(ok, "name", {}, &out, &err)) << err;
  ASSERT_EQ(out.size(), 2u);  // the series without a name label is not a value
  EXPECT_EQ(out["t1"],
            (std::vector<std::pair<Ms, double>>{{1700000000000, 52}, {1700000010500, -3.25}}));
  EXPECT_EQ(out["t2"], (std::vector<std::pair<Ms, double>>{{1700000000000, 7}}));

  std::string many = R"({"status":"success","data":{"result":[)";
  for (int i = 0; i < 3; ++i) {
    many += std::string(i ? "," : "") + R"({"metric":{"name":"v)" + std::to_string(i) +
            R"("},"values":[[1,"1"],[2,"2"]]})";
  }
  many += "]}}";
  struct Case {
    std::string body;
    board::MatrixBounds bounds;
    const char* why;
  };
  const Case refused[] = {
      {R"({"status":"error","errorType":"bad_data","error":"unknown func \"x\""})",
       {},
       "unknown func"},
      {"<html>502 Bad Gateway</html>", {}, "not JSON"},
      {R"({"status":"success","data":{"result":[)", {}, "not JSON"},
      {many, {2, 10}, "more values"},
      {many, {10, 1}, "more points"},
      {std::string(100000, '[') + std::string(100000, ']'), {}, "not a query answer"},
  };
  for (const Case& c : refused) {
    board::SeriesMap m;
    std::string why;
    EXPECT_FALSE(board::ParseMatrix(c.body, "name", c.bounds, &m, &why)) << c.body.substr(0, 80);
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
}

TEST(Lookback, TheAnswerMergesLowestAndHighestByTime) {
  const board::SeriesMap lo = {{"t1", {{1000, 5}, {2000, 6}}}, {"p", {{1000, 1}}}};
  const board::SeriesMap hi = {{"t1", {{1000, 9}, {3000, 8}}}};
  const json j = json::parse(board::LookbackJson("站 \"1\"", "1h", 0, 4000, 1000, lo, hi));
  EXPECT_EQ(j["station"], "站 \"1\"");
  EXPECT_EQ(j["values"]["t1"], json::parse("[[1000,5,9],[2000,6,6],[3000,8,8]]"));
  EXPECT_EQ(j["values"]["p"], json::parse("[[1000,1,1]]"));
  EXPECT_EQ(board::PromQuoted(R"(a"b\c)"), R"("a\"b\\c")");
}

TEST(Alerts, ReadsRfc3339Times) {
  struct Case {
    const char* text;
    std::optional<Ms> ms;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-12-16T03:40:00.123Z", 1797392400123},
      {"2026-12-16T03:40:00.123456789Z", 1797392400123},
      {"2026-12-16T11:40:00+08:00", 1797392400000},
      {"2026-12-15T22:10:00-05:30", 1797392400000},
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"0001-01-01T00:00:00Z", -62135596800000},  // Alertmanager's "no time"
      {"2026-12-16 03:40:00Z", 1797392400000},
      {"2026-13-16T03:40:00Z", std::nullopt},
      {"2026-12-16T03:40:00", std::nullopt},
      {"2026-12-16T03:40Z", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(board::ParseRfc3339(c.text), c.ms) << c.text;
}

TEST(Alerts, ReadsAlertmanagersListAndKeepsItBounded) {
  const std::string body = R"([
    {"annotations":{"summary":"Station 1001 silent","summary_zh":"站点静默"},
     "endsAt":"2026-12-16T04:00:00Z","fingerprint":"a","receivers":[{"name":"x"}],
     "startsAt":"2026-12-16T03:40:00Z","status":{"inhibitedBy":[],"silencedBy":[],"state":"active"},
     "updatedAt":"2026-12-16T03:41:00Z","labels":{"alertname":"StationSilent","station":"1001","severity":"critical"}},
    {"annotations":{"summary":"errors"},"startsAt":"2026-12-16T03:30:00Z",
     "status":{"inhibitedBy":[],"silencedBy":["s1"],"state":"suppressed"},
     "labels":{"alertname":"StationErrors","station":"1001","severity":"warning"}},
    {"startsAt":"2026-12-16T03:35:00Z","status":{"inhibitedBy":["f"],"silencedBy":[],"state":"suppressed"},
     "labels":{"alertname":"ValueHigh","station":"0999","severity":"warning"}},
    {"startsAt":"2026-12-16T03:20:00Z","status":{"state":"active"},
     "labels":{"alertname":"FleetSilent","severity":"critical"}},
    "not an alert", {"labels":"nor this"}])";
  size_t dropped = 0;
  std::string err;
  const auto alerts = board::ParseAlerts(body, {}, &dropped, &err);
  ASSERT_TRUE(alerts) << err;
  ASSERT_EQ(alerts->size(), 5u);  // the object without fields counts; the text does not
  EXPECT_EQ(dropped, 0u);
  board::AlertsView v;
  v.configured = v.up = true;
  v.checked = v.ok = 1797392460000;
  v.alerts = *alerts;
  const json j = json::parse(board::AlertsJson(v));
  EXPECT_EQ(j["alertmanager"], "up");
  EXPECT_EQ(j["firing"], 3);
  EXPECT_EQ(j["silenced"], 1);
  EXPECT_EQ(j["inhibited"], 1);
  // Sorted by station (fleet alerts first), then start.
  std::vector<std::string> order;
  for (const json& a : j["alerts"]) order.push_back(a["alertname"]);
  EXPECT_EQ(order, (std::vector<std::string>{"", "FleetSilent", "ValueHigh", "StationErrors",
                                             "StationSilent"}));
  const json& silent = j["alerts"][4];
  EXPECT_EQ(silent["station"], "1001");
  EXPECT_EQ(silent["startsAt"], 1797392400000);
  EXPECT_EQ(silent["summary_zh"], "站点静默");
  EXPECT_EQ(silent["state"], "firing");
  EXPECT_EQ(j["alerts"][3]["state"], "silenced");
  EXPECT_EQ(j["alerts"][2]["state"], "inhibited");
  EXPECT_TRUE(j["alerts"][1]["station"].is_null());

  const auto bounded = board::ParseAlerts(body, {2, 8}, &dropped, &err);
  ASSERT_TRUE(bounded);
  EXPECT_EQ(bounded->size(), 2u);
  EXPECT_EQ(dropped, 4u);                        // the text beyond the bound is counted too
  EXPECT_EQ((*bounded)[1].summary, "Station ");  // cut at 8 bytes
  for (const char* bad : {"", "{}", "[", "<html>", "null"}) {
    EXPECT_FALSE(board::ParseAlerts(bad, {}, &dropped, &err)) << bad;
  }
}

// The rules' always-firing Watchdog says the alarm chain works: /api/alerts says so, and
// neither counts nor lists it as an alarm (a header of "1 firing" forever would teach
// everyone to ignore the count). A station's alert of the same name is an alarm like any.
TEST(Alerts, WatchdogTellsTheChainIsAliveAndIsNoAlarm) {
  const std::string watchdog =
      R"({"startsAt":"2026-12-16T03:20:00Z","status":{"inhibitedBy":[],"silencedBy":[]},
          "labels":{"alertname":"Watchdog","severity":"none","scope":"chain"}})";
  const std::string silent =
      R"({"startsAt":"2026-12-16T03:40:00Z","status":{"inhibitedBy":[],"silencedBy":[]},
          "labels":{"alertname":"StationSilent","station":"1001","severity":"critical"}})";
  const std::string stationWatchdog =
      R"({"startsAt":"2026-12-16T03:40:00Z","status":{"inhibitedBy":[],"silencedBy":[]},
          "labels":{"alertname":"Watchdog","station":"7","severity":"warning"}})";
  struct Case {
    std::string body;
    bool watchdog;
    int firing;
    std::vector<std::string> listed;
  } cases[] = {
      {"[" + watchdog + "," + silent + "]", true, 1, {"StationSilent"}},
      {"[" + watchdog + "]", true, 0, {}},
      {"[" + silent + "]", false, 1, {"StationSilent"}},
      {"[]", false, 0, {}},
      {"[" + stationWatchdog + "]", false, 1, {"Watchdog"}},
  };
  for (const Case& c : cases) {
    size_t dropped = 0;
    std::string err;
    board::AlertsView v;
    v.configured = v.up = true;
    v.checked = v.ok = 1797392460000;
    v.alerts = *board::ParseAlerts(c.body, {}, &dropped, &err);
    const json j = json::parse(board::AlertsJson(v));
    EXPECT_EQ(j["watchdog"], c.watchdog) << c.body;
    EXPECT_EQ(j["firing"], c.firing) << c.body;
    std::vector<std::string> listed;
    for (const json& a : j["alerts"]) listed.push_back(a["alertname"]);
    EXPECT_EQ(listed, c.listed) << c.body;
  }
}

// ---- the real board against real servers --------------------------------------------

bool Answers(const std::string& url, const std::string& path) {
  httplib::Client c(url);
  c.set_connection_timeout(1, 0);
  auto r = c.Get(path.c_str());
  return r && r->status == 200;
}

// A program on a free loopback port, ready when `health` answers 200.
class Server {
 public:
  Server(const std::function<std::vector<std::string>(uint16_t, const std::string&)>& argv,
         const std::string& health, const std::string& name) {
    for (int attempt = 0; attempt < 5 && !up_; ++attempt) {
      port_ = testsupport::FreeLoopbackPort();
      proc_ = std::make_unique<BackgroundProcess>(argv(port_, dir_.path()), dir_ / (name + ".log"));
      up_ = Eventually([&] { return !proc_->Running() || Answers(Url(), health); }, 20s) &&
            proc_->Running();
      if (!up_) proc_.reset();
    }
    if (!up_)
      ADD_FAILURE() << name
                    << " did not start: " << testsupport::ReadTextFile(dir_ / (name + ".log"));
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Stop() { proc_.reset(); }

 private:
  TempDir dir_;
  uint16_t port_ = 0;
  bool up_ = false;
  std::unique_ptr<BackgroundProcess> proc_;
};

Server StartVictoriaMetrics() {
  return Server(
      [](uint16_t port, const std::string& dir) {
        return std::vector<std::string>{
            "/usr/bin/victoria-metrics", "-httpListenAddr=127.0.0.1:" + std::to_string(port),
            "-storageDataPath=" + dir + "/data", "-retentionPeriod=100y", "-loggerLevel=ERROR"};
      },
      "/health", "victoria-metrics");
}

Server StartAlertmanager() {
  return Server(
      [](uint16_t port, const std::string& dir) {
        testsupport::WriteTextFile(dir + "/am.yml",
                                   "route:\n  receiver: 'null'\nreceivers:\n  - name: 'null'\n");
        return std::vector<std::string>{"/usr/bin/prometheus-alertmanager",
                                        "--config.file=" + dir + "/am.yml",
                                        "--storage.path=" + dir,
                                        "--web.listen-address=127.0.0.1:" + std::to_string(port),
                                        "--cluster.listen-address=",
                                        "--log.level=warn"};
      },
      "/-/ready", "alertmanager");
}

// A board with only the look-back and alert sources given (no Redis, UDP on a free port).
testsupport::BoardProcess LookbackBoard(std::vector<std::string> extra) {
  return testsupport::BoardProcess(testsupport::BoardProcess::With("", std::move(extra)));
}

// The documented examples of the look-back and alerts in docs/board-api.md
// ("<!-- look-back example: NAME -->" before a ```json block).
std::map<std::string, json> DocumentedExamples() {
  const std::string doc =
      testsupport::ReadTextFile(std::string(VESKTX_SOURCE_DIR) + "/docs/board-api.md");
  std::map<std::string, json> out;
  const std::regex block(R"(<!-- look-back example: (\w+) -->\s*```json\n([\s\S]*?)```)");
  for (std::sregex_iterator it(doc.begin(), doc.end(), block), end; it != end; ++it) {
    out[(*it)[1]] = json::parse((*it)[2].str());
  }
  return out;
}

// The same member names at every level of objects (arrays: their first element).
void ExpectSameMembers(const json& doc, const json& live, const std::string& where) {
  if (doc.is_array() && live.is_array() && !doc.empty()) {
    for (const json& e : live) ExpectSameMembers(doc[0], e, where + "[]");
  }
  if (!doc.is_object() || !live.is_object() || where.ends_with(".values")) return;
  std::set<std::string> d, l;
  for (const auto& [k, v] : doc.items()) d.insert(k);
  for (const auto& [k, v] : live.items()) l.insert(k);
  EXPECT_EQ(d, l) << where;
  for (const auto& [k, v] : doc.items()) {
    if (live.contains(k)) ExpectSameMembers(v, live[k], where + "." + k);
  }
}

// Two hours of 5 s cycles of station S ending now: t1 with a one-cycle spike 30 minutes
// ago, no cycles for 20 minutes from 80 to 60 minutes ago.
struct Filled {
  Ms spikeAt, gapFrom, gapTo;
};
Filled FillTwoHours(const std::string& vmUrl, const std::string& station) {
  const Ms now = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  const Ms end = now / 5000 * 5000;
  const Filled f{end - 1800000, end - 4800000, end - 3600000};
  std::string lines;
  for (Ms t = end - 7200000; t <= end; t += 5000) {
    if (t >= f.gapFrom && t < f.gapTo) continue;
    const int t1 = t == f.spikeAt ? 4000 : 650 + static_cast<int>(t / 5000 % 7);
    for (const auto& [name, v] : {std::pair{"t1", t1}, std::pair{"t2", 420}}) {
      lines += "vesktx_cycle_value{station=\"" + station + "\",name=\"" + name + "\"} " +
               std::to_string(v) + " " + std::to_string(t) + "\n";
    }
  }
  httplib::Client c(vmUrl);
  auto r = c.Post("/api/v1/import/prometheus", lines, "text/plain");
  EXPECT_TRUE(r && r->status == 204) << (r ? r->body : "no answer");
  c.Get("/internal/force_flush");
  return f;
}

TEST(LookbackBoard, ReadsVictoriaMetricsKeepsGapsAndSpikesAndSaysWhenItCannot) {
  Server vm = StartVictoriaMetrics();
  const Filled f = FillTwoHours(vm.Url(), "站 1");
  TempDir dir;
  // A URL with a password: VictoriaMetrics without authentication ignores it; the board
  // sends it and logs it masked.
  const std::string url = "http://reader:pa55word-xyz@" + vm.Url().substr(7) + "/";
  testsupport::WriteTextFile(dir / "vm.url", url + "\n");
  const auto b = LookbackBoard({"--victoria-metrics-url-file", dir / "vm.url"});
  const auto docs = DocumentedExamples();

  auto [status, info] = b.Answer("/api/history");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(info["configured"], true);
  ExpectSameMembers(docs.at("ranges"), info, "ranges");

  json h;
  ASSERT_TRUE(Eventually(
      [&] {
        std::tie(status, h) = b.Answer("/api/history/%E7%AB%99%201?range=24h&points=1000");
        return status == 200 && h["values"].contains("t1");
      },
      20s))
      << status << " " << h.dump().substr(0, 300);
  ExpectSameMembers(docs.at("history"), h, "history");
  EXPECT_EQ(h["station"], "站 1");
  EXPECT_EQ(h["step"], 90000);  // 86.4 s per point, rounded up to whole cycles
  const Ms step = h["step"];
  // The spike is the highest of its step, and only there; every step has lowest <= highest.
  int spikes = 0;
  for (const json& p : h["values"]["t1"]) {
    EXPECT_LE(p[1].get<double>(), p[2].get<double>());
    if (p[2] == 4000) {
      ++spikes;
      EXPECT_GE(f.spikeAt, p[0].get<Ms>() - step);
      EXPECT_LT(f.spikeAt, p[0].get<Ms>() + 1);
      EXPECT_LT(p[1].get<double>(), 700);  // the step's other cycles
    }
  }
  EXPECT_EQ(spikes, 1);
  // The gap: no step inside it, and the steps around it are further apart than a step.
  int gaps = 0;
  const json& t2 = h["values"]["t2"];
  for (size_t i = 0; i + 1 < t2.size(); ++i) {
    const Ms a = t2[i][0], c = t2[i + 1][0];
    if (c - a > step) {
      ++gaps;
      EXPECT_LE(a, f.gapFrom + step);
      EXPECT_GE(c, f.gapTo);
      EXPECT_GT(c - a, f.gapTo - f.gapFrom - step);  // the steps around it hold cycles
    }
  }
  EXPECT_EQ(gaps, 1) << t2.dump();

  struct Case {
    std::string path;
    int status;
    const char* error;
  };
  const Case wrong[] = {
      {"/api/history/S?range=2h", 400, "range must be one of"},
      {"/api/history/S", 400, "range must be one of"},
      {"/api/history/S?range=1h&points=many", 400, "points"},
      {"/api/history/S?range=1h&points=49", 400, "from 50 to 2000"},
      {"/api/history/S?range=1h&points=2001", 400, "from 50 to 2000"},
      {"/api/history/S?range=1h&points=-5", 400, "from 50 to 2000"},
      {"/api/history/%01?range=1h", 400, "not a station code"},
      {"/api/history/" + std::string(65, 'x') + "?range=1h", 400, "not a station code"},
  };
  for (const Case& c : wrong) {
    auto [st, body] = b.Answer(c.path);
    EXPECT_EQ(st, c.status) << c.path;
    EXPECT_NE(body.value("error", "").find(c.error), std::string::npos) << body.dump();
  }
  // A station nobody recorded: an empty answer, not an error.
  auto [st, none] = b.Answer("/api/history/nobody?range=30d");
  EXPECT_EQ(st, 200);
  EXPECT_EQ(none["values"], json::object());

  vm.Stop();
  auto [down, why] = b.Answer("/api/history/S?range=1h");
  EXPECT_EQ(down, 502);
  EXPECT_NE(why.value("error", "").find("VictoriaMetrics"), std::string::npos) << why.dump();

  const std::string log = b.Log();
  EXPECT_EQ(log.find("pa55word-xyz"), std::string::npos) << log;
  EXPECT_NE(log.find("http://reader:***@127.0.0.1:"), std::string::npos) << log;
}

TEST(LookbackBoard, ShowsAlertmanagersAlertsAndSilencesAndWhenItIsGone) {
  Server am = StartAlertmanager();
  httplib::Client amc(am.Url());
  const std::string starts = "2026-12-16T03:40:00.000Z";
  const std::string alerts = R"([
    {"labels":{"alertname":"StationSilent","station":"1001","severity":"critical"},
     "annotations":{"summary":"1001 silent for 30 s","summary_zh":"站点 1001 静默"},"startsAt":")" +
                             starts + R"("},
    {"labels":{"alertname":"StationErrors","station":"1002","severity":"warning"},
     "annotations":{"summary":"errors"},"startsAt":")" +
                             starts + R"("}])";
  auto posted = amc.Post("/api/v2/alerts", alerts, "application/json");
  ASSERT_TRUE(posted && posted->status == 200);
  // A silence set elsewhere (here: straight in Alertmanager's API).
  const std::string silence =
      R"({"matchers":[{"name":"station","value":"1002","isRegex":false,"isEqual":true}],
    "startsAt":"2020-01-01T00:00:00Z","endsAt":"2099-01-01T00:00:00Z","createdBy":"test","comment":"maintenance"})";
  auto silenced = amc.Post("/api/v2/silences", silence, "application/json");
  ASSERT_TRUE(silenced && silenced->status == 200) << (silenced ? silenced->body : "");

  TempDir dir;
  testsupport::WriteTextFile(dir / "am.url", am.Url() + "\n");
  const auto b = LookbackBoard({"--alertmanager-url-file", dir / "am.url"});
  json j;
  ASSERT_TRUE(Eventually(
      [&] {
        j = b.Answer("/api/alerts").second;
        return j["alertmanager"] == "up" && j["firing"] == 1 && j["silenced"] == 1;
      },
      30s))
      << j.dump();
  ExpectSameMembers(DocumentedExamples().at("alerts"), j, "alerts");
  EXPECT_EQ(j["alerts"][0]["station"], "1001");
  EXPECT_EQ(j["alerts"][0]["state"], "firing");
  EXPECT_EQ(j["alerts"][0]["startsAt"], *board::ParseRfc3339(starts));
  EXPECT_EQ(j["alerts"][0]["summary_zh"], "站点 1001 静默");
  EXPECT_EQ(j["alerts"][1]["state"], "silenced");
  const Ms ok = j["ok"];

  am.Stop();
  ASSERT_TRUE(Eventually(
      [&] {
        j = b.Answer("/api/alerts").second;
        return j["alertmanager"] == "down";
      },
      30s))
      << j.dump();
  EXPECT_EQ(j["alerts"].size(), 2u);  // the last alerts read stay, with the time they are of
  EXPECT_GE(j["ok"].get<Ms>(), ok);
  EXPECT_GT(j["checked"].get<Ms>(), j["ok"].get<Ms>());
  EXPECT_FALSE(j["error"].get<std::string>().empty());
  EXPECT_NE(b.Log().find("Alertmanager: cannot read the alerts"), std::string::npos);
}

TEST(LookbackBoard, WithoutTheUrlsTheBoardSaysSo) {
  const auto b = LookbackBoard({});
  EXPECT_EQ(b.Answer("/api/history").second["configured"], false);
  auto [status, body] = b.Answer("/api/history/S?range=1h");
  EXPECT_EQ(status, 404);
  EXPECT_EQ(body["error"], "no history: the board has no VictoriaMetrics URL");
  EXPECT_EQ(b.Answer("/api/alerts").second, json::parse(R"({"alertmanager":"off","alerts":[]})"));
}

TEST(LookbackBoard, RefusesUrlFilesItCannotUse) {
  TempDir dir;
  testsupport::WriteTextFile(dir / "bad.url", "vm.example.net:8428 secretpw\n");
  testsupport::WriteTextFile(dir / "empty.url", "\n");
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{"--victoria-metrics-url-file", dir / "missing"}, "cannot read"},
      {{"--victoria-metrics-url-file", dir / "empty.url"}, "holds no URL"},
      {{"--alertmanager-url-file", dir / "bad.url"}, "not an http:// or https:// URL"},
      {{"--alertmanager-url-file"}, "needs a value"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const testsupport::ProcessResult r = testsupport::RunProcess(kBoard, args, {.timeout = 20s});
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("secretpw"), std::string::npos) << r.err;
  }
}

}  // namespace
