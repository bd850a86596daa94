// vesktx-recorder: the entry's samples, the URL and the command line from tables; then the
// real program between a real redis-server (plain, and a three-master cluster) and a real
// VictoriaMetrics: every entry written once and removed from its stream, a gap counted
// once, VictoriaMetrics down and back, a recorder killed with entries pending whose
// entries a second recorder takes over.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "entry.h"
#include "recorder_options.h"
#include "redis_client.h"
#include "support/background_process.h"
#include "support/eventually.h"
#include "support/redis_cluster.h"
#include "support/redis_server.h"
#include "support/run_process.h"
#include "vm_writer.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::BackgroundProcess;
using testsupport::Eventually;
using testsupport::RedisServer;
using testsupport::TempDir;

const std::string kRecorder = std::string(VESKTX_BIN_DIR) + "/vesktx-recorder";

// ---------------------------------------------------------------------------------------
// The entry's samples.

struct SampleCase {
  const char* what;
  const char* station;
  recorder::EntryFields fields;
  recorder::Refusal refusal;
  const char* samples;  // the exact text appended
};

TEST(RecorderEntry, SamplesFromTable) {
  const SampleCase cases[] = {
      {"numbers, a plain decimal text, texts skipped",
       "1001",
       {"7", "1765829000000",
        R"({"TX70":"70..","com":"COM3","fzdm":"1001","jzs":2,"now":"2026-12-16 03:40:00","t1":523,"t2":-12,"hex":"0102","big":"2147483648"})",
        "{}"},
       recorder::Refusal::kNone,
       "vesktx_cycle_value{station=\"1001\",name=\"fzdm\"} 1001 1765829000000\n"
       "vesktx_cycle_value{station=\"1001\",name=\"jzs\"} 2 1765829000000\n"
       "vesktx_cycle_value{station=\"1001\",name=\"t1\"} 523 1765829000000\n"
       "vesktx_cycle_value{station=\"1001\",name=\"t2\"} -12 1765829000000\n"
       "vesktx_cycle_errors{station=\"1001\"} 0 1765829000000\n"
       "vesktx_cycle_seq{station=\"1001\"} 7 1765829000000\n"},
      {"errors, fractions, booleans and nesting skipped",
       "st\"1",
       {"12", "5", R"({"a":1.5,"b":true,"c":null,"d":[1],"e\\n\"x":3})",
        R"({"tx70":"超时","tx_open":"串口连接失败"})"},
       recorder::Refusal::kNone,
       "vesktx_cycle_value{station=\"st\\\"1\",name=\"a\"} 1.5 5\n"
       "vesktx_cycle_value{station=\"st\\\"1\",name=\"e\\\\n\\\"x\"} 3 5\n"
       "vesktx_cycle_error{station=\"st\\\"1\",key=\"tx70\"} 1 5\n"
       "vesktx_cycle_error{station=\"st\\\"1\",key=\"tx_open\"} 1 5\n"
       "vesktx_cycle_errors{station=\"st\\\"1\"} 2 5\n"
       "vesktx_cycle_seq{station=\"st\\\"1\"} 12 5\n"},
      {"a newline in a name",
       "s",
       {"1", "5", "{\"a\\nb\":1}", ""},
       recorder::Refusal::kNone,
       "vesktx_cycle_value{station=\"s\",name=\"a\\nb\"} 1 5\n"
       "vesktx_cycle_errors{station=\"s\"} 0 5\n"
       "vesktx_cycle_seq{station=\"s\"} 1 5\n"},
      {"an error map that is no object",
       "s",
       {"1", "5", "{}", "[1]"},
       recorder::Refusal::kNone,
       "vesktx_cycle_seq{station=\"s\"} 1 5\n"},
      {"numbers beyond 32 and 64 bits, -0, exponents",
       "s",
       {"1", "5",
        R"({"a":18446744073709551615,"b":123456789012345678901234,"c":-0,"d":1e2,"f":-9223372036854775808})",
        "{}"},
       recorder::Refusal::kNone,
       "vesktx_cycle_value{station=\"s\",name=\"a\"} 18446744073709551615 5\n"
       "vesktx_cycle_value{station=\"s\",name=\"b\"} 1.2345678901234569e+23 5\n"
       "vesktx_cycle_value{station=\"s\",name=\"c\"} 0 5\n"
       "vesktx_cycle_value{station=\"s\",name=\"d\"} 100 5\n"
       "vesktx_cycle_value{station=\"s\",name=\"f\"} -9223372036854775808 5\n"
       "vesktx_cycle_errors{station=\"s\"} 0 5\n"
       "vesktx_cycle_seq{station=\"s\"} 1 5\n"},
      {"blanks after the object",
       "s",
       {"1", "5", "{\"a\":1} \n", "{}"},
       recorder::Refusal::kNone,
       "vesktx_cycle_value{station=\"s\",name=\"a\"} 1 5\n"
       "vesktx_cycle_errors{station=\"s\"} 0 5\n"
       "vesktx_cycle_seq{station=\"s\"} 1 5\n"},
      {"a number beyond the double's range",
       "s",
       {"1", "5", R"({"a":1,"e":1e400})", "{}"},
       recorder::Refusal::kBadRecord,
       ""},
      {"text after the object",
       "s",
       {"1", "5", "{\"a\":1}x", "{}"},
       recorder::Refusal::kBadRecord,
       ""},
      {"a NUL byte and text after the object",
       "s",
       {"1", "5", std::string_view("{\"a\":1}\0x", 9), "{}"},
       recorder::Refusal::kBadRecord,
       ""},
      {"a control character in a text",
       "s",
       {"1", "5", "{\"a\":\"x\ty\"}", "{}"},
       recorder::Refusal::kBadRecord,
       ""},
      {"a lone surrogate escape",
       "s",
       {"1", "5", R"({"a\ud800":1})", "{}"},
       recorder::Refusal::kBadRecord,
       ""},
      {"an overlong UTF-8 form",
       "s",
       {"1", "5", "{\"\xc0\xaf\":1}", "{}"},
       recorder::Refusal::kBadRecord,
       ""},
      {"a number of no JSON form",
       "s",
       {"1", "5", R"({"a":01})", "{}"},
       recorder::Refusal::kBadRecord,
       ""},
      {"no seq", "s", {"", "5", "{}", "{}"}, recorder::Refusal::kBadSeq, ""},
      {"seq 0", "s", {"0", "5", "{}", "{}"}, recorder::Refusal::kBadSeq, ""},
      {"seq with a sign", "s", {"+3", "5", "{}", "{}"}, recorder::Refusal::kBadSeq, ""},
      {"seq beyond 64 bits",
       "s",
       {"99999999999999999999", "5", "{}", "{}"},
       recorder::Refusal::kBadSeq,
       ""},
      {"ms not a number", "s", {"1", "x", "{}", "{}"}, recorder::Refusal::kBadMs, ""},
      {"rec not JSON", "s", {"1", "5", "{", "{}"}, recorder::Refusal::kBadRecord, ""},
      {"rec an array", "s", {"1", "5", "[]", "{}"}, recorder::Refusal::kBadRecord, ""},
      {"rec with bytes that are not UTF-8",
       "s",
       {"1", "5", "{\"\xff\":1}", "{}"},
       recorder::Refusal::kBadRecord,
       ""},
      {"station not UTF-8", "\xc3", {"1", "5", "{}", "{}"}, recorder::Refusal::kBadStation, ""},
  };
  for (const SampleCase& c : cases) {
    std::string out = "before\n";
    const recorder::Converted r = recorder::AppendSamples(c.station, c.fields, &out);
    EXPECT_EQ(r.refusal, c.refusal) << c.what;
    EXPECT_EQ(out, std::string("before\n") + c.samples) << c.what;
  }
}

// Nesting as deep as a record's bytes allow is read without recursion: the values beside it
// are kept; a record cut off inside it is refused.
TEST(RecorderEntry, DeepNestingIsSkippedWhole) {
  const std::string deep = std::string(200000, '[') + "1" + std::string(200000, ']');
  const std::string rec = R"({"a":1,"d":)" + deep + R"(,"b":2})";
  std::string out;
  const recorder::Converted c = recorder::AppendSamples("s", {"1", "5", rec, "{}"}, &out);
  EXPECT_EQ(c.refusal, recorder::Refusal::kNone);
  EXPECT_EQ(out,
            "vesktx_cycle_value{station=\"s\",name=\"a\"} 1 5\n"
            "vesktx_cycle_value{station=\"s\",name=\"b\"} 2 5\n"
            "vesktx_cycle_errors{station=\"s\"} 0 5\n"
            "vesktx_cycle_seq{station=\"s\"} 1 5\n");
  const std::string cut = R"({"d":)" + std::string(200000, '[');
  out.clear();
  EXPECT_EQ(recorder::AppendSamples("s", {"1", "5", cut, "{}"}, &out).refusal,
            recorder::Refusal::kBadRecord);
  EXPECT_EQ(out, "");
}

TEST(RecorderEntry, FieldsFromAStreamEntry) {
  resp::Reply fields;
  fields.type = resp::Type::kArray;
  for (const char* s : {"seq", "3", "other", "x", "ms", "9", "rec", "{}", "err", "{}"}) {
    resp::Reply r;
    r.type = resp::Type::kBulk;
    r.str = s;
    fields.elements.push_back(r);
  }
  const recorder::EntryFields f = recorder::FieldsFromReply(fields);
  EXPECT_EQ(f.seq, "3");
  EXPECT_EQ(f.ms, "9");
  EXPECT_EQ(f.rec, "{}");
  EXPECT_EQ(f.err, "{}");
}

// ---------------------------------------------------------------------------------------
// VictoriaMetrics' URL and the command line.

TEST(RecorderVmUrl, AcceptedAndRefused) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
    const char* base;
    const char* masked;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8428", true, "127.0.0.1", 8428, "", "http://127.0.0.1:8428"},
      {"http://vm", true, "vm", 80, "", "http://vm:80"},
      {"https://u:secret@vm.example:8427/", true, "vm.example", 8427, "",
       "https://u:***@vm.example:8427"},
      {"http://vminsert:8480/insert/0/prometheus", true, "vminsert", 8480, "/insert/0/prometheus",
       "http://vminsert:8480/insert/0/prometheus"},
      {"http://[::1]:8428", true, "::1", 8428, "", "http://[::1]:8428"},
      {"ftp://vm", false, "", 0, "", ""},
      {"vm:8428", false, "", 0, "", ""},
      {"http://:8428", false, "", 0, "", ""},
      {"http://vm:0", false, "", 0, "", ""},
      {"http://vm:65536", false, "", 0, "", ""},
      {"http://vm:", false, "", 0, "", ""},
      {"http://vm/x?y=1", false, "", 0, "", ""},
      {"http://[::1", false, "", 0, "", ""},
  };
  for (const Case& c : cases) {
    std::string err;
    const auto u = recorder::ParseVmUrl(c.text, &err);
    ASSERT_EQ(u.has_value(), c.ok) << c.text << ": " << err;
    if (!u) {
      EXPECT_FALSE(err.empty()) << c.text;
      continue;
    }
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_EQ(u->basePath, c.base) << c.text;
    EXPECT_EQ(recorder::MaskedVmUrl(*u), c.masked) << c.text;
  }
}

TEST(RecorderOptions, AcceptedAndRefused) {
  const std::vector<std::string> need = {"--redis-url-file", "r", "--vm-url-file", "v"};
  auto parse = [&](std::vector<std::string> extra, bool withFiles = true) {
    std::vector<std::string> args = {"vesktx-recorder"};
    if (withFiles) args.insert(args.end(), need.begin(), need.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return recorder::ParseRecorderArgs(args);
  };
  const auto defaults = parse({});
  ASSERT_FALSE(defaults.error);
  EXPECT_EQ(defaults.opt.listenHost, "127.0.0.1");
  EXPECT_EQ(defaults.opt.listenPort, 8482);
  EXPECT_EQ(defaults.opt.group, "vesktx-recorder");
  const auto set = parse({"--listen", "[::1]:9000", "--group=g", "--consumer", "c1", "--walk-every",
                          "5", "--claim-idle", "2", "--read-delay", "0", "--batch", "10"});
  ASSERT_FALSE(set.error) << *set.error;
  EXPECT_EQ(set.opt.listenHost, "::1");
  EXPECT_EQ(set.opt.listenPort, 9000);
  EXPECT_EQ(set.opt.group, "g");
  EXPECT_EQ(set.opt.consumer, "c1");
  EXPECT_EQ(set.opt.walkEverySec, 5);
  EXPECT_EQ(set.opt.claimIdleSec, 2);
  EXPECT_EQ(set.opt.readDelayMs, 0);
  EXPECT_EQ(set.opt.batch, 10);
  EXPECT_FALSE(parse({"--help"}, false).error);
  EXPECT_FALSE(parse({"--version"}, false).error);

  const std::vector<std::vector<std::string>> refused = {
      {"--bogus"},        {"--listen", "8482"},   {"--listen"},
      {"--group", "a b"}, {"--consumer", ""},     {"--walk-every", "0"},
      {"--batch", "x"},   {"--read-delay", "-1"}, {"--claim-idle", "86401"},
      {"--help=1"},       {"redis://:pw@host"},   {"http://u:pw@vm:8428"},
  };
  for (const auto& r : refused) {
    EXPECT_TRUE(parse(r).error) << r[0];
  }
  EXPECT_TRUE(parse({}, false).error);  // the two URL files are needed
  const auto url = parse({"redis://:secret@10.0.0.5"});
  ASSERT_TRUE(url.error);
  EXPECT_EQ(url.error->find("secret"), std::string::npos);
}

// ---------------------------------------------------------------------------------------
// The real program.

// A real VictoriaMetrics on a free loopback port, its data in a temporary folder; it
// keeps one sample per series and time stamp (-dedup.minScrapeInterval=1ms), as the
// recorder's documentation asks.
class VictoriaMetrics {
 public:
  VictoriaMetrics() : port_(testsupport::FreeLoopbackPort()) { Start(); }
  void Start() {
    proc_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"/usr/bin/victoria-metrics", "-storageDataPath=" + dir_ / "data",
                                 "-httpListenAddr=127.0.0.1:" + std::to_string(port_),
                                 "-dedup.minScrapeInterval=1ms", "-search.latencyOffset=0s",
                                 "-retentionPeriod=100y"},
        dir_ / "vm.log");
    ASSERT_TRUE(Eventually(
        [&] {
          httplib::Client c("127.0.0.1", port_);
          auto r = c.Get("/health");
          return r && r->status == 200;
        },
        60s))
        << proc_->Log();
  }
  void Stop() { proc_->Stop(); }
  void Kill() { proc_->Kill(); }  // SIGKILL: what it holds only in memory is gone
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Every sample of the series that match, after a flush: labels -> (time -> value).
  std::map<std::string, std::map<int64_t, double>> Export(const std::string& match) {
    httplib::Client c("127.0.0.1", port_);
    c.Get("/internal/force_flush");
    std::map<std::string, std::map<int64_t, double>> out;
    auto r = c.Get("/api/v1/export", httplib::Params{{"match[]", match}}, httplib::Headers{});
    if (!r || r->status != 200) return out;
    std::istringstream lines(r->body);
    std::string line;
    while (std::getline(lines, line)) {
      const json j = json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;
      auto& series = out[j["metric"].dump()];
      for (size_t i = 0; i < j["timestamps"].size(); ++i) {
        series[j["timestamps"][i].get<int64_t>()] = j["values"][i].get<double>();
      }
    }
    return out;
  }
  // The seqs written for a station (each time stamp once, as VictoriaMetrics keeps them).
  std::vector<int64_t> Seqs(const std::string& station) {
    std::vector<int64_t> seqs;
    for (const auto& [labels, samples] : Export("vesktx_cycle_seq{station=\"" + station + "\"}")) {
      for (const auto& [t, v] : samples) seqs.push_back(static_cast<int64_t>(v));
    }
    std::sort(seqs.begin(), seqs.end());
    return seqs;
  }

 private:
  TempDir dir_;
  uint16_t port_;
  std::unique_ptr<BackgroundProcess> proc_;
};

std::vector<int64_t> Range(int64_t from, int64_t to) {
  std::vector<int64_t> v;
  for (int64_t i = from; i <= to; ++i) v.push_back(i);
  return v;
}

class RecorderProcess {
 public:
  RecorderProcess(const std::string& redisUrl, const std::string& vmUrl,
                  std::vector<std::string> extra = {}) {
    port_ = testsupport::FreeLoopbackPort();
    testsupport::WriteTextFile(dir_ / "redis.url", redisUrl + "\n");
    testsupport::WriteTextFile(dir_ / "vm.url", vmUrl + "\n");
    std::vector<std::string> argv = {kRecorder,
                                     "--redis-url-file",
                                     dir_ / "redis.url",
                                     "--vm-url-file",
                                     dir_ / "vm.url",
                                     "--listen",
                                     "127.0.0.1:" + std::to_string(port_),
                                     "--read-delay",
                                     "200"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<BackgroundProcess>(argv, dir_ / "recorder.log");
    EXPECT_TRUE(Eventually([&] { return !Metrics().empty(); }, 30s)) << Log();
  }
  std::string Metrics() const {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Get("/metrics");
    return r && r->status == 200 ? r->body : "";
  }
  // A metric's value (the first line that starts with the name and labels), -1 when absent.
  double Metric(const std::string& nameAndLabels) const {
    std::istringstream lines(Metrics());
    std::string line;
    while (std::getline(lines, line)) {
      if (line.starts_with(nameAndLabels + " "))
        return std::stod(line.substr(nameAndLabels.size()));
    }
    return -1;
  }
  std::string Log() const { return proc_->Log(); }
  BackgroundProcess& process() { return *proc_; }

 private:
  TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<BackgroundProcess> proc_;
};

// Adds history entries as a station does: the notification first, then the entry.
class Station {
 public:
  Station(redis::Client& redis, std::string code) : redis_(redis), code_(std::move(code)) {}
  void Add(int64_t seq, const std::string& rec = "", const std::string& err = "{}") {
    const std::string r = rec.empty() ? R"({"fzdm":")" + code_ + R"(","t1":)" +
                                            std::to_string(seq * 10) + R"(,"now":"x"})"
                                      : rec;
    redis_.Do({"publish", "vesk:rtd:" + code_, code_});
    const redis::Result x = redis_.Do({"xadd", "vesk:his:" + code_, "maxlen", "~", "17280", "*",
                                       "seq", std::to_string(seq), "ms",
                                       std::to_string(kT0 + seq * 5000), "rec", r, "err", err});
    EXPECT_FALSE(x.err) << x.err->text;
  }
  // An entry in the contract's full form (run, dropped), at a time of its own; notify
  // false: no notification (read at the next walk or the next notification).
  void AddRun(int64_t seq, const std::string& run, int64_t dropped, int64_t ms, bool notify = true,
              const std::string& rec = "") {
    if (notify) redis_.Do({"publish", "vesk:rtd:" + code_, code_});
    const std::string r = rec.empty() ? R"({"t1":)" + std::to_string(seq * 10) + "}" : rec;
    const redis::Result x = redis_.Do({"xadd", "vesk:his:" + code_, "*", "seq", std::to_string(seq),
                                       "ms", std::to_string(ms), "rec", r, "err", "{}", "run", run,
                                       "dropped", std::to_string(dropped)});
    EXPECT_FALSE(x.err) << x.err->text;
  }
  void Notify() { redis_.Do({"publish", "vesk:rtd:" + code_, code_}); }
  int64_t Len() {
    const redis::Result r = redis_.Do({"xlen", "vesk:his:" + code_});
    return r.reply.integer;
  }
  // The seqs still in the stream (not acknowledged and removed).
  std::set<int64_t> Held() {
    std::set<int64_t> seqs;
    const redis::Result r = redis_.Do({"xrange", "vesk:his:" + code_, "-", "+"});
    for (const resp::Reply& e : r.reply.elements) {
      if (e.elements.size() != 2) continue;
      const auto& f = e.elements[1].elements;
      for (size_t i = 0; i + 1 < f.size(); i += 2) {
        if (f[i].str == "seq") seqs.insert(std::stoll(f[i + 1].str));
      }
    }
    return seqs;
  }
  static constexpr int64_t kT0 = 1765800000000;  // 2025-12-15 12:00 UTC

 private:
  redis::Client& redis_;
  std::string code_;
};

std::unique_ptr<redis::Client> ClientFor(const std::string& url, uint16_t port) {
  (void)url;
  redis::ClientOptions o;
  o.conn.host = "127.0.0.1";
  o.conn.port = std::to_string(port);
  return std::make_unique<redis::Client>(o);
}

TEST(RecorderProgram, EveryEntryWrittenOnceThenRemovedAndAGapCountedOnce) {
  RedisServer redis;
  VictoriaMetrics vm;
  auto client = ClientFor(redis.Url(), redis.port());
  Station a(*client, "1001"), b(*client, "st 2");
  // Entries made before the recorder runs are found by its walk at start.
  for (int64_t s = 1; s <= 3; ++s) a.Add(s);
  RecorderProcess rec(redis.Url(), vm.Url());
  ASSERT_TRUE(Eventually([&] { return vm.Seqs("1001") == Range(1, 3); }, 30s)) << rec.Log();
  // Later entries are read after the station's notification.
  for (int64_t s = 4; s <= 6; ++s) a.Add(s);
  b.Add(1, R"({"fzdm":"st 2","t1":"250","hex":"0A0B"})", R"({"tx70":"超时"})");
  ASSERT_TRUE(Eventually([&] { return vm.Seqs("1001") == Range(1, 6); }, 30s)) << rec.Log();
  ASSERT_TRUE(Eventually([&] { return vm.Seqs("st 2") == Range(1, 1); }, 30s)) << rec.Log();
  EXPECT_TRUE(Eventually([&] { return a.Len() == 0 && b.Len() == 0; }, 30s));
  // The values at the entries' times, the error key and count.
  const auto t1 = vm.Export(R"(vesktx_cycle_value{station="1001",name="t1"})");
  ASSERT_EQ(t1.size(), 1u);
  EXPECT_EQ(t1.begin()->second.size(), 6u);
  EXPECT_EQ(t1.begin()->second.at(Station::kT0 + 4 * 5000), 40);
  const auto b1 = vm.Export(R"(vesktx_cycle_value{station="st 2"})");
  ASSERT_EQ(b1.size(), 1u);  // t1 from its text; fzdm "st 2" and the hex text skipped
  EXPECT_EQ(vm.Export(R"(vesktx_cycle_error{station="st 2",key="tx70"})").size(), 1u);
  EXPECT_EQ(vm.Export(R"(vesktx_cycle_errors{station="st 2"})").begin()->second.begin()->second, 1);

  // A seq sent twice (a station restarted after a crash) is acknowledged, not written.
  a.Add(6);
  EXPECT_TRUE(Eventually(
      [&] { return rec.Metric("vesktx_recorder_entries_total{result=\"duplicate\"}") == 1; }, 30s))
      << rec.Metrics();
  EXPECT_TRUE(Eventually([&] { return a.Len() == 0; }, 30s));
  // Seqs 7 to 9 trimmed away unread: a gap, counted and logged once.
  a.Add(10);
  a.Add(11);
  ASSERT_TRUE(Eventually([&] { return vm.Seqs("1001").size() == 8; }, 30s)) << rec.Log();
  EXPECT_EQ(rec.Metric("vesktx_recorder_seq_gaps_total{station=\"1001\"}"), 1) << rec.Metrics();
  EXPECT_EQ(rec.Metric("vesktx_recorder_missing_entries_total"), 3);
  const std::string log = rec.Log();
  const std::regex gap("Gap: station 1001 seq 7 to 9");
  EXPECT_EQ(
      std::distance(std::sregex_iterator(log.begin(), log.end(), gap), std::sregex_iterator()), 1)
      << log;
  // Counted once VictoriaMetrics has them on its disk, up to a second after the write.
  EXPECT_TRUE(Eventually(
      [&] { return rec.Metric("vesktx_recorder_entries_total{result=\"written\"}") == 9; }, 30s))
      << rec.Metrics();
  EXPECT_EQ(rec.Metric("vesktx_recorder_write_errors_total"), 0);
}

TEST(RecorderProgram, VictoriaMetricsDownKeepsTheEntriesUntilItIsBack) {
  RedisServer redis;
  VictoriaMetrics vm;
  auto client = ClientFor(redis.Url(), redis.port());
  Station a(*client, "2001");
  RecorderProcess rec(redis.Url(), vm.Url());
  a.Add(1);
  ASSERT_TRUE(Eventually([&] { return vm.Seqs("2001") == Range(1, 1); }, 30s)) << rec.Log();
  ASSERT_TRUE(Eventually([&] { return a.Len() == 0; }, 30s));  // acknowledged once durable
  vm.Stop();
  for (int64_t s = 2; s <= 20; ++s) a.Add(s);
  ASSERT_TRUE(Eventually([&] { return rec.Metric("vesktx_recorder_write_errors_total") > 0; }, 30s))
      << rec.Log();
  EXPECT_EQ(a.Len(), 19);  // nothing removed while it was not written
  vm.Start();
  ASSERT_TRUE(Eventually([&] { return vm.Seqs("2001") == Range(1, 20); }, 60s)) << rec.Log();
  EXPECT_TRUE(Eventually([&] { return a.Len() == 0; }, 30s));
  EXPECT_EQ(rec.Metric("vesktx_recorder_pending_entries"), 0);
}

TEST(RecorderProgram, AKilledRecordersEntriesAreTakenOverByAnother) {
  RedisServer redis;
  VictoriaMetrics vm;
  auto client = ClientFor(redis.Url(), redis.port());
  Station a(*client, "3001");
  {
    RecorderProcess first(redis.Url(), vm.Url(), {"--consumer", "first"});
    vm.Stop();
    for (int64_t s = 1; s <= 5; ++s) a.Add(s);
    // Read (pending in consumer "first") but not written.
    ASSERT_TRUE(
        Eventually([&] { return first.Metric("vesktx_recorder_pending_entries") == 5; }, 30s))
        << first.Log();
    first.process().Kill();
  }
  const std::string pending = redis.Cli({"xpending", "vesk:his:3001", "vesktx-recorder"});
  EXPECT_NE(pending.find("first"), std::string::npos) << pending;
  vm.Start();
  RecorderProcess second(redis.Url(), vm.Url(),
                         {"--consumer", "second", "--claim-idle", "1", "--walk-every", "2"});
  ASSERT_TRUE(Eventually([&] { return vm.Seqs("3001") == Range(1, 5); }, 60s)) << second.Log();
  EXPECT_TRUE(Eventually([&] { return a.Len() == 0; }, 30s));
  EXPECT_EQ(redis.Cli({"xpending", "vesk:his:3001", "vesktx-recorder"}).substr(0, 1), "0");
}

TEST(RecorderProgram, ReadsEveryStreamOfARedisCluster) {
  testsupport::RedisCluster cluster;
  VictoriaMetrics vm;
  redis::ClientOptions o;
  o.conn.host = "127.0.0.1";
  o.conn.port = std::to_string(cluster.port(0));
  redis::Client client(o);
  RecorderProcess rec(cluster.Url(0), vm.Url());
  std::vector<Station> stations;
  for (int i = 0; i < 12; ++i) stations.emplace_back(client, "c" + std::to_string(i));
  for (int64_t s = 1; s <= 3; ++s) {
    for (Station& st : stations) st.Add(s);
  }
  for (int i = 0; i < 12; ++i) {
    const std::string code = "c" + std::to_string(i);
    EXPECT_TRUE(Eventually([&] { return vm.Seqs(code) == Range(1, 3); }, 60s)) << code << rec.Log();
  }
  for (Station& st : stations) EXPECT_TRUE(Eventually([&] { return st.Len() == 0; }, 30s));
  EXPECT_EQ(rec.Metric("vesktx_recorder_redis_errors_total"), 0) << rec.Log();
}

TEST(RecorderProgram, CommandLineAndSecrets) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  TempDir dir;
  testsupport::WriteTextFile(dir / "bad.url", "ftp://vm\n");
  testsupport::WriteTextFile(dir / "redis.url", "redis://127.0.0.1:1\n");
  testsupport::WriteTextFile(dir / "vm.url", "http://127.0.0.1:1\n");
  RedisServer taken;  // a port that cannot be had
  const Case cases[] = {
      {{"--help"}, 0, "--vm-url-file"},
      {{"--version"}, 0, "vesktx-recorder "},
      {{"--bogus"}, 2, "unknown option --bogus"},
      {{"redis://:pw@host"}, 2, "not taken on the command line"},
      {{"--redis-url-file", dir / "none", "--vm-url-file", dir / "bad.url"}, 2, "cannot read"},
      {{"--redis-url-file", dir / "redis.url", "--vm-url-file", dir / "bad.url"},
       2,
       "http:// or https://"},
      // Each refusal ends with the line the documentation promises.
      {{"--redis-url-file", dir / "none", "--vm-url-file", dir / "bad.url"},
       2,
       "Try vesktx-recorder --help."},
      {{"--redis-url-file", dir / "redis.url", "--vm-url-file", dir / "bad.url"},
       2,
       "Try vesktx-recorder --help."},
      {{"--redis-url-file", dir / "redis.url", "--vm-url-file", dir / "vm.url", "--listen",
        "127.0.0.1:" + std::to_string(taken.port())},
       2,
       "Try vesktx-recorder --help."},
  };
  for (const Case& c : cases) {
    const auto r = testsupport::RunProcess(kRecorder, c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << c.args[0] << r.out << r.err;
  }
  // Passwords in either URL never reach the log.
  RedisServer redis(RedisServer::Options{.password = "redis-secret-1"});
  VictoriaMetrics vm;
  RecorderProcess rec(redis.Url(":redis-secret-1"), "http://user:vm-secret-2@127.0.0.1:1");
  ASSERT_TRUE(Eventually([&] { return rec.Metric("vesktx_recorder_walks_total") >= 1; }, 30s));
  EXPECT_EQ(rec.Log().find("secret"), std::string::npos) << rec.Log();
  EXPECT_NE(rec.Log().find("***"), std::string::npos) << rec.Log();
  // Both passwords as the documentation says: ***.
  EXPECT_NE(rec.Log().find("Redis: redis://:***@127.0.0.1:"), std::string::npos) << rec.Log();
  EXPECT_NE(rec.Log().find("http://user:***@127.0.0.1:1"), std::string::npos) << rec.Log();
}

// The losses per station as /metrics says them: reason -> count ("" when no series).
std::map<std::string, double> LossesOf(const RecorderProcess& rec, const std::string& station) {
  std::map<std::string, double> out;
  for (const char* reason : {"trimmed", "claimed_trimmed", "refused", "station"}) {
    const double v = rec.Metric("vesktx_recorder_lost_entries_total{station=\"" + station +
                                "\",reason=\"" + reason + "\"}");
    if (v > 0) out[reason] = v;
  }
  return out;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// VictoriaMetrics killed with SIGKILL the moment the recorder has acknowledged entries
// (after the first, in the middle, after the last): every entry no longer in its stream is
// in VictoriaMetrics after its restart on the same data folder, and in the end every seq
// once.
TEST(RecorderProgram, WhatIsAcknowledgedSurvivesVictoriaMetricsKilled) {
  RedisServer redis;
  VictoriaMetrics vm;
  auto client = ClientFor(redis.Url(), redis.port());
  Station a(*client, "4001");
  RecorderProcess rec(redis.Url(), vm.Url(), {"--walk-every", "1", "--batch", "100"});
  int64_t last = 0;
  for (const int64_t killWhenHeld : {399, 200, 0}) {
    const int64_t first = last + 1;
    last += 400;
    for (int64_t s = first; s <= last; ++s) a.Add(s);
    // Polled without pause: the kill follows the acknowledgement as closely as it can.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (a.Len() > killWhenHeld && std::chrono::steady_clock::now() < deadline) {
    }
    ASSERT_LE(a.Len(), killWhenHeld) << rec.Log();
    vm.Kill();
    const std::set<int64_t> held = a.Held();
    vm.Start();
    const std::vector<int64_t> stored = vm.Seqs("4001");
    const std::set<int64_t> in(stored.begin(), stored.end());
    for (int64_t s = 1; s <= last; ++s) {
      if (!held.contains(s)) {
        ASSERT_TRUE(in.contains(s)) << "acknowledged seq " << s << " lost";
      }
    }
    ASSERT_TRUE(Eventually([&] { return a.Len() == 0; }, 60s)) << rec.Log();
  }
  EXPECT_TRUE(Eventually([&] { return vm.Seqs("4001") == Range(1, last); }, 30s)) << rec.Log();
  EXPECT_GT(rec.Metric("vesktx_recorder_persists_total"), 0);
  EXPECT_EQ(rec.Metric("vesktx_recorder_entries_total{result=\"written\"}"), last);
}

// A 3 MiB entry (the station keeps up to 4 MiB) among ten ordinary stations: all are
// recorded, none waits for it; an entry larger than a station keeps is refused and
// counted, and the rest of its stream goes on.
TEST(RecorderProgram, ABigEntryIsReadAndTooBigARefusedOneStallsNothing) {
  RedisServer redis;
  VictoriaMetrics vm;
  auto client = ClientFor(redis.Url(), redis.port());
  RecorderProcess rec(redis.Url(), vm.Url());
  std::vector<Station> stations;
  for (int i = 0; i < 10; ++i) stations.emplace_back(*client, "o" + std::to_string(i));
  Station big(*client, "big");
  const std::string pad(3 << 20, 'x');
  const std::string huge(5 << 20, 'y');
  for (int64_t s = 1; s <= 4; ++s) {
    for (Station& st : stations) st.Add(s);
    const int64_t ms = Station::kT0 + s * 5000;
    if (s == 2) {
      big.AddRun(s, "", 0, ms, true, R"({"t1":2,"pad":")" + huge + R"("})");
    } else {
      big.AddRun(s, "", 0, ms, true,
                 R"({"t1":)" + std::to_string(s) + R"(,"pad":")" + pad + R"("})");
    }
  }
  for (int i = 0; i < 10; ++i) {
    const std::string code = "o" + std::to_string(i);
    EXPECT_TRUE(Eventually([&] { return vm.Seqs(code) == Range(1, 4); }, 60s)) << code << rec.Log();
  }
  EXPECT_TRUE(Eventually(
      [&] {
        return vm.Seqs("big") == std::vector<int64_t>{1, 3, 4};
      },
      60s))
      << rec.Log();
  EXPECT_TRUE(Eventually([&] { return big.Len() == 0; }, 30s));
  EXPECT_EQ(LossesOf(rec, "big"), (std::map<std::string, double>{{"refused", 1}})) << rec.Metrics();
  EXPECT_EQ(LossesOf(rec, "o1"), (std::map<std::string, double>{})) << rec.Metrics();
  EXPECT_EQ(rec.Metric("vesktx_recorder_stream_read_errors_total"), 0) << rec.Log();
}

// A stream whose reads fail (here a key of another type under the stream's name) is
// logged once and read again after a growing pause, while every other station is
// recorded.
TEST(RecorderProgram, AFailingStreamIsIsolatedAndBackedOff) {
  RedisServer redis;
  VictoriaMetrics vm;
  auto client = ClientFor(redis.Url(), redis.port());
  client->Do({"set", "vesk:his:bad", "not a stream"});
  RecorderProcess rec(redis.Url(), vm.Url());
  Station a(*client, "5001"), bad(*client, "bad");
  int notified = 0;
  for (int64_t s = 1; s <= 30; ++s) {
    a.Add(s);
    bad.Notify();
    ++notified;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(Eventually([&] { return vm.Seqs("5001") == Range(1, 30); }, 30s)) << rec.Log();
  const std::string log = rec.Log();
  EXPECT_EQ(Count(log, "Read: station bad's stream cannot be read"), 1u) << log;
  const double errors = rec.Metric("vesktx_recorder_stream_read_errors_total");
  EXPECT_GE(errors, 1);
  // Backed off (pauses of 1, 2, 4 s ... over 6 s of notifications every 0.2 s): far fewer
  // reads than notifications.
  EXPECT_LT(errors, notified / 3) << rec.Metrics();
  EXPECT_EQ(rec.Metric("vesktx_recorder_failing_streams"), 1);
}

// A station whose spool starts again (a new run) at seq 1: its cycles are recorded, not
// taken for duplicates; the change is logged; a gap within the new run is still found.
TEST(RecorderProgram, ANewRunAtSeqOneIsRecordedAndAGapWithinItFound) {
  RedisServer redis;
  VictoriaMetrics vm;
  auto client = ClientFor(redis.Url(), redis.port());
  RecorderProcess rec(redis.Url(), vm.Url());
  Station a(*client, "6001");
  const std::string runA = "00000000000000aa", runB = "00000000000000bb";
  for (int64_t s = 1; s <= 3; ++s) a.AddRun(s, runA, 0, Station::kT0 + s * 5000);
  ASSERT_TRUE(Eventually([&] { return vm.Seqs("6001") == Range(1, 3); }, 30s)) << rec.Log();
  ASSERT_TRUE(Eventually([&] { return a.Len() == 0; }, 30s));
  // The new spool, later in time: seqs 1, 2, then 5 (3 and 4 trimmed unread).
  const int64_t t1 = Station::kT0 + 3600000;
  for (int64_t s : {1, 2}) a.AddRun(s, runB, 0, t1 + s * 5000);
  ASSERT_TRUE(Eventually(
      [&] {
        return vm.Seqs("6001") == std::vector<int64_t>{1, 1, 2, 2, 3};
      },
      30s))
      << rec.Log();
  a.AddRun(5, runB, 0, t1 + 5 * 5000);
  ASSERT_TRUE(Eventually([&] { return vm.Seqs("6001").size() == 6; }, 30s)) << rec.Log();
  EXPECT_EQ(rec.Metric("vesktx_recorder_entries_total{result=\"duplicate\"}"), 0);
  EXPECT_EQ(LossesOf(rec, "6001"), (std::map<std::string, double>{{"trimmed", 2}}))
      << rec.Metrics();
  const auto logged = [&](const std::string& line) {
    return Eventually([&] { return Count(rec.Log(), line) == 1; }, 10s);
  };
  EXPECT_TRUE(logged("Run: station 6001 sends a new run " + runB)) << rec.Log();
  EXPECT_TRUE(logged("Gap: station 6001 seq 3 to 4 (2 entries) were trimmed")) << rec.Log();
}

// Entries trimmed away unread are counted per station, for a station read before (by the
// seq gap, the station's own drops told apart by its dropped count) and for one never
// read (by what its stream took and no longer holds).
TEST(RecorderProgram, TrimmedEntriesAreCountedPerStationReadBeforeOrNot) {
  RedisServer redis;
  VictoriaMetrics vm;
  auto client = ClientFor(redis.Url(), redis.port());
  const std::string run = "0123456789abcdef";
  Station never(*client, "never");
  // Seqs 1 to 4 and 6, 7 (the station dropped 5 itself), no notification; the stream
  // trimmed to its last two before any recorder runs.
  for (int64_t s : {1, 2, 3, 4, 6, 7}) {
    never.AddRun(s, run, s > 5 ? 1 : 0, Station::kT0 + s * 5000, false);
  }
  client->Do({"xtrim", "vesk:his:never", "maxlen", "2"});
  RecorderProcess rec(redis.Url(), vm.Url(), {"--walk-every", "600"});
  ASSERT_TRUE(Eventually([&] { return vm.Seqs("never") == Range(6, 7); }, 30s)) << rec.Log();
  EXPECT_TRUE(Eventually(
      [&] {
        return LossesOf(rec, "never") ==
               std::map<std::string, double>{{"trimmed", 4}, {"station", 1}};
      },
      30s))
      << rec.Metrics();

  Station before(*client, "before");
  for (int64_t s = 1; s <= 2; ++s) before.AddRun(s, run, 0, Station::kT0 + s * 5000);
  ASSERT_TRUE(Eventually([&] { return vm.Seqs("before") == Range(1, 2); }, 30s)) << rec.Log();
  ASSERT_TRUE(Eventually([&] { return before.Len() == 0; }, 30s));  // acknowledged
  // Seqs 3 and 4 dropped by the station's spool (dropped 2), 5 to 7 added without a
  // notification and trimmed away, then 8 with one.
  for (int64_t s = 5; s <= 7; ++s) before.AddRun(s, run, 2, Station::kT0 + s * 5000, false);
  client->Do({"xtrim", "vesk:his:before", "maxlen", "0"});
  before.AddRun(8, run, 2, Station::kT0 + 8 * 5000);
  ASSERT_TRUE(Eventually(
      [&] {
        return vm.Seqs("before") == std::vector<int64_t>{1, 2, 8};
      },
      30s))
      << rec.Log();
  EXPECT_TRUE(Eventually(
      [&] {
        return LossesOf(rec, "before") ==
               std::map<std::string, double>{{"trimmed", 3}, {"station", 2}};
      },
      30s))
      << rec.Metrics();
  Eventually([&] { return rec.Log().find("Gap: station before") != std::string::npos; }, 10s);
  const std::string log = rec.Log();
  EXPECT_EQ(Count(log,
                  "Gap: station before seq 3 to 7 (5 entries): 2 dropped unsent by the "
                  "station's own spool (its bound), 3 trimmed from its stream unread"),
            1u)
      << log;
  EXPECT_EQ(Count(log,
                  "Lost: station never: 4 entries were trimmed from its stream before any "
                  "recorder read it"),
            1u)
      << log;
  EXPECT_EQ(Count(log, "Lost: station never: its spool dropped 1 cycles unsent"), 1u) << log;
}

// Entries a dead consumer held, trimmed before another took them over: XAUTOCLAIM reports
// them deleted, and they are counted, not silently gone.
TEST(RecorderProgram, EntriesTrimmedWhileADeadConsumerHeldThemAreCounted) {
  RedisServer redis;
  VictoriaMetrics vm;
  auto client = ClientFor(redis.Url(), redis.port());
  Station a(*client, "7001");
  {
    // VictoriaMetrics out of its reach: the entries stay pending in "first".
    RecorderProcess first(redis.Url(), "http://127.0.0.1:1", {"--consumer", "first"});
    for (int64_t s = 1; s <= 5; ++s) a.Add(s);
    ASSERT_TRUE(
        Eventually([&] { return first.Metric("vesktx_recorder_pending_entries") == 5; }, 30s))
        << first.Log();
    first.process().Kill();
  }
  // Two of them trimmed away while "first" holds them.
  const redis::Result r = client->Do({"xrange", "vesk:his:7001", "-", "+", "count", "2"});
  ASSERT_EQ(r.reply.elements.size(), 2u);
  client->Do({"xdel", "vesk:his:7001", r.reply.elements[0].elements[0].str,
              r.reply.elements[1].elements[0].str});
  RecorderProcess second(redis.Url(), vm.Url(),
                         {"--consumer", "second", "--claim-idle", "1", "--walk-every", "2"});
  ASSERT_TRUE(Eventually([&] { return vm.Seqs("7001") == Range(3, 5); }, 60s)) << second.Log();
  EXPECT_TRUE(Eventually(
      [&] {
        return LossesOf(second, "7001") == std::map<std::string, double>{{"claimed_trimmed", 2}};
      },
      30s))
      << second.Metrics();
  EXPECT_NE(second.Log().find("Lost: station 7001: 2 entries a consumer held were trimmed"),
            std::string::npos)
      << second.Log();
}

// The same seq twice in one read (a station that sent it again) is written once.
TEST(RecorderProgram, ASeqTwiceInOneReadIsWrittenOnce) {
  RedisServer redis;
  VictoriaMetrics vm;
  auto client = ClientFor(redis.Url(), redis.port());
  RecorderProcess rec(redis.Url(), vm.Url(), {"--walk-every", "600"});
  Station a(*client, "8001");
  a.AddRun(1, "", 0, Station::kT0 + 5000, false);
  a.AddRun(1, "", 0, Station::kT0 + 5000, false);
  a.AddRun(2, "", 0, Station::kT0 + 10000);
  ASSERT_TRUE(Eventually([&] { return a.Len() == 0; }, 30s)) << rec.Log();
  EXPECT_EQ(rec.Metric("vesktx_recorder_entries_total{result=\"written\"}"), 2);
  EXPECT_EQ(rec.Metric("vesktx_recorder_entries_total{result=\"duplicate\"}"), 1);
  EXPECT_EQ(vm.Seqs("8001"), Range(1, 2));
}

// Any client that may PUBLISH on vesk:rtd:* (300,000 names without a stream) does not grow
// the recorder's memory without bound, and a real station is still recorded.
TEST(RecorderProgram, JunkNotificationsKeepItsMemoryBounded) {
  RedisServer redis;
  VictoriaMetrics vm;
  auto client = ClientFor(redis.Url(), redis.port());
  RecorderProcess rec(redis.Url(), vm.Url());
  Station a(*client, "9001");
  a.Add(1);
  ASSERT_TRUE(Eventually([&] { return vm.Seqs("9001") == Range(1, 1); }, 30s)) << rec.Log();
  const long before = rec.process().ResidentKiB();
  constexpr int kNames = 300000;
  for (int from = 0; from < kNames; from += 10000) {
    std::vector<std::vector<std::string>> publishes;
    for (int i = from; i < from + 10000; ++i) {
      publishes.push_back({"publish", "vesk:rtd:junk-name-" + std::to_string(i), "x"});
    }
    client->Pipeline(publishes);
  }
  ASSERT_TRUE(
      Eventually([&] { return rec.Metric("vesktx_recorder_notifications_total") >= kNames; }, 120s))
      << rec.Metrics();
  a.Add(2);
  ASSERT_TRUE(Eventually([&] { return vm.Seqs("9001") == Range(1, 2); }, 60s)) << rec.Log();
  const long after = rec.process().ResidentKiB();
  // Resident memory tells about the program only in a build without sanitizers (their
  // shadow memory and quarantine add hundreds of MiB).
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(after - before, 30 * 1024) << before << " KiB before, " << after << " KiB after";
#else
  (void)before;
  (void)after;
#endif
}

}  // namespace
